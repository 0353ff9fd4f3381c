// FramePacer: when a steady video stream's next frame will have arrived
// whole, from its frames' arrival times and RTP timestamps; and when it will
// not say (not steady yet, spacing changed, frames late too often).
#include "stream/frame_pacer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr int32_t kVideoClock = 90000;
constexpr int64_t kFrameNs = 33333333;  // 3000 ticks at 90 kHz
constexpr uint32_t kFrameTicks = 3000;
constexpr int64_t kStartNs = 1700000000LL * 1000000000;

// Feeds frames at the 30 frames/s schedule, each off it by the given ns.
struct Stream {
  FramePacer pacer{kVideoClock};
  int64_t n = 0;
  uint32_t timestamp = 1234;
  void Frame(int64_t offNs = 0) {
    pacer.FrameEnded(kStartNs + n * kFrameNs + offNs, timestamp);
    n += 1;
    timestamp += kFrameTicks;
  }
  // Where the next frame is due on the schedule.
  int64_t NextOnSchedule() const { return kStartNs + n * kFrameNs; }
};

TEST(FramePacer, SteadyStreamIsPredictedAfterFourFramesWithinTheMargin) {
  Stream s;
  const int64_t jitter[] = {0, 20000, -10000, 30000, 5000};
  for (int i = 0; i < 4; ++i) {
    s.Frame(jitter[i]);
    EXPECT_EQ(s.pacer.NextFrameDueNs(), -1) << "frame " << i << ": not steady yet";
  }
  s.Frame(jitter[4]);
  const int64_t due = s.pacer.NextFrameDueNs();
  ASSERT_GT(due, 0);
  // The next frame's due time, with the margin on top, and no further.
  EXPECT_GE(due, s.NextOnSchedule() - 20000);
  EXPECT_LE(due, s.NextOnSchedule() + FramePacer::kMaxMarginNs);
  EXPECT_GE(s.pacer.MarginNs(), FramePacer::kMinMarginNs);
  EXPECT_LE(s.pacer.MarginNs(), FramePacer::kMaxMarginNs);
}

// The schedule follows the earliest arrivals: a frame that came early moves
// it at once (waiting past it would be latency), a late one barely.
TEST(FramePacer, EarlyFrameMovesTheScheduleAtOnceALateOneBarely) {
  Stream s;
  for (int i = 0; i < 8; ++i) s.Frame();
  const int64_t steady = s.pacer.NextFrameDueNs() - s.pacer.MarginNs();
  EXPECT_EQ(steady, s.NextOnSchedule());
  s.Frame(-400000);  // 0.4 ms early
  EXPECT_EQ(s.pacer.NextFrameDueNs() - s.pacer.MarginNs(), s.NextOnSchedule() - 400000);

  Stream late;
  for (int i = 0; i < 8; ++i) late.Frame();
  late.Frame(4000000);  // a key frame 4 ms late
  const int64_t due = late.pacer.NextFrameDueNs();
  ASSERT_GT(due, 0) << "a sporadic late frame keeps the pacing";
  EXPECT_LE(due - late.pacer.MarginNs(), late.NextOnSchedule() + 4000000 / 8);
}

TEST(FramePacer, FramesLateTooOftenEndThePacing) {
  Stream s;
  for (int i = 0; i < 8; ++i) s.Frame();
  ASSERT_GT(s.pacer.NextFrameDueNs(), 0);
  // Every other frame 3 ms late: read in parts each time, so not paced.
  bool stopped = false;
  for (int i = 0; i < 6; ++i) {
    s.Frame(i % 2 == 0 ? 3000000 : 0);
    if (s.pacer.NextFrameDueNs() < 0) stopped = true;
  }
  EXPECT_TRUE(stopped);
}

// Frames that come more than half a spacing early were read out of a
// backlog (a sender catching up, a read that queued behind a stall), all at
// once: no pace to wait for, however regular their timestamps.
TEST(FramePacer, FramesReadOutOfABacklogAtOnceShowNoPace) {
  Stream s;
  for (int i = 0; i < 8; ++i) s.Frame();
  ASSERT_GT(s.pacer.NextFrameDueNs(), 0);
  const int64_t at = s.NextOnSchedule() + 5 * kFrameNs;  // five frames came together, late
  for (int i = 0; i < 5; ++i) {
    s.pacer.FrameEnded(at, s.timestamp);
    s.timestamp += kFrameTicks;
  }
  EXPECT_EQ(s.pacer.NextFrameDueNs(), -1);

  // A stream whose every frame arrives at one instant is never predicted.
  FramePacer frozen(kVideoClock);
  for (int i = 0; i < 20; ++i) frozen.FrameEnded(kStartNs, static_cast<uint32_t>(i * kFrameTicks));
  EXPECT_EQ(frozen.NextFrameDueNs(), -1);
}

// What a miss costs decides how many late frames the pacing goes through:
// a receiver that pays one more read for a miss keeps pacing where one that
// pays more stops.
TEST(FramePacer, MissCostSetsHowOftenFramesMayComeLate) {
  struct Case {
    int missCost;
    bool predicted;  // with every third frame 3 ms late
  } cases[] = {{FramePacer::kMissCost, false}, {1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missCost);
    Stream s;
    s.pacer = FramePacer(kVideoClock, c.missCost);
    for (int i = 0; i < 8; ++i) s.Frame();
    ASSERT_GT(s.pacer.NextFrameDueNs(), 0);
    for (int i = 1; i <= 24; ++i) s.Frame(i % 3 == 0 ? 3000000 : 0);
    s.Frame();  // on time, after the pattern's last late one
    EXPECT_EQ(s.pacer.NextFrameDueNs() > 0, c.predicted);
  }
}

struct SpacingCase {
  const char* name;
  uint32_t ticks;      // RTP timestamp step of the disturbing frame
  int64_t arrivalNs;   // its arrival after the frame before
};

TEST(FramePacer, SpacingThatChangesOrRunsBackStopsThePrediction) {
  const SpacingCase cases[] = {
      {"half the frame rate", 2 * kFrameTicks, 2 * kFrameNs},
      {"timestamp runs back (B frame)", static_cast<uint32_t>(-static_cast<int32_t>(kFrameTicks)), kFrameNs},
      {"a jump of seconds", 90000 * 5, kFrameNs},
      {"one timestamp for two frames", 0, kFrameNs},
  };
  for (const SpacingCase& c : cases) {
    FramePacer pacer(kVideoClock);
    int64_t at = kStartNs;
    uint32_t timestamp = 77;
    for (int i = 0; i < 8; ++i) {
      pacer.FrameEnded(at, timestamp);
      at += kFrameNs;
      timestamp += kFrameTicks;
    }
    ASSERT_GT(pacer.NextFrameDueNs(), 0) << c.name;
    at += c.arrivalNs - kFrameNs;
    timestamp += c.ticks - kFrameTicks;
    pacer.FrameEnded(at, timestamp);
    EXPECT_EQ(pacer.NextFrameDueNs(), -1) << c.name;
  }
}

TEST(FramePacer, JitteryStreamIsGivenAtMostTheLargestMargin) {
  Stream s;
  for (int i = 0; i < 40; ++i) s.Frame(i % 2 == 0 ? 0 : 200000);
  EXPECT_GT(s.pacer.jitterNs(), 50000);
  EXPECT_LE(s.pacer.MarginNs(), FramePacer::kMaxMarginNs);
}

// The margin is learned from how late frames' ends really come: a quiet
// sender gets the smallest (the least latency), one whose frames come up to
// 0.2 ms late now and then gets enough to read them whole, and gets the
// small one back once they stop. A frame far later than any margin is a
// miss and teaches nothing.
TEST(FramePacer, MarginFollowsHowLateFramesComeWithinItsBounds) {
  Stream s;
  for (int i = 0; i < 40; ++i) s.Frame(i % 3 == 0 ? 10000 : -5000);
  EXPECT_EQ(s.pacer.MarginNs(), FramePacer::kMinMarginNs) << "quiet sender";

  bool pacedThroughout = true;
  for (int i = 0; i < 40; ++i) {
    s.Frame(i % 4 == 0 ? 200000 : 0);
    if (s.pacer.NextFrameDueNs() < 0) pacedThroughout = false;
    if (i >= 1) {
      EXPECT_GE(s.pacer.MarginNs(), 150000) << "frame " << i << ": covers the late ones";
    }
  }
  EXPECT_TRUE(pacedThroughout) << "frames within the margin it learned are no misses";
  EXPECT_LE(s.pacer.MarginNs(), 200000 + FramePacer::kMarginSlackNs);

  for (int i = 0; i < 80; ++i) s.Frame();
  EXPECT_EQ(s.pacer.MarginNs(), FramePacer::kMinMarginNs) << "the late frames stopped";

  s.Frame(3000000);  // one frame 3 ms late
  EXPECT_EQ(s.pacer.MarginNs(), FramePacer::kMinMarginNs);
  EXPECT_GT(s.pacer.NextFrameDueNs(), 0);
}

TEST(FramePacer, WithoutAClockRateOrAfterResetNothingIsPredicted) {
  FramePacer none;
  for (int i = 0; i < 10; ++i) none.FrameEnded(kStartNs + i * kFrameNs, static_cast<uint32_t>(i * kFrameTicks));
  EXPECT_EQ(none.NextFrameDueNs(), -1);

  Stream s;
  for (int i = 0; i < 8; ++i) s.Frame();
  ASSERT_GT(s.pacer.NextFrameDueNs(), 0);
  s.pacer.Reset();
  EXPECT_EQ(s.pacer.NextFrameDueNs(), -1);
  s.Frame();
  EXPECT_EQ(s.pacer.NextFrameDueNs(), -1);
}

}  // namespace
