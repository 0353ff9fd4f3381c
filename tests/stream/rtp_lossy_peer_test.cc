// The UDP receive path, RTCP and the depacketizers against a live GStreamer
// sender behind a relay that loses and reorders packets (lossy_peer.py): every
// frame handed on decodes to one of the encoder's own pictures, in order; each
// carries a time from the sender reports; and neither the delay from capture
// to delivery nor the packets held grow while frames lose their markers.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/fd_sets.h"
#include "ptypes/clock.h"
#include "rtp_capture.h"
#include "stream/rtcp_socket.h"
#include "stream/rtp_socket.h"
#include "stream/sdp.h"
#include "support/host_capture.h"

namespace {

struct PeerRun {
  std::vector<uint8_t> stream;  // the frames handed on, one after another
  size_t frames = 0;
  size_t keyFrames = 0;
  size_t untimed = 0;       // frames handed on with time -1
  // From the frame's capture (its SR time) to its delivery, and the packets
  // in the list, once frames flow: the frames that came before the first
  // sender report wait for it (and come out together when it arrives).
  int64_t worstDelayMs = 0;
  uint64_t mostPacketsHeld = 0;
  std::string peerOutput;
  int peerStatus = -1;
};

// Runs lossy_peer.py for codec and receives its stream on 127.0.22.1:port
// (RTCP on port + 1) from 127.0.22.peerHost, as a media channel does.
PeerRun ReceiveLossyStream(const char* codec, CodecType codecType, uint16_t port, int peerHost,
                       const std::string& sourceFile) {
  PeerRun run;
  const std::string peer = "127.0.22." + std::to_string(peerHost);
  const uint16_t peerPort = static_cast<uint16_t>(port + 100);
  RTPSocket rtp(peer, port, false, codecType, BaseDepacketizer::kFrameBufferSize);
  RTCPSocket rtcp(peer, static_cast<uint16_t>(port + 1), false);
  rtp.peerPort = peerPort;
  rtcp.peerPort = static_cast<uint16_t>(peerPort + 1);
  rtcp.AllocBuffer(1024);
  SDPSession session;
  const std::string sdp = codecType == CodecType::H264
                              ? "v=0\nm=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\na=fmtp:96 packetization-mode=1\n"
                              : "v=0\nm=video 0 RTP/AVP 26\n";
  EXPECT_TRUE(ParseSDP(session, sdp, nullptr));
  rtp.Configure(session);
  rtp.clockRate = rtcp.clockRate = GetClockRate(session, codecType);
  rtp.Open();
  rtcp.Open();
  EXPECT_TRUE(rtp.IsOpen() && rtcp.IsOpen());
  rtp.SetRtcp(&rtcp);

  const std::string command = std::string("/usr/bin/python3 ") + CORVANE_SOURCE_DIR + "/tests/stream/lossy_peer.py " +
                              codec + " " + peer + " " + std::to_string(peerPort) + " 127.0.22.1 " +
                              std::to_string(port) + " " + sourceFile;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  const int peerFd = fileno(pipe);
  const int64_t deadline = Clock::NowMs() + 40000;
  bool peerDone = false;
  bool flowing = false;  // a pass before this one handed on frames
  while (!peerDone && Clock::NowMs() < deadline) {
    FdSet r, w, e;
    int highest = std::max(rtp.FillSets(&r, &w, &e), rtcp.IsOpen() ? rtcp.FillSets(&r, &w, &e) : -1);
    r.Set(peerFd);
    highest = std::max(highest, peerFd);
    SelectSets(highest + 1, &r, &w, &e, 100);
    FrameDescriptor frame;
    rtp.HandleSetsWithFrame(&r, &w, &e, &frame);
    const bool handedOn = frame.HasFrame();
    while (frame.HasFrame()) {
      run.stream.insert(run.stream.end(), frame.data, frame.data + frame.size);
      run.frames += 1;
      if (frame.frameType == FrameType::IFrame) run.keyFrames += 1;
      if (frame.time < 0) {
        run.untimed += 1;
      } else if (flowing) {
        run.worstDelayMs = std::max(run.worstDelayMs, Clock::NowMs() - frame.time);
      }
      rtp.FrameTaken(&frame);
    }
    if (rtcp.IsOpen()) rtcp.HandleSets(&r, &w, &e);
    if (flowing) run.mostPacketsHeld = std::max(run.mostPacketsHeld, rtp.packetCount);
    flowing = flowing || handedOn;
    if (r.IsSet(peerFd)) {
      char chunk[256];
      const ssize_t n = read(peerFd, chunk, sizeof chunk);
      if (n <= 0) {
        peerDone = true;
      } else {
        run.peerOutput.append(chunk, static_cast<size_t>(n));
      }
    }
  }
  run.peerStatus = pclose(pipe);
  rtp.SetRtcp(nullptr);
  return run;
}

// Whether every picture of delivered is one of source's, in source's order
// (frames lost on the way are missing, none is wrong or repeated).
bool InOrderWithin(const std::vector<std::string>& delivered, const std::vector<std::string>& source,
                   std::string* why) {
  size_t at = 0;
  for (size_t i = 0; i < delivered.size(); ++i) {
    while (at < source.size() && source[at] != delivered[i]) ++at;
    if (at == source.size()) {
      *why = "picture " + std::to_string(i) + " (" + delivered[i] + ") is none of the encoder's that follow";
      return false;
    }
    ++at;
  }
  return true;
}

struct Stream {
  const char* codec;
  CodecType codecType;
  const char* ffmpegFormat;
  uint16_t port;
  int peerHost;
  uint64_t mostPacketsHeld;  // about two frames' worth: one and the next one's first packets
};

class LossyPeer : public ::testing::TestWithParam<Stream> {};

TEST_P(LossyPeer, EveryFrameHandedOnIsAnEncoderPictureTimedAndSoon) {
  const Stream& s = GetParam();
  capture::TempDir dir;
  const std::string sourceFile = dir.File("source");
  HostCapture capture;  // the receiver's log lines, kept out of the test output
  const PeerRun run = ReceiveLossyStream(s.codec, s.codecType, s.port, s.peerHost, sourceFile);
  if (WIFEXITED(run.peerStatus) && WEXITSTATUS(run.peerStatus) == 77) {
    // tools/install_deps.sh installs the bindings, so in CI their absence is
    // a broken setup, not a reason to pass without checking.
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "GStreamer's Python bindings are missing";
    GTEST_SKIP() << "GStreamer's Python bindings are missing";
  }
  ASSERT_TRUE(WIFEXITED(run.peerStatus) && WEXITSTATUS(run.peerStatus) == 0) << run.peerOutput;
  std::string summary = run.peerOutput;
  while (!summary.empty() && summary.back() == '\n') summary.pop_back();
  std::printf("%s: %s; %zu frames handed on (%zu key frames), worst delay %lld ms, at most %llu packets held\n",
              s.codec, summary.c_str(), run.frames, run.keyFrames, static_cast<long long>(run.worstDelayMs),
              static_cast<unsigned long long>(run.mostPacketsHeld));

  std::string errors;
  const std::vector<std::string> source =
      capture::PictureHashes(capture::ReadFile(sourceFile), s.ffmpegFormat, &errors);
  ASSERT_EQ(errors, "");
  ASSERT_GE(source.size(), 100u) << "the encoder's pictures";
  const std::vector<std::string> delivered = capture::PictureHashes(run.stream, s.ffmpegFormat, &errors);
  // One picture for each frame handed on, each one of the encoder's.
  EXPECT_EQ(delivered.size(), run.frames);
  std::string why;
  EXPECT_TRUE(InOrderWithin(delivered, source, &why)) << why;
  EXPECT_EQ(errors, "");
  // Enough gets through the loss to show something.
  EXPECT_GE(run.frames, source.size() / 20);
  EXPECT_GE(run.keyFrames, 2u);

  EXPECT_EQ(run.untimed, 0u) << "frames handed on with time -1";
  // A frame waits for its own packets and the reorder of one more, not for
  // the frames behind it: a quarter of a second is under eight frames at 30
  // a second (here about one frame; each lost marker used to add one).
  EXPECT_LT(run.worstDelayMs, 250);
  EXPECT_LT(run.mostPacketsHeld, s.mostPacketsHeld);
}

INSTANTIATE_TEST_SUITE_P(Streams, LossyPeer,
                         ::testing::Values(Stream{"h264", CodecType::H264, "h264", 40010, 2, 60},
                                           Stream{"jpeg", CodecType::JPEG, "mjpeg", 40020, 3, 30}),
                         [](const ::testing::TestParamInfo<Stream>& info) { return std::string(info.param.codec); });

}  // namespace
