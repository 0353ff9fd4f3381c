// RTSP session without a connection: the exact bytes of every request, the
// handling of every reply and its log line, the Transport negotiation, the
// repeat limit, a DESCRIBE that describes the session anew, and what stays in
// the buffer after PLAY.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/base64.h"
#include "net/loopback_peer.h"
#include "rtsp_peer.h"
#include "stream/port_pair_allocator.h"
#include "stream/rtsp_socket.h"
#include "support/host_capture.h"

namespace {

using namespace rtsp_test;

// The expected request URLs and log lines below spell this address out, and DescribeReply in
// rtsp_peer.h names it in its Content-Base. Changing it here alone breaks those comparisons. The
// recorded exchange uses an address of its own.
const char* const kHost = "127.0.23.1";

// Returns the whole header line with its CRLF, so it can be spliced between other headers of an
// expected request. The credentials are joined with a colon before encoding: "admin:secret" is 12
// bytes and gives 16 Base64 characters. The returned length n, not a terminator, marks where the
// encoded text ends in out.
std::string Auth(const std::string& user, const std::string& password) {
  std::string text = user + ":" + password;
  char out[256];
  size_t n = Base64Encode(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out, sizeof out);
  return "Authorization: Basic " + std::string(out, n) + "\r\n";
}

// Sessions are locals of the test bodies while the clock and the log capture are members here, so
// both members still exist when a session is destroyed. Start has to run before the first Driver
// call, since the request built depends on the info it fills in.
class RtspSessionTest : public ::testing::Test {
 protected:
  RtspSessionTest() : clock_(kStartMs) {}
  // A session as OpenSession leaves it, without connecting.
  void Start(RecordingSession& s, CodecType video, CodecType audio, bool useTCP, bool useRTCP = true) {
    RTSPConnectionInfo info;
    info.videoCodec = video;
    info.audioCodec = audio;
    info.streamPath = "/live";
    info.useTCP = useTCP;
    info.useRTCP = useRTCP;
    // The port tests look up held pairs with PairsHeldBy(7, 1), so these two numbers and those
    // calls have to change together.
    info.deviceId = 7;
    info.inputId = 1;
    s.info = info;
    s.Reset();
  }
  loopback::FrozenClockAndPace clock_;
  HostCapture capture_;
};

// ---- Requests -----------------------------------------------------------------

TEST_F(RtspSessionTest, EveryRequestOfTheSequenceByteForByte) {
  RecordingSession s(kHost, "admin", "secret");
  // Both tracks are asked for, which gives the longest sequence: one SETUP per track between
  // DESCRIBE and PLAY. Video gets channels 0-1 and audio 2-3. The first SETUP carries no Session
  // header because the identifier comes only with its reply; SetupReply sends
  // "12345678;timeout=60", and later requests repeat just "12345678".
  Start(s, CodecType::H264, CodecType::G711U, true);
  Driver d(s);
  const std::string auth = Auth("admin", "secret");
  const std::string agent = "User-Agent: HalvornDVR\r\n";
  struct Step {
    std::string request;
    std::string reply;
  } steps[] = {
      {"OPTIONS rtsp://127.0.23.1:554/live RTSP/1.0\r\nCSeq: 1\r\n" + agent + auth + "\r\n", Reply(1)},
      {"DESCRIBE rtsp://127.0.23.1:554/live RTSP/1.0\r\nAccept: application/sdp\r\nCSeq: 2\r\n" + agent + auth +
           "\r\n",
       DescribeReply(2, CameraSdp())},
      {"SETUP rtsp://127.0.23.1:554/live/stream=0 RTSP/1.0\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"
       "CSeq: 3\r\n" + agent + auth + "\r\n",
       SetupReply(3, "RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=0000002F;mode=\"PLAY\"")},
      {"SETUP rtsp://127.0.23.1:554/live/stream=1 RTSP/1.0\r\nSession: 12345678\r\n"
       "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\nCSeq: 4\r\n" + agent + auth + "\r\n",
       SetupReply(4, "RTP/AVP/TCP;unicast;interleaved=2-3")},
      {"PLAY rtsp://127.0.23.1:554/live RTSP/1.0\r\nSession: 12345678\r\nRange: npt=0.000-\r\nCSeq: 5\r\n" + agent +
           auth + "\r\n",
       Reply(5, "Session: 12345678\r\n")},
  };
  // Request and reply have to alternate: a reply moves the session to its next state, and Request
  // builds whatever that state calls for. One wrong step therefore makes the later comparisons
  // fail too, so the first failure reported is the one to look at.
  for (const Step& step : steps) {
    EXPECT_EQ(d.Request(), step.request);
    EXPECT_TRUE(d.Receive(step.reply));
  }
  EXPECT_EQ(s.state, RTSPState::Playing);
  // Five requests went out as CSeq 1 to 5, so the counter stands at the number a sixth would
  // carry.
  EXPECT_EQ(s.cseq, 6u);
  // Driver::Request clears this flag and a reply that calls for another request sets it again.
  // Still false after the PLAY reply means the session has nothing more to ask and only listens.
  EXPECT_FALSE(s.sending);
  EXPECT_EQ(s.descriptions, 1);
}

TEST_F(RtspSessionTest, AuthorizationOnlyWithBothUserAndPassword) {
  // An empty user or an empty password is enough to leave the header out; half a pair of
  // credentials is not sent as "admin:" or ":secret".
  struct Case {
    const char* user;
    const char* password;
    bool authorized;
  } cases[] = {{"admin", "secret", true}, {"admin", "", false}, {"", "secret", false}, {"", "", false}};
  for (const Case& c : cases) {
    RecordingSession s(kHost, c.user, c.password);
    Start(s, CodecType::H264, CodecType::Unknown, true);
    // The temporary Driver is gone after this line, which does no harm: it only refers to s, and
    // the request text is returned as a string of its own.
    std::string request = Driver(s).Request();
    EXPECT_EQ(request.find("Authorization: ") != std::string::npos, c.authorized) << c.user << "/" << c.password;
    if (c.authorized) {
      EXPECT_NE(request.find(Auth(c.user, c.password)), std::string::npos);
    }
  }
}

TEST_F(RtspSessionTest, UdpSetupAsksForTheAllocatedPair) {
  // Declared before the session so that it is destroyed after it: the session gives its pairs back
  // while this range is still in force. The second argument counts pairs, not ports, so this one
  // covers 45000 to 45019. The other tests here start at 45020 and 45040, which keeps the ranges
  // apart.
  ScopedPortRange range(45000, 10);
  RecordingSession s(kHost);
  Start(s, CodecType::H264, CodecType::G711U, false);
  Driver d(s);
  ASSERT_TRUE(d.Describe());
  // Both pairs are already held when the DESCRIBE reply has been handled, before any SETUP is
  // built. Each SETUP then only names its pair: 45000-45001 for video, 45002-45003 for audio.
  EXPECT_EQ(PortPairAllocator::Instance().PairsHeldBy(7, 1), 2u);
  std::string setup = d.Request();
  EXPECT_NE(setup.find("\r\nTransport: RTP/AVP;unicast;client_port=45000-45001\r\n"), std::string::npos) << setup;
  ASSERT_TRUE(d.Receive(SetupReply(3, "RTP/AVP;unicast;client_port=45000-45001;server_port=45100-45101")));
  setup = d.Request();
  EXPECT_NE(setup.find("\r\nTransport: RTP/AVP;unicast;client_port=45002-45003\r\n"), std::string::npos) << setup;
}

// ---- Replies --------------------------------------------------------------------

// Each reply arrives for the request of its state; what the handler answers,
// the line it logs and where the session goes.
TEST_F(RtspSessionTest, ReplyPathsAndTheirLogLines) {
  const std::string sdp = CameraSdp();
  // Three outcomes are told apart. With goesOn false the connection closes. With goesOn true and a
  // new state the reply was accepted. With goesOn true and the same state, the session either
  // waits for more bytes or sends the request again. A null logged means the log is not checked.
  // In "body still coming", 200 bytes hold the 123-byte head and the first 77 bytes of the
  // description, so Content-Length is known but not yet satisfied.
  struct Case {
    const char* name;
    RTSPState at;  // the state the reply comes in (reached by good replies)
    std::string reply;
    bool goesOn;
    const char* logged;
    RTSPState after;
  } cases[] = {
      {"options ok", RTSPState::Options, Reply(1), true, nullptr, RTSPState::Describe},
      {"401", RTSPState::Options, Reply(1, "WWW-Authenticate: Basic realm=\"cam\"\r\n", "401 Unauthorized"), false,
       "127.0.23.1 RTSPSocket Received RTSP status 401 Unauthorized (camera asks for Basic), expected 200 OK.",
       RTSPState::Options},
      {"404", RTSPState::Describe, Reply(2, "", "404 Not Found"), false,
       "127.0.23.1 RTSPSocket Received RTSP status 404 Not Found, expected 200 OK.", RTSPState::Describe},
      {"not rtsp", RTSPState::Describe, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false,
       "127.0.23.1 invalid RTSP DESCRIBE response", RTSPState::Describe},
      {"chunked", RTSPState::Describe, Reply(2, "Transfer-Encoding: chunked\r\n"), false,
       "Received RTSP response indicating chunked encoding", RTSPState::Describe},
      {"length not a number", RTSPState::Describe, Reply(2, "Content-Length: many\r\n"), false,
       "127.0.23.1 invalid RTSP DESCRIBE response", RTSPState::Describe},
      {"body still coming", RTSPState::Describe, DescribeReply(2, sdp).substr(0, 200), true,
       "127.0.23.1 RTSP response not complete", RTSPState::Describe},
      {"head still coming", RTSPState::Describe, "RTSP/1.0 200 OK\r\nCSeq: 2\r\n", true,
       "127.0.23.1 RTSP response not complete", RTSPState::Describe},
      {"text/plain", RTSPState::Describe, DescribeReply(2, sdp, "text/plain"), true,
       "127.0.23.1 expected application/sdp for RTSP content type, received text/plain", RTSPState::Describe},
      {"no body", RTSPState::Describe, Reply(2, "Content-Type: application/sdp\r\nContent-Length: 0\r\n"), true,
       "127.0.23.1 RTSP DESCRIBE reply carries no session description", RTSPState::Describe},
      {"sdp error", RTSPState::Describe, DescribeReply(2, "o=- 1 1 IN IP4 1.2.3.4\r\n"), true,
       "127.0.23.1 SDP doesn't start with v=", RTSPState::Describe},
      {"describe ok", RTSPState::Describe, DescribeReply(2, sdp), true, nullptr, RTSPState::SetupVideo},
      {"no session", RTSPState::SetupVideo, SetupReply(3, "RTP/AVP/TCP;unicast;interleaved=0-1", ""), true,
       "127.0.23.1 failed to parse RTSP Session header: ", RTSPState::SetupVideo},
      {"no transport", RTSPState::SetupVideo, SetupReply(3, ""), true,
       "127.0.23.1 failed to parse RTSP Transport header: ", RTSPState::SetupVideo},
      {"other transport", RTSPState::SetupVideo, SetupReply(3, "MP2T/H2221/UDP;unicast"), true,
       "127.0.23.1 failed to parse RTSP Transport header: MP2T/H2221/UDP;unicast", RTSPState::SetupVideo},
      {"transport spec alone", RTSPState::SetupVideo, SetupReply(3, "RTP/AVP/TCP"), true,
       "127.0.23.1 invalid RTSP Transport header value : RTP/AVP/TCP", RTSPState::SetupVideo},
      {"multicast", RTSPState::SetupVideo, SetupReply(3, "RTP/AVP;multicast;port=5000-5001"), true,
       "127.0.23.1 multicast is not supported", RTSPState::SetupVideo},
      {"bad channel", RTSPState::SetupVideo, SetupReply(3, "RTP/AVP/TCP;unicast;interleaved=x-1"), true,
       "127.0.23.1 failed to parse RTSP Transport header: RTP/AVP/TCP;unicast;interleaved=x-1",
       RTSPState::SetupVideo},
      {"channel past a byte", RTSPState::SetupVideo, SetupReply(3, "RTP/AVP/TCP;unicast;interleaved=300-301"), true,
       "127.0.23.1 failed to parse RTSP Transport header: RTP/AVP/TCP;unicast;interleaved=300-301",
       RTSPState::SetupVideo},
      // The server made a session on a transport this channel cannot take:
      // it is torn down with the connection and the next asks for UDP
      // (RtspTransportSwitchTest).
      {"udp answer to tcp", RTSPState::SetupVideo, SetupReply(3, "RTP/AVP;unicast;client_port=6000-6001"), false,
       "127.0.23.1 RTSP Transport RTP/AVP;unicast;client_port=6000-6001 does not match the interleaved transport "
       "requested",
       RTSPState::SetupVideo},
      {"setup ok", RTSPState::SetupVideo, SetupReply(3, "RTP/AVP/TCP;unicast;interleaved=0-1"), true, nullptr,
       RTSPState::Play},
      {"play 454", RTSPState::Play, Reply(4, "", "454 Session Not Found"), false,
       "127.0.23.1 RTSPSocket Received RTSP status 454 Session Not Found, expected 200 OK.", RTSPState::Play},
      {"play ok", RTSPState::Play, Reply(4, "Session: 12345678\r\n"), true, nullptr, RTSPState::Playing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.Clear();
    RecordingSession s(kHost);
    Start(s, CodecType::H264, CodecType::Unknown, true);
    Driver d(s);
    // Good replies up to the state of the case.
    const std::string good[] = {Reply(1), DescribeReply(2, sdp), SetupReply(3, "RTP/AVP/TCP;unicast;interleaved=0-1")};
    // Feeds only as many good replies as the state needs: none for Options, one for Describe, two
    // for SetupVideo, three for Play. The limit of 3 ends the loop if a state is not reached, and
    // the assertion after it then reports that.
    for (int i = 0; s.state != c.at && i < 3; ++i) {
      d.Request();
      ASSERT_TRUE(d.Receive(good[i]));
    }
    ASSERT_EQ(s.state, c.at);
    // Read before the request is built, this is the number that request carries. A DESCRIBE with
    // CSeq 2 that has to be repeated must come back with CSeq 3.
    const uint32_t cseq = s.cseq;
    const std::string request = d.Request();
    // Cleared again so that lines logged on the way to this state, or while building the request,
    // cannot satisfy the check on the reply.
    capture_.Clear();
    EXPECT_EQ(d.Receive(c.reply), c.goesOn);
    EXPECT_EQ(s.state, c.after);
    if (c.logged != nullptr) {
      EXPECT_TRUE(capture_.Logged(c.logged)) << (capture_.Logs().empty() ? "" : capture_.Logs().back());
    }
    // Picks the replies that were whole but unusable. The "not complete" cases also stay in their
    // state, but there the session waits for the rest; calling Request would reset the buffer and
    // drop the part already received.
    if (c.goesOn && c.after == c.at && c.logged != nullptr && std::string(c.logged).find("not complete") == std::string::npos) {
      // The same request again, with the next CSeq.
      EXPECT_TRUE(s.sending);
      // The sending flag has to be checked before this call, because Driver::Request clears it.
      // Only the method word is compared with the first request, since the CSeq differs between
      // the two.
      const std::string again = d.Request();
      EXPECT_EQ(again.substr(0, again.find(' ')), request.substr(0, request.find(' ')));
      EXPECT_NE(again.find("CSeq: " + std::to_string(cseq + 1) + "\r\n"), std::string::npos) << again;
    }
  }
}

// A camera that answers a byte at a time: each reply is taken once it is
// whole, and says it is not complete once, not once per byte.
TEST_F(RtspSessionTest, AReplyArrivingByteByByteIsLoggedIncompleteOnce) {
  RecordingSession s(kHost);
  Start(s, CodecType::H264, CodecType::Unknown, true);
  Driver d(s);
  const std::string replies[] = {Reply(1), DescribeReply(2, CameraSdp()),
                                 SetupReply(3, "RTP/AVP/TCP;unicast;interleaved=0-1")};
  // The state each reply leads to once its last byte is in. No audio is asked for, so the SETUP
  // reply goes straight to Play.
  const RTSPState after[] = {RTSPState::Describe, RTSPState::SetupVideo, RTSPState::Play};
  for (size_t r = 0; r < 3; ++r) {
    SCOPED_TRACE(r);
    ASSERT_FALSE(d.Request().empty());
    capture_.Clear();
    // Receive appends at bufferPos, so the bytes pile up in the session's buffer until the reply
    // is whole. Reply(1) is 28 bytes long: 27 reads end with it incomplete, and only the 28th
    // completes it.
    for (size_t i = 0; i < replies[r].size(); ++i) ASSERT_TRUE(d.Receive(replies[r].substr(i, 1))) << i;
    EXPECT_EQ(s.state, after[r]);
    // The log was cleared after each request, so the count is per reply. A notice given once per
    // connection would fail on the second reply, and one given per read would fail on the first.
    EXPECT_EQ(capture_.CountLogged("RTSP response not complete"), 1u);
  }
}

TEST_F(RtspSessionTest, SessionIdentifierIsTheFirstTokenOfTheHeader) {
  // Parameters after the semicolon and blanks on either side are not part of the identifier: "
  // abcdef ; timeout=30" gives "abcdef". The last check matters as much as the stored value,
  // because the PLAY request has to send the bare identifier back.
  struct Case {
    const char* header;
    const char* id;
  } cases[] = {{"12345678;timeout=60", "12345678"}, {"  abcdef ; timeout=30", "abcdef"}, {"A1B2", "A1B2"}};
  for (const Case& c : cases) {
    RecordingSession s(kHost);
    Start(s, CodecType::H264, CodecType::Unknown, true);
    Driver d(s);
    ASSERT_TRUE(d.Describe());
    d.Request();
    ASSERT_TRUE(d.Receive(SetupReply(3, "RTP/AVP/TCP;unicast;interleaved=0-1", c.header)));
    EXPECT_EQ(s.sessionId, c.id);
    EXPECT_NE(d.Request().find(std::string("\r\nSession: ") + c.id + "\r\n"), std::string::npos);
  }
}

// What the Transport reply leaves the channel with, interleaved.
TEST_F(RtspSessionTest, InterleavedTransportReplies) {
  // A single channel number stands for the RTP one, and RTCP takes the next: interleaved=6 gives 6
  // and 7. An ssrc is read as hexadecimal and stops after eight digits, so DEADBEEF01 gives
  // 0xDEADBEEF. A value that cannot be read leaves the ssrc at 0 and does not fail the reply.
  struct Case {
    const char* transport;
    uint16_t rtp;
    uint16_t rtcp;
    uint32_t ssrc;  // 0: as before
  } cases[] = {
      {"RTP/AVP/TCP;unicast;interleaved=0-1", 0, 1, 0},
      {"RTP/AVP/TCP;unicast;interleaved=4-5;ssrc=2F", 4, 5, 0x2F},
      {"RTP/AVP/TCP;unicast;interleaved=6", 6, 7, 0},
      // No channels named: the ones asked for.
      {"RTP/AVP/TCP;unicast", 0, 1, 0},
      {"RTP/AVP/TCP;unicast;ssrc=DEADBEEF01;mode=\"PLAY\"", 0, 1, 0xDEADBEEF},
      // Not hexadecimal: ignored.
      {"RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=XYZ", 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transport);
    RecordingSession s(kHost);
    Start(s, CodecType::H264, CodecType::Unknown, true);
    Driver d(s);
    ASSERT_TRUE(d.Describe());
    d.Request();
    ASSERT_TRUE(d.Receive(SetupReply(3, c.transport)));
    ASSERT_EQ(s.state, RTSPState::Play);
    ASSERT_TRUE(s.videoChannel);
    EXPECT_TRUE(s.info.useTCP);
    EXPECT_EQ(s.videoChannel->RtpPort(), c.rtp);
    EXPECT_EQ(s.videoChannel->RtcpPort(), c.rtcp);
    EXPECT_EQ(s.videoChannel->rtcp.sourceSsrc, c.ssrc);
    EXPECT_FALSE(s.videoChannel->IsOpen());  // interleaved: no sockets of its own
    // These two come from the description rather than the Transport reply: "a=rtpmap:96
    // H264/90000" in CameraSdp gives both the payload type and the clock rate.
    EXPECT_EQ(s.videoChannel->rtp.videoPayloadType, 96);
    EXPECT_EQ(s.videoChannel->rtp.clockRate, 90000);
  }
}

// Over UDP: the ports the channel's sockets take, and the camera's.
TEST_F(RtspSessionTest, UdpTransportReplies) {
  // The local ports follow the pair held, whatever the reply says about them. The camera's ports
  // come from server_port alone: 45080 without a second number means RTCP on 45081, and no
  // server_port leaves both at 0. When the reply switches to TCP, the port fields hold the
  // interleaved channels 0 and 1 instead.
  struct Case {
    const char* transport;
    bool tcpAfter;
    uint16_t rtp, rtcp, serverRtp, serverRtcp;
  } cases[] = {
      {"RTP/AVP;unicast;client_port=45020-45021;server_port=45080-45081;ssrc=0000002F", false, 45020, 45021, 45080,
       45081},
      {"RTP/AVP/UDP;unicast;client_port=45020-45021;server_port=45080", false, 45020, 45021, 45080, 45081},
      // Other client ports named back, or channels: the pair held is the one bound.
      {"RTP/AVP;unicast;client_port=6000-6001;server_port=45080-45081", false, 45020, 45021, 45080, 45081},
      {"RTP/AVP;unicast;interleaved=0-1;server_port=45080-45081", false, 45020, 45021, 45080, 45081},
      // No ports named: the pair asked for stays, the camera's are learned.
      {"RTP/AVP;unicast", false, 45020, 45021, 0, 0},
      {"RTP/AVP;unicast;server_port=45080-45081", false, 45020, 45021, 45080, 45081},
      // The camera prefers the connection: the pair is still held until close.
      {"RTP/AVP/TCP;unicast;interleaved=0-1", true, 0, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transport);
    // The inner block ends the session while this range is still in force. The range's destructor
    // leaves nothing held by itself, so a check for 0 pairs made after it would pass even if the
    // session had kept its pair.
    ScopedPortRange range(45020, 10);
    {
      RecordingSession s(kHost);
      Start(s, CodecType::H264, CodecType::Unknown, false);
      Driver d(s);
      ASSERT_TRUE(d.Describe());
      d.Request();
      ASSERT_TRUE(d.Receive(SetupReply(3, c.transport)));
      ASSERT_TRUE(s.videoChannel);
      EXPECT_EQ(s.info.useTCP, c.tcpAfter);
      EXPECT_EQ(s.videoChannel->rtp.port, c.rtp);
      EXPECT_EQ(s.videoChannel->rtcp.port, c.rtcp);
      EXPECT_EQ(s.videoChannel->rtp.peerPort, c.serverRtp);
      EXPECT_EQ(s.videoChannel->rtcp.peerPort, c.serverRtcp);
      // Over UDP the channel has bound real sockets, so 45020 and 45021 must be free on the
      // machine running the test. After a switch to TCP it has none, although the allocator still
      // counts the pair as held.
      EXPECT_EQ(s.videoChannel->IsOpen(), !c.tcpAfter);
      EXPECT_EQ(PortPairAllocator::Instance().PairsHeldBy(7, 1), 1u);
    }
    // Gone with the session, whatever transport it ended with.
    EXPECT_EQ(PortPairAllocator::Instance().PairsHeldBy(7, 1), 0u);
  }
}

// A reply that cannot be used brings the same request back twice at most;
// then the connection closes, so a camera that always answers so sees a few
// requests per reconnect, not one per loop pass.
TEST_F(RtspSessionTest, AFailingReplyIsRepeatedTwiceThenTheConnectionCloses) {
  struct Case {
    const char* name;
    int steps;  // good replies before the failing one
    // One string answers all three attempts, whose requests carry different CSeq numbers; its own
    // CSeq is 0 and matches none of them.
    std::string bad;
    const char* gaveUp;
  } cases[] = {
      {"describe", 1, DescribeReply(0, CameraSdp(), "text/html"),
       "127.0.23.1 RTSP DESCRIBE failed 3 times, closing connection"},
      {"setup", 2, SetupReply(0, "RTP/AVP/TCP;unicast;interleaved=0-1", ""),
       "127.0.23.1 RTSP SETUP failed 3 times, closing connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSession s(kHost);
    Start(s, CodecType::H264, CodecType::Unknown, true);
    Driver d(s);
    const std::string good[] = {Reply(1), DescribeReply(2, CameraSdp())};
    for (int i = 0; i < c.steps; ++i) {
      d.Request();
      ASSERT_TRUE(d.Receive(good[i]));
    }
    capture_.Clear();
    std::vector<std::string> requests;
    bool goesOn = true;
    // Stops as soon as the handler refuses to go on. Three collected requests therefore prove that
    // the first two failures were each followed by a repeat and that the third closed the
    // connection; closing earlier would leave fewer.
    for (int i = 0; i < 3 && goesOn; ++i) {
      requests.push_back(d.Request());
      goesOn = d.Receive(c.bad);
    }
    EXPECT_FALSE(goesOn);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(capture_.CountLogged(c.gaveUp), 1u);
    // Repeats use up sequence numbers like other requests do. After one good reply the DESCRIBE
    // goes out as CSeq 2, 3 and 4; after two, the SETUP goes out as 3, 4 and 5.
    for (size_t i = 0; i < requests.size(); ++i)
      EXPECT_NE(requests[i].find("CSeq: " + std::to_string(c.steps + 1 + i) + "\r\n"), std::string::npos);
  }
}

// A repeated DESCRIBE starts from nothing: the earlier attempt's media, its
// channels and its port pairs go first, and the new description decides the
// payload type and the control URL.
TEST_F(RtspSessionTest, EachDescribeReplyDescribesTheSessionAnew) {
  ScopedPortRange range(45040, 1);  // room for the video pair only
  RecordingSession s(kHost);
  Start(s, CodecType::H264, CodecType::AnyAudio, false);
  Driver d(s);
  // Describe returns true although the audio pair could not be had: the reply counts as unusable,
  // so the session stays in Describe and will ask again instead of closing.
  ASSERT_TRUE(d.Describe(CameraSdp(96, "stream=0")));
  EXPECT_TRUE(capture_.Logged("127.0.23.1 could not allocate RTP port for audio connection"));
  EXPECT_EQ(s.state, RTSPState::Describe);
  EXPECT_FALSE(s.videoChannel);
  // The video pair was taken before audio failed, and it has to be given back. With a range of one
  // pair, the next DESCRIBE could not get a pair for video otherwise.
  EXPECT_EQ(PortPairAllocator::Instance().PairsHeldBy(7, 1), 0u);

  // The camera now offers video alone, under another payload type and control.
  const std::string sdp = "v=0\r\no=- 2 2 IN IP4 127.0.23.1\r\ns=S\r\nt=0 0\r\nm=video 0 RTP/AVP 97\r\n"
                          "a=rtpmap:97 H264/90000\r\na=control:trackID=5\r\n";
  d.Request();
  ASSERT_TRUE(d.Receive(DescribeReply(3, sdp)));
  // One entry, not three: the two tracks of the first description are gone and were not added to.
  EXPECT_EQ(s.session.media.size(), 1u);
  EXPECT_EQ(PortPairAllocator::Instance().PairsHeldBy(7, 1), 1u);
  const std::string setup = d.Request();
  // The new control value has replaced stream=0 in the URL. Only the request line is compared
  // here; the port pair is checked next, and it is the same one as before because the range has no
  // other.
  EXPECT_EQ(setup.substr(0, setup.find("\r\n")), "SETUP rtsp://127.0.23.1:554/live/trackID=5 RTSP/1.0");
  EXPECT_NE(setup.find("client_port=45040-45041"), std::string::npos) << setup;
  ASSERT_TRUE(d.Receive(SetupReply(4, "RTP/AVP;unicast;client_port=45040-45041;server_port=45090-45091")));
  // 97 comes from the second description. A leftover from the first would show as 96, and the
  // stream's packets would then be matched against the wrong type.
  EXPECT_EQ(s.videoChannel->rtp.videoPayloadType, 97);
}

TEST_F(RtspSessionTest, AnyCodecTakesTheFirstTheDescriptionOffers) {
  // Unknown means the track is not wanted, so the second case skips video and goes straight to
  // SetupAudio. In the last case a type is given for both tracks but neither is of the right kind;
  // no channel results, and the handler closes the connection.
  struct Case {
    CodecType video, audio;
    bool videoChannel, audioChannel;
    RTSPState after;
  } cases[] = {
      {CodecType::AnyVideo, CodecType::AnyAudio, true, true, RTSPState::SetupVideo},
      {CodecType::Unknown, CodecType::AnyAudio, false, true, RTSPState::SetupAudio},
      {CodecType::AnyVideo, CodecType::Unknown, true, false, RTSPState::SetupVideo},
      {CodecType::Data, CodecType::JPEG, false, false, RTSPState::Describe},  // neither kind matches
  };
  for (const Case& c : cases) {
    RecordingSession s(kHost);
    Start(s, c.video, c.audio, true);
    Driver d(s);
    // The two steps are written out instead of calling Describe, because the answer to the
    // DESCRIBE reply differs between cases and the log has to be cleared just before it.
    d.Request();
    d.Receive(Reply(1));
    d.Request();
    capture_.Clear();
    EXPECT_EQ(d.Receive(DescribeReply(2, CameraSdp())), c.videoChannel || c.audioChannel);
    EXPECT_EQ(capture_.Logged("127.0.23.1 no media tracks present"), !c.videoChannel && !c.audioChannel);
    EXPECT_EQ(s.state, c.after);
    EXPECT_EQ(static_cast<bool>(s.videoChannel), c.videoChannel);
    EXPECT_EQ(static_cast<bool>(s.audioChannel), c.audioChannel);
    if (c.videoChannel) {
      EXPECT_EQ(s.videoChannel->codec, CodecType::H264);
    }
    if (c.audioChannel) {
      EXPECT_EQ(s.audioChannel->codec, CodecType::G711U);
    }
  }
}

// Audio asked for and the description offers none (or not the codec asked
// for): one notice line, and the session goes on with its video alone. An
// A-law track without an rtpmap is audio as a mu-law one is.
TEST_F(RtspSessionTest, AnAudioTrackTheDescriptionLacksGivesOneNotice) {
  const std::string videoOnly = "v=0\r\no=- 2 2 IN IP4 127.0.23.1\r\ns=S\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
                                "a=rtpmap:96 H264/90000\r\na=control:stream=0\r\n";
  // The audio section goes after the video attributes, since an m= line starts a new media section
  // and the a= lines below it belong to that one. Payload type 8 is PCMA by its static assignment,
  // so no rtpmap is needed to name it.
  const std::string alaw = videoOnly + "m=audio 0 RTP/AVP 8\r\na=control:stream=1\r\n";
  // Counted rather than only looked for, so a notice given twice fails as well as one that does
  // not come. A track of another codec than the one asked for counts as no track: PCMU asked and
  // PCMA offered gives the notice and no audio channel.
  const char notice[] = "127.0.23.1 no audio track in the stream description; streaming video only";
  struct Case {
    const char* label;
    CodecType audio;
    std::string sdp;
    bool noticed;
    CodecType audioCodec;  // of the audio channel; Unknown: none
  } cases[] = {
      {"any audio, none offered", CodecType::AnyAudio, videoOnly, true, CodecType::Unknown},
      {"PCMU asked, PCMA offered", CodecType::G711U, alaw, true, CodecType::Unknown},
      {"any audio, PCMA by its static number", CodecType::AnyAudio, alaw, false, CodecType::G711A},
      {"no audio asked", CodecType::Unknown, videoOnly, false, CodecType::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RecordingSession s(kHost);
    Start(s, CodecType::H264, c.audio, true);
    Driver d(s);
    d.Request();
    d.Receive(Reply(1));
    d.Request();
    capture_.Clear();
    EXPECT_TRUE(d.Receive(DescribeReply(2, c.sdp)));
    EXPECT_EQ(capture_.CountLogged(notice), c.noticed ? 1u : 0u);
    EXPECT_EQ(s.state, RTSPState::SetupVideo);
    ASSERT_TRUE(s.videoChannel);
    EXPECT_EQ(static_cast<bool>(s.audioChannel), c.audioCodec != CodecType::Unknown);
    if (s.audioChannel) {
      EXPECT_EQ(s.audioChannel->codec, c.audioCodec);
    }
  }
}

TEST_F(RtspSessionTest, ARefusedDescriptionEndsTheConnection) {
  RecordingSession s(kHost);
  // The description itself is well formed; only the OnSessionDescription override turns it down.
  // The handler then answers false at once, unlike a reply it cannot use, which it would ask for
  // again. The count of 1 at the end confirms that the override was reached.
  s.acceptDescription = false;
  Start(s, CodecType::H264, CodecType::Unknown, true);
  Driver d(s);
  d.Request();
  d.Receive(Reply(1));
  d.Request();
  EXPECT_FALSE(d.Receive(DescribeReply(2, CameraSdp())));
  EXPECT_TRUE(capture_.Logged("127.0.23.1 SDP parsing failed"));
  EXPECT_EQ(s.descriptions, 1);
}

TEST_F(RtspSessionTest, MissingControlUrlBuildsNoSetup) {
  RecordingSession s(kHost);
  Start(s, CodecType::MPEG4, CodecType::Unknown, true);  // the camera offers H.264 only
  Driver d(s);
  // The description passes even though its video track is not the codec asked for. The mismatch
  // shows only when the SETUP is built and no control URL is found, so Request returns empty and
  // two lines are logged.
  ASSERT_TRUE(d.Describe());
  EXPECT_EQ(d.Request(), "");
  EXPECT_TRUE(capture_.Logged("127.0.23.1 could not find control url for RTSP Video SETUP in SDP"));
  EXPECT_TRUE(capture_.Logged("127.0.23.1 cannot send empty RTSP request"));
}

// ---- What follows the PLAY reply ---------------------------------------------------

TEST_F(RtspSessionTest, FramesInTheSameReadAsThePlayReplyBelongToTheStream) {
  // Each packet is 12 bytes of RTP header and 6 of payload, and the interleaved header adds 4, so
  // a frame takes 22 bytes. The marker is set on both, which makes each packet a complete picture.
  const std::string frames = Interleaved(0, KeyFramePacket(100, 9000)) + Interleaved(0, KeyFramePacket(101, 12000));
  // The three forms of the PLAY reply differ in where the stream starts. Without a Content-Length,
  // or with 0, it starts right after the empty line; with 5 it starts after "hello", and those
  // bytes must not be read as stream data.
  struct Case {
    const char* name;
    std::string play;
  } cases[] = {
      {"no Content-Length", Reply(4, "Session: 12345678\r\n")},
      {"Content-Length 0", Reply(4, "Session: 12345678\r\nContent-Length: 0\r\n")},
      {"a body of 5", Reply(4, "Session: 12345678\r\nContent-Length: 5\r\n") + "hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSession s(kHost);
    Start(s, CodecType::H264, CodecType::Unknown, true, false);
    Driver d(s);
    ASSERT_TRUE(d.Describe());
    d.Request();
    d.Receive(SetupReply(3, "RTP/AVP/TCP;unicast;interleaved=0-1"));
    d.Request();
    // The second frame is cut: its last byte arrives with the next read.
    const std::string all = c.play + frames;
    ASSERT_TRUE(d.Receive(all.substr(0, all.size() - 1)));
    EXPECT_EQ(s.state, RTSPState::Playing);
    EXPECT_EQ(s.videoFrames.size(), 1u);
    // The cut frame stays at the front of the buffer: 21 of its 22 bytes, with the reply and the
    // first frame already removed. The next read is appended there, so a wrong position would
    // spoil the second frame.
    EXPECT_EQ(s.bufferPos, Interleaved(0, KeyFramePacket(101, 12000)).size() - 1);
    ASSERT_TRUE(d.Receive(all.substr(all.size() - 1)));
    ASSERT_EQ(s.videoFrames.size(), 2u);
    EXPECT_EQ(s.bufferPos, 0u);
    // An Annex B key frame: the parameter sets, then the slice.
    EXPECT_EQ(s.videoTypes[0], FrameType::IFrame);
  }
}

// ---- A recorded exchange with GStreamer's RTSP server ------------------------------

// The requests are the server's own record of what it accepted, and its
// replies and media go through the session as they arrived, then cut into
// reads of other sizes: the same frames every time.
TEST_F(RtspSessionTest, RecordedExchangeWithGStreamersServer) {
  std::vector<ExchangeRecord> records;
  ASSERT_TRUE(LoadExchange("rtsp_gst_tcp.exchange", &records));
  // An ASSERT that fails inside this lambda returns from the lambda only, and the test goes on
  // with whatever frames the session has by then. When a later comparison fails, look first for a
  // failure reported from here. A readSize of 0 keeps the recorded reads as they were.
  auto run = [&](size_t readSize, RecordingSession& s) {
    Start(s, CodecType::H264, CodecType::G711U, true);
    Driver d(s);
    std::vector<std::string> media;  // what came after the PLAY request, read by read
    bool playing = false;
    for (const ExchangeRecord& r : records) {
      if (r.direction == 0) {
        // The replay ends here, so neither the TEARDOWN nor the server's answer to it goes through
        // the session.
        if (r.bytes.compare(0, 9, "TEARDOWN ") == 0) break;
        EXPECT_EQ(d.Request(), r.bytes);
        // Set anew at each request, so it turns true with PLAY. From then on the server's bytes,
        // the PLAY reply among them, are collected in media and fed in after the loop.
        playing = r.bytes.compare(0, 5, "PLAY ") == 0;
      } else if (playing) {
        media.push_back(r.bytes);
      } else {
        const size_t size = readSize == 0 ? r.bytes.size() : readSize;
        // Before PLAY each recorded read is cut on its own. Request resets the buffer, so a piece
        // that ran past the end of one reply would lose the start of the next.
        for (size_t at = 0; at < r.bytes.size(); at += size) ASSERT_TRUE(d.Receive(r.bytes.substr(at, size)));
      }
    }
    if (readSize == 0) {
      for (const std::string& read : media) ASSERT_TRUE(d.Receive(read));
    } else {
      // Joined first, so that the cuts ignore the recorded boundaries: a read may end inside the
      // PLAY reply, an interleaved header or a packet, and may span two recorded reads.
      std::string all;
      for (const std::string& read : media) all += read;
      for (size_t at = 0; at < all.size(); at += readSize) ASSERT_TRUE(d.Receive(all.substr(at, readSize)));
    }
    EXPECT_EQ(s.state, RTSPState::Playing);
  };
  // The recorded requests are compared byte for byte with what the session builds, so the host has
  // to be the one in the recording, and no user is given.
  RecordingSession asRecorded("127.0.23.50");
  run(0, asRecorded);
  ASSERT_GE(asRecorded.videoFrames.size(), 10u);
  ASSERT_GE(asRecorded.audioFrames.size(), 10u);
  EXPECT_EQ(asRecorded.videoTypes[0], FrameType::IFrame);
  EXPECT_TRUE(asRecorded.videoChannel->rtcp.srReceived);
  EXPECT_EQ(asRecorded.sessionId.size(), 16u);
  // Each frame has to start with the four-byte Annex B start code and hold at least one byte after
  // it. The size check comes first because begin() + 4 is only valid on a long enough frame, and
  // the expected string needs its length given because it begins with zero bytes.
  for (const auto& frame : asRecorded.videoFrames) {
    ASSERT_GE(frame.size(), 5u);
    EXPECT_EQ(std::string(frame.begin(), frame.begin() + 4), std::string("\0\0\0\1", 4));
  }
  // Size 1 splits each header, 13 falls out of step with the 4-byte and 12-byte headers, and 1000
  // can put several small packets into one read. The frames must equal those of the recorded reads
  // in number, order and content.
  for (size_t readSize : {1, 13, 1000}) {
    SCOPED_TRACE(readSize);
    RecordingSession s("127.0.23.50");
    run(readSize, s);
    EXPECT_EQ(s.videoFrames, asRecorded.videoFrames);
    EXPECT_EQ(s.audioFrames, asRecorded.audioFrames);
  }
}

}  // namespace
