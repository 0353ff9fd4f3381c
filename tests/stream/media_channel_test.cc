// Media channel: when it counts as open with and without RTCP, a receiver
// closed by its frame timeout taking the RTCP socket with it, the ports the
// SETUP reply gives, the interleaved calls without RTCP, and a frame held for
// the first sender report.
#include "stream/media_channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/loopback_peer.h"
#include "rtsp_peer.h"
#include "stream/sdp.h"
#include "support/host_capture.h"

namespace {

using namespace rtsp_test;

// Drives a MediaChannel through its RTP and RTCP halves, over UDP sockets and with interleaved
// payloads. The socket tests open the channel, then pass descriptor sets to HandleSets, which is
// where a channel that has lost one half closes the other. Time starts at kStartMs and is moved by
// hand with Clock::Advance, so a timeout needs no real waiting, and capture_ holds the log lines
// the tests look for.
class MediaChannelTest : public ::testing::Test {
 protected:
  MediaChannelTest() : clock_(kStartMs) {}
  loopback::FrozenClockAndPace clock_;
  HostCapture capture_;
};

TEST_F(MediaChannelTest, OpenMeansTheReceiverAndWithRtcpBothSockets) {
  struct Case {
    bool useRTCP;
    uint16_t port;
  } cases[] = {{false, 45400}, {true, 45402}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.useRTCP);
    MediaChannel channel("127.0.23.60", c.port, CodecType::H264, 4096, c.useRTCP, false);
    EXPECT_FALSE(channel.IsOpen());
    EXPECT_EQ(channel.UsesRtcp(), c.useRTCP);
    EXPECT_EQ(channel.RtpPort(), c.port);
    // The RTCP port is the RTP port plus one even when RTCP is off: 45400 gives 45401 although no
    // socket is opened there.
    EXPECT_EQ(channel.RtcpPort(), c.port + 1);
    EXPECT_EQ(channel.rtcp.bufferSize, c.useRTCP ? MediaChannel::kRtcpBufferSize : 0u);
    channel.Open();
    EXPECT_TRUE(channel.IsOpen());
    EXPECT_TRUE(channel.rtp.IsOpen());
    EXPECT_EQ(channel.rtcp.IsOpen(), c.useRTCP);
    FdSet readSet, writeSet, exceptSet;
    // FillSets returns the highest descriptor it entered, so with RTCP the larger of the two
    // counts, whichever socket got it.
    const int maxFd = channel.FillSets(&readSet, &writeSet, &exceptSet);
    EXPECT_TRUE(readSet.IsSet(channel.rtp.fd));
    EXPECT_EQ(readSet.IsSet(channel.rtcp.fd), c.useRTCP);
    EXPECT_EQ(maxFd, c.useRTCP ? std::max(channel.rtp.fd, channel.rtcp.fd) : channel.rtp.fd);

    // Silence past the timeouts: the receiver gives up, and with it the
    // RTCP socket.
    Clock::Advance(15000);
    FrameDescriptor frame;
    // No select runs in between: the sets go in as FillSets left them, and only the clock has
    // moved.
    channel.HandleSets(&readSet, &writeSet, &exceptSet, &frame);
    EXPECT_TRUE(capture_.Logged("127.0.23.60 RTP socket closed"));
    EXPECT_EQ(capture_.Logged("127.0.23.60 RTCP socket closed"), c.useRTCP);
    EXPECT_FALSE(channel.rtp.IsOpen());
    EXPECT_FALSE(channel.rtcp.IsOpen());
    EXPECT_FALSE(channel.IsOpen());
    EXPECT_EQ(channel.FillSets(&readSet, &writeSet, &exceptSet), -1);
    // Both cases share one clock, one log and one address. Without the reset and the Clear, the
    // second case would start 15 s late and find the first case's "RTP socket closed" line.
    Clock::Advance(-15000);
    capture_.Clear();
  }
}

TEST_F(MediaChannelTest, AnRtcpSocketThatClosesAloneClosesTheChannel) {
  MediaChannel channel("127.0.23.61", 45404, CodecType::G711U, 4096, true, false);
  channel.Open();
  ASSERT_TRUE(channel.IsOpen());
  channel.rtcp.Close();
  EXPECT_FALSE(channel.IsOpen());
  FdSet readSet, writeSet, exceptSet;
  FrameDescriptor frame;
  // The sets were never filled here, so the RTP socket is closed because its partner is gone, not
  // because a descriptor was ready.
  channel.HandleSets(&readSet, &writeSet, &exceptSet, &frame);
  EXPECT_FALSE(channel.rtp.IsOpen());
}

TEST_F(MediaChannelTest, ConfigureTakesTheClockRateOfItsCodec) {
  SDPSession session;
  std::string error;
  ASSERT_TRUE(ParseSDP(session, CameraSdp(), &error)) << error;
  MediaChannel video("127.0.23.62", 0, CodecType::H264, 4096, true, true);
  MediaChannel audio("127.0.23.62", 2, CodecType::G711U, 4096, true, true);
  video.Configure(session);
  audio.Configure(session);
  EXPECT_EQ(video.rtp.clockRate, 90000);
  EXPECT_EQ(video.rtcp.clockRate, 90000);
  EXPECT_EQ(video.rtp.videoPayloadType, 96);
  EXPECT_EQ(audio.rtp.clockRate, 8000);
  EXPECT_EQ(audio.rtcp.clockRate, 8000);
  EXPECT_EQ(audio.rtp.videoPayloadType, 0);
  // Interleaved: no sockets of its own, nothing to enter.
  FdSet readSet, writeSet, exceptSet;
  EXPECT_EQ(video.FillSets(&readSet, &writeSet, &exceptSet), -1);
}

TEST_F(MediaChannelTest, InterleavedCallsWithoutRtcp) {
  MediaChannel channel("127.0.23.63", 0, CodecType::G711U, 4096, false, true);
  // The camera's reports go nowhere, and nothing is ever due.
  const std::vector<uint8_t> report = SenderReport(NtpSeconds(kStartMs), 800);
  // True does not mean the report was used: srReceived stays false.
  EXPECT_TRUE(channel.HandleRtcpPayload(report.data(), report.size(), Clock::NowMs()));
  EXPECT_FALSE(channel.rtcp.srReceived);
  const std::vector<uint8_t> packet = AudioPacket(1, 800);
  FrameDescriptor frame;
  EXPECT_TRUE(channel.HandleRtpPayload(packet.data(), packet.size(), Clock::NowMs(), &frame));
  EXPECT_TRUE(frame.HasFrame());
  EXPECT_EQ(frame.codec, CodecType::G711U);
  channel.FrameTaken();
  // RtcpDue takes seconds, unlike the millisecond times passed above; even 10 s ahead nothing is
  // due.
  EXPECT_FALSE(channel.RtcpDue(Clock::UnixSeconds() + 10));
}

// A camera's first sender report comes just before the frame it times: the
// frame held for it goes out in the pass that reads the report, though no
// packet comes with it.
TEST_F(MediaChannelTest, AFrameHeldForTheFirstSenderReportGoesOutInThePassThatReadsIt) {
  MediaChannel channel("127.0.23.65", 45410, CodecType::G711U, 4096, true, false);
  channel.SetPorts(45410, 45411, 45412, 45413);
  channel.Configure(SDPSession());
  channel.rtp.clockRate = channel.rtcp.clockRate = 8000;
  channel.Open();
  ASSERT_TRUE(channel.IsOpen());
  const int rtpSender = loopback::BoundSocket(SOCK_DGRAM, "127.0.23.65", 45412);
  const int rtcpSender = loopback::BoundSocket(SOCK_DGRAM, "127.0.23.65", 45413);
  ASSERT_GE(rtpSender, 0);
  ASSERT_GE(rtcpSender, 0);
  // One pass: what the wait reports is the one socket readable (or none),
  // and the RTCP socket writable if it asked to be (a UDP socket is).
  auto pass = [&channel](int readable) {
    FdSet readSet, writeSet, exceptSet;
    channel.FillSets(&readSet, &writeSet, &exceptSet);
    FdSet ready, writable, noExceptions;
    if (readable >= 0) {
      EXPECT_TRUE(loopback::WaitReadable(readable, 2000));
      ready.Set(readable);
    }
    if (writeSet.IsSet(channel.rtcp.fd)) writable.Set(channel.rtcp.fd);
    FrameDescriptor frame;
    channel.HandleSets(&ready, &writable, &noExceptions, &frame);
    const bool delivered = frame.HasFrame();
    while (frame.HasFrame()) channel.FrameTaken(&frame);
    return delivered;
  };
  const std::vector<uint8_t> packet = AudioPacket(1, 800);
  const sockaddr_in rtpTo = loopback::Address("127.0.23.65", 45410);
  sendto(rtpSender, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&rtpTo), sizeof rtpTo);
  EXPECT_FALSE(pass(channel.rtp.fd));  // held: no time yet
  EXPECT_FALSE(pass(-1));              // the receiver report due goes out
  const std::vector<uint8_t> report = SenderReport(NtpSeconds(kStartMs), 800);
  const sockaddr_in rtcpTo = loopback::Address("127.0.23.65", 45411);
  sendto(rtcpSender, report.data(), report.size(), 0, reinterpret_cast<const sockaddr*>(&rtcpTo), sizeof rtcpTo);
  EXPECT_TRUE(pass(channel.rtcp.fd));
  close(rtpSender);
  close(rtcpSender);
}

TEST_F(MediaChannelTest, SetPortsFromTheSetupReply) {
  MediaChannel channel("127.0.23.64", 45406, CodecType::H264, 4096, true, false);
  // The order is own RTP, own RTCP, peer RTP, peer RTCP. The channel is never opened, so only the
  // stored values are checked.
  channel.SetPorts(45406, 45407, 6970, 6971);
  channel.SetSsrc(0x2F);
  EXPECT_EQ(channel.rtp.port, 45406);
  EXPECT_EQ(channel.rtp.peerPort, 6970);
  EXPECT_EQ(channel.rtcp.port, 45407);
  EXPECT_EQ(channel.rtcp.peerPort, 6971);
  EXPECT_EQ(channel.rtcp.sourceSsrc, 0x2Fu);
}

}  // namespace
