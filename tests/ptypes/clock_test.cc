// The clock seam: frozen readings move only when a test (or psleep) moves
// them, and all three readings agree with each other.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "ptypes/clock.h"
#include "ptypes/ptypes.h"

namespace {

// Pins the clock to chosen instants and compares wall time, Unix seconds and steady nanoseconds,
// then checks that thawing returns to system time. The frozen state is reached through static
// calls and outlives the fixture object, so TearDown thaws it even after a failed ASSERT.
// Otherwise a later test in the same process could start on a stopped clock.
class ClockTest : public ::testing::Test {
 protected:
  void TearDown() override { Clock::Thaw(); }
};

TEST_F(ClockTest, FrozenReadingsMoveTogetherOnlyByAdvance) {
  // The 400 ms offset makes the later 600 ms step land exactly on the next second: 400 + 600 =
  // 1000.
  const int64_t start = pt::utodatetime(1700000000) + 400;
  Clock::Freeze(start);
  ASSERT_TRUE(Clock::IsFrozen());
  const int64_t steady = Clock::SteadyNs();
  EXPECT_GT(steady, 0);
  EXPECT_EQ(Clock::NowMs(), start);
  EXPECT_EQ(pt::now(), start);
  EXPECT_EQ(Clock::UnixSeconds(), 1700000000);
  EXPECT_EQ(Clock::NowMs(), start);  // no drift between readings

  Clock::Advance(600);  // crosses a whole second
  EXPECT_EQ(Clock::NowMs(), start + 600);
  EXPECT_EQ(Clock::UnixSeconds(), 1700000001);
  EXPECT_EQ(Clock::SteadyNs() - steady, 600 * 1000000LL);

  Clock::AdvanceNs(33 * 1000000LL);  // the steady clock alone
  EXPECT_EQ(Clock::NowMs(), start + 600);
  EXPECT_EQ(Clock::SteadyNs() - steady, 633 * 1000000LL);
}

TEST_F(ClockTest, FrozenBefore1970GivesNegativeUnixSeconds) {
  // Exactly 1000 ms before the epoch, so the expected -1 involves no rounding.
  Clock::Freeze(pt::encodedate(1969, 12, 31) + pt::encodetime(23, 59, 59));
  EXPECT_EQ(Clock::UnixSeconds(), -1);
}

TEST_F(ClockTest, PsleepAdvancesAFrozenClockInsteadOfSleeping) {
  Clock::Freeze(pt::utodatetime(1700000000));
  const auto realStart = std::chrono::steady_clock::now();
  const int64_t steady = Clock::SteadyNs();
  pt::psleep(60000);  // a whole statistics window, at once
  pt::psleep(1);
  EXPECT_EQ(Clock::NowMs(), pt::utodatetime(1700000000) + 60001);
  EXPECT_EQ(Clock::SteadyNs() - steady, 60001 * 1000000LL);
  // Measured in real time: actually sleeping 60001 ms would break this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(10));
}

TEST_F(ClockTest, ThawedClockFollowsTheSystem) {
  // Zero is far from the present, so a reading still frozen after Thaw fails the 5000 ms check.
  Clock::Freeze(0);
  Clock::Thaw();
  EXPECT_FALSE(Clock::IsFrozen());
  const int64_t system = kUnixEpochMs + std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count();
  EXPECT_LT(std::llabs(Clock::NowMs() - system), 5000);
  EXPECT_LT(std::llabs(static_cast<long long>(Clock::UnixSeconds()) - (system - kUnixEpochMs) / 1000), 5);
  const int64_t a = Clock::SteadyNs();
  // Two successive readings may be equal, hence LE.
  EXPECT_LE(a, Clock::SteadyNs());
}

}  // namespace
