// RTSP session against a scripted camera on loopback (127.0.23.N:554): the
// exchange on a real connection, TEARDOWN and what the next connection starts
// with, replies split over many reads or sent with the first media, faults
// (error statuses, garbage, a camera that never answers), UDP media with and
// without the camera's ports, and the port pairs and channels a close leaves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/loopback_peer.h"
#include "rtsp_peer.h"
#include "stream/port_pair_allocator.h"
#include "stream/rtsp_socket.h"
#include "support/host_capture.h"

namespace {

using namespace rtsp_test;

RTSPConnectionInfo Info(bool useTCP, bool useRTCP = true, CodecType audio = CodecType::Unknown) {
  RTSPConnectionInfo info;
  info.videoCodec = CodecType::H264;
  info.audioCodec = audio;
  info.streamPath = "/live";
  info.useTCP = useTCP;
  info.useRTCP = useRTCP;
  info.deviceId = 3;
  info.inputId = 0;
  return info;
}

class RtspSocketTest : public ::testing::Test {
 protected:
  RtspSocketTest() : clock_(kStartMs) {}

  // Runs the exchange up to the PLAY request; the peer answers each step.
  void UpToPlay(RecordingSession& s, Peer& peer, const std::string& setupTransport) {
    ASSERT_EQ(NextRequest(s, peer).substr(0, 8), "OPTIONS ");
    ASSERT_TRUE(peer.Write(Reply(1)));
    ASSERT_EQ(NextRequest(s, peer).substr(0, 9), "DESCRIBE ");
    ASSERT_TRUE(peer.Write(DescribeReply(2, CameraSdp())));
    ASSERT_EQ(NextRequest(s, peer).substr(0, 6), "SETUP ");
    ASSERT_TRUE(peer.Write(SetupReply(3, setupTransport)));
    ASSERT_EQ(NextRequest(s, peer).substr(0, 5), "PLAY ");
  }

  // Passes until the peer sees the connection closed.
  static bool ClosedByClient(RecordingSession& s, Peer& peer) {
    for (int i = 0; i < 100; ++i) {
      if (!peer.Collect() && peer.ClientClosed()) return true;
      loopback::Pass(s, 5);
    }
    return false;
  }

  loopback::FrozenClockAndPace clock_;
  HostCapture capture_;
};

TEST_F(RtspSocketTest, PlaysOverTheConnectionThenTearsDownAndResumesAtDescribe) {
  Peer peer("127.0.23.2");
  ASSERT_TRUE(peer.Listening());
  RecordingSession s("127.0.23.2");
  RTSPConnectionInfo info = Info(true, false);
  s.OpenSession(&info);
  EXPECT_TRUE(capture_.Logged("127.0.23.2 RTSPSocket opened"));
  UpToPlay(s, peer, "RTP/AVP/TCP;unicast;interleaved=0-1");
  // The reply and the first frames in one write.
  ASSERT_TRUE(peer.Write(Reply(4, "Session: 12345678\r\nContent-Length: 0\r\n") +
                         Interleaved(0, KeyFramePacket(100, 9000)) + Interleaved(0, KeyFramePacket(101, 12000))));
  for (int i = 0; i < 100 && s.videoFrames.size() < 2; ++i) loopback::Pass(s, 5);
  EXPECT_EQ(s.videoFrames.size(), 2u);
  EXPECT_TRUE(s.IsConnected());

  s.Close();
  peer.Collect();
  EXPECT_EQ(peer.TakeRequest(),
            "TEARDOWN rtsp://127.0.23.2:554/live RTSP/1.0\r\nSession: 12345678\r\nCSeq: 5\r\n"
            "User-Agent: HalvornDVR\r\n\r\n");
  EXPECT_TRUE(capture_.Logged("127.0.23.2 Sent RTSP TEARDOWN"));
  EXPECT_TRUE(capture_.Logged("127.0.23.2 RTSPSocket closed"));
  EXPECT_EQ(s.state, RTSPState::Describe);
  EXPECT_FALSE(s.videoChannel);
  EXPECT_FALSE(s.IsConnected());

  // The socket's own reconnection, after the pace, resumes at DESCRIBE with
  // the CSeq counting on.
  peer.CloseClient();
  loopback::Pass(s, 5);
  EXPECT_FALSE(peer.Accept());
  Clock::Advance(300 * 1000);
  const std::string describe = NextRequest(s, peer);
  EXPECT_EQ(describe.substr(0, describe.find("\r\n")), "DESCRIBE rtsp://127.0.23.2:554/live RTSP/1.0");
  EXPECT_NE(describe.find("CSeq: 6\r\n"), std::string::npos) << describe;
  EXPECT_EQ(describe.find("Session:"), std::string::npos);

  // OpenSession starts from OPTIONS and CSeq 1.
  s.OpenSession(&info);
  peer.CloseClient();
  const std::string options = NextRequest(s, peer);
  EXPECT_EQ(options.substr(0, options.find("\r\n")), "OPTIONS rtsp://127.0.23.2:554/live RTSP/1.0");
  EXPECT_NE(options.find("CSeq: 1\r\n"), std::string::npos);
}

TEST_F(RtspSocketTest, OpenSessionWithoutInformationOnlyConnects) {
  Peer peer("127.0.23.3");
  RecordingSession s("127.0.23.3");
  s.OpenSession(nullptr);
  EXPECT_TRUE(capture_.Logged("127.0.23.3 RTSP connection information missing"));
  EXPECT_FALSE(capture_.Logged("RTSPSocket opened"));
}

// Faults from the camera and what the session does; the requests the
// camera saw on the connection before it closed.
TEST_F(RtspSocketTest, CameraFaultsCloseTheConnection) {
  struct Case {
    const char* name;
    const char* ip;
    int goodReplies;  // OPTIONS, DESCRIBE answered well before the fault
    std::string fault;
    const char* logged;
  } cases[] = {
      {"401", "127.0.23.4", 0, Reply(1, "", "401 Unauthorized"),
       "127.0.23.4 RTSPSocket Received RTSP status 401 Unauthorized, expected 200 OK."},
      {"404 on DESCRIBE", "127.0.23.5", 1, Reply(2, "", "404 Not Found"),
       "127.0.23.5 RTSPSocket Received RTSP status 404 Not Found, expected 200 OK."},
      {"garbage", "127.0.23.6", 0, std::string("\x16\x03\x01\x02\x00" "garbage\r\n\r\n", 16),
       "127.0.23.6 invalid RTSP OPTIONS response"},
      {"a head that never ends", "127.0.23.7", 0, "RTSP/1.0 200 OK\r\nX: " + std::string(70000, 'a'),
       "127.0.23.7 invalid RTSP OPTIONS response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.Clear();
    Peer peer(c.ip);
    RecordingSession s(c.ip);
    RTSPConnectionInfo info = Info(true);
    s.OpenSession(&info);
    const std::string good[] = {Reply(1), DescribeReply(2, CameraSdp())};
    int requests = 0;
    for (int i = 0; i < c.goodReplies; ++i) {
      ASSERT_FALSE(NextRequest(s, peer).empty());
      ++requests;
      peer.Write(good[i]);
    }
    ASSERT_FALSE(NextRequest(s, peer).empty());
    ++requests;
    peer.Write(c.fault);
    EXPECT_TRUE(ClosedByClient(s, peer));
    EXPECT_TRUE(capture_.Logged(c.logged));
    EXPECT_EQ(requests, c.goodReplies + 1);
    EXPECT_TRUE(peer.TakeRequest().empty());
    // Nothing more until the reconnect pace has passed.
    for (int i = 0; i < 20; ++i) loopback::Pass(s, 5);
    EXPECT_FALSE(peer.Accept());
  }
}

TEST_F(RtspSocketTest, AReplySplitOverManyReads) {
  Peer peer("127.0.23.8");
  RecordingSession s("127.0.23.8");
  RTSPConnectionInfo info = Info(true);
  s.OpenSession(&info);
  NextRequest(s, peer);
  peer.Write(Reply(1));
  NextRequest(s, peer);
  const std::string reply = DescribeReply(2, CameraSdp());
  for (size_t at = 0; at < reply.size(); at += 7) {
    peer.Write(reply.substr(at, 7));
    loopback::Pass(s, 5);
    loopback::Pass(s, 0);
  }
  const std::string setup = NextRequest(s, peer);
  EXPECT_EQ(setup.substr(0, setup.find("\r\n")), "SETUP rtsp://127.0.23.8:554/live/stream=0 RTSP/1.0");
  // Said once for the reply, however many reads it took.
  EXPECT_EQ(capture_.CountLogged("127.0.23.8 RTSP response not complete"), 1u);
}

TEST_F(RtspSocketTest, PlayReplyWithoutLengthAndTheFramesInOneRead) {
  Peer peer("127.0.23.9");
  RecordingSession s("127.0.23.9");
  RTSPConnectionInfo info = Info(true, false);
  s.OpenSession(&info);
  UpToPlay(s, peer, "RTP/AVP/TCP;unicast;interleaved=0-1");
  ASSERT_TRUE(peer.Write(Reply(4, "Session: 12345678\r\n") + Interleaved(0, KeyFramePacket(100, 9000)) +
                         Interleaved(0, KeyFramePacket(101, 12000)) + "X" +
                         Interleaved(0, KeyFramePacket(102, 15000))));
  EXPECT_TRUE(ClosedByClient(s, peer));
  EXPECT_EQ(s.videoFrames.size(), 2u);
  EXPECT_TRUE(capture_.Logged("127.0.23.9 RTSP buffer encountered non-dollar character, restarting stream."));
}

TEST_F(RtspSocketTest, ACameraThatNeverAnswersTimesOut) {
  Peer peer("127.0.23.10");
  RecordingSession s("127.0.23.10");
  RTSPConnectionInfo info = Info(true);
  s.OpenSession(&info);
  ASSERT_FALSE(NextRequest(s, peer).empty());
  for (int i = 0; i < 5; ++i) loopback::Pass(s, 5);
  EXPECT_TRUE(s.IsConnected());
  Clock::Advance(9000);
  loopback::Pass(s, 5);
  EXPECT_TRUE(s.IsConnected());
  Clock::Advance(1000);
  loopback::Pass(s, 5);
  EXPECT_FALSE(s.IsConnected());
  EXPECT_TRUE(capture_.Logged("127.0.23.10 Socket receive timeout (10 secs)."));
  EXPECT_TRUE(capture_.Logged("127.0.23.10 RTSPSocket closed"));
  EXPECT_TRUE(ClosedByClient(s, peer));
}

TEST_F(RtspSocketTest, ACameraThatHangsUp) {
  Peer peer("127.0.23.11");
  RecordingSession s("127.0.23.11");
  RTSPConnectionInfo info = Info(true);
  s.OpenSession(&info);
  ASSERT_FALSE(NextRequest(s, peer).empty());
  peer.CloseClient();
  for (int i = 0; i < 20 && s.IsConnected(); ++i) loopback::Pass(s, 5);
  EXPECT_FALSE(s.IsConnected());
  EXPECT_TRUE(capture_.Logged("127.0.23.11 RTSPSocket closed by peer"));
}

// Over UDP the camera sends from its own datagram sockets; the control
// connection leaves the select while playing. Each test binds pairs of its
// own range (tests run side by side), and the plug-in's range comes back.
class RtspUdpTest : public RtspSocketTest {
 protected:
  ScopedPortRange range_{45200, 10};
  static void SendTo(int fd, uint16_t port, const std::vector<uint8_t>& bytes) {
    sockaddr_in to = loopback::Address("127.0.0.1", port);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
};

TEST_F(RtspUdpTest, MediaOnTheChannelsAndTheCloseWhenOneStops) {
  Peer peer("127.0.23.12");
  const int cameraRtp = loopback::BoundSocket(SOCK_DGRAM, "127.0.23.12", 45260);
  const int cameraRtcp = loopback::BoundSocket(SOCK_DGRAM, "127.0.23.12", 45261);
  ASSERT_GE(cameraRtp, 0);
  RecordingSession s("127.0.23.12");
  RTSPConnectionInfo info = Info(false, true);
  s.OpenSession(&info);
  UpToPlay(s, peer, "RTP/AVP;unicast;client_port=45200-45201;server_port=45260-45261;ssrc=0000002F");
  peer.Write(Reply(4, "Session: 12345678\r\n"));
  for (int i = 0; i < 50 && s.state != RTSPState::Playing; ++i) loopback::Pass(s, 5);
  ASSERT_EQ(s.state, RTSPState::Playing);
  EXPECT_TRUE(PortPairAllocator::Instance().IsHeld(45200));

  // The control descriptor is out of the sets; the channel's are in.
  FdSet readSet, writeSet, exceptSet;
  int maxFd = s.FillSets(&readSet, &writeSet, &exceptSet);
  EXPECT_FALSE(readSet.IsSet(s.fd));
  EXPECT_FALSE(writeSet.IsSet(s.fd));
  EXPECT_TRUE(readSet.IsSet(s.videoChannel->rtp.fd));
  EXPECT_GE(maxFd, s.videoChannel->rtp.fd);

  SendTo(cameraRtcp, 45201, SenderReport(NtpSeconds(kStartMs), 9000));
  for (int i = 0; i < 50 && !s.videoChannel->rtcp.srReceived; ++i) loopback::Pass(s, 5);
  ASSERT_TRUE(s.videoChannel->rtcp.srReceived);
  SendTo(cameraRtp, 45200, KeyFramePacket(100, 9000));
  for (int i = 0; i < 50 && s.videoFrames.empty(); ++i) loopback::Pass(s, 5);
  EXPECT_EQ(s.videoFrames.size(), 1u);
  EXPECT_TRUE(s.IsConnected());
  // The receiver report goes to the RTCP port the camera named.
  for (int i = 0; i < 20 && !loopback::WaitReadable(cameraRtcp, 0); ++i) loopback::Pass(s, 5);
  uint8_t report[1500];
  ASSERT_GE(recv(cameraRtcp, report, sizeof report, MSG_DONTWAIT), 8);
  EXPECT_EQ(report[1], 201);

  // No frame for 15 seconds: the receiver closes, the RTCP socket with it,
  // and the session notices.
  Clock::Advance(15000);
  loopback::Pass(s, 5);
  EXPECT_FALSE(s.IsConnected());
  EXPECT_TRUE(capture_.Logged("127.0.23.12 video channel was closed...closing RTSP socket"));
  EXPECT_TRUE(capture_.Logged("127.0.23.12 Sent RTSP TEARDOWN"));
  EXPECT_FALSE(s.videoChannel);
  EXPECT_FALSE(PortPairAllocator::Instance().IsHeld(45200));
  EXPECT_FALSE(PortPairAllocator::Instance().IsHeld(45201));
  // Asked again, it answers from the closed state and touches no channel.
  EXPECT_FALSE(s.IsConnected());
  EXPECT_EQ(capture_.CountLogged("video channel was closed"), 1u);
  close(cameraRtp);
  close(cameraRtcp);
}

// A camera that names no ports of its own: datagrams from its address are
// taken, and the first one names the port; another address is not heard.
TEST_F(RtspUdpTest, WithoutServerPortsTheFirstDatagramNamesThem) {
  PortPairAllocator::Instance().SetRange(45220, 10);
  Peer peer("127.0.23.13");
  const int cameraRtp = loopback::BoundSocket(SOCK_DGRAM, "127.0.23.13", 45270);
  const int stranger = loopback::BoundSocket(SOCK_DGRAM, "127.0.23.14", 45272);
  RecordingSession s("127.0.23.13");
  RTSPConnectionInfo info = Info(false, false);
  s.OpenSession(&info);
  UpToPlay(s, peer, "RTP/AVP;unicast");
  peer.Write(Reply(4, "Session: 12345678\r\n"));
  for (int i = 0; i < 50 && s.state != RTSPState::Playing; ++i) loopback::Pass(s, 5);
  ASSERT_EQ(s.state, RTSPState::Playing);
  ASSERT_TRUE(s.videoChannel);
  EXPECT_EQ(s.videoChannel->rtp.port, 45220);  // the pair asked for

  SendTo(stranger, 45220, KeyFramePacket(99, 6000));
  for (int i = 0; i < 10; ++i) loopback::Pass(s, 5);
  EXPECT_EQ(s.videoFrames.size(), 0u);
  EXPECT_EQ(s.videoChannel->rtp.peerPort, 0);

  SendTo(cameraRtp, 45220, KeyFramePacket(100, 9000));
  for (int i = 0; i < 50 && s.videoFrames.empty(); ++i) loopback::Pass(s, 5);
  EXPECT_EQ(s.videoFrames.size(), 1u);
  EXPECT_EQ(s.videoChannel->rtp.peerPort, 45270);
  EXPECT_EQ(s.videoChannel->rtcp.peerPort, 45271);
  // Now that the port is known, the stranger stays unheard.
  SendTo(stranger, 45220, KeyFramePacket(101, 12000));
  for (int i = 0; i < 10; ++i) loopback::Pass(s, 5);
  EXPECT_EQ(s.videoFrames.size(), 1u);
  close(cameraRtp);
  close(stranger);
}

// The pairs go back however the session ends and whatever the camera chose.
TEST_F(RtspUdpTest, PairsAreReleasedOnCloseResetAndDestruction) {
  struct Case {
    const char* name;
    const char* ip;
    const char* transport;
    int end;  // 0 Close, 1 Reset, 2 destruction
  } cases[] = {
      {"udp, closed", "127.0.23.15", "RTP/AVP;unicast;client_port=45240-45241;server_port=45280-45281", 0},
      {"tcp answer, closed", "127.0.23.16", "RTP/AVP/TCP;unicast;interleaved=0-1", 0},
      {"udp, reset", "127.0.23.17", "RTP/AVP;unicast;client_port=45240-45241;server_port=45280-45281", 1},
      {"tcp answer, destroyed", "127.0.23.18", "RTP/AVP/TCP;unicast;interleaved=0-1", 2},
      // An input deleted with its device while it streams.
      {"udp, destroyed", "127.0.33.1", "RTP/AVP;unicast;client_port=45240-45241;server_port=45280-45281", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PortPairAllocator::Instance().SetRange(45240, 10);
    Peer peer(c.ip);
    {
      RecordingSession s(c.ip);
      RTSPConnectionInfo info = Info(false);
      s.OpenSession(&info);
      UpToPlay(s, peer, c.transport);
      EXPECT_EQ(PortPairAllocator::Instance().PairsHeldBy(3, 0), 1u);
      if (c.end == 0) s.Close();
      if (c.end == 1) s.Reset();
      if (c.end != 2) {
        EXPECT_EQ(PortPairAllocator::Instance().PairsHeldBy(3, 0), 0u);
      }
    }
    EXPECT_EQ(PortPairAllocator::Instance().PairsHeldBy(3, 0), 0u);
    EXPECT_EQ(PortPairAllocator::Instance().FreePorts(), 20u);
    // Released with their descriptors: the ports can be bound again.
    for (uint16_t port : {45240, 45241}) {
      const int fd = loopback::BoundSocket(SOCK_DGRAM, "0.0.0.0", port);
      EXPECT_GE(fd, 0) << port;
      if (fd >= 0) close(fd);
    }
  }
}

}  // namespace
