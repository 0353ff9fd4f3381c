// The load table's send-to-host join (bench/load_latency.h): which host
// frame is which picture of the driver's, what counts in the latency, and
// the log lines both programs write.
#include "bench/load_latency.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using load_latency::HostArrival;
using load_latency::Join;
using load_latency::JoinResult;
using load_latency::SentFrame;

constexpr int64_t kMs = 1000000;
constexpr int64_t kBase = 1767436000000;  // a frame time in Unix ms

// A picture of camera 3, JPEG, sent at its frame time plus 0.2 ms.
SentFrame Picture(int64_t frameTimeNs, int camera = 3, int kind = 0) {
  SentFrame f;
  f.camera = camera;
  f.kind = kind;
  f.frameTimeNs = frameTimeNs;
  f.sentNs = frameTimeNs + 200000;
  f.lateNs = 200000;
  return f;
}

// Device 3, channel 0, JPEG, the host's millisecond, called at calledNs.
HostArrival Frame(int64_t timeMs, int64_t calledNs, uint32_t source = 0x290300, uint32_t code = 8) {
  return HostArrival{source, code, timeMs, calledNs};
}

struct Case {
  const char* name;
  std::vector<SentFrame> sent;
  std::vector<HostArrival> host;
  size_t latencyFrames, exact, oneOff, held, untimed, unmatched, duplicates, undelivered;
  int64_t maxLatencyNs;
};

TEST(LoadLatencyJoin, MatchesEachHostFrameToOnePicture) {
  SentFrame held = Picture(kBase * kMs + 300000);
  held.beforeSr = 1;
  SentFrame untimed = Picture((kBase + 40) * kMs + 300000);
  untimed.sentNs = -1;
  const Case cases[] = {
      {"the host's millisecond is the frame time rounded down",
       {Picture(kBase * kMs + 300000), Picture((kBase + 40) * kMs + 999000)},
       {Frame(kBase, kBase * kMs + 1500000), Frame(kBase + 40, (kBase + 40) * kMs + 999000 + 200000 + 700000)},
       2, 2, 0, 0, 0, 0, 0, 0, 1000000},
      // An RTP tick (11 us) apart, the two mappings can fall either side of a millisecond.
      {"a frame time at a millisecond boundary is one off",
       {Picture(kBase * kMs - 5000), Picture((kBase + 40) * kMs + 2000)},
       {Frame(kBase, kBase * kMs + 400000), Frame(kBase + 39, (kBase + 40) * kMs + 500000)},
       2, 0, 2, 0, 0, 0, 0, 0, 298000},
      {"the kind comes from the media code and the camera from the device number",
       {Picture(kBase * kMs, 3, 0), Picture(kBase * kMs, 3, 1), Picture(kBase * kMs, 4, 0)},
       {Frame(kBase, kBase * kMs + 900000, 0x290401), Frame(kBase, kBase * kMs + 800000, 0x290300, 32)},
       2, 2, 0, 0, 0, 0, 0, 1, 700000},
      {"a frame no picture is near, or of another codec, is unmatched",
       {Picture(kBase * kMs)},
       {Frame(kBase + 20, kBase * kMs), Frame(kBase, kBase * kMs, 0x290300, 64), Frame(kBase, kBase * kMs, 0x290500)},
       0, 0, 0, 0, 0, 3, 0, 1, 0},
      {"a picture delivered twice is one frame and a duplicate",
       {Picture(kBase * kMs)},
       {Frame(kBase, kBase * kMs + 500000), Frame(kBase, kBase * kMs + 900000)},
       1, 1, 0, 0, 0, 0, 1, 0, 300000},
      {"held and untimed pictures are matched but not in the latency",
       {held, untimed, Picture((kBase + 80) * kMs)},
       {Frame(kBase, (kBase + 900) * kMs), Frame(kBase + 40, (kBase + 41) * kMs), Frame(kBase + 80, (kBase + 81) * kMs)},
       1, 3, 0, 1, 1, 0, 0, 0, 800000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JoinResult r = Join(c.sent, c.host);
    EXPECT_EQ(r.latencyNs.count, c.latencyFrames);
    EXPECT_EQ(r.exact, c.exact);
    EXPECT_EQ(r.oneOff, c.oneOff);
    EXPECT_EQ(r.further, 0u);
    EXPECT_EQ(r.held, c.held);
    EXPECT_EQ(r.untimed, c.untimed);
    EXPECT_EQ(r.unmatchedHost, c.unmatched);
    EXPECT_EQ(r.duplicates, c.duplicates);
    EXPECT_EQ(r.undelivered, c.undelivered);
    EXPECT_EQ(r.latencyNs.max, c.maxLatencyNs);
  }
}

// A hundred pictures 40 ms apart, the k-th delivered k ms after it was sent,
// the host's frames out of order: p50 and p99 by rank, the driver's lateness
// from the same frames.
TEST(LoadLatencyJoin, PercentilesOverTheJoinedFrames) {
  std::vector<SentFrame> sent;
  std::vector<HostArrival> host;
  for (int k = 1; k <= 100; ++k) {
    SentFrame f = Picture((kBase + 40 * k) * kMs + 100000);
    f.lateNs = k * 10000;
    sent.push_back(f);
  }
  for (int k = 100; k >= 1; --k) host.push_back(Frame(kBase + 40 * k, sent[size_t(k - 1)].sentNs + k * kMs));
  const JoinResult r = Join(sent, host);
  EXPECT_EQ(r.exact, 100u);
  EXPECT_EQ(r.latencyNs.count, 100u);
  EXPECT_EQ(r.latencyNs.p50, 51 * kMs);
  EXPECT_EQ(r.latencyNs.p99, 99 * kMs);
  EXPECT_EQ(r.latencyNs.max, 100 * kMs);
  EXPECT_EQ(r.lateNs.p99, 990000);
  EXPECT_EQ(Format(r).rfind("send-to-host frames=100 p50_us=51000 p99_us=99000 max_us=100000 driver_late_p50_us=510 "
                            "driver_late_p99_us=990 driver_late_max_us=1000 held=0 untimed=0 join_exact=100",
                            0),
            0u)
      << Format(r);
}

// The lines as the driver (load_driver --send-log) and refhost (--frame-log) write them.
TEST(LoadLatencyJoin, ReadsTheLogLinesAndRefusesOthers) {
  SentFrame f;
  ASSERT_TRUE(load_latency::ParseSentLine("17 1 0 9a3f00c2 4294967295 1767436000123456789 1767436000124000000 "
                                          "543211 0\n",
                                          &f));
  EXPECT_EQ(f.camera, 17);
  EXPECT_EQ(f.kind, 1);
  EXPECT_EQ(f.ssrc, 0x9a3f00c2u);
  EXPECT_EQ(f.rtp, 4294967295u);
  EXPECT_EQ(f.frameTimeNs, 1767436000123456789);
  EXPECT_EQ(f.sentNs, 1767436000124000000);
  EXPECT_EQ(f.lateNs, 543211);
  EXPECT_EQ(f.beforeSr, 0);
  ASSERT_TRUE(load_latency::ParseSentLine("2 0 1 00000001 5 10 -1 3 1\n", &f));
  EXPECT_EQ(f.sentNs, -1);
  EXPECT_EQ(f.beforeSr, 1);
  EXPECT_FALSE(load_latency::ParseSentLine("2 0 1 00000001 5 10\n", &f));
  EXPECT_FALSE(load_latency::ParseSentLine("2 7 1 00000001 5 10 -1 3 1\n", &f)) << "no such kind";
  HostArrival a;
  ASSERT_TRUE(load_latency::ParseHostLine("0x291102 32 1767436000123 1767436000125000001\n", &a));
  EXPECT_EQ(a.source, 0x291102u);
  EXPECT_EQ(a.mediaCode, 32u);
  EXPECT_EQ(a.timeMs, 1767436000123);
  EXPECT_EQ(a.callbackNs, 1767436000125000001);
  EXPECT_FALSE(load_latency::ParseHostLine("video 0x291102\n", &a));
}

}  // namespace
