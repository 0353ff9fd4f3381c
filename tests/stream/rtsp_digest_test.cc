// The RTSP session against scripted Digest challenges (RFC 7616, RFC 2069's
// form without qop as GStreamer's server sends it): the exact requests that
// answer MD5 and SHA-256 challenges with and without qop, a stale nonce, a
// wrong password, a 401 without a challenge, and the device's other side
// learning that the camera asks for Digest. Session host 127.0.61.2.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "net/fd_sets.h"
#include "net/loopback_peer.h"

#include "net/digest_peer.h"
#include "stream/rtsp_peer.h"
#include "support/host_capture.h"

namespace {

using rtsp_test::DescribeReply;
using rtsp_test::Driver;
using rtsp_test::RecordingSession;
using rtsp_test::Reply;

constexpr const char* kHost = "127.0.61.2";
constexpr const char* kPassword = "rtsp-Dig-3";

std::string Unauthorized(uint32_t cseq, const std::vector<std::string>& challenges) {
  std::string headers;
  for (const std::string& c : challenges) headers += "WWW-Authenticate: " + c + "\r\n";
  return Reply(cseq, headers, "401 Unauthorized");
}
std::string Method(const std::string& request) { return request.substr(0, request.find(' ')); }
std::string Uri(const std::string& request) {
  const size_t from = request.find(' ') + 1;
  return request.substr(from, request.find(' ', from) - from);
}
std::map<std::string, std::string> DigestOf(const std::string& request) {
  return digestpeer::Params(digestpeer::Header(request, "Authorization"));
}

// OPTIONS answered; DESCRIBE (with Basic) answered 401 with the challenge;
// the DESCRIBE again, answering it, answered with the description. CSeq 1
// to 3; the session then asks for its first SETUP.
::testing::AssertionResult LoggedInThroughDescribe(Driver& d, const std::string& challenge) {
  const char* const steps[] = {"OPTIONS", "DESCRIBE", "DESCRIBE again"};
  const std::string replies[] = {Reply(1), Unauthorized(2, {challenge}), DescribeReply(3, rtsp_test::CameraSdp())};
  for (int i = 0; i < 3; ++i)
    if (d.Request().empty() || !d.Receive(replies[i])) return ::testing::AssertionFailure() << steps[i];
  return ::testing::AssertionSuccess();
}

RTSPConnectionInfo VideoOverTcp() {
  RTSPConnectionInfo info;
  info.videoCodec = CodecType::H264;
  info.streamPath = "/live";
  info.useTCP = true;
  return info;
}

struct ChallengeCase {
  const char* name;
  std::vector<std::string> challenges;
  const char* algorithm;  // expected in the answer; "" when none is named
  bool qop;
};

void PrintTo(const ChallengeCase& c, std::ostream* os) { *os << c.name; }

class RtspDigest : public ::testing::TestWithParam<ChallengeCase> {
 protected:
  HostCapture capture_;
};

// Basic up front on DESCRIBE; the 401's challenge answered at once with the
// next CSeq, the request's method and URI in the digest; then SETUP and PLAY
// with Digest alone, nc counting on where qop is used.
TEST_P(RtspDigest, ChallengeAnsweredAtOnceThenDigestOnly) {
  const ChallengeCase& c = GetParam();
  RecordingSession session(kHost, "admin", kPassword);
  session.info = VideoOverTcp();
  Driver d(session);
  ASSERT_FALSE(d.Request().empty());
  ASSERT_TRUE(d.Receive(Reply(1, "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n")));
  const std::string first = d.Request();
  EXPECT_EQ(digestpeer::Header(first, "Authorization").rfind("Basic ", 0), 0u) << first;
  ASSERT_TRUE(d.Receive(Unauthorized(2, c.challenges)));
  std::vector<std::string> requests;
  requests.push_back(d.Request());
  ASSERT_TRUE(d.Receive(DescribeReply(3, rtsp_test::CameraSdp())));
  requests.push_back(d.Request());
  ASSERT_TRUE(d.Receive(rtsp_test::SetupReply(4, "RTP/AVP/TCP;unicast;interleaved=0-1")));
  requests.push_back(d.Request());
  ASSERT_TRUE(d.Receive(Reply(5, "Session: 12345678\r\n")));
  EXPECT_EQ(session.state, RTSPState::Playing);

  const std::vector<std::string> methods = {"DESCRIBE", "SETUP", "PLAY"};
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i]);
    EXPECT_EQ(Method(requests[i]), methods[i]);
    EXPECT_NE(requests[i].find("CSeq: " + std::to_string(i + 3) + "\r\n"), std::string::npos);
    EXPECT_EQ(requests[i].find("Basic"), std::string::npos);
    const auto p = DigestOf(requests[i]);
    ASSERT_FALSE(p.empty());
    EXPECT_TRUE(digestpeer::Valid(p, kPassword, methods[i], Uri(requests[i])));
    EXPECT_EQ(p.count("algorithm") ? p.at("algorithm") : "", c.algorithm);
    EXPECT_EQ(p.count("qop") ? p.at("qop") : "", c.qop ? "auth" : "");
    EXPECT_EQ(p.count("nc") ? p.at("nc") : "", c.qop ? "0000000" + std::to_string(i + 1) : "");
  }
  EXPECT_TRUE(capture_.Logs(kLogWarning).empty()) << ::testing::PrintToString(capture_.Logs());
  for (const std::string& line : capture_.Logs()) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Challenges, RtspDigest,
    ::testing::Values(
        ChallengeCase{"GStreamer's MD5 without qop",
                      {"Digest realm=\"GStreamer RTSP Server\", nonce=\"8a1f2b\""}, "", false},
        ChallengeCase{"MD5 with qop", {"Digest realm=\"cam\", nonce=\"n1\", qop=\"auth\", algorithm=MD5"}, "MD5", true},
        ChallengeCase{"SHA-256 with qop beside MD5 and Basic",
                      {"Basic realm=\"cam\"", "Digest realm=\"cam\", nonce=\"n1\", qop=\"auth\", algorithm=MD5",
                       "Digest realm=\"cam\", nonce=\"n1\", qop=\"auth\", algorithm=SHA-256"},
                      "SHA-256", true},
        ChallengeCase{"SHA-256 without qop", {"Digest realm=\"cam\", nonce=\"n1\", algorithm=SHA-256"}, "SHA-256",
                      false}),
    [](const ::testing::TestParamInfo<ChallengeCase>& info) {
      std::string name;
      for (const char* p = info.param.name; *p; ++p)
        if (isalnum(static_cast<unsigned char>(*p))) name += *p;
      return name;
    });

TEST(RtspDigestExchange, StaleNonceWrongPasswordAndNoChallenge) {
  HostCapture capture;
  const std::string challenge = "Digest realm=\"cam\", nonce=\"n1\", qop=\"auth\"";
  {
    // A stale nonce on SETUP: the SETUP again with the new nonce from nc 1,
    // and no failure.
    RecordingSession session(kHost, "admin", kPassword);
    session.info = VideoOverTcp();
    Driver d(session);
    ASSERT_TRUE(LoggedInThroughDescribe(d, challenge));
    const std::string setup = d.Request();
    ASSERT_TRUE(d.Receive(Unauthorized(4, {"Digest realm=\"cam\", nonce=\"n2\", qop=\"auth\", stale=TRUE"})));
    EXPECT_EQ(session.state, RTSPState::SetupVideo);
    const std::string again = d.Request();
    EXPECT_EQ(Method(again), "SETUP");
    EXPECT_EQ(Uri(again), Uri(setup));
    const auto p = DigestOf(again);
    EXPECT_EQ(p.at("nonce"), "n2");
    EXPECT_EQ(p.at("nc"), "00000001");
    EXPECT_NE(p.at("cnonce"), DigestOf(setup).at("cnonce"));
    EXPECT_TRUE(digestpeer::Valid(p, kPassword, "SETUP", Uri(again)));
    EXPECT_TRUE(capture.Logs(kLogWarning).empty()) << ::testing::PrintToString(capture.Logs());
  }
  {
    // The answer to the challenge refused: a wrong login, the connection
    // closes with the 401 line naming Digest.
    RecordingSession session(kHost, "admin", "wrong");
    session.info = VideoOverTcp();
    Driver d(session);
    d.Request();
    ASSERT_TRUE(d.Receive(Reply(1)));
    d.Request();
    ASSERT_TRUE(d.Receive(Unauthorized(2, {challenge})));
    d.Request();
    EXPECT_FALSE(d.Receive(Unauthorized(3, {"Digest realm=\"cam\", nonce=\"n9\", qop=\"auth\""})));
    EXPECT_TRUE(capture.Logged(std::string(kHost) +
                               " RTSPSocket Received RTSP status 401 Unauthorized (camera asks for Digest), "
                               "expected 200 OK."));
    // The device's HTTP side, sharing the memory, now sends no Basic.
    LoginClient http;
    http.SetMemory(const_cast<LoginClient&>(session.Login()).SharedMemory());
    std::string value, why;
    EXPECT_EQ(http.Authorize(kHost, "GET", "/", "admin", "pw", &value, &why), LoginClient::Credentials::kNone);
  }
  {
    // No challenge at all: today's line, unchanged.
    RecordingSession session(kHost, "admin", kPassword);
    session.info = VideoOverTcp();
    Driver d(session);
    d.Request();
    ASSERT_TRUE(d.Receive(Reply(1)));
    d.Request();
    EXPECT_FALSE(d.Receive(Unauthorized(2, {})));
    EXPECT_TRUE(capture.Logged(std::string(kHost) +
                               " RTSPSocket Received RTSP status 401 Unauthorized, expected 200 OK."));
  }
  {
    // A login that cannot be sent: said so, and no request goes out.
    RecordingSession session(kHost, "admin", std::string("pw\nInjected: 1"));
    session.info = VideoOverTcp();
    Driver d(session);
    EXPECT_TRUE(d.Request().empty());
    EXPECT_TRUE(capture.Logged(std::string(kHost) +
                               " RTSP login not sent: the user name or password holds a CR, LF or NUL character"));
  }
  for (const std::string& line : capture.Logs()) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
}

// The session open as far as it can tell (one end of a socket pair, the
// other in ends[1]), asking for video over TCP without RTCP.
bool OpenOnSocketPair(RecordingSession* session, int ends[2]) {
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return false;
  session->fd = ends[0];
  session->info = VideoOverTcp();
  session->info.useRTCP = false;
  return true;
}

// While playing, a keep-alive that meets a stale nonce goes again with the
// new one on the next pass, counted from 1; the session plays on.
TEST(RtspDigestExchange, KeepAliveAnswersAStaleNonceAndPlaysOn) {
  HostCapture capture;
  loopback::FrozenClockAndPace clock(rtsp_test::kStartMs);
  RecordingSession session(kHost, "admin", kPassword);
  int ends[2];
  ASSERT_TRUE(OpenOnSocketPair(&session, ends));
  Driver d(session);
  const std::string challenge = "Digest realm=\"cam\", nonce=\"k1\", qop=\"auth\", algorithm=SHA-256";
  ASSERT_TRUE(LoggedInThroughDescribe(d, challenge));
  d.Request();
  ASSERT_TRUE(d.Receive(rtsp_test::SetupReply(4, "RTP/AVP/TCP;unicast;interleaved=0-1")));
  d.Request();
  ASSERT_TRUE(d.Receive(Reply(5, "Session: 12345678\r\n")));
  ASSERT_EQ(session.state, RTSPState::Playing);

  auto keepAlive = [&]() {
    FdSet readSet, writeSet, exceptSet;
    session.FillSets(&readSet, &writeSet, &exceptSet);
    return session.sending ? d.Request() : std::string();
  };
  Clock::Advance(int64_t{session.KeepAliveInterval()} * 1000);
  const std::string first = keepAlive();
  ASSERT_EQ(Method(first), "OPTIONS");
  EXPECT_EQ(DigestOf(first).at("nc"), "00000004");
  EXPECT_TRUE(digestpeer::Valid(DigestOf(first), kPassword, "OPTIONS", Uri(first)));
  ASSERT_TRUE(d.Receive(Unauthorized(6, {"Digest realm=\"cam\", nonce=\"k2\", qop=\"auth\", algorithm=SHA-256, "
                                          "stale=true"})));
  const std::string again = keepAlive();
  ASSERT_EQ(Method(again), "OPTIONS") << "at once, not a keep-alive interval later";
  EXPECT_NE(again.find("CSeq: 7\r\n"), std::string::npos);
  EXPECT_EQ(DigestOf(again).at("nonce"), "k2");
  EXPECT_EQ(DigestOf(again).at("nc"), "00000001");
  ASSERT_TRUE(d.Receive(Reply(7)));
  EXPECT_EQ(session.state, RTSPState::Playing);
  EXPECT_TRUE(capture.Logs(kLogWarning).empty()) << ::testing::PrintToString(capture.Logs());

  // The answer to that fresh challenge refused later (the password changed
  // on the camera): the keep-alive's 401 line names what the camera asks for.
  Clock::Advance(int64_t{session.KeepAliveInterval()} * 1000);
  const std::string third = keepAlive();
  ASSERT_EQ(Method(third), "OPTIONS");
  ASSERT_TRUE(d.Receive(Unauthorized(8, {"Digest realm=\"cam\", nonce=\"k3\", qop=\"auth\", algorithm=SHA-256"})));
  const std::string answer = keepAlive();
  ASSERT_EQ(Method(answer), "OPTIONS");
  EXPECT_EQ(DigestOf(answer).at("nonce"), "k3");
  ASSERT_TRUE(d.Receive(Unauthorized(9, {"Digest realm=\"cam\", nonce=\"k4\", qop=\"auth\", algorithm=SHA-256"})));
  EXPECT_TRUE(capture.Logged(std::string(kHost) + " RTSP keep-alive OPTIONS failed: status 401 Unauthorized (camera "
                             "asks for Digest)"))
      << ::testing::PrintToString(capture.Logs());
  for (const std::string& line : capture.Logs()) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
  session.fd = -1;
  close(ends[0]);
  close(ends[1]);
}

// Where the login and the lower transport meet: a Digest camera that
// refuses the TCP SETUP with 461 after the challenge was answered gets the
// UDP SETUP at once, on the same connection, answered with the same nonce
// and the next nc; and the TEARDOWN that ends the session carries Digest
// too (a camera that wants a login for PLAY wants one for TEARDOWN). Pairs
// 56740-56759.
TEST(RtspDigestExchange, A461AfterTheAnswerAndTheTeardownStayOnDigest) {
  HostCapture capture;
  rtsp_test::ScopedPortRange range(56740, 10);
  RecordingSession session(kHost, "admin", kPassword);
  int ends[2];
  ASSERT_TRUE(OpenOnSocketPair(&session, ends));
  Driver d(session);
  ASSERT_TRUE(LoggedInThroughDescribe(d, "Digest realm=\"cam\", nonce=\"t1\", qop=\"auth\", algorithm=MD5"));
  const std::string tcp = d.Request();
  ASSERT_NE(tcp.find("RTP/AVP/TCP"), std::string::npos) << tcp;
  EXPECT_EQ(DigestOf(tcp).at("nc"), "00000002");
  ASSERT_TRUE(d.Receive(Reply(4, "", "461 Unsupported Transport")));
  const std::string udp = d.Request();
  EXPECT_EQ(Method(udp), "SETUP");
  EXPECT_NE(udp.find("CSeq: 5\r\n"), std::string::npos) << udp;
  EXPECT_NE(udp.find("Transport: RTP/AVP;unicast;client_port="), std::string::npos) << udp;
  EXPECT_EQ(udp.find("Basic"), std::string::npos) << udp;
  const auto p = DigestOf(udp);
  ASSERT_FALSE(p.empty()) << udp;
  EXPECT_EQ(p.at("nonce"), "t1");
  EXPECT_EQ(p.at("nc"), "00000003");
  EXPECT_TRUE(digestpeer::Valid(p, kPassword, "SETUP", Uri(udp)));
  const size_t ports = udp.find("client_port=") + 12;
  ASSERT_TRUE(d.Receive(rtsp_test::SetupReply(
      5, "RTP/AVP;unicast;client_port=" + udp.substr(ports, udp.find("\r\n", ports) - ports) +
             ";server_port=56760-56761")));
  const std::string play = d.Request();
  EXPECT_EQ(Method(play), "PLAY");
  EXPECT_EQ(DigestOf(play).at("nc"), "00000004");
  ASSERT_TRUE(d.Receive(Reply(6, "Session: 12345678\r\n")));
  ASSERT_EQ(session.state, RTSPState::Playing);
  EXPECT_FALSE(session.info.useTCP);

  ASSERT_TRUE(session.SendTeardown());
  char bytes[2048];
  const ssize_t n = recv(ends[1], bytes, sizeof bytes, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  const std::string teardown(bytes, static_cast<size_t>(n));
  EXPECT_EQ(Method(teardown), "TEARDOWN") << teardown;
  EXPECT_NE(teardown.find("Session: 12345678\r\n"), std::string::npos) << teardown;
  EXPECT_EQ(teardown.find("Basic"), std::string::npos) << teardown;
  const auto t = DigestOf(teardown);
  ASSERT_FALSE(t.empty()) << teardown;
  EXPECT_EQ(t.at("nc"), "00000005");
  EXPECT_TRUE(digestpeer::Valid(t, kPassword, "TEARDOWN", Uri(teardown)));
  EXPECT_EQ(capture.CountLogged("expected 200 OK"), 0u);
  for (const std::string& line : capture.Logs()) {
    EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    EXPECT_EQ(line.find(p.at("response")), std::string::npos) << line;
  }
  session.fd = -1;
  close(ends[0]);
  close(ends[1]);
}

// A device's second session (after the first learned Digest) sends its
// requests without Basic and answers the challenge when it comes.
TEST(RtspDigestExchange, SharedMemoryMeansNoBasicOnTheNextSession) {
  HostCapture capture;
  LoginMemory device;
  device.NoteDigest(kHost);
  RecordingSession session(kHost, "admin", kPassword);
  session.SetLoginMemory(&device);
  session.info = VideoOverTcp();
  Driver d(session);
  EXPECT_EQ(digestpeer::Header(d.Request(), "Authorization"), "");
  ASSERT_TRUE(d.Receive(Reply(1)));
  EXPECT_EQ(digestpeer::Header(d.Request(), "Authorization"), "");
  ASSERT_TRUE(d.Receive(Unauthorized(2, {"Basic realm=\"cam\""})) == false);
  EXPECT_TRUE(capture.Logged("(camera asks for Basic; Basic is not sent to a camera that asked for Digest)"));
}

}  // namespace
