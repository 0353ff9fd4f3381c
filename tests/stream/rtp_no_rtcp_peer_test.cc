// The UDP receive path against a live GStreamer sender that sends no RTCP at
// all (plain_rtp_peer.py): with the channel's RTCP socket open and waiting,
// every frame the sender made is handed on once the wait for a sender report
// is over, timed from its RTP timestamp anchored on the first packet's
// arrival, so the times advance at the sender's own rate.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/fd_sets.h"
#include "ptypes/clock.h"
#include "stream/rtcp_socket.h"
#include "stream/rtp_socket.h"
#include "stream/sdp.h"
#include "support/host_capture.h"

namespace {

constexpr int64_t kStartMs = kUnixEpochMs + 1700000000000LL;
// The clock moves this much a loop pass: the sender's burst of packets is
// read over a couple of seconds of it, so the wait ends while they come.
constexpr int64_t kPassMs = 20;

struct Stream {
  const char* codec;
  CodecType codecType;
  const char* sdp;
  uint16_t port;
  int peerHost;
  double frameMs;  // the sender's frame interval by its RTP timestamps
};

struct PeerRun {
  std::vector<int64_t> times;
  size_t keyFrames = 0;
  int64_t anchorMs = -1;      // the clock when the first packet arrived
  int64_t firstHandedOnMs = -1;
  size_t heldBack = 0;        // frames handed on together when the wait ended
  uint64_t packets = 0;
  std::string peerOutput;
  int peerStatus = -1;
};

// Runs plain_rtp_peer.py for s and receives it on 127.0.29.1:port (RTCP on
// port + 1, open, hearing nothing) from 127.0.29.peerHost, as a media
// channel does.
PeerRun Receive(const Stream& s) {
  PeerRun run;
  const std::string peer = "127.0.29." + std::to_string(s.peerHost);
  const uint16_t peerPort = static_cast<uint16_t>(s.port + 100);
  RTPSocket rtp(peer, s.port, false, s.codecType, BaseDepacketizer::kFrameBufferSize);
  RTCPSocket rtcp(peer, static_cast<uint16_t>(s.port + 1), false);
  rtp.peerPort = peerPort;
  rtcp.peerPort = static_cast<uint16_t>(peerPort + 1);
  rtcp.AllocBuffer(1024);
  SDPSession session;
  EXPECT_TRUE(ParseSDP(session, s.sdp, nullptr));
  rtp.Configure(session);
  rtp.clockRate = rtcp.clockRate = GetClockRate(session, s.codecType);
  rtp.Open();
  rtcp.Open();
  EXPECT_TRUE(rtp.IsOpen() && rtcp.IsOpen());
  rtp.SetRtcp(&rtcp);
  // The sender does not pace its packets; the kernel holds them until read.
  const int bufferBytes = 4 << 20;
  setsockopt(rtp.fd, SOL_SOCKET, SO_RCVBUFFORCE, &bufferBytes, sizeof bufferBytes);

  const std::string command = std::string("/usr/bin/python3 ") + CORVANE_SOURCE_DIR +
                              "/tests/stream/plain_rtp_peer.py " + s.codec + " " + peer + " " +
                              std::to_string(peerPort) + " 127.0.29.1 " + std::to_string(s.port);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  const int peerFd = fileno(pipe);
  bool peerDone = false;
  // After the sender is done, passes go on until the wait is surely over.
  int passesAfter = 0;
  const int kPassesAfter = static_cast<int>(RTPSocket::kSenderReportWaitMs / kPassMs) + 10;
  for (int pass = 0; pass < 100000 && passesAfter < kPassesAfter; ++pass) {
    FdSet r, w, e;
    int highest = std::max(rtp.FillSets(&r, &w, &e), rtcp.IsOpen() ? rtcp.FillSets(&r, &w, &e) : -1);
    if (!peerDone) {
      r.Set(peerFd);
      highest = std::max(highest, peerFd);
    }
    SelectSets(highest + 1, &r, &w, &e, peerDone ? 0 : 100);
    FrameDescriptor frame;
    rtp.HandleSetsWithFrame(&r, &w, &e, &frame);
    if (run.anchorMs < 0 && rtcp.received > 0) run.anchorMs = Clock::NowMs();
    const bool first = run.times.empty() && frame.HasFrame();
    while (frame.HasFrame()) {
      if (run.firstHandedOnMs < 0) run.firstHandedOnMs = Clock::NowMs();
      if (first) run.heldBack += 1;
      run.times.push_back(frame.time);
      if (frame.frameType == FrameType::IFrame) run.keyFrames += 1;
      rtp.FrameTaken(&frame);
    }
    if (rtcp.IsOpen()) rtcp.HandleSets(&r, &w, &e);
    if (!peerDone && r.IsSet(peerFd)) {
      char chunk[256];
      const ssize_t n = read(peerFd, chunk, sizeof chunk);
      if (n <= 0) {
        peerDone = true;
      } else {
        run.peerOutput.append(chunk, static_cast<size_t>(n));
      }
    }
    if (peerDone) passesAfter += 1;
    if (run.anchorMs >= 0) Clock::Advance(kPassMs);
  }
  run.packets = rtcp.received;
  run.peerStatus = pclose(pipe);
  rtp.SetRtcp(nullptr);
  return run;
}

class NoRtcpPeer : public ::testing::TestWithParam<Stream> {
 protected:
  void SetUp() override { Clock::Freeze(kStartMs); }
  void TearDown() override { Clock::Thaw(); }
};

TEST_P(NoRtcpPeer, EveryFrameIsHandedOnAtTheSendersPace) {
  const Stream& s = GetParam();
  HostCapture capture;  // the receiver's log lines, kept out of the test output
  const PeerRun run = Receive(s);
  if (WIFEXITED(run.peerStatus) && WEXITSTATUS(run.peerStatus) == 77) {
    // tools/install_deps.sh installs the bindings, so in CI their absence is
    // a broken setup, not a reason to pass without checking.
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "GStreamer's Python bindings are missing";
    GTEST_SKIP() << "GStreamer's Python bindings are missing";
  }
  ASSERT_TRUE(WIFEXITED(run.peerStatus) && WEXITSTATUS(run.peerStatus) == 0) << run.peerOutput;
  size_t sent = 0;
  ASSERT_EQ(std::sscanf(run.peerOutput.c_str(), "frames %zu", &sent), 1) << run.peerOutput;

  ASSERT_FALSE(run.times.empty());
  double worstMs = 0;
  for (size_t i = 0; i < run.times.size(); ++i) {
    const double expected = static_cast<double>(run.anchorMs) + static_cast<double>(i) * s.frameMs;
    worstMs = std::max(worstMs, std::abs(static_cast<double>(run.times[i]) - expected));
  }
  std::printf("%s: %zu frames sent in %llu packets, %zu handed on (%zu key frames; %zu held back until %lld ms "
              "after the first packet), worst %.3f ms from first arrival + n x %.3f ms\n",
              s.codec, sent, static_cast<unsigned long long>(run.packets), run.times.size(), run.keyFrames,
              run.heldBack, static_cast<long long>(run.firstHandedOnMs - run.anchorMs), worstMs, s.frameMs);

  // Every frame, none before the wait is over, each at the sender's pace
  // from the first packet's arrival (truncated to the millisecond).
  EXPECT_EQ(run.times.size(), sent);
  EXPECT_GE(run.firstHandedOnMs - run.anchorMs, RTPSocket::kSenderReportWaitMs);
  EXPECT_LT(worstMs, 1.0);
  if (s.codecType == CodecType::H264) {
    EXPECT_EQ(run.keyFrames, sent / 30);
  }
  EXPECT_EQ(capture.CountLogged("timing frames from its arrival"), 1u);
  EXPECT_FALSE(capture.Logged("timing frames from sender reports"));
}

INSTANTIATE_TEST_SUITE_P(
    Streams, NoRtcpPeer,
    ::testing::Values(Stream{"h264", CodecType::H264,
                             "v=0\nm=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\na=fmtp:96 packetization-mode=1\n",
                             41000, 2, 1000.0 / 30},
                      Stream{"pcmu", CodecType::G711U, "v=0\nm=audio 0 RTP/AVP 0\n", 41010, 3, 20.0}),
    [](const ::testing::TestParamInfo<Stream>& info) { return std::string(info.param.codec); });

}  // namespace
