// The HTTP configuration connection against a scripted loopback camera (a
// server thread answering given bytes) and against Python's http.server, and
// HTTPConfigDevice through a small camera driver of the test's own.
#include "net/http_config_socket.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <tinyxml.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/base64.h"
#include "net/http_config_device.h"
#include "net/loopback_peer.h"
#include "net/scripted_http_camera.h"
#include "plugin/plugin_instance.h"
#include "ptypes/clock.h"
#include "support/host_capture.h"

// Drives the configuration connection through whole exchanges and checks what can be seen from
// outside it: the callbacks its owner gets, the bytes the camera reads and the lines logged. A
// test queues requests, runs passes until its end condition holds, then compares what the
// recording socket, the camera and the log capture have gathered. The fixture freezes the clock,
// so receive timeouts and the 300 second pace between opens run out when a test advances the
// clock, not by waiting. The server fixture builds on the same one and adds a temporary directory
// to serve, and the last test drives a device by hand through its select interface.
extern char** environ;

namespace {

using loopback::Pass;
using loopback::PassUntil;

// Where the frozen clock starts. A test that still reads this value at its end has shown that
// nothing in it had to wait for time to pass.
constexpr int64_t kStartMs = kUnixEpochMs + 1750000000000LL;

using Reply = loopback::HttpReply;
using ScriptedCamera = loopback::ScriptedHttpCamera;

// Extra headers go between the status line and Content-Length, so each one must bring its own
// CRLF. The length is counted from the body: "first" gives Content-Length: 5.
std::string Ok(const std::string& body, const std::string& extraHeaders = "") {
  return "HTTP/1.0 200 OK\r\n" + extraHeaders + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// What one callback was given, with the body kept as a string of its own so that it can be
// compared after the exchange is over.
struct Answer {
  int32_t status;
  std::string body;
  uint32_t kind;
  uint32_t tag;
};

// Stands in for the owner of a connection: it records the callbacks and answers them as the test
// has set its public fields. The credentials given to the base do not by themselves put an
// Authorization header in a request; that follows the queued Url.
class RecordingSocket : public HTTPConfigSocket {
 public:
  RecordingSocket(uint16_t port, uint32_t version = kHttp10)
      : HTTPConfigSocket("127.0.0.1", port, "admin", "secret", version) {}
  // The answer is recorded before the hook runs, so a hook can count the answers including this
  // one. The result is read after the hook, so a hook can still change what is returned for this
  // same response.
  ResponseResult OnResponse(const HttpResponse& response, uint32_t kind, uint32_t tag) override {
    answers.push_back({response.statusCode, response.GetBody(), kind, tag});
    if (onResponse) onResponse();
    return answer;
  }
  void OnQueueCleared() override { ++cleared; }
  // Gets the refused response before the request's fate is settled; the return value says whether
  // the owner lets that one request go.
  bool DropRefused(const HttpResponse& response, uint32_t kind, uint32_t tag) override {
    refused.push_back({response.statusCode, response.GetBody(), kind, tag});
    return dropRefused;
  }
  // Open is also reached with an empty queue, where it takes the attempt time and connects
  // nothing, so those calls are not counted. Counting comes before the base call, which makes this
  // a count of attempts: one whose address lookup fails counts too.
  void Open() override {
    if (!queue.requests.empty()) ++opens;
    HTTPConfigSocket::Open();
  }

  std::vector<Answer> answers;
  std::vector<Answer> refused;
  bool dropRefused = false;
  // The usual answer: the response is good and its request is finished. Without kResponseRemove
  // the request stays queued and is sent again; with 0 the response is rejected and the queue
  // dropped.
  ResponseResult answer = kResponseAccepted | kResponseRemove;
  // Runs inside OnResponse, while the connection is still handling the response, so a test can
  // change the queue from there.
  std::function<void()> onResponse;
  int cleared = 0;
  int opens = 0;
};

// With the default empty user the request carries no Authorization header.
Url CameraUrl(uint16_t port, const std::string& path, const std::string& user = "",
              const std::string& password = "") {
  return Url("http", "127.0.0.1", port, path, user, password);
}

class HttpConfigSocketTest : public ::testing::Test {
 protected:
  // Passes do not move this clock. A request that has to wait for the pace stays unsent however
  // many passes are made, until the test calls Clock::Advance.
  loopback::FrozenClockAndPace time_{kStartMs};
  // Passes until the queue is empty and the connection closed.
  static bool Drain(RecordingSocket& socket, int maxPasses = 300) {
    // Both conditions are needed: the queue can be empty while the last connection is still open,
    // and between two requests the connection is closed while the queue is not empty. A dropped
    // queue satisfies this as well, so callers check the answers or the cleared count afterwards.
    return PassUntil(socket, [&] { return !socket.HasQueuedRequests() && !socket.IsOpen(); }, maxPasses);
  }

  HostCapture capture_;
};

// Two requests, two connections: the second opens as soon as the first is answered. Kind and tag
// come back with the answer they were queued with.
TEST_F(HttpConfigSocketTest, QueuedRequestsGoOneConnectionEachInOrder) {
  ScriptedCamera camera({{{Ok("first")}}, {{Ok("second")}}});
  RecordingSocket socket(camera.port());
  socket.QueueRequest(CameraUrl(camera.port(), "/cgi-bin/a", "admin", "secret"), 7, 70, kHttpGet);
  socket.QueueRequest(CameraUrl(camera.port(), "/cgi-bin/b"), 8, 80, kHttpGet);
  EXPECT_FALSE(socket.IsOpen());  // queueing does not open
  ASSERT_TRUE(Drain(socket));

  ASSERT_EQ(socket.answers.size(), 2u);
  EXPECT_EQ(socket.answers[0].body, "first");
  EXPECT_EQ(socket.answers[0].kind, 7u);
  EXPECT_EQ(socket.answers[0].tag, 70u);
  EXPECT_EQ(socket.answers[1].body, "second");
  EXPECT_EQ(socket.answers[1].tag, 80u);
  EXPECT_EQ(socket.opens, 2);
  EXPECT_EQ(socket.cleared, 0);
  EXPECT_EQ(Clock::NowMs(), kStartMs);  // the second went without waiting for the pace
  std::vector<std::string> requests = camera.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The whole request is compared, so a changed, added or reordered header fails here. Credentials
  // belong to the Url: this one has them and gets the Basic line, the next has none and gets no
  // such line on the same socket.
  EXPECT_EQ(requests[0], "GET /cgi-bin/a HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: HalvornDVR\r\n"
                         "Authorization: Basic " + Base64Encode(std::string("admin:secret")) + "\r\n\r\n");
  EXPECT_EQ(requests[1], "GET /cgi-bin/b HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: HalvornDVR\r\n\r\n");
  std::string port = std::to_string(camera.port());
  EXPECT_TRUE(capture_.Logged("127.0.0.1 ConfigSocket queued http://127.0.0.1:" + port + "/cgi-bin/a"));
  EXPECT_TRUE(capture_.Logged("127.0.0.1 ConfigSocket parsed http://127.0.0.1:" + port + "/cgi-bin/b"));
  EXPECT_TRUE(capture_.Logs(kLogWarning).empty());
}

// How the exchange ends for each way a camera can answer.
struct ExchangeCase {
  const char* name;
  Reply reply;
  const char* body;     // the body OnResponse gets; null: no OnResponse
  const char* warning;  // the one warning line; null: none
};

// Each case runs on a socket and camera of its own with a second request queued behind the first,
// which shows whether the ending touches one request or the whole queue.
TEST_F(HttpConfigSocketTest, EachWayOfAnsweringEndsTheExchangeAsItShould) {
  // Longer than the receive buffer, so the buffer fills before the body is complete, whether or
  // not a length was announced.
  const std::string big(70000, 'x');
  // The strings of a reply are sent as separate pieces. "he" and "llo" must be joined to reach the
  // announced 5 bytes, while without a length the close marks the end of the body. With a length
  // of 10 and a close after "abc", the response is invalid. A close inside the head leaves no
  // status, so that warning shows 0 and an empty reason.
  const ExchangeCase cases[] = {
      {"length in two pieces", {{"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhe", "llo"}}, "hello", nullptr},
      {"no length, ends at close", {{"HTTP/1.0 200 OK\r\n\r\nall ", "of it"}}, "all of it", nullptr},
      {"unauthorized", {{"HTTP/1.0 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"}}, nullptr,
       "127.0.0.1 ConfigSocket Received HTTP status 401 Unauthorized, expected 200 OK."},
      {"chunked", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"}}, nullptr,
       "127.0.0.1 ConfigSocket Invalid HTTP response received; Path: /x?a=1"},
      {"body cut short by the close", {{"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc"}}, nullptr,
       "127.0.0.1 ConfigSocket Invalid HTTP response received; Path: /x?a=1"},
      {"close before the head ends", {{"HTTP/1.0 200 OK\r\nContent-"}}, nullptr,
       "127.0.0.1 ConfigSocket Received HTTP status 0 , expected 200 OK."},
      {"close before a byte", {{}}, nullptr, "127.0.0.1 ConfigSocket connection closed before any response"},
      {"oversized body", {{"HTTP/1.0 200 OK\r\nContent-Length: 70000\r\n\r\n" + big}}, nullptr,
       "127.0.0.1 ConfigSocket recv buffer full"},
      {"oversized, no length", {{"HTTP/1.0 200 OK\r\n\r\n" + big}}, nullptr,
       "127.0.0.1 ConfigSocket recv buffer full"},
  };
  for (const ExchangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.Clear();
    ScriptedCamera camera({c.reply});
    RecordingSocket socket(camera.port());
    Url url = CameraUrl(camera.port(), "/x");
    // Makes the path /x?a=1, which the warnings for an invalid response quote with its query.
    url.AddParam("a", 1);
    socket.QueueRequest(url, 1, 2, kHttpGet);
    socket.QueueRequest(CameraUrl(camera.port(), "/next"), 1, 3, kHttpGet);
    // Drain would not do here: after a good answer /next is still queued. This stops at the first
    // outcome, an answer or a cleared queue, once the connection has closed.
    ASSERT_TRUE(PassUntil(socket, [&] { return socket.answers.size() + socket.cleared > 0 && !socket.IsOpen(); }));
    if (c.body != nullptr) {
      ASSERT_EQ(socket.answers.size(), 1u);
      EXPECT_EQ(socket.answers[0].body, c.body);
      EXPECT_EQ(socket.cleared, 0);
      EXPECT_EQ(socket.queue.requests.size(), 1u);  // /next waits its turn
    } else {
      EXPECT_TRUE(socket.answers.empty());
      EXPECT_EQ(socket.cleared, 1);
      EXPECT_FALSE(socket.HasQueuedRequests());  // the whole queue is dropped
    }
    std::vector<std::string> warnings = capture_.Logs(kLogWarning);
    if (c.warning != nullptr)
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
    else
      EXPECT_TRUE(warnings.empty());
    // A failed exchange leaves the connection closed, not spinning.
    for (int i = 0; i < 3; ++i) Pass(socket);
    // After a good answer the extra passes open the connection for /next, which makes 2. After a
    // failure there is nothing left to open for, and the count stays at 1.
    EXPECT_EQ(socket.opens, c.body != nullptr ? 2 : 1);
  }
}

// A camera that refuses one request (a setting it does not have) with a
// status of its own: when the owner lets that request go, it alone is dropped
// with its warning line and the next one goes out at once; the queue and the
// cookies stay. A 401 is the login and clears the queue whatever the owner
// says, and an owner that keeps refusals (the default) has its queue cleared.
TEST_F(HttpConfigSocketTest, ARefusedRequestTheOwnerLetsGoIsDroppedAlone) {
  // ownerDrops is what DropRefused returns; droppedAlone is what should happen. They differ for
  // 401, where the owner's consent does not count.
  struct Case {
    const char* status;
    bool ownerDrops;
    bool droppedAlone;
  } cases[] = {
      {"400 Bad Request", true, true},   {"404 Not Found", true, true},   {"403 Forbidden", true, true},
      {"500 Internal Server Error", true, true}, {"401 Unauthorized", true, false},
      {"400 Bad Request", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + (c.ownerDrops ? ", owner drops" : ", owner keeps"));
    capture_.Clear();
    // The refusal's length of 8 covers "refused" and its line feed, so the owner gets a complete
    // body. The second answer sets a cookie, which the third request must then carry.
    ScriptedCamera camera({{{"HTTP/1.0 " + std::string(c.status) + "\r\nContent-Length: 8\r\n\r\nrefused\n"}},
                           {{Ok("second", "Set-Cookie: s=1\r\n")}},
                           {{Ok("third")}}});
    RecordingSocket socket(camera.port());
    socket.dropRefused = c.ownerDrops;
    Url url = CameraUrl(camera.port(), "/x", "admin", "secret");
    url.AddParam("API_MODE", "date_param");
    socket.QueueRequest(url, 1, 9, kHttpGet);
    socket.QueueRequest(CameraUrl(camera.port(), "/second"), 1, 10, kHttpGet);
    socket.QueueRequest(CameraUrl(camera.port(), "/third"), 0, 11, kHttpGet);
    // Ends either way: with the queue worked off after a lone drop, or with OnQueueCleared after a
    // full one.
    ASSERT_TRUE(PassUntil(socket, [&] { return (!socket.HasQueuedRequests() || socket.cleared > 0) && !socket.IsOpen(); }));
    const std::string port = std::to_string(camera.port());
    const std::string refusal = "127.0.0.1 ConfigSocket Received HTTP status " + std::string(c.status) +
                                ", expected 200 OK.";
    if (c.droppedAlone) {
      ASSERT_EQ(socket.refused.size(), 1u);
      EXPECT_EQ(socket.refused[0].kind, 1u);
      EXPECT_EQ(socket.refused[0].tag, 9u);
      EXPECT_EQ(socket.refused[0].body, "refused\n");
      EXPECT_EQ(socket.cleared, 0);
      ASSERT_EQ(socket.answers.size(), 2u);
      EXPECT_EQ(socket.answers[0].body, "second");
      EXPECT_EQ(socket.answers[1].body, "third");
      EXPECT_EQ(Clock::NowMs(), kStartMs) << "the next request went without waiting for the pace";
      // The dropped request is named with its query, so that the log tells which setting was
      // refused. The Url's user and password are not in the line.
      EXPECT_EQ(capture_.Logs(kLogWarning),
                std::vector<std::string>{refusal + " Request dropped: http://127.0.0.1:" + port +
                                         "/x?API_MODE=date_param"});
      const std::vector<std::string> requests = camera.Requests();
      ASSERT_EQ(requests.size(), 3u);
      EXPECT_NE(requests[2].find("Cookie: s=1"), std::string::npos) << "the jar stays";
    } else {
      EXPECT_EQ(socket.cleared, 1);
      EXPECT_TRUE(socket.answers.empty());
      EXPECT_FALSE(socket.HasQueuedRequests());
      EXPECT_EQ(capture_.Logs(kLogWarning), std::vector<std::string>{refusal});
      // The requests behind the refused one were never sent.
      EXPECT_EQ(camera.Requests().size(), 1u);
    }
    // The first Url carries the password, and the queued, parsed and dropped lines all print Urls.
    // No line at any level may show it.
    for (const std::string& line : capture_.Logs()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
}

TEST_F(HttpConfigSocketTest, SilentCameraTimesOutSixtySecondsAfterTheRequest) {
  Reply silent;
  // No bytes and no close: the camera keeps the connection, so nothing but the clock can end the
  // exchange.
  silent.holdOpen = true;
  ScriptedCamera camera({silent});
  RecordingSocket socket(camera.port());
  socket.QueueRequest(CameraUrl(camera.port(), "/status"), 1, 1, kHttpGet);
  // Waits until the request has gone out completely, because the 60 seconds are counted from
  // there.
  ASSERT_TRUE(PassUntil(socket, [&] { return socket.IsOpen() && !socket.sending; }));
  EXPECT_FALSE(socket.IsIdle());  // a response is awaited
  Clock::Advance(59 * 1000);
  Pass(socket);
  EXPECT_TRUE(socket.IsOpen());
  Clock::Advance(1 * 1000);  // 60 s after the request went: the limit itself
  Pass(socket);
  EXPECT_FALSE(socket.IsOpen());
  EXPECT_EQ(capture_.Logs(kLogWarning),
            std::vector<std::string>{"127.0.0.1 ConfigSocket receive timeout (60 secs)."});
  EXPECT_EQ(socket.cleared, 1);
  EXPECT_TRUE(socket.IsIdle());
}

// Never silent for a whole receive timeout, yet never done: the exchange, and
// the request queued behind it, end at the deadline counted from the open.
TEST_F(HttpConfigSocketTest, DrippingCameraIsCutOffAtTheExchangeDeadline) {
  loopback::Listener camera;
  RecordingSocket socket(camera.port());
  socket.QueueRequest(CameraUrl(camera.port(), "/status"), 1, 1, kHttpGet);
  socket.QueueRequest(CameraUrl(camera.port(), "/next"), 1, 2, kHttpGet);
  ASSERT_TRUE(PassUntil(socket, [&] { return socket.IsOpen() && !socket.sending; }));
  ASSERT_TRUE(camera.Accept());
  ASSERT_FALSE(camera.Read().empty());

  // 39 bytes in all, the last being the body. The response is unfinished as long as fewer than 39
  // have been sent, so the exchange cannot end by completing before the loop does.
  const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx";
  const int64_t deadline =
      int64_t{HTTPConfigSocket::kReceiveTimeoutSeconds} * HTTPConfigSocket::kExchangeDeadlineTimeouts;
  int64_t elapsed = 0;
  size_t sent = 0;
  // Stops at the last step that still falls short of the deadline. Were that 300, the loop would
  // take five steps to 295, the advance after it 4 more to 299, and the final second would reach
  // 300.
  while (elapsed + 59 < deadline) {
    Clock::Advance(59 * 1000);
    elapsed += 59;
    ASSERT_TRUE(camera.Write(head.substr(sent++, 1)));
    // The byte must have been read before the clock moves again. Otherwise two steps could add up
    // to 118 seconds of silence and the receive timeout would fire instead.
    ASSERT_TRUE(PassUntil(socket, [&] { return socket.bufferPos == sent; }));
    ASSERT_TRUE(socket.IsOpen()) << elapsed;
  }
  // The loop left at most 59 seconds to the deadline, so this moves at most 58 and the last second
  // makes at most 59 since the last byte. The receive timeout therefore cannot be what closes the
  // connection.
  Clock::Advance((deadline - 1 - elapsed) * 1000);
  Pass(socket);
  EXPECT_TRUE(socket.IsOpen());
  Clock::Advance(1000);
  Pass(socket);
  EXPECT_FALSE(socket.IsOpen());
  EXPECT_EQ(capture_.Logs(kLogWarning),
            std::vector<std::string>{"127.0.0.1 ConfigSocket exchange timeout (" + std::to_string(deadline) +
                                     " secs)."});
  EXPECT_EQ(socket.cleared, 1);
  EXPECT_FALSE(socket.HasQueuedRequests());
  EXPECT_TRUE(socket.answers.empty());
}

// A request that is accepted but not removed stays at the head of the queue and goes out again on
// a new connection.
TEST_F(HttpConfigSocketTest, RequestKeptByOnResponseIsSentAgain) {
  ScriptedCamera camera({{{Ok("one")}}, {{Ok("two")}}});
  RecordingSocket socket(camera.port());
  socket.answer = kResponseAccepted;  // accepted, but not done with
  socket.onResponse = [&] {
    // Takes effect for the second answer itself, since OnResponse reads the result after this
    // hook. Without it the request would be repeated without end.
    if (socket.answers.size() == 2) socket.answer = kResponseAccepted | kResponseRemove;
  };
  socket.QueueRequest(CameraUrl(camera.port(), "/again"), 1, 1, kHttpGet);
  ASSERT_TRUE(Drain(socket));
  ASSERT_EQ(socket.answers.size(), 2u);
  EXPECT_EQ(socket.answers[1].body, "two");
  std::vector<std::string> requests = camera.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The repeat is built from the same queued request and comes out byte for byte the same.
  EXPECT_EQ(requests[0], requests[1]);
}

// A result of 0 means the status was 200 but the owner could not use the body. That ends the queue
// like a failed exchange, and /b is not sent.
TEST_F(HttpConfigSocketTest, RejectedResponseDropsTheQueue) {
  ScriptedCamera camera({{{Ok("nonsense")}}});
  RecordingSocket socket(camera.port());
  socket.answer = 0;
  socket.QueueRequest(CameraUrl(camera.port(), "/a"), 1, 1, kHttpGet);
  socket.QueueRequest(CameraUrl(camera.port(), "/b"), 1, 2, kHttpGet);
  ASSERT_TRUE(Drain(socket));
  EXPECT_EQ(socket.cleared, 1);
  EXPECT_EQ(socket.answers.size(), 1u);
  EXPECT_TRUE(capture_.Logged("127.0.0.1 ConfigSocket request failed: http://127.0.0.1:" +
                              std::to_string(camera.port()) + "/a"));
}

// The owner may clear the queue and ask anew from inside OnResponse; the
// request it then queues is not the one just answered.
TEST_F(HttpConfigSocketTest, RequestQueuedFromInsideOnResponseSurvives) {
  ScriptedCamera camera({{{Ok("one")}}, {{Ok("two")}}});
  RecordingSocket socket(camera.port());
  socket.onResponse = [&] {
    if (socket.answers.size() == 1) {
      // The answered request is gone from the queue after this, yet the hook's caller still
      // returns kResponseRemove. That removal must not hit /fresh, which now stands where /first
      // was.
      socket.Reset();
      socket.QueueRequest(CameraUrl(camera.port(), "/fresh"), 2, 9, kHttpGet);
    }
  };
  socket.QueueRequest(CameraUrl(camera.port(), "/first"), 1, 1, kHttpGet);
  ASSERT_TRUE(Drain(socket));
  ASSERT_EQ(socket.answers.size(), 2u);
  // Tag 9 belongs to /fresh, so it was sent and answered, not removed in place of /first.
  EXPECT_EQ(socket.answers[1].tag, 9u);
  EXPECT_EQ(camera.Requests().size(), 2u);
}

// The first answer fills the jar, the second request carries the cookie, and the 500 empties both
// queue and jar, so the third request goes out without it.
TEST_F(HttpConfigSocketTest, CookiesTravelUntilAnErrorClearsTheJar) {
  ScriptedCamera camera({{{Ok("in", "Set-Cookie: SID=abc; Path=/; HttpOnly\r\n")}},
                         {{"HTTP/1.0 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"}},
                         {{Ok("after")}}});
  RecordingSocket socket(camera.port());
  socket.QueueRequest(CameraUrl(camera.port(), "/login"), 1, 1, kHttpGet);
  socket.QueueRequest(CameraUrl(camera.port(), "/fails"), 1, 2, kHttpGet);
  ASSERT_TRUE(Drain(socket));
  EXPECT_EQ(socket.cleared, 1);
  socket.QueueRequest(CameraUrl(camera.port(), "/later"), 1, 3, kHttpGet);
  Clock::Advance(300 * 1000);  // the failed exchange's open holds the pace
  ASSERT_TRUE(Drain(socket));

  std::vector<std::string> requests = camera.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].find("Cookie"), std::string::npos);
  // Compared in full: with a cookie in the jar the request has a Cache-Control line and a Cookie
  // line that a request without cookies lacks.
  EXPECT_EQ(requests[1], "GET /fails HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: HalvornDVR\r\n"
                         "Cache-Control: no-cache\r\nCookie: SID=abc; Path=/\r\n\r\n");
  EXPECT_EQ(requests[2].find("Cookie"), std::string::npos);
  EXPECT_EQ(socket.answers.back().body, "after");
}

TEST_F(HttpConfigSocketTest, OnlyPlainHttpIsQueuedAndNothingWhileDisabled) {
  RecordingSocket socket(9);
  socket.QueueRequest(CameraUrl(9, "/ok"), 1, 1, kHttpGet);
  // A Url of another scheme is not merely skipped: it clears the queue, and the valid /ok request
  // goes with it.
  socket.QueueRequest(Url("https", "127.0.0.1", 443, "/secure", "", ""), 1, 2, kHttpGet);
  EXPECT_FALSE(socket.HasQueuedRequests());
  EXPECT_EQ(socket.cleared, 1);
  EXPECT_EQ(capture_.Logs(kLogWarning), std::vector<std::string>{"127.0.0.1 ConfigSocket Request is not HTTP: https"});

  Pass(socket);  // nothing queued: the attempt time is taken, nothing opens
  socket.SetEnabled(false);
  // Disabling reports a cleared queue even though the queue was already empty.
  EXPECT_EQ(socket.cleared, 2);
  // Drops the earlier warning, so that the empty log below shows the request was discarded without
  // a line.
  capture_.Clear();
  socket.QueueRequest(CameraUrl(9, "/dropped"), 1, 3, kHttpGet);
  EXPECT_FALSE(socket.HasQueuedRequests());
  EXPECT_TRUE(capture_.Logs().empty());
  // No descriptor to wait for while disabled.
  EXPECT_EQ(Pass(socket), -1);

  // Disabling forgot the attempt: once enabled again, a request opens at
  // once instead of waiting out the pace.
  socket.SetEnabled(true);
  socket.QueueRequest(CameraUrl(9, "/again"), 1, 4, kHttpGet);
  Pass(socket);
  // The clock has not moved since the idle pass above, so this open happened within what would
  // have been the 300 second wait.
  EXPECT_EQ(socket.opens, 1);
}

// The request line alone exceeds the send buffer. Nothing is sent in part: the queue is dropped
// with a warning.
TEST_F(HttpConfigSocketTest, RequestTooLongForTheBufferDropsTheQueue) {
  ScriptedCamera camera({});
  RecordingSocket socket(camera.port());
  socket.QueueRequest(CameraUrl(camera.port(), "/" + std::string(70000, 'p')), 1, 1, kHttpGet);
  ASSERT_TRUE(Drain(socket));
  EXPECT_EQ(socket.cleared, 1);
  std::vector<std::string> warnings = capture_.Logs(kLogWarning);
  ASSERT_EQ(warnings.size(), 1u);
  // A search from position 0 that returns 0 is a prefix test; the length after the prefix is left
  // unchecked because it depends on the headers.
  EXPECT_EQ(warnings[0].rfind("127.0.0.1 ConfigSocket request too long; request_length: ", 0), 0u);
}

// The device's ipAddress and the parameter values reach the Host header and
// the request line: a line break in either must not put a line of its own
// into the request the camera reads.
TEST_F(HttpConfigSocketTest, RequestThatWouldCarryAnInjectedLineIsNeverSent) {
  struct Case {
    const char* name;
    const char* host;
    const char* value;
  } cases[] = {
      {"CR LF in the host", "127.0.0.1\r\nX-Injected: 1", "1"},
      {"LF in the host", "127.0.0.1\nX-Injected: 1", "1"},
      {"CR LF in a value", "127.0.0.1", "1\r\nX-Injected: 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.Clear();
    ScriptedCamera camera({{{Ok("must not be asked")}}});
    RecordingSocket socket(camera.port());
    Url url = CameraUrl(camera.port(), "/cgi-bin/x");
    // Changes the host in the Url alone. The socket connects to its own host, so the connection
    // still reaches the scripted camera and the text can only matter in the request.
    url.host = c.host;
    url.AddParam("ip_add", c.value);
    socket.QueueRequest(url, 1, 1, kHttpGet);
    ASSERT_TRUE(Drain(socket));
    EXPECT_TRUE(socket.answers.empty());
    EXPECT_EQ(socket.cleared, 1);
    // The request builder returns an empty string for such input, and an empty request ends the
    // exchange like any other send failure.
    EXPECT_EQ(capture_.Logs(kLogWarning),
              std::vector<std::string>{"127.0.0.1 ConfigSocket empty request string to send"});
    // The connection may have been accepted before it was given up, in which case the camera has
    // recorded a request without bytes. Both that and no record at all are right.
    for (const std::string& request : camera.Requests()) EXPECT_EQ(request, "");
  }
}

TEST_F(HttpConfigSocketTest, RefusedConnectionDropsTheQueue) {
  // Bound but not listening: the port stays ours and every connect to it is
  // refused.
  int bound = loopback::BoundSocket(SOCK_STREAM, "127.0.0.1", 0);
  ASSERT_GE(bound, 0);
  uint16_t closedPort = loopback::LocalPort(bound);
  RecordingSocket socket(closedPort);
  socket.QueueRequest(CameraUrl(closedPort, "/a"), 1, 1, kHttpGet);
  ASSERT_TRUE(Drain(socket));
  EXPECT_EQ(socket.cleared, 1);
  // A refused connect can come to light at the connect call or later, when the socket is first
  // written to, and each place has its own log line.
  EXPECT_TRUE(capture_.Logged("127.0.0.1 ConfigSocket send error " + std::to_string(ECONNREFUSED)) ||
              capture_.Logged("127.0.0.1 connect socket error " + std::to_string(ECONNREFUSED)));
  close(bound);
}

// A camera address that does not resolve keeps the queue; each attempt
// counts the pace anew.
TEST_F(HttpConfigSocketTest, UnresolvableCameraIsRetriedAtThePace) {
  RecordingSocket socket(80);
  socket.host = "::1";  // no IPv4 address: the lookup fails at once, no name server asked
  socket.QueueRequest(CameraUrl(80, "/a"), 1, 1, kHttpGet);
  // The count expected after each advance: open at 0, nothing at 299, open at 300, nothing at 599,
  // open at 600. The second wait runs from the attempt at 300, so a failed attempt restarts the
  // pace.
  const int expectedOpens[] = {1, 1, 2, 2, 3};
  const int advance[] = {0, 299, 1, 299, 1};
  for (int i = 0; i < 5; ++i) {
    Clock::Advance(advance[i] * 1000);
    EXPECT_EQ(Pass(socket), -1);
    EXPECT_EQ(socket.opens, expectedOpens[i]) << "step " << i;
  }
  EXPECT_TRUE(socket.HasQueuedRequests());
  EXPECT_EQ(socket.cleared, 0);
  EXPECT_TRUE(capture_.Logged("::1 getaddrinfo() error"));
}

TEST_F(HttpConfigSocketTest, RequestQueuedWhileIdleWaitsForThePace) {
  ScriptedCamera camera({{{Ok("late")}}});
  RecordingSocket socket(camera.port());
  // An idle pass uses up the attempt. The request queued right after it must wait the full 300
  // seconds, whereas on a socket that has made no attempt it would open at once.
  Pass(socket);  // nothing queued: the attempt time is taken, nothing opens
  EXPECT_FALSE(socket.IsOpen());
  socket.QueueRequest(CameraUrl(camera.port(), "/a"), 1, 1, kHttpGet);
  Pass(socket);
  EXPECT_FALSE(socket.IsOpen());
  Clock::Advance(300 * 1000);
  ASSERT_TRUE(Drain(socket));
  EXPECT_EQ(socket.answers.size(), 1u);
}

// Python's http.server: a server that no one here wrote.
class PythonHttpServer {
 public:
  explicit PythonHttpServer(const std::string& directory) {
    {
      // Borrows a free port number from the system. The inner block ends the listener's life, so
      // the port is free again when the server binds it.
      loopback::Listener probe;
      port_ = probe.port();
    }
    std::string portText = std::to_string(port_);
    // Holds pointers into portText and directory, which both outlive the spawn. The closing null
    // marks the end of the list.
    const char* argv[] = {"/usr/bin/python3", "-m", "http.server", portText.c_str(), "--bind", "127.0.0.1",
                          "--directory", directory.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 1 and 2 of the child go to /dev/null, which keeps the server's request log out
    // of the test output.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawn returns an error number and may leave the pid unset on failure, hence the
    // explicit -1 that the other methods test for.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~PythonHttpServer() {
    // The guard matters: kill with a pid of -1 would signal every process this user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Reaps the child, so that no zombie is left and the server has ended before the test goes
      // on.
      waitpid(pid_, nullptr, 0);
    }
  }
  // Waits (bounded) until the server accepts connections.
  bool Ready() {
    if (pid_ <= 0) return false;
    // Up to 200 tries with 50 ms of real sleep between them, about 10 seconds. The frozen clock
    // plays no part here.
    for (int i = 0; i < 200; ++i) {
      // A new socket for each try, because one whose connect has failed cannot portably be used
      // again.
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a = loopback::Address("127.0.0.1", port_);
      bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
      if (ok) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// The parameter is the HTTP version the socket speaks; the frozen clock and log capture come from
// the base fixture.
class RealHttpServerTest : public HttpConfigSocketTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  void SetUp() override {
    HttpConfigSocketTest::SetUp();
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/corvane_http_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the server starts.
    std::ofstream(directory_ + "/status.txt") << "root.Brand=Corvane\n";
    std::ofstream(directory_ + "/param.txt") << "OK\n";
  }
  void TearDown() override {
    std::remove((directory_ + "/status.txt").c_str());
    std::remove((directory_ + "/param.txt").c_str());
    // rmdir removes empty directories only, which is why the files go first.
    rmdir(directory_.c_str());
    HttpConfigSocketTest::TearDown();
  }
  std::string directory_;
};

TEST_P(RealHttpServerTest, ServesQueuedRequestsOverSuccessiveConnections) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  PythonHttpServer server(directory_);
  ASSERT_TRUE(server.Ready());
  RecordingSocket socket(server.port(), GetParam());
  socket.QueueRequest(CameraUrl(server.port(), "/status.txt", "admin", "secret"), 1, 1, kHttpGet);
  socket.QueueRequest(CameraUrl(server.port(), "/param.txt"), 2, 2, kHttpGet);
  ASSERT_TRUE(Drain(socket, 500));
  ASSERT_EQ(socket.answers.size(), 2u);
  EXPECT_EQ(socket.answers[0].status, 200);
  EXPECT_EQ(socket.answers[0].body, "root.Brand=Corvane\n");
  EXPECT_EQ(socket.answers[1].body, "OK\n");
  // Also holds for HTTP/1.1, where a connection could be kept: each request still gets its own.
  EXPECT_EQ(socket.opens, 2);
  EXPECT_EQ(socket.cleared, 0);

  // The server's own error answer drops what is queued.
  socket.QueueRequest(CameraUrl(server.port(), "/missing.txt"), 3, 3, kHttpGet);
  socket.QueueRequest(CameraUrl(server.port(), "/param.txt"), 4, 4, kHttpGet);
  Clock::Advance(300 * 1000);  // the pace counts from the last open
  ASSERT_TRUE(Drain(socket, 500));
  EXPECT_EQ(socket.cleared, 1);
  EXPECT_EQ(socket.answers.size(), 2u);
  // The reason phrase is the server's own wording and is logged as received.
  EXPECT_TRUE(capture_.Logged("127.0.0.1 ConfigSocket Received HTTP status 404 File not found, expected 200 OK."));
}

INSTANTIATE_TEST_SUITE_P(BothVersions, RealHttpServerTest, ::testing::Values(kHttp10, kHttp11));

// A camera driver of the test's own on HTTPConfigDevice.
class TestCameraDevice : public HTTPConfigDevice {
 public:
  explicit TestCameraDevice(uint32_t number) : HTTPConfigDevice(number, kHttp10) {}
  void NtpAddressChanged() override {}
  void QueryCamera() override {
    ++queries;
    // Host, port and credentials are read when the query is made, so a query after ReadConfig uses
    // the new settings. Kind 5 is the value the test looks for in the answer.
    QueueRequest(Url("http", GetHost(), GetPort(), "/status", GetUsername(), GetPassword()), 5, 0, kHttpGet);
  }
  BaseInput* CreateVideoInput(uint32_t) override { return nullptr; }
  ResponseResult OnResponse(const HttpResponse& response, uint32_t kind, uint32_t) override {
    bodies.push_back(response.GetBody());
    kinds.push_back(kind);
    // Set so that the test can see it erased again when a later exchange fails.
    serial = "SN-1";
    return kResponseAccepted | kResponseRemove;
  }
  void OnQueueCleared() override { ++cleared; }

  int queries = 0;
  int cleared = 0;
  std::vector<std::string> bodies;
  std::vector<uint32_t> kinds;
};

TEST_F(HttpConfigSocketTest, DeviceQueriesItsCameraOverTheConnection) {
  // The 403 has no length, so it ends at the close.
  ScriptedCamera camera({{{Ok("status body")}}, {{"HTTP/1.0 403 Forbidden\r\n\r\n"}}});
  TestCameraDevice device(3);
  // Before any configuration is read the device has usable defaults and nothing queued: ready and
  // not busy.
  EXPECT_EQ(device.GetHost(), "127.0.0.1");
  EXPECT_EQ(device.GetPort(), 80);
  EXPECT_EQ(device.GetUsername(), GetPluginInstance()->GetDefaultUsername());
  EXPECT_TRUE(device.ConfigReady());
  EXPECT_FALSE(device.ConfigBusy());

  TiXmlElement element("Device");
  element.SetAttribute("Number", 3);
  element.SetAttribute("ipAddress", "127.0.0.1");
  element.SetAttribute("Port", camera.port());
  element.SetAttribute("username", "root");
  element.SetAttribute("password", "pass");
  element.SetAttribute("Enabled", 1);
  // Reading the settings starts the query by itself; the test has not called QueryCamera yet.
  EXPECT_TRUE(device.ReadConfig(&element, true));
  EXPECT_EQ(device.queries, 1);
  EXPECT_EQ(device.cleared, 1);  // the new port dropped the old connection first
  EXPECT_TRUE(device.ConfigBusy());
  EXPECT_FALSE(device.ConfigReady());

  ipDevice& asHostSees = device;
  // One round of a select loop, done through the base class: collect the descriptors, wait if
  // there is one, then let the device act. HandleSets is called even when there is no descriptor.
  auto passDevice = [&] {
    FdSet r, w, e;
    int fd = asHostSees.FillSets(&r, &w, &e);
    if (fd >= 0) SelectSets(fd + 1, &r, &w, &e, 20);
    EXPECT_FALSE(asHostSees.HandleSets(&r, &w, &e));
  };
  bool awaited = false;
  for (int i = 0; i < 200 && device.bodies.empty(); ++i) {
    passDevice();
    // Notes that the device was seen not ready at least once between sending the request and
    // getting the answer. Checking it after the loop would be too late, as the device is ready
    // again by then.
    if (device.IsOpen() && !device.sending) awaited = awaited || !device.ConfigReady();
  }
  ASSERT_EQ(device.bodies, std::vector<std::string>{"status body"});
  EXPECT_EQ(device.kinds, std::vector<uint32_t>{5});
  EXPECT_TRUE(awaited);
  EXPECT_TRUE(device.ConfigReady());
  EXPECT_EQ(device.GetLocalAddress(), "127.0.0.1");
  EXPECT_EQ(device.serial, "SN-1");
  // The user and password set in the element replaced the defaults before the query was built.
  EXPECT_NE(camera.Requests()[0].find("Authorization: Basic " + Base64Encode(std::string("root:pass"))),
            std::string::npos);

  // A failed exchange forgets who the camera was.
  device.QueryCamera();
  // The clock is frozen and the pace counts from the last open, so without this the second query
  // would not go out within the passes below.
  device.RestartConfigTimer();
  // The count is already 1 from ReadConfig; the change to 2 marks the failed exchange.
  for (int i = 0; i < 200 && device.cleared == 1; ++i) passDevice();
  EXPECT_EQ(device.cleared, 2);
  EXPECT_EQ(device.serial, "");
  EXPECT_TRUE(device.ConfigReady());
}

}  // namespace
