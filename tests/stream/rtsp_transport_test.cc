// The lower transport and the media's source against a scripted camera:
// 461 Unsupported Transport (RFC 2326 section 11.4.14) answered with the
// other transport at once, in both directions, with what played kept for the
// camera; a SETUP reply naming a transport the channel cannot take; source=
// (RFC 2326 section 12.39) with and without server ports; and local port
// pairs that another program holds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "net/loopback_peer.h"
#include "rtsp_peer.h"
#include "stream/port_pair_allocator.h"
#include "stream/rtsp_input.h"
#include "support/host_capture.h"
#include "support/rtsp_test_device.h"

namespace {

using namespace rtsp_test;

// Each test takes its own pairs from here (ctest runs them side by side).
constexpr uint16_t kFirstPair = 54600;
constexpr int32_t kPairsPerTest = 10;
// The cameras' own ports, clear of every test's pairs (54600-54739).
constexpr uint16_t kCameraRtpPort = 54760;
const char* const kTcpAsked = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
const char* const k461 = "461 Unsupported Transport";

bool AsksUdp(const std::string& setup) { return setup.find("Transport: RTP/AVP;unicast;client_port=") != std::string::npos; }
bool AsksTcp(const std::string& setup) { return setup.find(kTcpAsked) != std::string::npos; }

std::string CSeqOf(const std::string& request) {
  const size_t at = request.find("CSeq: ");
  return at == std::string::npos ? std::string() : request.substr(at + 6, request.find("\r\n", at) - at - 6);
}

class RtspTransportTest : public ::testing::Test {
 protected:
  RtspTransportTest() : clock_(kStartMs) {}

  // OPTIONS and DESCRIBE answered; the first SETUP request.
  std::string ToSetup(RTSPTestDevice& device, Peer& peer) {
    std::string request = NextDeviceRequest(device, peer);
    EXPECT_EQ(request.substr(0, 8), "OPTIONS ") << request;
    peer.Write(Reply(std::atoi(CSeqOf(request).c_str())));
    request = NextDeviceRequest(device, peer);
    EXPECT_EQ(request.substr(0, 9), "DESCRIBE ") << request;
    peer.Write(DescribeReply(std::atoi(CSeqOf(request).c_str()), CameraSdp()));
    const std::string setup = NextDeviceRequest(device, peer);
    EXPECT_EQ(setup.substr(0, 6), "SETUP ") << setup;
    return setup;
  }
  // The SETUP accepted as asked (the UDP reply naming the camera's ports and
  // extra, e.g. a source=), then PLAY; the session plays.
  void Accept(RTSPTestDevice& device, Peer& peer, const std::string& setup, const std::string& extra = "") {
    const uint32_t cseq = static_cast<uint32_t>(std::atoi(CSeqOf(setup).c_str()));
    std::string transport = "RTP/AVP/TCP;unicast;interleaved=0-1";
    if (AsksUdp(setup)) {
      clientPort_ = static_cast<uint16_t>(std::atoi(ClientPorts(setup).c_str()));
      transport = "RTP/AVP;unicast;client_port=" + ClientPorts(setup) + extra;
    }
    peer.Write(SetupReply(cseq, transport));
    const std::string play = NextDeviceRequest(device, peer);
    EXPECT_EQ(play.substr(0, 5), "PLAY ") << play;
    peer.Write(Reply(cseq + 1, "Session: 12345678\r\n"));
    EXPECT_TRUE(device.PassUntil([&] { return device.RtspInput()->state == RTSPState::Playing; }));
  }
  void Refuse(Peer& peer, const std::string& request) {
    peer.Write(Reply(static_cast<uint32_t>(std::atoi(CSeqOf(request).c_str())), "", k461));
  }
  void SendDatagram(int from, const std::vector<uint8_t>& packet, uint16_t port = 0) {
    sockaddr_in to = loopback::Address("127.0.0.1", port != 0 ? port : clientPort_);
    sendto(from, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  loopback::FrozenClockAndPace clock_;
  HostCapture capture_;
  uint16_t clientPort_ = 0;
};

// 461 to the first SETUP: the other transport is asked for on the same
// connection with the next CSeq, without the clock moving; what played is
// kept for the camera's next sessions.
TEST_F(RtspTransportTest, A461IsAnsweredAtOnceWithTheOtherTransport) {
  struct Case {
    const char* name;
    const char* ip;
    bool askTcp;
  } cases[] = {
      {"udp refused", "127.0.60.1", false},
      {"tcp refused", "127.0.60.2", true},
  };
  ScopedPortRange range(kFirstPair, kPairsPerTest);
  uint32_t deviceNumber = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.Clear();
    Peer peer(c.ip);
    ASSERT_TRUE(peer.Listening());
    RTSPTestDevice device(deviceNumber++, c.ip, LiveH264(c.askTcp));
    RTSPTestInput* input = device.RtspInput();
    const std::string first = ToSetup(device, peer);
    EXPECT_EQ(AsksTcp(first), c.askTcp) << first;
    Refuse(peer, first);
    const std::string second = NextDeviceRequest(device, peer);
    EXPECT_EQ(second.substr(0, 6), "SETUP ") << second;
    EXPECT_EQ(AsksTcp(second), !c.askTcp) << second;
    EXPECT_EQ(std::atoi(CSeqOf(second).c_str()), std::atoi(CSeqOf(first).c_str()) + 1);
    EXPECT_EQ(second.find("Session:"), std::string::npos);  // no session was made
    EXPECT_EQ(input->HoldsPortPairs(), c.askTcp);
    EXPECT_TRUE(peer.HasClient() && !peer.ClientClosed());  // the same connection
    EXPECT_EQ(capture_.CountLogged(k461), 1u);
    EXPECT_TRUE(capture_.Logged(std::string(c.ip) + (c.askTcp ? " RTSP SETUP over TCP answered 461 Unsupported "
                                                                 "Transport, asking for UDP"
                                                               : " RTSP SETUP over UDP answered 461 Unsupported "
                                                                 "Transport, asking for interleaved TCP")));
    Accept(device, peer, second);
    EXPECT_EQ(input->info.useTCP, !c.askTcp);
    EXPECT_EQ(input->connection.useTCP, c.askTcp);  // what the input asks for stays
    EXPECT_EQ(input->UdpFallbackActive(), !c.askTcp);
    EXPECT_EQ(input->TcpRefusedActive(), c.askTcp);

    // The next session of the camera asks for what played, at once.
    input->Close();
    peer.Collect();
    EXPECT_EQ(peer.TakeRequest().substr(0, 9), "TEARDOWN ");
    input->ResetReconnectTimer();
    const std::string next = ToSetup(device, peer);
    EXPECT_EQ(AsksTcp(next), !c.askTcp) << next;
  }
}

// Both transports refused: one warning line naming both attempts, the
// connection closed, and the next attempt only at the reconnect pace.
TEST_F(RtspTransportTest, ACameraRefusingBothGivesOneWarningAndThePace) {
  ScopedPortRange range(kFirstPair + kPairsPerTest * 2, kPairsPerTest);
  const char* const ip = "127.0.60.3";
  Peer peer(ip);
  ASSERT_TRUE(peer.Listening());
  RTSPTestDevice device(62, ip, LiveH264(false));
  RTSPTestInput* input = device.RtspInput();
  const std::string first = ToSetup(device, peer);
  const std::string ports = ClientPorts(first);
  Refuse(peer, first);
  const std::string second = NextDeviceRequest(device, peer);
  ASSERT_TRUE(AsksTcp(second)) << second;
  Refuse(peer, second);
  EXPECT_TRUE(device.PassUntil([&] { return !input->IsStreamOpen(); }));
  const std::string line = std::string(ip) + " RTSP SETUP refused over both transports: UDP (RTP/AVP;unicast;client_port=" +
                           ports + ") answered 461 Unsupported Transport; TCP (RTP/AVP/TCP;unicast;interleaved=0-1) "
                           "answered 461 Unsupported Transport";
  size_t warnings = 0;
  for (const std::string& w : capture_.Logs(kLogWarning))
    if (w.find("461") != std::string::npos) {
      ++warnings;
      EXPECT_EQ(w, line);
    }
  EXPECT_EQ(warnings, 1u);
  EXPECT_EQ(capture_.CountLogged("expected 200 OK"), 0u);
  EXPECT_FALSE(input->HoldsPortPairs());
  // Nothing more until the reconnect interval has passed; then UDP first again.
  peer.Accept();
  peer.Collect();
  for (int i = 0; i < 20; ++i) device.Pass(5);
  EXPECT_FALSE(peer.Accept());
  Clock::Advance(int64_t{GetPluginInstance()->secondsPerConnect} * 1000);
  EXPECT_TRUE(AsksUdp(ToSetup(device, peer)));
}

// A TCP request answered with a UDP transport the channel cannot take: the
// session the server made is torn down, and the next connection, at once,
// asks for UDP. Likewise a 461 to the audio SETUP after the video's
// succeeded: the session is torn down and both are set up anew over TCP.
TEST_F(RtspTransportTest, ARefusalAfterASessionExistsMovesToTheNextConnection) {
  ScopedPortRange range(kFirstPair + kPairsPerTest * 4, kPairsPerTest);
  {
    SCOPED_TRACE("udp answer to tcp");
    const char* const ip = "127.0.60.4";
    Peer peer(ip);
    ASSERT_TRUE(peer.Listening());
    RTSPTestDevice device(63, ip, LiveH264(true));
    const std::string first = ToSetup(device, peer);
    ASSERT_TRUE(AsksTcp(first));
    peer.Write(SetupReply(static_cast<uint32_t>(std::atoi(CSeqOf(first).c_str())),
                          "RTP/AVP;unicast;client_port=6000-6001;server_port=6970-6971", "ABCD;timeout=60"));
    const std::string teardown = NextDeviceRequest(device, peer);
    EXPECT_EQ(teardown.substr(0, 9), "TEARDOWN ") << teardown;
    EXPECT_NE(teardown.find("Session: ABCD\r\n"), std::string::npos) << teardown;
    const std::string next = ToSetup(device, peer);
    EXPECT_TRUE(AsksUdp(next)) << next;
    Accept(device, peer, next);
    EXPECT_TRUE(device.RtspInput()->TcpRefusedActive());
  }
  {
    SCOPED_TRACE("audio refused after video");
    const char* const ip = "127.0.60.5";
    Peer peer(ip);
    ASSERT_TRUE(peer.Listening());
    RTSPConnectionInfo info = LiveH264(false);
    info.audioCodec = CodecType::G711U;
    RTSPTestDevice device(64, ip, info);
    const std::string video = ToSetup(device, peer);
    ASSERT_TRUE(AsksUdp(video));
    peer.Write(SetupReply(static_cast<uint32_t>(std::atoi(CSeqOf(video).c_str())),
                          "RTP/AVP;unicast;client_port=" + ClientPorts(video) + ";server_port=6970-6971"));
    const std::string audio = NextDeviceRequest(device, peer);
    ASSERT_NE(audio.find("stream=1"), std::string::npos) << audio;
    Refuse(peer, audio);
    const std::string teardown = NextDeviceRequest(device, peer);
    EXPECT_EQ(teardown.substr(0, 9), "TEARDOWN ") << teardown;
    const std::string next = ToSetup(device, peer);
    EXPECT_TRUE(AsksTcp(next)) << next;
    peer.Write(SetupReply(static_cast<uint32_t>(std::atoi(CSeqOf(next).c_str())), "RTP/AVP/TCP;unicast;interleaved=0-1"));
    const std::string audioTcp = NextDeviceRequest(device, peer);
    EXPECT_NE(audioTcp.find("Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n"), std::string::npos) << audioTcp;
  }
}

// After the UDP-to-TCP fallback a UDP-only camera refuses TCP: UDP is asked
// for on the same connection, it plays, the fallback is over, and a UDP path
// that fails later does not send the camera TCP requests again.
TEST_F(RtspTransportTest, AfterTheFallbackAUdpOnlyCameraGetsUdp) {
  ScopedPortRange range(kFirstPair + kPairsPerTest * 6, kPairsPerTest);
  const char* const ip = "127.0.60.6";
  Peer peer(ip);
  ASSERT_TRUE(peer.Listening());
  const int cameraRtp = loopback::BoundSocket(SOCK_DGRAM, ip, kCameraRtpPort);
  ASSERT_GE(cameraRtp, 0);
  RTSPTestDevice device(65, ip, LiveH264(false));
  RTSPTestInput* input = device.RtspInput();
  input->deliverToHost = true;
  // UDP plays, but nothing arrives: the fallback.
  Accept(device, peer, ToSetup(device, peer), ";server_port=54760-54761");
  Clock::Advance(5000);
  EXPECT_TRUE(device.PassUntil([&] { return input->UdpFallbackActive(); }));
  peer.Collect();
  EXPECT_EQ(peer.TakeRequest().substr(0, 9), "TEARDOWN ");
  const std::string tcp = ToSetup(device, peer);
  ASSERT_TRUE(AsksTcp(tcp)) << tcp;
  Refuse(peer, tcp);
  const std::string udp = NextDeviceRequest(device, peer);
  ASSERT_TRUE(AsksUdp(udp)) << udp;
  Accept(device, peer, udp, ";server_port=54760-54761");
  EXPECT_FALSE(input->UdpFallbackActive());
  EXPECT_TRUE(input->TcpRefusedActive());
  SendDatagram(cameraRtp, KeyFramePacket(100, 90000));
  EXPECT_TRUE(device.PassUntil([&] { return input->videoFrameCount == 1; }));

  // The stream stops (the receiver's timeout) and starts again over UDP; a
  // path that brings nothing then is not switched to TCP.
  Clock::Advance(10000);
  EXPECT_TRUE(device.PassUntil([&] { return input->state != RTSPState::Playing; }));
  peer.Collect();
  peer.TakeRequest();  // the TEARDOWN
  const std::string again = ToSetup(device, peer);
  EXPECT_TRUE(AsksUdp(again)) << again;
  Accept(device, peer, again, ";server_port=54760-54761");
  capture_.Clear();
  Clock::Advance(5000);
  EXPECT_TRUE(device.PassUntil([&] { return input->state != RTSPState::Playing; }));
  EXPECT_TRUE(capture_.Logged(std::string(ip) + " no RTP over UDP 5 seconds after PLAY, the camera refuses "
                              "interleaved TCP, trying UDP again at the reconnect pace"));
  EXPECT_FALSE(input->UdpFallbackActive());
  close(cameraRtp);
}

// source= names where the media come from: datagrams from there (from its
// server ports when named, else from the port its first datagram names) are
// the camera's; from the RTSP peer's address or any other they are dropped.
// Without source= the RTSP peer's address stays the rule.
TEST_F(RtspTransportTest, MediaAreTakenFromTheDeclaredSource) {
  struct Case {
    const char* name;
    const char* ip;
    std::string extra;   // after client_port= in the SETUP reply
    const char* from;    // the address that sends
    uint16_t fromPort;
    bool taken;
  } cases[] = {
      {"source and ports", "127.0.60.10", ";server_port=54760-54761;source=127.0.60.11", "127.0.60.11", 54760, true},
      {"source, other port", "127.0.60.12", ";server_port=54760-54761;source=127.0.60.13", "127.0.60.13", 54762,
       false},
      {"source without ports", "127.0.60.14", ";source=127.0.60.15", "127.0.60.15", 54764, true},
      {"source, from the peer", "127.0.60.16", ";server_port=54760-54761;source=127.0.60.17", "127.0.60.16", 54760,
       false},
      {"no source, from the peer", "127.0.60.18", ";server_port=54760-54761", "127.0.60.18", 54760, true},
      {"no source, from elsewhere", "127.0.60.20", ";server_port=54760-54761", "127.0.60.21", 54760, false},
      {"source a name", "127.0.60.22", ";server_port=54760-54761;source=camera.local", "127.0.60.22", 54760, true},
  };
  ScopedPortRange range(kFirstPair + kPairsPerTest * 8, kPairsPerTest);
  uint32_t deviceNumber = 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.Clear();
    Peer peer(c.ip);
    ASSERT_TRUE(peer.Listening());
    const int sender = loopback::BoundSocket(SOCK_DGRAM, c.from, c.fromPort);
    ASSERT_GE(sender, 0);
    RTSPTestDevice device(deviceNumber++, c.ip, LiveH264(false));
    RTSPTestInput* input = device.RtspInput();
    Accept(device, peer, ToSetup(device, peer), c.extra);
    SendDatagram(sender, KeyFramePacket(100, 90000));
    SendDatagram(sender, KeyFramePacket(101, 93000));
    device.PassUntil([&] { return input->videoFrameCount == 2; }, 20, 5);
    EXPECT_EQ(input->videoFrameCount, c.taken ? 2u : 0u);
    EXPECT_EQ(capture_.CountLogged("names no unicast IPv4 address"), c.extra.find("camera.local") != std::string::npos ? 1u : 0u);
    close(sender);
  }
}

// With RTCP the receiver reports go to the declared source's RTCP port.
TEST_F(RtspTransportTest, ReportsGoToTheDeclaredSource) {
  ScopedPortRange range(kFirstPair + kPairsPerTest * 10, kPairsPerTest);
  const char* const ip = "127.0.60.30";
  const char* const source = "127.0.60.31";
  Peer peer(ip);
  ASSERT_TRUE(peer.Listening());
  const int rtp = loopback::BoundSocket(SOCK_DGRAM, source, 54770);
  const int rtcp = loopback::BoundSocket(SOCK_DGRAM, source, 54771);
  ASSERT_GE(rtp, 0);
  ASSERT_GE(rtcp, 0);
  RTSPConnectionInfo info = LiveH264(false);
  info.useRTCP = true;
  RTSPTestDevice device(80, ip, info);
  RTSPTestInput* input = device.RtspInput();
  Accept(device, peer, ToSetup(device, peer), ";server_port=54770-54771;source=127.0.60.31");
  const uint16_t clientRtcp = static_cast<uint16_t>(clientPort_ + 1);
  SendDatagram(rtcp, SenderReport(NtpSeconds(Clock::NowMs()), 90000), clientRtcp);
  device.PassUntil([&] { return input->videoChannel->rtcp.srReceived; }, 50, 5);
  SendDatagram(rtp, KeyFramePacket(100, 90000));
  EXPECT_TRUE(device.PassUntil([&] { return input->videoFrameCount == 1; }, 50, 5));
  Clock::Advance(3000);
  SendDatagram(rtp, KeyFramePacket(101, 93000));
  device.PassUntil([&] { return loopback::WaitReadable(rtcp, 0); }, 50, 5);
  uint8_t report[1500];
  sockaddr_in from{};
  socklen_t length = sizeof from;
  ASSERT_TRUE(loopback::WaitReadable(rtcp, 0));
  const ssize_t n = recvfrom(rtcp, report, sizeof report, 0, reinterpret_cast<sockaddr*>(&from), &length);
  ASSERT_GT(n, 8);
  EXPECT_EQ(report[1], 201);  // a receiver report (RFC 3550 6.4.2)
  EXPECT_EQ(ntohs(from.sin_port), clientRtcp);
  close(rtp);
  close(rtcp);
}

// A pair of the range that another program holds (either port) is skipped
// at once: the SETUP names the next free pair; with every pair tried busy the
// DESCRIBE fails as without a free pair.
TEST_F(RtspTransportTest, PairsHeldByAnotherProgramAreSkipped) {
  const uint16_t first = static_cast<uint16_t>(kFirstPair + kPairsPerTest * 12);
  auto pair = [&](int n) { return std::to_string(first + 2 * n) + "-" + std::to_string(first + 2 * n + 1); };
  struct Case {
    const char* name;
    std::vector<int> held;  // ports bound by "another program", from first
    std::string asked;      // client ports the SETUP names; empty: none
  } cases[] = {
      {"rtp port held", {0}, pair(1)},
      {"rtcp port held", {1}, pair(1)},
      {"three pairs held", {0, 3, 4}, pair(3)},
      {"four pairs held", {0, 2, 4, 6}, ""},
  };
  uint32_t deviceNumber = 81;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedPortRange range(first, kPairsPerTest);
    capture_.Clear();
    std::vector<int> held;
    for (int offset : c.held) {
      held.push_back(loopback::BoundSocket(SOCK_DGRAM, "127.0.0.1", static_cast<uint16_t>(first + offset)));
      ASSERT_GE(held.back(), 0);
    }
    RecordingSession s("127.0.60.40");
    RTSPConnectionInfo info = LiveH264(false);
    info.deviceId = deviceNumber++;
    s.info = info;
    s.Reset();
    Driver d(s);
    const bool described = d.Describe();
    const std::string& want = c.asked;
    if (!want.empty()) {
      ASSERT_TRUE(described);
      const std::string setup = d.Request();
      EXPECT_EQ(ClientPorts(setup), want) << setup;
      EXPECT_EQ(capture_.CountLogged("is in use by another program, trying the next"), c.held.size());
      // The channel's own sockets take the pair the reservation kept.
      ASSERT_TRUE(d.Receive(SetupReply(3, "RTP/AVP;unicast;client_port=" + want + ";server_port=6970-6971")));
      EXPECT_TRUE(s.videoChannel->rtp.IsOpen());
    } else {
      EXPECT_EQ(s.state, RTSPState::Describe);
      EXPECT_EQ(capture_.CountLogged("is in use by another program, trying the next"), 4u);
      EXPECT_TRUE(capture_.Logged("127.0.60.40 could not allocate RTP port for video connection"));
      EXPECT_FALSE(s.videoChannel);
      EXPECT_EQ(PortPairAllocator::Instance().PairsHeldBy(info.deviceId, 0), 0u);
    }
    for (int fd : held) close(fd);
  }
}

// Audio asked for from a camera whose description has none: one notice line
// for the session, also when a 461 sets the tracks up again for the other
// transport. Pairs 56780-56799.
TEST_F(RtspTransportTest, AMissingAudioTrackIsNoticedOnceAcrossA461) {
  ScopedPortRange range(56780, 10);
  RecordingSession s("127.0.67.20");
  RTSPConnectionInfo info = LiveH264(true);
  info.audioCodec = CodecType::G711U;
  info.deviceId = 95;
  s.info = info;
  s.Reset();
  Driver d(s);
  const std::string sdp = CameraSdp();
  ASSERT_TRUE(d.Describe(sdp.substr(0, sdp.find("m=audio"))));
  const std::string tcp = d.Request();
  ASSERT_TRUE(AsksTcp(tcp)) << tcp;
  ASSERT_TRUE(d.Receive(Reply(3, "", k461)));
  const std::string udp = d.Request();
  ASSERT_TRUE(AsksUdp(udp)) << udp;
  ASSERT_TRUE(d.Receive(SetupReply(4, "RTP/AVP;unicast;client_port=" + ClientPorts(udp) + ";server_port=6970-6971")));
  EXPECT_EQ(d.Request().substr(0, 5), "PLAY ") << "no audio SETUP";
  EXPECT_FALSE(s.audioChannel);
  EXPECT_EQ(capture_.CountLogged("127.0.67.20 no audio track in the stream description; streaming video only"), 1u)
      << ::testing::PrintToString(capture_.Logs());
}

}  // namespace

namespace {

using namespace rtsp_test;

// Sessions torn down without their sockets closing first (the module
// closing, a device removed): each gets its TEARDOWN on its connection, the
// wait skips the interleaved frames still arriving and ends at a reply, and a
// camera that never answers costs at most the bound, also with the clock
// seam frozen.
TEST_F(RtspTransportTest, TeardownAllSendsEachAndWaitsWithinTheBound) {
  const char* const ips[] = {"127.0.60.50", "127.0.60.51", "127.0.60.52"};
  std::vector<std::unique_ptr<Peer>> peers;
  std::vector<std::unique_ptr<RTSPTestDevice>> devices;
  std::vector<RTSPSocket*> sessions;
  uint32_t number = 90;
  for (const char* ip : ips) {
    peers.emplace_back(new Peer(ip));
    ASSERT_TRUE(peers.back()->Listening());
    devices.emplace_back(new RTSPTestDevice(number++, ip, LiveH264(true)));
    Accept(*devices.back(), *peers.back(), ToSetup(*devices.back(), *peers.back()));
    sessions.push_back(devices.back()->RtspInput());
  }
  // The first camera has frames on the way and then answers; the others
  // stay silent.
  const uint32_t next = devices[0]->RtspInput()->cseq;
  peers[0]->Write(Interleaved(0, KeyFramePacket(100, 90000)) + Interleaved(1, SenderReport(1, 2)) +
                  Reply(next, "Session: 12345678\r\n"));
  const auto start = std::chrono::steady_clock::now();
  RTSPSocket::TeardownAll(sessions, RTSPSocket::kShutdownTeardownMs);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(RTSPSocket::kShutdownTeardownMs * 2));
  for (size_t i = 0; i < peers.size(); ++i) {
    SCOPED_TRACE(ips[i]);
    peers[i]->Collect();
    const std::string teardown = peers[i]->TakeRequest();
    EXPECT_EQ(teardown.substr(0, 9), "TEARDOWN ") << teardown;
    EXPECT_NE(teardown.find("Session: 12345678\r\n"), std::string::npos);
    EXPECT_TRUE(sessions[i]->sessionId.empty());
  }
  // The answering camera's bytes were read up to its reply.
  char byte = 0;
  EXPECT_LT(recv(sessions[0]->fd, &byte, 1, MSG_DONTWAIT), 0);
  // Nothing is sent twice as the sockets go.
  devices.clear();
  for (auto& peer : peers) {
    peer->Collect();
    EXPECT_EQ(peer->TakeRequest(), "");
  }
}

// A session closed as it plays gets its TEARDOWN either way; its reply is
// awaited only from a camera heard from a moment ago, so a camera gone silent
// does not hold the loop for the bound.
TEST_F(RtspTransportTest, AClosingSessionAwaitsNoReplyFromASilentCamera) {
  struct Case {
    const char* ip;
    int64_t silentMs;
    bool awaited;
  };
  const Case cases[] = {{"127.0.60.60", 0, true}, {"127.0.60.61", 3000, false}};
  uint32_t number = 95;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    Peer peer(c.ip);
    ASSERT_TRUE(peer.Listening());
    RTSPTestDevice device(number++, c.ip, LiveH264(true));
    Accept(device, peer, ToSetup(device, peer));
    const uint32_t next = device.RtspInput()->cseq;
    if (c.awaited) peer.Write(Reply(next, "Session: 12345678\r\n"));
    Clock::Advance(c.silentMs);
    device.RtspInput()->Close();
    peer.Collect();
    const std::string teardown = peer.TakeRequest();
    EXPECT_EQ(teardown.substr(0, 9), "TEARDOWN ") << teardown;
    EXPECT_EQ(capture_.CountLogged(std::string(c.ip) + " RTSPSocket camera silent; its TEARDOWN reply not awaited"),
              c.awaited ? 0u : 1u);
  }
}

}  // namespace
