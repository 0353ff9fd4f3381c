// A UDP path that does not carry the stream, against a scripted camera through
// the device core's loop pass: no datagram after PLAY, or datagrams from which
// no frame completes, restart the session at once interleaved over TCP with
// one log line; a working path stays; UDP is asked for again once the retry
// interval has passed, and the input's own connection information never
// changes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "net/loopback_peer.h"
#include "rtsp_peer.h"
#include "stream/rtsp_input.h"
#include "support/host_capture.h"
#include "support/rtsp_test_device.h"

namespace {

using namespace rtsp_test;

// Each test takes its own ten pairs from here (ctest runs them side by side).
constexpr uint16_t kFirstPair = 39000;
constexpr int32_t kPairsPerTest = 10;
constexpr uint16_t kCameraRtpPort = 39900;
// The SETUP reply over UDP names the client ports asked for.
const char* const kUdpTransport = "udp";
const char* const kTcpTransport = "RTP/AVP/TCP;unicast;interleaved=0-1";
const char* const kTcpAsked = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
const char* const kUdpAsked = "Transport: RTP/AVP;unicast;client_port=390";
const char* const kSwitchLine = "restarting the stream interleaved over TCP; UDP again in 3600 seconds";

// A non-IDR slice (RFC 6184 5.6), whole: withheld until a key frame.
std::vector<uint8_t> DeltaFramePacket(uint16_t sequence, uint32_t timestamp) {
  return RtpPacket(sequence, timestamp, true, 96, {0x41, 0x9A, 0x02, 0x03});
}

// The last fragment of an IDR slice cut into FU-A fragments (RFC 6184
// 5.8): the frame's first fragment is lost, so it never completes.
std::vector<uint8_t> KeyFrameTailPacket(uint16_t sequence, uint32_t timestamp) {
  return RtpPacket(sequence, timestamp, true, 96, {0x7C, 0x45, 0x33, 0xFF});
}

class RtspUdpFallbackTest : public ::testing::Test {
 protected:
  RtspUdpFallbackTest() : clock_(kStartMs) {}

  // OPTIONS to PLAY with transport as the SETUP reply; the SETUP request.
  std::string Exchange(RTSPTestDevice& device, Peer& peer, const std::string& transport) {
    std::string request = NextDeviceRequest(device, peer);
    EXPECT_EQ(request.substr(0, 8), "OPTIONS ");
    peer.Write(Reply(1));
    request = NextDeviceRequest(device, peer);
    EXPECT_EQ(request.substr(0, 9), "DESCRIBE ");
    peer.Write(DescribeReply(2, CameraSdp()));
    const std::string setup = NextDeviceRequest(device, peer);
    EXPECT_EQ(setup.substr(0, 6), "SETUP ");
    std::string replied = transport;
    if (transport == kUdpTransport) {
      const std::string ports = ClientPorts(setup);
      clientPort_ = static_cast<uint16_t>(atoi(ports.c_str()));
      replied = "RTP/AVP;unicast;client_port=" + ports + ";server_port=39900-39901";
    }
    peer.Write(SetupReply(3, replied));
    request = NextDeviceRequest(device, peer);
    EXPECT_EQ(request.substr(0, 5), "PLAY ");
    peer.Write(Reply(4, "Session: 12345678\r\n"));
    device.PassUntil([&] { return device.RtspInput()->state == RTSPState::Playing; });
    return setup;
  }
  void SendDatagram(int from, const std::vector<uint8_t>& packet) {
    sockaddr_in to = loopback::Address("127.0.0.1", clientPort_);
    sendto(from, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // After a switch: the TEARDOWN of the UDP session, then (at once, without
  // the clock moving) a new session whose SETUP asks for interleaving, and a
  // key frame over it reaches the input.
  void ExpectTeardownThenTcp(RTSPTestDevice& device, Peer& peer) {
    RTSPTestInput* input = device.RtspInput();
    // Sent on the old connection as it closed.
    peer.Collect();
    const std::string teardown = peer.TakeRequest();
    EXPECT_EQ(teardown.substr(0, 9), "TEARDOWN ") << teardown;
    EXPECT_NE(teardown.find("Session: 12345678\r\n"), std::string::npos);
    const uint64_t frames = input->videoFrameCount;
    const std::string setup = Exchange(device, peer, kTcpTransport);
    EXPECT_NE(setup.find(kTcpAsked), std::string::npos) << setup;
    EXPECT_TRUE(input->info.useTCP);
    EXPECT_FALSE(input->connection.useTCP);  // what the input asks for stays
    EXPECT_FALSE(input->HoldsPortPairs());
    peer.Write(Interleaved(0, KeyFramePacket(500, 90000)));
    EXPECT_TRUE(device.PassUntil([&] { return input->videoFrameCount == frames + 1; }));
  }

  loopback::FrozenClockAndPace clock_;
  HostCapture capture_;
  uint16_t clientPort_ = 0;
};

// What arrives over UDP after PLAY, one datagram a second: whether and when
// the session switches.
TEST_F(RtspUdpFallbackTest, SwitchesToTcpWhenUdpCarriesNoFrames) {
  enum class Datagrams { None, DeltaFramesOnly, KeyFramesCutShort, WholeKeyFrames };
  struct Case {
    const char* name;
    const char* ip;
    Datagrams datagrams;
    int switchAfterSeconds;  // 0: never within the 14 seconds watched
    const char* line;
  } cases[] = {
      {"no datagram", "127.0.32.11", Datagrams::None, 5, "127.0.32.11 no RTP over UDP 5 seconds after PLAY, "},
      {"delta frames only", "127.0.32.12", Datagrams::DeltaFramesOnly, 10,
       "127.0.32.12 RTP over UDP arrives but no frame completed for 10 seconds, "},
      {"key frames lose their start", "127.0.32.13", Datagrams::KeyFramesCutShort, 10,
       "127.0.32.13 RTP over UDP arrives but no frame completed for 10 seconds, "},
      {"whole key frames", "127.0.32.14", Datagrams::WholeKeyFrames, 0, nullptr},
  };
  ScopedPortRange range(kFirstPair, kPairsPerTest);
  uint32_t deviceNumber = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.Clear();
    Peer peer(c.ip);
    ASSERT_TRUE(peer.Listening());
    const int cameraRtp = loopback::BoundSocket(SOCK_DGRAM, c.ip, kCameraRtpPort);
    ASSERT_GE(cameraRtp, 0);
    RTSPTestDevice device(deviceNumber++, c.ip, LiveH264(false));
    RTSPTestInput* input = device.RtspInput();
    input->deliverToHost = true;
    const std::string setup = Exchange(device, peer, kUdpTransport);
    EXPECT_NE(setup.find(kUdpAsked), std::string::npos) << setup;
    ASSERT_EQ(input->state, RTSPState::Playing);

    int switchedAt = 0;
    for (int second = 1; second <= 14 && switchedAt == 0; ++second) {
      Clock::Advance(1000);
      const uint16_t sequence = static_cast<uint16_t>(100 + 2 * second);
      const uint32_t timestamp = 90000u * static_cast<uint32_t>(second);
      switch (c.datagrams) {
        case Datagrams::None:
          break;
        case Datagrams::DeltaFramesOnly:
          SendDatagram(cameraRtp, DeltaFramePacket(sequence, timestamp));
          break;
        case Datagrams::KeyFramesCutShort:
          SendDatagram(cameraRtp, KeyFrameTailPacket(sequence, timestamp));
          break;
        case Datagrams::WholeKeyFrames:
          SendDatagram(cameraRtp, KeyFramePacket(sequence, timestamp));
          SendDatagram(cameraRtp, KeyFramePacket(static_cast<uint16_t>(sequence + 1), timestamp + 45000));
          break;
      }
      device.PassUntil([] { return false; }, 4, 5);
      if (input->state != RTSPState::Playing) switchedAt = second;
    }
    EXPECT_EQ(switchedAt, c.switchAfterSeconds);
    if (c.line == nullptr) {
      EXPECT_EQ(capture_.CountLogged(kSwitchLine), 0u);
      EXPECT_FALSE(input->UdpFallbackActive());
      EXPECT_EQ(input->videoFrameCount, 28u);
      EXPECT_FALSE(input->info.useTCP);
      EXPECT_TRUE(input->IsStreamOpen());
    } else {
      const std::vector<std::string> warnings = capture_.Logs(kLogWarning);
      size_t lines = 0;
      for (const std::string& w : warnings)
        if (w.find(kSwitchLine) != std::string::npos) {
          ++lines;
          EXPECT_EQ(w.find(c.line), 0u) << w;
        }
      EXPECT_EQ(lines, 1u);
      EXPECT_EQ(capture_.CountLogged(kSwitchLine), 1u);  // at no other level
      EXPECT_TRUE(input->UdpFallbackActive());
      EXPECT_EQ(input->videoFrameCount, 0u);
      ExpectTeardownThenTcp(device, peer);
    }
    close(cameraRtp);
  }
}

// Sessions opened while the fallback holds use TCP; the first one opened
// after the retry interval asks for UDP again, and a working path then stays.
TEST_F(RtspUdpFallbackTest, UdpIsTriedAgainAfterTheRetryInterval) {
  ScopedPortRange range(kFirstPair + kPairsPerTest * 2, kPairsPerTest);
  const char* const ip = "127.0.32.15";
  Peer peer(ip);
  ASSERT_TRUE(peer.Listening());
  const int cameraRtp = loopback::BoundSocket(SOCK_DGRAM, ip, kCameraRtpPort);
  ASSERT_GE(cameraRtp, 0);
  RTSPTestDevice device(30, ip, LiveH264(false));
  RTSPTestInput* input = device.RtspInput();
  input->deliverToHost = true;
  Exchange(device, peer, kUdpTransport);
  Clock::Advance(RTSPSocket::kUdpFirstPacketSeconds * 1000);
  ASSERT_TRUE(device.PassUntil([&] { return input->UdpFallbackActive(); }));
  const time_t retryAt = input->UdpRetryAt();
  EXPECT_EQ(retryAt, Clock::UnixSeconds() + RTSPSocket::kUdpRetrySeconds);
  ExpectTeardownThenTcp(device, peer);

  // The camera hangs up a delivering stream just before the interval ends:
  // the session reopened at once still asks for TCP.
  Clock::Advance((RTSPSocket::kUdpRetrySeconds - 1) * 1000);
  peer.CloseClient();
  std::string setup = Exchange(device, peer, kTcpTransport);
  EXPECT_NE(setup.find(kTcpAsked), std::string::npos) << setup;
  peer.Write(Interleaved(0, KeyFramePacket(600, 180000)));
  ASSERT_TRUE(device.PassUntil([&] { return input->IsReceiving(); }));

  // Once it has passed, the next session asks for UDP, and a path that
  // delivers keeps it.
  Clock::Advance(1000);
  peer.CloseClient();
  capture_.Clear();
  setup = Exchange(device, peer, kUdpTransport);
  EXPECT_NE(setup.find(kUdpAsked), std::string::npos) << setup;
  EXPECT_TRUE(capture_.Logged(std::string(ip) + " trying RTP over UDP again"));
  EXPECT_FALSE(input->UdpFallbackActive());
  EXPECT_FALSE(input->info.useTCP);
  const uint64_t frames = input->videoFrameCount;
  for (uint16_t second = 1; second <= 12; ++second) {
    Clock::Advance(1000);
    SendDatagram(cameraRtp, KeyFramePacket(static_cast<uint16_t>(700 + second), 90000u * second));
    device.PassUntil([] { return false; }, 4, 5);
  }
  EXPECT_EQ(input->videoFrameCount, frames + 12);
  EXPECT_EQ(input->state, RTSPState::Playing);
  EXPECT_FALSE(capture_.Logged(kSwitchLine));
  close(cameraRtp);
}

// A clock stepped back while the fallback holds does not stretch it past
// the retry interval from now.
TEST_F(RtspUdpFallbackTest, AClockSteppedBackDoesNotStretchTheFallback) {
  ScopedPortRange range(kFirstPair + kPairsPerTest * 4, kPairsPerTest);
  const char* const ip = "127.0.32.16";
  Peer peer(ip);
  ASSERT_TRUE(peer.Listening());
  RTSPTestDevice device(31, ip, LiveH264(false));
  RTSPTestInput* input = device.RtspInput();
  Exchange(device, peer, kUdpTransport);
  Clock::Advance(RTSPSocket::kUdpFirstPacketSeconds * 1000);
  ASSERT_TRUE(device.PassUntil([&] { return input->UdpFallbackActive(); }));
  ExpectTeardownThenTcp(device, peer);
  Clock::Advance(-2 * RTSPSocket::kUdpRetrySeconds * 1000);
  peer.CloseClient();
  Exchange(device, peer, kTcpTransport);
  EXPECT_LE(input->UdpRetryAt(), Clock::UnixSeconds() + RTSPSocket::kUdpRetrySeconds);
  EXPECT_TRUE(input->UdpFallbackActive());
}

}  // namespace
