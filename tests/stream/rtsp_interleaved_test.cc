// Interleaved media on the RTSP connection: the frame reader in both length
// byte orders, frames split across reads at every point, other channels,
// a byte other than "$", packets the channels refuse, the receiver reports
// framed onto the connection, and media that come before the PLAY reply.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "net/loopback_peer.h"
#include "rtsp_peer.h"
#include "stream/rtsp_socket.h"
#include "support/host_capture.h"

namespace {

using namespace rtsp_test;

class RtspInterleavedTest : public ::testing::Test {
 protected:
  RtspInterleavedTest() : clock_(kStartMs) {}

  // A session playing over the connection with video (channels 0-1) and
  // audio (2-3), RTCP on unless told otherwise.
  void Play(RecordingSession& s, uint32_t order, bool useRTCP = true) {
    RTSPConnectionInfo info;
    info.videoCodec = CodecType::H264;
    info.audioCodec = CodecType::G711U;
    info.streamPath = "/live";
    info.channelOrder = order;
    info.useRTCP = useRTCP;
    s.info = info;
    s.Reset();
    Driver d(s);
    const std::string replies[] = {Reply(1), DescribeReply(2, CameraSdp()),
                                   SetupReply(3, "RTP/AVP/TCP;unicast;interleaved=0-1"),
                                   SetupReply(4, "RTP/AVP/TCP;unicast;interleaved=2-3"), Reply(5, "Session: 12345678\r\n")};
    for (const std::string& reply : replies) {
      ASSERT_FALSE(d.Request().empty());
      ASSERT_TRUE(d.Receive(reply));
    }
    ASSERT_EQ(s.state, RTSPState::Playing);
  }

  // Sender reports for both channels, a video key frame, audio, a frame on
  // a channel no track uses, and a second key frame.
  static std::string Stream(uint32_t order) {
    const uint32_t ntp = NtpSeconds(kStartMs);
    return Interleaved(1, SenderReport(ntp, 9000), order) + Interleaved(3, SenderReport(ntp, 800), order) +
           Interleaved(0, KeyFramePacket(100, 9000), order) + Interleaved(2, AudioPacket(7, 800), order) +
           Interleaved(5, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, order) + Interleaved(0, KeyFramePacket(101, 12000), order);
  }

  loopback::FrozenClockAndPace clock_;
  HostCapture capture_;
};

TEST_F(RtspInterleavedTest, LengthInBothByteOrders) {
  // A 16-byte RTP packet (12 of header, a 4-byte IDR slice).
  const std::vector<uint8_t> packet = RtpPacket(100, 9000, true, 96, {0x65, 0x88, 0x84, 0x00});
  ASSERT_EQ(packet.size(), 16u);
  struct Case {
    uint32_t order;
    uint64_t meaning;  // of the length bytes 0x10 0x00
  } cases[] = {{1, 16}, {0, 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order);
    RecordingSession s("127.0.23.1");
    Play(s, c.order, false);
    Driver d(s);
    std::string frame = "$";
    frame += '\0';
    frame += '\x10';
    frame += '\0';
    frame.append(packet.begin(), packet.end());
    ASSERT_TRUE(d.Receive(frame));
    if (c.meaning == 16) {
      EXPECT_EQ(s.videoFrames.size(), 1u);
      EXPECT_EQ(s.bufferPos, 0u);
    } else {
      // 4096 bytes announced: the packet waits for the rest.
      EXPECT_EQ(s.videoFrames.size(), 0u);
      EXPECT_EQ(s.bufferPos, frame.size());
      std::vector<uint8_t> rest(4096 - packet.size(), 0x5A);
      ASSERT_TRUE(d.Receive(std::string(rest.begin(), rest.end())));
      EXPECT_EQ(s.videoFrames.size(), 1u);
      EXPECT_EQ(s.bufferPos, 0u);
    }
  }
}

// The same stream in two reads cut at every point, and byte by byte, gives
// the same frames: the reader keeps a partial frame and nothing else.
TEST_F(RtspInterleavedTest, FramesSplitAcrossReadsAtEveryPoint) {
  for (uint32_t order : {0u, 1u}) {
    const std::string stream = Stream(order);
    RecordingSession whole("127.0.23.1");
    Play(whole, order);
    ASSERT_TRUE(Driver(whole).Receive(stream));
    ASSERT_EQ(whole.videoFrames.size(), 2u);
    ASSERT_EQ(whole.audioFrames.size(), 1u);
    EXPECT_EQ(whole.videoTypes[0], FrameType::IFrame);
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
      SCOPED_TRACE(cut);
      RecordingSession s("127.0.23.1");
      Play(s, order);
      Driver d(s);
      ASSERT_TRUE(d.Receive(stream.substr(0, cut)));
      ASSERT_TRUE(d.Receive(stream.substr(cut)));
      EXPECT_EQ(s.videoFrames, whole.videoFrames);
      EXPECT_EQ(s.audioFrames, whole.audioFrames);
      EXPECT_EQ(s.bufferPos, 0u);
    }
    RecordingSession s("127.0.23.1");
    Play(s, order);
    Driver d(s);
    for (char byte : stream) ASSERT_TRUE(d.Receive(std::string(1, byte)));
    EXPECT_EQ(s.videoFrames, whole.videoFrames);
    EXPECT_EQ(s.audioFrames, whole.audioFrames);
  }
}

// A server may send a session's media before its reply to PLAY (GStreamer's
// does for a medium already playing to another client): the frames in front
// of the reply go to their channels, the reply is taken, and the session
// plays on, wherever the reads cut.
TEST_F(RtspInterleavedTest, MediaBeforeThePlayReplyIsTakenAndTheSessionPlays) {
  const uint32_t ntp = NtpSeconds(kStartMs);
  const std::string before = Interleaved(1, SenderReport(ntp, 9000)) + Interleaved(0, KeyFramePacket(100, 9000));
  const std::string reply = Reply(5, "Session: 12345678\r\n");
  const std::string after = Interleaved(0, KeyFramePacket(101, 12000));
  const std::string bytes = before + reply + after;
  for (size_t cut = 1; cut <= bytes.size(); ++cut) {  // at the end: all in one read
    SCOPED_TRACE(cut);
    RecordingSession s("127.0.23.1");
    RTSPConnectionInfo info;
    info.videoCodec = CodecType::H264;
    info.streamPath = "/live";
    info.useRTCP = true;
    s.info = info;
    s.Reset();
    Driver d(s);
    const std::string replies[] = {Reply(1), DescribeReply(2, CameraSdp()),
                                   SetupReply(3, "RTP/AVP/TCP;unicast;interleaved=0-1")};
    for (const std::string& r : replies) {
      ASSERT_FALSE(d.Request().empty());
      ASSERT_TRUE(d.Receive(r));
    }
    ASSERT_FALSE(d.Request().empty());  // PLAY
    ASSERT_TRUE(d.Receive(bytes.substr(0, cut)));
    if (cut < bytes.size()) {
      ASSERT_TRUE(d.Receive(bytes.substr(cut)));
    }
    EXPECT_EQ(s.state, RTSPState::Playing);
    EXPECT_EQ(s.videoFrames.size(), 2u);
    EXPECT_EQ(s.bufferPos, 0u);
  }
}

TEST_F(RtspInterleavedTest, WhatClosesTheConnection) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* logged;
    size_t framesBefore;
    bool useRTCP;
  } cases[] = {
      {"a byte other than $ between frames",
       Interleaved(0, KeyFramePacket(100, 9000)) + "X" + Interleaved(0, KeyFramePacket(101, 12000)),
       "127.0.23.1 RTSP buffer encountered non-dollar character, restarting stream.", 1, false},
      {"an RTSP reply in the stream that cannot be read", "RTSP/1.0 200 OK\r\nCSeq: 6\r\nContent-Length: x\r\n\r\n",
       "127.0.23.1 invalid RTSP OPTIONS response", 0, false},
      {"a packet shorter than an RTP header", Interleaved(0, {0x80, 0x60, 0, 1, 0, 0}),
       "127.0.23.1 Could not parse RTP packet.", 0, false},
      {"RTCP of an unknown type", Interleaved(1, {0x80, 207, 0, 1, 0, 0, 0, 0}),
       "127.0.23.1 could not parse RTCP packet", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSession s("127.0.23.1");
    Play(s, 0, c.useRTCP);
    capture_.Clear();
    EXPECT_FALSE(Driver(s).Receive(c.bytes));
    EXPECT_TRUE(capture_.Logged(c.logged));
    EXPECT_EQ(s.videoFrames.size(), c.framesBefore);
  }
}

TEST_F(RtspInterleavedTest, ReceiverReportsGoOutOnTheRtcpChannels) {
  for (uint32_t order : {0u, 1u}) {
    SCOPED_TRACE(order);
    RecordingSession s("127.0.23.1");
    Play(s, order);
    Driver d(s);
    // Part of a frame held: nothing is sent while bytes wait.
    const std::string stream = Stream(order);
    ASSERT_TRUE(d.Receive(stream.substr(0, stream.size() - 3)));
    EXPECT_FALSE(s.sending);
    EXPECT_FALSE(s.rtcpDueVideo);
    ASSERT_TRUE(d.Receive(stream.substr(stream.size() - 3)));
    EXPECT_TRUE(s.sending);
    EXPECT_TRUE(s.rtcpDueVideo);
    EXPECT_TRUE(s.rtcpDueAudio);
    for (uint8_t channel : {1, 3}) {
      const std::string frame = d.Request();
      ASSERT_GE(frame.size(), 4u + 32u);
      const uint64_t report = frame.size() - 4;
      EXPECT_EQ(frame[0], '$');
      EXPECT_EQ(static_cast<uint8_t>(frame[1]), channel);
      const uint8_t high = static_cast<uint8_t>(report >> 8), low = static_cast<uint8_t>(report);
      EXPECT_EQ(static_cast<uint8_t>(frame[2]), order == 0 ? high : low);
      EXPECT_EQ(static_cast<uint8_t>(frame[3]), order == 0 ? low : high);
      EXPECT_EQ(static_cast<uint8_t>(frame[4]), 0x81);  // V=2, one report block
      EXPECT_EQ(static_cast<uint8_t>(frame[5]), 201);   // receiver report
    }
    EXPECT_FALSE(s.rtcpDueVideo);
    EXPECT_FALSE(s.rtcpDueAudio);
    // Nothing due: no frame, and the connection would close.
    capture_.Clear();
    EXPECT_EQ(d.Request(), "");
    EXPECT_TRUE(capture_.Logged("RTCP packet length equals 0"));
    // The next report only after two more seconds.
    ASSERT_TRUE(d.Receive(Interleaved(0, KeyFramePacket(102, 15000), order)));
    EXPECT_FALSE(s.rtcpDueVideo);
    Clock::Advance(2000);
    ASSERT_TRUE(d.Receive(Interleaved(0, KeyFramePacket(103, 18000), order)));
    EXPECT_TRUE(s.rtcpDueVideo);
  }
}

TEST_F(RtspInterleavedTest, WithoutRtcpTheCamerasReportsAreSkippedAndFramesTimedByArrival) {
  RecordingSession s("127.0.23.1");
  Play(s, 0, false);
  ASSERT_TRUE(Driver(s).Receive(Stream(0)));
  EXPECT_EQ(s.videoFrames.size(), 2u);
  EXPECT_FALSE(s.sending);
  EXPECT_FALSE(s.rtcpDueVideo);
}

// The frame that came before the report is held back, not lost: it comes out
// with the next one once the report gives it a time.
TEST_F(RtspInterleavedTest, NoFrameBeforeTheFirstSenderReportWithRtcp) {
  RecordingSession s("127.0.23.1");
  Play(s, 0);
  Driver d(s);
  ASSERT_TRUE(d.Receive(Interleaved(0, KeyFramePacket(100, 9000))));
  EXPECT_EQ(s.videoFrames.size(), 0u);
  ASSERT_TRUE(d.Receive(Interleaved(1, SenderReport(NtpSeconds(kStartMs), 9000)) +
                        Interleaved(0, KeyFramePacket(101, 12000))));
  EXPECT_EQ(s.videoFrames.size(), 2u);
}

TEST_F(RtspInterleavedTest, DataWhilePlayingOverUdpIsLoggedAndStillRead) {
  RecordingSession s("127.0.23.1");
  Play(s, 0, false);
  s.info.useTCP = false;
  ASSERT_TRUE(Driver(s).Receive(Interleaved(0, KeyFramePacket(100, 9000))));
  EXPECT_TRUE(capture_.Logged("127.0.23.1 expected TCP stream, but found UDP"));
  EXPECT_EQ(s.videoFrames.size(), 1u);
}

// A frame whose marker was lost is complete once the next frame's packet
// shows; both go out at that packet, not one of them a packet later.
TEST_F(RtspInterleavedTest, EveryCompleteFrameGoesOutInTheSamePass) {
  RecordingSession s("127.0.23.1");
  Play(s, 0, false);
  Driver d(s);
  std::vector<uint8_t> first = KeyFramePacket(100, 9000);
  first[1] &= 0x7F;  // no marker
  ASSERT_TRUE(d.Receive(Interleaved(0, first)));
  EXPECT_EQ(s.videoFrames.size(), 0u);
  ASSERT_TRUE(d.Receive(Interleaved(0, KeyFramePacket(101, 12000))));
  EXPECT_EQ(s.videoFrames.size(), 2u);
}

// The owner may close the session from a frame hook, which deletes the
// channels: nothing of them is touched after that, with a second frame
// waiting in the channel and more frames waiting in the buffer.
TEST_F(RtspInterleavedTest, AHookThatClosesTheSessionEndsTheDispatch) {
  struct ClosingSession : RecordingSession {
    using RecordingSession::RecordingSession;
    void OnVideoFrame(const FrameDescriptor& frame) override {
      RecordingSession::OnVideoFrame(frame);
      Close();
    }
  };
  ClosingSession s("127.0.23.1");
  Play(s, 0, false);
  // A descriptor of its own, so that Close runs the close as on a connection.
  s.fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s.fd, 0);
  std::vector<uint8_t> first = KeyFramePacket(100, 9000);
  first[1] &= 0x7F;  // no marker: both frames are complete at the next packet
  Driver d(s);
  ASSERT_TRUE(d.Receive(Interleaved(0, first)));
  EXPECT_FALSE(d.Receive(Interleaved(0, KeyFramePacket(101, 12000)) + Interleaved(2, AudioPacket(7, 800)) +
                         Interleaved(0, KeyFramePacket(102, 15000))));
  EXPECT_EQ(s.videoFrames.size(), 1u);
  EXPECT_TRUE(s.audioFrames.empty());
  // The close wrote its TEARDOWN over the buffer: what follows is not read.
  EXPECT_FALSE(capture_.Logged("127.0.23.1 RTSP buffer encountered non-dollar character, restarting stream."));
  EXPECT_EQ(s.fd, -1);
  EXPECT_FALSE(s.videoChannel);
  EXPECT_FALSE(s.audioChannel);
  EXPECT_EQ(s.state, RTSPState::Describe);
}

// A 300-byte report: 32 bytes of receiver report, then a source description
// whose 254-character name pads its chunk to 264 bytes.
TEST_F(RtspInterleavedTest, AReportOf300BytesIsFramedWithItsLength) {
  struct Case {
    uint32_t order;
    uint8_t first, second;
  } cases[] = {{0, 0x01, 0x2C}, {1, 0x2C, 0x01}};
  for (const Case& c : cases) {
    RecordingSession s("127.0.23.1");
    Play(s, c.order);
    s.videoChannel->rtcp.cname = std::string(254, 'c');
    Driver d(s);
    ASSERT_TRUE(d.Receive(Stream(c.order)));
    ASSERT_TRUE(s.rtcpDueVideo);
    const std::string frame = d.Request();
    ASSERT_EQ(frame.size(), 304u);
    EXPECT_EQ(static_cast<uint8_t>(frame[2]), c.first);
    EXPECT_EQ(static_cast<uint8_t>(frame[3]), c.second);
  }
}

}  // namespace
