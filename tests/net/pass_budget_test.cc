// The loop thread's budget of new work per pass, and the open pacing that
// goes through it: what is refused stays due for the next pass.
#include "net/pass_budget.h"

#include <gtest/gtest.h>

#include <thread>

#include "net/fd_sets.h"
#include "net/http_config_socket.h"
#include "net/url.h"
#include "ptypes/clock.h"

namespace {

constexpr int64_t kStartMs = kUnixEpochMs + 1750000000000LL;
constexpr int64_t kMs = 1000000;

class Budget : public ::testing::Test {
 protected:
  Budget() { Clock::Freeze(kStartMs); }
  ~Budget() override {
    PassBudget::End();
    Clock::Thaw();
  }
};

TEST_F(Budget, CountsSpanAndWaitingBoundWhatAPassTakes) {
  // Outside a pass nothing is refused.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(PassBudget::TakeOpen());
  EXPECT_FALSE(PassBudget::Refused());

  PassBudget::Begin(Clock::SteadyNs(), 3, 5, 10 * kMs);
  EXPECT_TRUE(PassBudget::TakeOpen());
  EXPECT_TRUE(PassBudget::TakeOpen());
  EXPECT_TRUE(PassBudget::TakeOpen());
  EXPECT_FALSE(PassBudget::Refused());
  EXPECT_FALSE(PassBudget::TakeOpen());
  EXPECT_TRUE(PassBudget::Refused());
  // The counts are separate: steps still have theirs.
  EXPECT_TRUE(PassBudget::TakeConfigStep());
  EXPECT_TRUE(PassBudget::TakeConfigStep());
  // Past the span only the first few of each kind go; waiting is not work.
  Clock::AdvanceNs(10 * kMs);
  EXPECT_FALSE(PassBudget::TakeConfigStep());
  PassBudget::AddWaiting(5 * kMs);
  EXPECT_TRUE(PassBudget::TakeConfigStep());
  PassBudget::End();
  EXPECT_FALSE(PassBudget::Refused());
  EXPECT_TRUE(PassBudget::TakeOpen());

  // A new pass starts afresh; a span already spent still lets a few through.
  PassBudget::Begin(Clock::SteadyNs(), 10, 10, 0);
  for (int i = 0; i < PassBudget::kAlwaysPerPass; ++i) EXPECT_TRUE(PassBudget::TakeConfigStep()) << i;
  EXPECT_FALSE(PassBudget::TakeConfigStep());
}

TEST_F(Budget, BelongsToTheThreadThatBeganIt) {
  PassBudget::Begin(Clock::SteadyNs(), 0, 0, 0);
  bool other = false;
  std::thread([&other] { other = PassBudget::TakeOpen(); }).join();
  EXPECT_TRUE(other);
  EXPECT_FALSE(PassBudget::TakeOpen());
}

TEST_F(Budget, RefusedOpenStaysDueForTheNextPass) {
  time_t lastOpenAttempt = 0;
  PassBudget::Begin(Clock::SteadyNs(), 0, 0, 0);
  EXPECT_FALSE(OpenAttemptAllowed(lastOpenAttempt, 300));
  EXPECT_EQ(lastOpenAttempt, 0);
  PassBudget::End();
  PassBudget::Begin(Clock::SteadyNs(), 1, 0, 0);
  EXPECT_TRUE(OpenAttemptAllowed(lastOpenAttempt, 300));
  EXPECT_EQ(lastOpenAttempt, Clock::UnixSeconds());
  PassBudget::End();
  // Made: the next is paced by the interval, budget or not.
  EXPECT_FALSE(OpenAttemptAllowed(lastOpenAttempt, 300));
}

class NoAnswers : public HTTPConfigSocket {
 public:
  NoAnswers() : HTTPConfigSocket("127.0.42.1", 55001, "u", "p", kHttp10) {}
  ResponseResult OnResponse(const HttpResponse&, uint32_t, uint32_t) override { return 0; }
  void OnQueueCleared() override {}
};

// The configuration connection opens in the first pass that has an open to
// give, without waiting out its reconnect interval.
TEST_F(Budget, ConfigConnectionOpensInTheNextPassWithRoom) {
  NoAnswers socket;
  const Url url("http://127.0.42.1:55001/cgi-bin/adm/param_set.cgi");
  socket.QueueRequest(url, 1, 0, kHttpGet);
  FdSet readSet, writeSet, exceptSet;
  PassBudget::Begin(Clock::SteadyNs(), 0, 0, 0);
  EXPECT_EQ(socket.FillSets(&readSet, &writeSet, &exceptSet), -1);
  EXPECT_FALSE(socket.IsOpen());
  PassBudget::End();
  PassBudget::Begin(Clock::SteadyNs(), 1, 0, 0);
  EXPECT_GE(socket.FillSets(&readSet, &writeSet, &exceptSet), 0);
  EXPECT_TRUE(socket.IsOpen());
  EXPECT_TRUE(writeSet.IsSet(socket.fd));
}

}  // namespace
