// The configuration connection against a scripted camera that asks for
// Digest (RFC 7616): the first request's Basic, the answer to the challenge
// on the next connection, nc counting on over later requests, a stale
// nonce, a wrong password, a 401 without a challenge, and a login that
// cannot be sent. Camera address 127.0.61.1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/digest_peer.h"
#include "net/http_config_socket.h"
#include "net/loopback_peer.h"
#include "net/scripted_http_camera.h"
#include "support/host_capture.h"

namespace {

// Runs a real HTTPConfigSocket on the test thread against a camera thread that answers over
// loopback TCP. A test queues requests on Socket, and Drain runs loop passes until the queue is
// empty and the connection closed. Meanwhile the camera thread hands each request head to
// DigestCamera, which checks the digest and keeps the nonce and nc state between connections. The
// assertions then read the heads the camera recorded, the bodies Socket collected and the captured
// log. The handlers hold the camera state by reference, so that state has to be declared before
// the camera.
constexpr const char* kCamera = "127.0.61.1";
// ExpectNoSecretsLogged searches log lines for this text, so it must be something no ordinary log
// line contains.
constexpr const char* kPassword = "Dig-est-7";
constexpr int64_t kStartMs = kUnixEpochMs + 1760000000000LL;

class Socket : public HTTPConfigSocket {
 public:
  Socket(uint16_t port, const std::string& password)
      : HTTPConfigSocket(kCamera, port, "admin", password, kHttp10), password_(password) {}
  // Accepts the response and takes its request off the queue, so the next one can go. A 401 that
  // gets answered and a 404 that gets dropped do not arrive here, which is why the tests can count
  // bodies as successes.
  ResponseResult OnResponse(const HttpResponse& response, uint32_t, uint32_t) override {
    bodies.push_back(response.GetBody());
    return kResponseAccepted | kResponseRemove;
  }
  // Stays 0 when requests leave the queue one by one through OnResponse or DropRefused; a failed
  // login raises it to 1.
  void OnQueueCleared() override { ++cleared; }
  bool DropRefused(const HttpResponse&, uint32_t, uint32_t) override { return dropRefused; }
  // The credentials in the URL are the ones given to the constructor. For a POST the query stays
  // out of the request target, which changes what the digest covers.
  void Queue(const std::string& path, uint32_t method = kHttpGet, const std::string& query = "a=1") {
    Url url("http", kCamera, port, path, "admin", password_);
    url.SetQuery(query);
    QueueRequest(url, 0, 0, method);
  }
  std::vector<std::string> bodies;
  int cleared = 0;
  bool dropRefused = false;

 private:
  std::string password_;
};

// An empty list gives a 401 with no WWW-Authenticate line, the case where the client has nothing
// to answer.
std::string Unauthorized(const std::vector<std::string>& challenges) {
  std::string head = "HTTP/1.0 401 Unauthorized\r\n";
  for (const std::string& c : challenges) head += "WWW-Authenticate: " + c + "\r\n";
  return head + "Content-Length: 0\r\n\r\n";
}
std::string Ok(const std::string& body) {
  return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The target and method of a request head.
std::string Method(const std::string& request) { return request.substr(0, request.find(' ')); }
// Takes the text between the first two spaces, so a GET keeps its query. With no space at all, as
// for an empty request, find gives npos, from wraps to 0 and the whole text comes back.
std::string Target(const std::string& request) {
  const size_t from = request.find(' ') + 1;
  return request.substr(from, request.find(' ', from) - from);
}

// A camera as cameras do it: SHA-256 and MD5 challenges with qop "auth",
// one nonce for any number of requests, nc rising; stale=true once a nonce
// has served staleAfter requests.
struct DigestCamera {
  std::string nonce = "nonce-1";
  int served = 0;
  int staleAfter = 1000;
  std::string lastNc;
  loopback::HttpReply operator()(const std::string& request) {
    const std::string authorization = digestpeer::Header(request, "Authorization");
    const auto params = digestpeer::Params(authorization);
    // The stale argument brings its own comma and space ("stale=true, "), so an empty one leaves
    // the parameter list well formed.
    auto challengesFor = [](const std::string& n, const char* stale) {
      return std::vector<std::string>{
          "Digest realm=\"cam\", qop=\"auth\", algorithm=SHA-256, " + std::string(stale) + "nonce=\"" + n +
              "\", opaque=\"op\"",
          "Digest realm=\"cam\", qop=\"auth\", algorithm=MD5, " + std::string(stale) + "nonce=\"" + n +
              "\", opaque=\"op\""};
    };
    const std::vector<std::string> challenges = challengesFor(nonce, "");
    // Has to come before the at() calls below, which throw when a key is missing. The opening
    // Basic request ends here and gets the plain challenge.
    if (params.empty()) return {{Unauthorized(challenges)}};
    // The nc values are compared as text, which orders them correctly because they have a fixed
    // width: "00000002" is above "00000001". An empty lastNc sorts below any of them, so a fresh
    // nonce may start at 1. Gaps are accepted; a repeated or lower nc is not.
    if (params.at("nonce") != nonce || !digestpeer::Valid(params, kPassword, Method(request), Target(request)) ||
        params.at("nc") <= lastNc)
      return {{Unauthorized(challenges)}};
    // Counts requests whose digest was already found valid. With staleAfter 2, nc 1 and 2 are
    // served and nc 3 makes served 3, so the nonce changes and that request is refused as stale.
    // The new challenge must be built after the nonce is changed, so the list made above cannot be
    // reused.
    if (++served > staleAfter) {
      nonce += "x";
      served = 0;
      // Without this the answer to the new nonce, which starts again at nc 1, would be refused as
      // a repeat.
      lastNc.clear();
      return {{Unauthorized(challengesFor(nonce, "stale=true, "))}};
    }
    lastNc = params.at("nc");
    return {{Ok("ok " + Target(request))}};
  }
};

class HttpDigestTest : public ::testing::Test {
 protected:
  // Nothing here advances the frozen clock, so a follow-up connection that waited for the 300
  // second pace would never open and Drain would run out of passes. The tests thereby also show
  // that challenge answers and queued requests go out without that wait.
  loopback::FrozenClockAndPace time_{kStartMs};
  static bool Drain(Socket& socket) {
    // Waits for the close as well as the empty queue, since the last request can leave the queue
    // while its connection is still open. With at most 20 ms of waiting per pass, 400 passes bound
    // a hang to about 8 seconds.
    return loopback::PassUntil(socket, [&] { return !socket.HasQueuedRequests() && !socket.IsOpen(); }, 400);
  }
  void ExpectNoSecretsLogged() {
    for (const std::string& line : capture_.Logs()) {
      EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
      // The digest itself counts as a secret too, so an Authorization header must not be logged
      // even though it lacks the password.
      EXPECT_EQ(line.find("response="), std::string::npos) << line;
    }
  }
  HostCapture capture_;
};

TEST_F(HttpDigestTest, BasicFirstThenDigestOnlyWithNcCountingOnAndAStaleNonceAnswered) {
  DigestCamera state;
  state.staleAfter = 2;
  // The lambda refers to state instead of copying it, and the camera's destructor joins its thread
  // before state goes out of scope.
  loopback::ScriptedHttpCamera camera(kCamera, [&state](const std::string& r) { return state(r); });
  Socket socket(camera.port(), kPassword);
  socket.Queue("/cgi-bin/adm/param_set.cgi", kHttpGet, "API_MODE=get_status&page=all");
  socket.Queue("/cgi-bin/adm/param_set.cgi", kHttpPost, "API_MODE=event_param&invalid_period_event=5");
  socket.Queue("/cgi-bin/adm/param_set.cgi", kHttpGet, "API_MODE=date_param");
  ASSERT_TRUE(Drain(socket));
  EXPECT_EQ(socket.cleared, 0) << ::testing::PrintToString(capture_.Logs());
  ASSERT_EQ(socket.bodies.size(), 3u);
  EXPECT_EQ(socket.bodies[1], "ok /cgi-bin/adm/param_set.cgi") << "the POST's digest covers its path alone";

  const std::vector<std::string> requests = camera.Requests();
  // Basic up front; the challenge answered with SHA-256; nc 2 for the POST;
  // its third use stale, answered with the new nonce from nc 1.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(digestpeer::Header(requests[0], "Authorization").rfind("Basic ", 0), 0u);
  std::vector<std::map<std::string, std::string>> p;
  // Starts at 1 because requests[0] carried Basic, so p[i] belongs to requests[i + 1]: p[2] is the
  // stale third use and p[3] its repeat.
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].find("Basic"), std::string::npos) << requests[i];
    p.push_back(digestpeer::Params(digestpeer::Header(requests[i], "Authorization")));
    ASSERT_FALSE(p.back().empty()) << requests[i];
    EXPECT_EQ(p.back()["algorithm"], "SHA-256");
    EXPECT_EQ(p.back()["qop"], "auth");
    EXPECT_EQ(p.back()["opaque"], "op");
    EXPECT_EQ(p.back()["uri"], Target(requests[i]));
  }
  EXPECT_EQ(p[0]["nc"], "00000001");
  EXPECT_EQ(p[1]["nc"], "00000002");
  EXPECT_EQ(p[2]["nc"], "00000003");
  EXPECT_EQ(p[2]["nonce"], "nonce-1");
  EXPECT_EQ(p[3]["nonce"], "nonce-1x");
  EXPECT_EQ(p[3]["nc"], "00000001");
  EXPECT_EQ(p[0]["cnonce"], p[2]["cnonce"]);
  EXPECT_NE(p[2]["cnonce"], p[3]["cnonce"]) << "a new cnonce for a new nonce";
  // Neither the first 401 nor the stale one may leave a warning, since both were answered.
  EXPECT_TRUE(capture_.Logs(kLogWarning).empty()) << ::testing::PrintToString(capture_.Logs());
  EXPECT_TRUE(capture_.Logged(std::string(kCamera) + " ConfigSocket camera asks for Digest, answering its challenge"));
  EXPECT_TRUE(socket.login.Memory().AsksForDigest(kCamera));
  ExpectNoSecretsLogged();
}

// A Digest camera that refuses one setting (404 to a request whose digest
// it took): that request alone is dropped, the login is not counted as
// failed, and the requests behind it go on with Digest, nc counting on, no
// Basic and no new challenge.
TEST_F(HttpDigestTest, ARefusedRequestOnADigestCameraIsDroppedAloneAndTheLoginStays) {
  DigestCamera state;
  loopback::ScriptedHttpCamera camera(kCamera, [&state](const std::string& r) {
    // The 404 bypasses state, so its lastNc stays at 00000001 and the following nc 3 still passes.
    // The camera would accept nc 2 there as well, which is why the test checks the numbers itself.
    if (r.find("API_MODE=sensor_param") != std::string::npos &&
        !digestpeer::Header(r, "Authorization").empty() && r.find("Basic") == std::string::npos)
      return loopback::HttpReply{{"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n"}};
    return state(r);
  });
  Socket socket(camera.port(), kPassword);
  socket.dropRefused = true;
  socket.Queue("/cgi-bin/adm/param_set.cgi", kHttpGet, "API_MODE=get_status&page=all");
  socket.Queue("/cgi-bin/adm/param_set.cgi", kHttpGet, "API_MODE=sensor_param&effective_time=always");
  socket.Queue("/cgi-bin/adm/param_set.cgi", kHttpGet, "API_MODE=date_param");
  ASSERT_TRUE(Drain(socket));
  EXPECT_EQ(socket.cleared, 0) << ::testing::PrintToString(capture_.Logs());
  ASSERT_EQ(socket.bodies.size(), 2u);
  const std::vector<std::string> requests = camera.Requests();
  // Basic, the answer to the challenge, the refused one, the one behind it.
  ASSERT_EQ(requests.size(), 4u) << ::testing::PrintToString(requests);
  EXPECT_NE(requests[2].find("API_MODE=sensor_param"), std::string::npos);
  EXPECT_NE(requests[3].find("API_MODE=date_param"), std::string::npos);
  const auto refused = digestpeer::Params(digestpeer::Header(requests[2], "Authorization"));
  const auto after = digestpeer::Params(digestpeer::Header(requests[3], "Authorization"));
  EXPECT_EQ(refused.at("nc"), "00000002");
  EXPECT_EQ(after.at("nc"), "00000003");
  EXPECT_TRUE(digestpeer::Valid(after, kPassword, "GET", Target(requests[3])));
  EXPECT_EQ(requests[3].find("Basic"), std::string::npos);
  // The logged URL has no user name or password, though the queued Url was built with both.
  EXPECT_TRUE(capture_.Logged(std::string(kCamera) + " ConfigSocket Received HTTP status 404 Not Found, expected "
                              "200 OK. Request dropped: http://" + kCamera + ":" + std::to_string(camera.port()) +
                              "/cgi-bin/adm/param_set.cgi?API_MODE=sensor_param&effective_time=always"))
      << ::testing::PrintToString(capture_.Logs());
  EXPECT_EQ(capture_.CountLogged("401"), 0u);
  ExpectNoSecretsLogged();
}

TEST_F(HttpDigestTest, RefusedLoginsAndLoginsThatCannotBeSent) {
  struct Case {
    const char* name;
    std::string password;
    bool challenge;  // the camera names Digest in its 401
    size_t requests;
    const char* line;
  };
  const std::string prefix = std::string(kCamera) + " ConfigSocket ";
  // The wrong password costs two requests: Basic, then one digest answer whose 401 repeats the
  // same nonce without stale, which ends the attempt. In the last case "admin:" plus 4096
  // characters is 4102 bytes, or 1368 groups of three, and 1368 * 4 gives the 5472 in the message.
  const std::vector<Case> cases = {
      {"wrong password", "wrong", true, 2,
       "Received HTTP status 401 Unauthorized (camera asks for Digest), expected 200 OK."},
      {"401 without a challenge", kPassword, false, 1, "Received HTTP status 401 Unauthorized, expected 200 OK."},
      {"password with a line break", std::string(kPassword) + "\r\nX: y", true, 0,
       "login not sent: the user name or password holds a CR, LF or NUL character"},
      {"password too long for the header", std::string(kMaxCredentialText, 'p'), true, 0,
       "login not sent: the Basic credentials are 5472 bytes encoded, more than the 4096 the header takes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps a line logged by an earlier case from satisfying this one.
    capture_.Clear();
    DigestCamera state;
    loopback::ScriptedHttpCamera camera(kCamera, [&](const std::string& r) {
      return c.challenge ? state(r) : loopback::HttpReply{{Unauthorized({})}};
    });
    Socket socket(camera.port(), c.password);
    socket.Queue("/cgi-bin/adm/param_set.cgi");
    ASSERT_TRUE(Drain(socket));
    EXPECT_EQ(socket.cleared, 1);
    EXPECT_TRUE(socket.bodies.empty());
    // A connection may open before the login is found unsendable; no request goes over it.
    size_t requests = 0;
    // The camera records an empty string for a connection that closes without sending anything, so
    // those entries are left out of the count.
    for (const std::string& r : camera.Requests()) requests += r.empty() ? 0 : 1;
    EXPECT_EQ(requests, c.requests);
    EXPECT_TRUE(capture_.Logged(prefix + c.line)) << ::testing::PrintToString(capture_.Logs());
    // The Digest memory is filled by a received challenge, so a login that was never sent leaves
    // it unset even where the camera would have asked.
    EXPECT_EQ(socket.login.Memory().AsksForDigest(kCamera), c.challenge && c.requests > 0);
    ExpectNoSecretsLogged();
  }
}

}  // namespace
