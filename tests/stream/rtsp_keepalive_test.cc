// Keep-alive requests while playing (RFC 2326 sections 10.8 and 12.37): the
// request byte for byte, GET_PARAMETER or OPTIONS by the OPTIONS reply's
// Public header, the interval from the Session timeout, the replies between
// interleaved frames split at every point, replies that fail or answer no
// request, and the same over a real connection to a scripted camera
// (127.0.31.N:554) in TCP and in UDP mode.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "net/fd_sets.h"
#include "net/loopback_peer.h"
#include "rtsp_peer.h"
#include "stream/rtsp_socket.h"
#include "support/host_capture.h"

namespace {

using namespace rtsp_test;

const char* const kHost = "127.0.31.1";
const std::string kOffersGetParameter = "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n";

// A session on one end of a socket pair: open as far as it can tell, its
// requests and replies driven by hand.
class PairedSession : public RecordingSession {
 public:
  explicit PairedSession(const std::string& user = std::string(), const std::string& password = std::string())
      : RecordingSession(kHost, user, password) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0) {
      fd = ends[0];
      other_ = ends[1];
    }
  }
  ~PairedSession() override {
    if (other_ >= 0) close(other_);
  }

  // Plays the video track over the connection (channels 0-1), RTCP off.
  void Play(const std::string& optionsHeaders, const std::string& sessionHeader) {
    RTSPConnectionInfo connection;
    connection.videoCodec = CodecType::H264;
    connection.streamPath = "/live";
    connection.useRTCP = false;
    info = connection;
    Reset();
    Driver d(*this);
    const std::string replies[] = {Reply(1, optionsHeaders), DescribeReply(2, CameraSdp()),
                                   SetupReply(3, "RTP/AVP/TCP;unicast;interleaved=0-1", sessionHeader),
                                   Reply(4, "Session: 12345678\r\n")};
    for (const std::string& reply : replies) {
      ASSERT_FALSE(d.Request().empty());
      ASSERT_TRUE(d.Receive(reply));
    }
    ASSERT_EQ(state, RTSPState::Playing);
  }
  // One loop pass's look at the timer: whether a request waits to be sent.
  bool KeepAliveDue() {
    FdSet readSet, writeSet, exceptSet;
    FillSets(&readSet, &writeSet, &exceptSet);
    return sending;
  }

 private:
  int other_ = -1;
};

class RtspKeepAliveTest : public ::testing::Test {
 protected:
  RtspKeepAliveTest() : clock_(kStartMs) {}

  // The first keep-alive, sent once its interval has passed.
  static std::string FirstKeepAlive(PairedSession& s) {
    Clock::Advance(int64_t{s.KeepAliveInterval()} * 1000);
    if (!s.KeepAliveDue()) return std::string();
    return Driver(s).Request();
  }

  static std::string TwoFramesAround(const std::string& reply) {
    return Interleaved(0, KeyFramePacket(100, 9000)) + reply + Interleaved(0, KeyFramePacket(101, 12000));
  }

  loopback::FrozenClockAndPace clock_;
  HostCapture capture_;
};

TEST_F(RtspKeepAliveTest, RequestByteForByteAndItsMethodFromThePublicHeader) {
  const std::string agent = "User-Agent: HalvornDVR\r\n";
  const std::string getParameter = "GET_PARAMETER rtsp://127.0.31.1:554/live RTSP/1.0\r\nSession: 12345678\r\n";
  const std::string options = "OPTIONS rtsp://127.0.31.1:554/live RTSP/1.0\r\nSession: 12345678\r\n";
  struct Case {
    const char* name;
    std::string optionsHeaders;
    const char* user;
    const char* password;
    std::string request;
  } cases[] = {
      {"offered", kOffersGetParameter, "", "", getParameter + "CSeq: 5\r\n" + agent + "\r\n"},
      {"GStreamer's list",
       "Public: OPTIONS, DESCRIBE, ANNOUNCE, GET_PARAMETER, PAUSE, PLAY, RECORD, SETUP, SET_PARAMETER, TEARDOWN\r\n",
       "", "", getParameter + "CSeq: 5\r\n" + agent + "\r\n"},
      {"not offered", "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n", "", "",
       options + "CSeq: 5\r\n" + agent + "\r\n"},
      {"no Public header", "", "", "", options + "CSeq: 5\r\n" + agent + "\r\n"},
      // Method names are case-sensitive (RFC 2326 section 6.1).
      {"another method's case", "Public: OPTIONS, get_parameter, SET_PARAMETER\r\n", "", "",
       options + "CSeq: 5\r\n" + agent + "\r\n"},
      {"with credentials", kOffersGetParameter, "admin", "secret",
       getParameter + "CSeq: 5\r\n" + agent + "Authorization: Basic YWRtaW46c2VjcmV0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PairedSession s(c.user, c.password);
    s.Play(c.optionsHeaders, "12345678");
    EXPECT_EQ(FirstKeepAlive(s), c.request);
    EXPECT_EQ(s.cseq, 6u);
    // The next one carries the next CSeq.
    ASSERT_TRUE(Driver(s).Receive(Reply(5)));
    const std::string second = FirstKeepAlive(s);
    EXPECT_NE(second.find("\r\nCSeq: 6\r\n"), std::string::npos) << second;
    EXPECT_EQ(second.substr(0, second.find(' ')), c.request.substr(0, c.request.find(' ')));
  }
}

TEST_F(RtspKeepAliveTest, IntervalIsHalfTheSessionTimeout) {
  struct Case {
    const char* session;
    int32_t timeout;
    int32_t interval;
    bool logged;  // the timeout could not be read
  } cases[] = {
      {"12345678", 60, 30, false},
      {"12345678;timeout=60", 60, 30, false},
      {"12345678;timeout=10", 10, 5, false},
      {"12345678; timeout=20", 20, 10, false},
      {"12345678;timeout=3", 3, 1, false},
      {"12345678;timeout=2", 2, 1, false},
      {"12345678;timeout=1", 1, 1, false},
      {"12345678;timeout=99999999", RTSPSocket::kMaxSessionTimeout, RTSPSocket::kMaxSessionTimeout / 2, false},
      {"12345678;timeout=abc", 60, 30, true},
      {"12345678;timeout=0", 60, 30, true},
      {"12345678;timeout=", 60, 30, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    capture_.Clear();
    PairedSession s;
    s.Play(kOffersGetParameter, c.session);
    EXPECT_EQ(s.SessionTimeout(), c.timeout);
    EXPECT_EQ(s.KeepAliveInterval(), c.interval);
    EXPECT_EQ(capture_.Logged(std::string("127.0.31.1 RTSP Session timeout unreadable, 60 seconds assumed: ") +
                              c.session),
              c.logged);
    // Nothing a second early, then one request, then the next a full
    // interval after it.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      Clock::Advance(int64_t{c.interval - 1} * 1000);
      EXPECT_FALSE(s.KeepAliveDue());
      Clock::Advance(1000);
      ASSERT_TRUE(s.KeepAliveDue());
      const std::string request = Driver(s).Request();
      EXPECT_EQ(request.substr(0, 14), "GET_PARAMETER ");
      ASSERT_TRUE(Driver(s).Receive(Reply(5 + round)));
    }
    EXPECT_FALSE(capture_.Logged("no reply to RTSP keep-alive"));
  }
}

TEST_F(RtspKeepAliveTest, NothingIsSentWhileAFrameIsHeld) {
  PairedSession s;
  s.Play(kOffersGetParameter, "12345678;timeout=4");
  Driver d(s);
  const std::string frame = Interleaved(0, KeyFramePacket(100, 9000));
  ASSERT_TRUE(d.Receive(frame.substr(0, 7)));
  Clock::Advance(2000);
  EXPECT_FALSE(s.KeepAliveDue());  // the buffer holds part of a frame
  ASSERT_TRUE(d.Receive(frame.substr(7)));
  EXPECT_EQ(s.videoFrames.size(), 1u);
  EXPECT_TRUE(s.KeepAliveDue());
  EXPECT_EQ(Driver(s).Request().substr(0, 14), "GET_PARAMETER ");
}

// The reply comes where a "$" would start the next frame: read with the reply
// parser wherever the reads cut it, the frames before and after delivered.
TEST_F(RtspKeepAliveTest, ReplyBetweenTwoFramesSplitAtEveryPoint) {
  const std::string replies[] = {
      Reply(5, "Session: 12345678\r\n"),
      // A GET_PARAMETER reply may carry a body (RFC 2326 section 10.8).
      Reply(5, "Content-Type: text/parameters\r\nContent-Length: 12\r\n") + "packets: 3\r\n",
  };
  for (const std::string& reply : replies) {
    const std::string stream = TwoFramesAround(reply);
    PairedSession whole;
    whole.Play(kOffersGetParameter, "12345678");
    ASSERT_EQ(Driver(whole).Receive(TwoFramesAround("")), true);
    ASSERT_EQ(whole.videoFrames.size(), 2u);
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
      SCOPED_TRACE(cut);
      PairedSession s;
      s.Play(kOffersGetParameter, "12345678");
      ASSERT_FALSE(FirstKeepAlive(s).empty());
      capture_.Clear();
      Driver d(s);
      ASSERT_TRUE(d.Receive(stream.substr(0, cut)));
      ASSERT_TRUE(d.Receive(stream.substr(cut)));
      EXPECT_EQ(s.videoFrames, whole.videoFrames);
      EXPECT_EQ(s.bufferPos, 0u);
      // The reply was taken as the keep-alive's: the next goes out without
      // a word about a missing reply.
      EXPECT_FALSE(FirstKeepAlive(s).empty());
      EXPECT_EQ(capture_.CountLogged("RTSP"), 0u) << capture_.CountLogged("");
    }
    PairedSession s;
    s.Play(kOffersGetParameter, "12345678");
    ASSERT_FALSE(FirstKeepAlive(s).empty());
    Driver d(s);
    for (char byte : stream) ASSERT_TRUE(d.Receive(std::string(1, byte)));
    EXPECT_EQ(s.videoFrames, whole.videoFrames);
    EXPECT_EQ(s.bufferPos, 0u);
  }
}

// A failing keep-alive is logged and the stream goes on; a server that
// refuses the GET_PARAMETER it listed gets OPTIONS from then on.
TEST_F(RtspKeepAliveTest, RepliesThatFailOrAnswerNoRequest) {
  struct Case {
    const char* name;
    bool sent;  // a keep-alive went out before the reply
    std::string reply;
    const char* logged;
    RTSPRequestKind next;
    bool unanswered;
  } cases[] = {
      {"session gone", true, Reply(5, "", "454 Session Not Found"),
       "127.0.31.1 RTSP keep-alive GET_PARAMETER failed: status 454 Session Not Found", RTSPRequestKind::GetParameter, false},
      {"method refused", true, Reply(5, "", "405 Method Not Allowed"),
       "127.0.31.1 RTSP keep-alive GET_PARAMETER failed: status 405 Method Not Allowed", RTSPRequestKind::Options,
       false},
      {"not implemented", true, Reply(5, "", "501 Not Implemented"),
       "127.0.31.1 RTSP keep-alive GET_PARAMETER failed: status 501 Not Implemented", RTSPRequestKind::Options,
       false},
      {"another CSeq", true, Reply(9), "127.0.31.1 RTSP reply with CSeq 9 answers no request, ignored",
       RTSPRequestKind::GetParameter, true},
      {"no CSeq", true, "RTSP/1.0 200 OK\r\n\r\n", "127.0.31.1 RTSP reply with CSeq  answers no request, ignored",
       RTSPRequestKind::GetParameter, true},
      {"nothing asked", false, Reply(5), "127.0.31.1 RTSP reply with CSeq 5 answers no request, ignored",
       RTSPRequestKind::GetParameter, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PairedSession s;
    s.Play(kOffersGetParameter, "12345678");
    if (c.sent) {
      ASSERT_FALSE(FirstKeepAlive(s).empty());
    }
    capture_.Clear();
    EXPECT_TRUE(Driver(s).Receive(TwoFramesAround(c.reply)));
    EXPECT_TRUE(capture_.Logged(c.logged));
    EXPECT_EQ(s.videoFrames.size(), 2u);
    EXPECT_EQ(s.KeepAliveKind(), c.next);
    const std::string next = FirstKeepAlive(s);
    EXPECT_EQ(next.substr(0, next.find(' ')), RTSPMethodText(c.next));
    // A keep-alive still unanswered is named when the next one goes out.
    EXPECT_EQ(capture_.Logged("127.0.31.1 no reply to RTSP keep-alive CSeq 5"), c.unanswered);
  }
}

// ---- Over a real connection ------------------------------------------------------

RTSPConnectionInfo VideoOnly(bool useTCP) {
  RTSPConnectionInfo info;
  info.videoCodec = CodecType::H264;
  info.streamPath = "/live";
  info.useTCP = useTCP;
  info.useRTCP = false;
  info.deviceId = 7;
  return info;
}

// The exchange up to Playing, with the camera's Public list and Session.
void PlayWithPeer(RecordingSession& s, Peer& peer, const std::string& transport, const std::string& session) {
  ASSERT_EQ(NextRequest(s, peer).substr(0, 8), "OPTIONS ");
  ASSERT_TRUE(peer.Write(Reply(1, kOffersGetParameter)));
  ASSERT_EQ(NextRequest(s, peer).substr(0, 9), "DESCRIBE ");
  ASSERT_TRUE(peer.Write(DescribeReply(2, CameraSdp())));
  ASSERT_EQ(NextRequest(s, peer).substr(0, 6), "SETUP ");
  ASSERT_TRUE(peer.Write(SetupReply(3, transport, session)));
  ASSERT_EQ(NextRequest(s, peer).substr(0, 5), "PLAY ");
  ASSERT_TRUE(peer.Write(Reply(4, "Session: 12345678\r\n")));
  for (int i = 0; i < 50 && s.state != RTSPState::Playing; ++i) loopback::Pass(s, 5);
  ASSERT_EQ(s.state, RTSPState::Playing);
}

const std::string kKeepAlive =
    "GET_PARAMETER rtsp://127.0.31.N:554/live RTSP/1.0\r\nSession: 12345678\r\nCSeq: 5\r\nUser-Agent: HalvornDVR\r\n"
    "\r\n";

std::string KeepAliveTo(const std::string& address) {
  std::string text = kKeepAlive;
  text.replace(text.find("127.0.31.N"), 10, address);
  return text;
}

TEST_F(RtspKeepAliveTest, OverTheConnectionBetweenFrames) {
  Peer peer("127.0.31.2");
  ASSERT_TRUE(peer.Listening());
  RecordingSession s("127.0.31.2");
  const RTSPConnectionInfo info = VideoOnly(true);
  s.OpenSession(&info);
  PlayWithPeer(s, peer, "RTP/AVP/TCP;unicast;interleaved=0-1", "12345678;timeout=4");
  ASSERT_TRUE(peer.Write(Interleaved(0, KeyFramePacket(100, 9000))));
  for (int i = 0; i < 50 && s.videoFrames.empty(); ++i) loopback::Pass(s, 5);
  ASSERT_EQ(s.videoFrames.size(), 1u);
  Clock::Advance(2000);
  EXPECT_EQ(NextRequest(s, peer), KeepAliveTo("127.0.31.2"));
  // The reply in the same write as the frames around it.
  ASSERT_TRUE(peer.Write(Interleaved(0, KeyFramePacket(101, 12000)) + Reply(5, "Session: 12345678\r\n") +
                         Interleaved(0, KeyFramePacket(102, 15000))));
  for (int i = 0; i < 50 && s.videoFrames.size() < 3; ++i) loopback::Pass(s, 5);
  EXPECT_EQ(s.videoFrames.size(), 3u);
  EXPECT_TRUE(s.IsConnected());
  Clock::Advance(2000);
  const std::string second = NextRequest(s, peer);
  EXPECT_NE(second.find("\r\nCSeq: 6\r\n"), std::string::npos) << second;
  EXPECT_FALSE(capture_.Logged("no reply to RTSP keep-alive"));
  EXPECT_FALSE(capture_.Logged("non-dollar"));
}

// Over UDP the control connection joins the select only while a keep-alive
// goes out or waits for its reply.
TEST_F(RtspKeepAliveTest, OverUdpTheControlConnectionIsReadForTheReply) {
  ScopedPortRange range(44000, 4);
  Peer peer("127.0.31.3");
  ASSERT_TRUE(peer.Listening());
  const int cameraRtp = loopback::BoundSocket(SOCK_DGRAM, "127.0.31.3", 44060);
  ASSERT_GE(cameraRtp, 0);
  RecordingSession s("127.0.31.3");
  const RTSPConnectionInfo info = VideoOnly(false);
  s.OpenSession(&info);
  PlayWithPeer(s, peer, "RTP/AVP;unicast;client_port=44000-44001;server_port=44060-44061", "12345678");
  ASSERT_EQ(s.KeepAliveInterval(), 30);
  const auto sendFrame = [&](uint16_t sequence) {
    sockaddr_in to = loopback::Address("127.0.0.1", 44000);
    const std::vector<uint8_t> packet = KeyFramePacket(sequence, 3000u * sequence);
    sendto(cameraRtp, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    const size_t before = s.videoFrames.size();
    for (int i = 0; i < 50 && s.videoFrames.size() == before; ++i) loopback::Pass(s, 5);
  };
  const auto controlWatched = [&] {
    FdSet readSet, writeSet, exceptSet;
    s.FillSets(&readSet, &writeSet, &exceptSet);
    return readSet.IsSet(s.fd) || writeSet.IsSet(s.fd);
  };
  // Frames every 6 s keep the channel; the keep-alive goes out at 30 s.
  for (uint16_t n = 1; n <= 5; ++n) {
    EXPECT_FALSE(controlWatched());
    Clock::Advance(6000);
    sendFrame(n);
  }
  EXPECT_EQ(NextRequest(s, peer), KeepAliveTo("127.0.31.3"));
  EXPECT_TRUE(controlWatched());
  ASSERT_TRUE(peer.Write(Reply(5, "", "454 Session Not Found")));
  for (int i = 0; i < 50 && !capture_.Logged("keep-alive GET_PARAMETER failed"); ++i) loopback::Pass(s, 5);
  EXPECT_TRUE(capture_.Logged("127.0.31.3 RTSP keep-alive GET_PARAMETER failed: status 454 Session Not Found"));
  EXPECT_FALSE(controlWatched());
  sendFrame(6);
  EXPECT_EQ(s.videoFrames.size(), 6u);
  EXPECT_TRUE(s.IsConnected());

  // A keep-alive left unanswered for the connection's receive timeout ends it.
  for (uint16_t n = 7; n <= 11; ++n) {
    Clock::Advance(6000);
    sendFrame(n);
  }
  const std::string second = NextRequest(s, peer);
  EXPECT_NE(second.find("\r\nCSeq: 6\r\n"), std::string::npos) << second;
  Clock::Advance(5000);
  sendFrame(12);
  Clock::Advance(4000);
  loopback::Pass(s, 5);
  EXPECT_TRUE(s.IsConnected());
  EXPECT_FALSE(capture_.Logged("receive timeout"));
  Clock::Advance(1000);
  for (int i = 0; i < 5 && s.state == RTSPState::Playing; ++i) loopback::Pass(s, 5);
  EXPECT_TRUE(capture_.Logged("127.0.31.3 Socket receive timeout (10 secs)."));
  EXPECT_NE(s.state, RTSPState::Playing);
  close(cameraRtp);
}

}  // namespace
