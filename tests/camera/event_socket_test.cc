// The camera event channel: the wire transform, the login dialogue, event
// lines to flags and their hold, line limits and splits, against the camera's
// end of a local socket pair; connecting, the login timeout and the reconnect
// pace against a scripted event server on 127.0.21.N:58011.
#include "camera/event_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "net/loopback_peer.h"
#include "ptypes/clock.h"
#include "support/host_capture.h"

namespace {

using loopback::Pass;
using loopback::PassUntil;

constexpr int64_t kStartMs = kUnixEpochMs + 1750000000000LL;
const char kUser[] = "admin";
const char kPassword[] = "Pw-9f3Kq";

std::string Transform(const std::string& bytes) {
  std::string out(bytes);
  for (char& c : out) c = static_cast<char>(EventWireByte(static_cast<uint8_t>(c)));
  return out;
}

// Lines as the camera sends them: each ended by LF, then transformed.
std::string Wire(const std::vector<std::string>& lines) {
  std::string plain;
  for (const std::string& line : lines) plain += line + "\n";
  return Transform(plain);
}

void SetNonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Everything waiting on fd now.
std::string ReadAvailable(int fd) {
  std::string out;
  char chunk[4096];
  for (;;) {
    ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n <= 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  return out;
}

void ExpectNoPassword(const HostCapture& capture) {
  for (const std::string& line : capture.Logs()) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
}

// The camera's end of a local socket pair, the client's end attached as if
// its connect had just completed.
class PairedCamera {
 public:
  explicit PairedCamera(CorvaneEventSocket& socket) : socket_(socket) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return;
    SetNonblocking(pair[0]);
    SetNonblocking(pair[1]);
    socket.Reset();
    socket.fd = pair[0];
    socket.lastOpenAttempt = socket.lastActivity = Clock::UnixSeconds();
    camera_ = pair[1];
  }
  ~PairedCamera() {
    if (camera_ >= 0) close(camera_);
  }
  PairedCamera(const PairedCamera&) = delete;
  PairedCamera& operator=(const PairedCamera&) = delete;

  void SayWire(const std::string& bytes) {
    ASSERT_EQ(send(camera_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    Settle();
  }
  void Say(const std::vector<std::string>& lines) { SayWire(Wire(lines)); }
  // Loop passes until the client has nothing more to do with what it holds.
  void Settle() {
    for (int i = 0; i < 6; ++i) Pass(socket_, 0);
  }
  // What the client has sent since last asked, as the camera receives it.
  std::string HeardWire() { return ReadAvailable(camera_); }
  std::string Heard() { return Transform(HeardWire()); }

 private:
  CorvaneEventSocket& socket_;
  int camera_ = -1;
};

class EventSocketTest : public ::testing::Test {
 protected:
  loopback::FrozenClockAndPace time_{kStartMs};
  HostCapture capture_;
};

TEST(EventWire, TransformTable) {
  // wire = NOT(byte rotated left by 4), worked by hand.
  const struct {
    uint8_t plain;
    uint8_t wire;
  } cases[] = {
      {'\n', 0x5F},  // 0x0A -> 0xA0 -> 0x5F, the terminator on the wire
      {'i', 0x69},   // 0x69 -> 0x96 -> 0x69
      {'d', 0xB9},   // 0x64 -> 0x46 -> 0xB9
      {':', 0x5C},   // 0x3A -> 0xA3 -> 0x5C
      {'a', 0xE9},   // 0x61 -> 0x16 -> 0xE9
      {' ', 0xFD},   // 0x20 -> 0x02 -> 0xFD
      {0x00, 0xFF},
      {0xFF, 0x00},
      {0x12, 0xDE},  // 0x12 -> 0x21 -> 0xDE
      {0xF0, 0xF0},  // 0xF0 -> 0x0F -> 0xF0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EventWireByte(c.plain), c.wire) << int{c.plain};
    EXPECT_EQ(EventWireByte(c.wire), c.plain) << int{c.wire};
  }
  // "id:" and its LF, as a camera puts its first prompt on the wire.
  EXPECT_EQ(Wire({"id:"}), std::string("\x69\xB9\x5C\x5F"));
  int terminators = 0;
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(EventWireByte(EventWireByte(static_cast<uint8_t>(b))), b);
    terminators += EventWireByte(static_cast<uint8_t>(b)) == kEventWireLineEnd;
  }
  EXPECT_EQ(terminators, 1);  // only a plain LF ends a line
}

// The dialogue, one camera line at a time, and what the client answers.
struct DialogueCase {
  const char* name;
  std::vector<std::string> lines;
  std::string heard;  // plain text the camera receives
  EventLoginState state;
  bool open;
  const char* error;  // the level-75 line; null: none
};

TEST_F(EventSocketTest, LoginDialogue) {
  const DialogueCase cases[] = {
      {"logged in", {"id:", "pass:", "event msg server login ok"}, "admin\nPw-9f3Kq\n", LoggedIn, true, nullptr},
      {"waiting for the password prompt", {"id:"}, "admin\n", AwaitPasswordPrompt, true, nullptr},
      {"waiting for the verdict", {"id:", "pass:"}, "admin\nPw-9f3Kq\n", AwaitLoginOk, true, nullptr},
      {"prompt with a trailing space", {"id: "}, "", AwaitUserPrompt, false,
       "127.0.21.9 Corvane event msg server could not find username prompt"},
      {"prompt ended by CR LF", {"id:\r"}, "", AwaitUserPrompt, false,
       "127.0.21.9 Corvane event msg server could not find username prompt"},
      {"prompt in another case", {"ID:"}, "", AwaitUserPrompt, false,
       "127.0.21.9 Corvane event msg server could not find username prompt"},
      {"banner first", {"welcome", "id:"}, "", AwaitUserPrompt, false,
       "127.0.21.9 Corvane event msg server could not find username prompt"},
      {"other password prompt", {"id:", "password:"}, "admin\n", AwaitUserPrompt, false,
       "127.0.21.9 Corvane event msg server could not find password prompt"},
      {"login refused", {"id:", "pass:", "event msg server login failed"}, "admin\nPw-9f3Kq\n", AwaitUserPrompt, false,
       "127.0.21.9 Corvane event msg server could not login successfully"},
  };
  for (const DialogueCase& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.Clear();
    CorvaneEventSocket socket("127.0.21.9", kUser, kPassword);
    PairedCamera camera(socket);
    std::string heard;
    for (const std::string& line : c.lines) {
      if (!socket.IsOpen()) break;
      camera.Say({line});
      heard += camera.Heard();
    }
    EXPECT_EQ(heard, c.heard);
    EXPECT_EQ(socket.loginState, c.state);
    EXPECT_EQ(socket.IsOpen(), c.open);
    if (c.error != nullptr)
      EXPECT_EQ(capture_.Logs(kLogError), std::vector<std::string>{c.error});
    else
      EXPECT_TRUE(capture_.Logs(kLogError).empty());
    ExpectNoPassword(capture_);
  }
}

TEST_F(EventSocketTest, AnswersGoOnTheWireTransformed) {
  CorvaneEventSocket socket("127.0.21.9", "ab", "c");
  PairedCamera camera(socket);
  camera.Say({"id:"});
  EXPECT_EQ(camera.HeardWire(), std::string("\xE9\xD9\x5F"));  // 'a' 'b' LF
  camera.Say({"pass:"});
  EXPECT_EQ(camera.HeardWire(), std::string("\xC9\x5F"));  // 'c' LF
  EXPECT_EQ(capture_.Logs(kLogTrace),
            (std::vector<std::string>{"127.0.21.9 Corvane event msg server successfully received username prompt",
                                      "127.0.21.9 Corvane event msg server sent username",
                                      "127.0.21.9 Corvane event msg server successfully received password prompt",
                                      "127.0.21.9 Corvane event msg server sent password"}));
}

// A user name or password that would carry a line break into the dialogue is
// never sent, the user name not either when only the password is bad.
TEST_F(EventSocketTest, LoginTextWithALineBreakIsNeverSent) {
  const struct {
    std::string user;
    std::string password;
    const char* error;
  } cases[] = {
      {"ad\nmin", kPassword, "127.0.21.9 Corvane event msg login not sent: the user name holds a CR, LF or NUL"},
      {"ad\rmin", kPassword, "127.0.21.9 Corvane event msg login not sent: the user name holds a CR, LF or NUL"},
      {std::string("ad\0min", 6), kPassword,
       "127.0.21.9 Corvane event msg login not sent: the user name holds a CR, LF or NUL"},
      {kUser, std::string(kPassword) + "\nid:", "127.0.21.9 Corvane event msg login not sent: the password holds a CR, LF or NUL"},
      {kUser, std::string(kPassword) + "\r", "127.0.21.9 Corvane event msg login not sent: the password holds a CR, LF or NUL"},
      {kUser, std::string(kPassword) + std::string("\0x", 2),
       "127.0.21.9 Corvane event msg login not sent: the password holds a CR, LF or NUL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    capture_.Clear();
    CorvaneEventSocket socket("127.0.21.9", c.user, c.password);
    PairedCamera camera(socket);
    camera.Say({"id:"});
    EXPECT_EQ(camera.HeardWire(), "");
    EXPECT_FALSE(socket.IsOpen());
    EXPECT_EQ(capture_.Logs(kLogError), std::vector<std::string>{c.error});
    ExpectNoPassword(capture_);
  }
}

// What the camera sends after its login, as one stream.
std::string EventStream() {
  return Wire({"id:", "pass:", "event msg server login ok", "event motion_detection start",
               "event sensor " + std::string(1500, 'x'), "noise", "event sensor 1 on"});
}

struct StreamOutcome {
  std::string heard;  // wire bytes
  std::vector<std::string> logs;
  EventLoginState state;
  bool open, motion, sensor;
};

StreamOutcome Deliver(const std::vector<std::string>& pieces, HostCapture& capture) {
  capture.Clear();
  CorvaneEventSocket socket("127.0.21.9", kUser, kPassword);
  PairedCamera camera(socket);
  std::string heard;
  for (const std::string& piece : pieces) {
    camera.SayWire(piece);
    heard += camera.HeardWire();
  }
  return {heard, capture.Logs(), socket.loginState, socket.IsOpen(), socket.motion, socket.sensor};
}

// The camera may cut its bytes anywhere, and may even send its next prompt
// before the answer to the last: the dialogue, the flags and the log come out
// the same.
TEST_F(EventSocketTest, SameOutcomeAtEverySplitPoint) {
  const std::string stream = EventStream();
  const StreamOutcome whole = Deliver({stream}, capture_);
  EXPECT_EQ(Transform(whole.heard), "admin\nPw-9f3Kq\n");
  EXPECT_EQ(whole.state, LoggedIn);
  EXPECT_TRUE(whole.open);
  EXPECT_TRUE(whole.motion);
  EXPECT_TRUE(whole.sensor);
  EXPECT_EQ(capture_.Logs(kLogWarning), std::vector<std::string>{"127.0.21.9 Corvane event msg line over 1024 bytes"});
  EXPECT_EQ(capture_.CountLogged("Corvane event server received"), 1u);
  EXPECT_TRUE(capture_.Logged("127.0.21.9 Corvane event server received event sensor 1 on"));
  ExpectNoPassword(capture_);

  for (size_t k = 1; k < stream.size(); ++k) {
    SCOPED_TRACE(k);
    StreamOutcome got = Deliver({stream.substr(0, k), stream.substr(k)}, capture_);
    ASSERT_EQ(got.heard, whole.heard);
    ASSERT_EQ(got.logs, whole.logs);
    ASSERT_EQ(got.state, whole.state);
    ASSERT_EQ(got.open, whole.open);
    ASSERT_EQ(got.motion, whole.motion);
    ASSERT_EQ(got.sensor, whole.sensor);
  }
  std::vector<std::string> bytes;
  for (char c : stream) bytes.emplace_back(1, c);
  StreamOutcome dripped = Deliver(bytes, capture_);
  EXPECT_EQ(dripped.heard, whole.heard);
  EXPECT_EQ(dripped.logs, whole.logs);
  EXPECT_TRUE(dripped.motion);
  EXPECT_TRUE(dripped.sensor);
}

TEST_F(EventSocketTest, EventLinesToFlags) {
  const struct {
    const char* line;
    bool motion;
    bool sensor;
  } cases[] = {
      {"event motion_detection start", true, false},
      {" event  motion_detection", true, false},  // no empty tokens
      {"event motion_detection", true, false},
      {"event motion", false, false},
      {"Event motion_detection", false, false},
      {"event\tmotion_detection", false, false},  // split at spaces only
      {"motion_detection event", false, false},
      {"event sensor 1 on", false, true},
      {"event sensorless", false, true},  // the prefix is all that counts
      {"event sensor", false, true},
      {" event sensor 1 on", false, false},
      {"event  sensor 1", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    capture_.Clear();
    CorvaneEventSocket socket("127.0.21.9", kUser, kPassword);
    socket.loginState = LoggedIn;
    std::string bytes = Wire({c.line});
    std::vector<uint8_t> buffer(bytes.begin(), bytes.end());
    uint64_t held = buffer.size();
    ASSERT_TRUE(socket.ProcessReceived(buffer.data(), held, Clock::NowMs()));
    EXPECT_EQ(held, 0u);
    EXPECT_EQ(socket.motion, c.motion);
    EXPECT_EQ(socket.sensor, c.sensor);
    EXPECT_EQ(capture_.Logged(std::string("127.0.21.9 Corvane event server received ") + c.line), c.sensor);
  }
}

// Motion and a sensor line without a state hold five seconds after their
// last line; a sensor's "on" holds until its "off".
TEST_F(EventSocketTest, FlagsHoldFiveSecondsAfterTheLastEvent) {
  CorvaneEventSocket socket("127.0.21.9", kUser, kPassword);
  PairedCamera camera(socket);
  camera.Say({"id:", "pass:", "event msg server login ok", "event motion_detection", "event sensor 1"});
  ASSERT_EQ(socket.loginState, LoggedIn);
  ASSERT_TRUE(socket.motion && socket.sensor && socket.SensorActive(0));
  Clock::Advance(4 * 1000);
  Pass(socket, 0);
  EXPECT_TRUE(socket.motion);
  EXPECT_TRUE(socket.SensorActive(0));
  camera.Say({"event motion_detection"});  // 4 s in: motion held anew
  Clock::Advance(1 * 1000);
  Pass(socket, 0);
  EXPECT_TRUE(socket.motion);
  EXPECT_FALSE(socket.SensorActive(0));  // 5 s after the sensor event
  EXPECT_FALSE(socket.sensor);
  Clock::Advance(3 * 1000);
  Pass(socket, 0);
  EXPECT_TRUE(socket.motion);  // 4 s after the last motion event
  Clock::Advance(1 * 1000);
  Pass(socket, 0);
  EXPECT_FALSE(socket.motion);
  // A clock stepped back counts as time gone by too.
  camera.Say({"event sensor 2"});
  Clock::Advance(-5 * 1000);
  Pass(socket, 0);
  EXPECT_FALSE(socket.SensorActive(1));
  // "on" stays until "off", however long.
  camera.Say({"event sensor 2 on"});
  Clock::Advance(600 * 1000);
  Pass(socket, 0);
  EXPECT_TRUE(socket.SensorActive(1));
  EXPECT_TRUE(socket.sensor);
  EXPECT_FALSE(socket.SensorActive(0));
  camera.Say({"event sensor 2 off"});
  EXPECT_FALSE(socket.SensorActive(1));
  EXPECT_FALSE(socket.sensor);
  EXPECT_TRUE(socket.IsOpen());
  // A close forgets every state.
  camera.Say({"event sensor 3 on"});
  ASSERT_TRUE(socket.SensorActive(2));
  socket.Close();
  EXPECT_FALSE(socket.SensorActive(2));
  EXPECT_FALSE(socket.sensor);
}

TEST_F(EventSocketTest, OverlongLineIsSkippedAndTheStreamGoesOn) {
  CorvaneEventSocket socket("127.0.21.9", kUser, kPassword);
  PairedCamera camera(socket);
  camera.Say({"id:", "pass:", "event msg server login ok"});
  ASSERT_EQ(socket.loginState, LoggedIn);
  // More than the whole buffer without a line end, in pieces.
  const std::string longLine = Transform("event sensor " + std::string(100000, 'y'));
  for (size_t at = 0; at < longLine.size(); at += 30000) camera.SayWire(longLine.substr(at, 30000));
  EXPECT_TRUE(socket.IsOpen());
  EXPECT_LE(socket.bufferPos, CorvaneEventSocket::kMaxLineLength);
  camera.Say({"", "event motion_detection"});
  EXPECT_TRUE(socket.IsOpen());
  EXPECT_TRUE(socket.motion);
  EXPECT_FALSE(socket.sensor);  // the long line was not read as an event
  EXPECT_EQ(capture_.Logs(kLogWarning), std::vector<std::string>{"127.0.21.9 Corvane event msg line over 1024 bytes"});

  // No prompt is that long: during the login it ends the connection.
  capture_.Clear();
  CorvaneEventSocket early("127.0.21.9", kUser, kPassword);
  PairedCamera silentCamera(early);
  silentCamera.SayWire(Transform(std::string(2000, 'z')));
  EXPECT_FALSE(early.IsOpen());
  EXPECT_EQ(capture_.Logs(kLogWarning), std::vector<std::string>{"127.0.21.9 Corvane event msg line over 1024 bytes"});
  EXPECT_EQ(capture_.Logs(kLogError),
            std::vector<std::string>{"127.0.21.9 Corvane event msg server could not find username prompt"});
}

// A scripted event server listening on ip:58011.
class EventServer {
 public:
  explicit EventServer(const char* ip) : fd_(loopback::BoundSocket(SOCK_STREAM, ip, CorvaneEventSocket::kEventPort)) {
    if (fd_ >= 0) listen(fd_, 4);
  }
  ~EventServer() {
    CloseClient();
    if (fd_ >= 0) close(fd_);
  }
  EventServer(const EventServer&) = delete;
  EventServer& operator=(const EventServer&) = delete;

  bool listening() const { return fd_ >= 0; }
  bool Accept(int timeoutMs = 2000) {
    if (!loopback::WaitReadable(fd_, timeoutMs)) return false;
    CloseClient();
    client_ = accept(fd_, nullptr, nullptr);
    return client_ >= 0;
  }
  // Whether another connection waits to be accepted.
  bool Pending() { return loopback::WaitReadable(fd_, 0); }
  bool Say(const std::vector<std::string>& lines) { return SayWire(Wire(lines)); }
  // Plain text without a line end: a line the camera is still writing.
  bool SayPart(const std::string& text) { return SayWire(Transform(text)); }
  bool SayWire(const std::string& bytes) {
    return send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // The plain text the client has sent, waiting up to timeoutMs for it.
  std::string Hear(int timeoutMs = 2000) {
    if (!loopback::WaitReadable(client_, timeoutMs)) return std::string();
    return Transform(ReadAvailable(client_));
  }
  void CloseClient() {
    if (client_ >= 0) close(client_);
    client_ = -1;
  }

 private:
  int fd_;
  int client_ = -1;
};

// As the camera input runs it: host and login copied in, Open, then the
// socket's two calls in every loop pass.
TEST_F(EventSocketTest, LogsInAndReportsEventsOverTcp) {
  EventServer server("127.0.21.1");
  ASSERT_TRUE(server.listening());
  CorvaneEventSocket socket("127.0.0.1", "placeholder", "placeholder");
  socket.host = "127.0.21.1";
  socket.user = kUser;
  socket.password = kPassword;
  socket.Open();
  ASSERT_TRUE(socket.IsOpen());
  ASSERT_TRUE(server.Accept());
  Pass(socket);
  EXPECT_EQ(server.Hear(50), "");  // the client never speaks first

  ASSERT_TRUE(server.Say({"id:"}));
  ASSERT_TRUE(PassUntil(socket, [&] { return socket.loginState == AwaitPasswordPrompt && !socket.sending; }));
  EXPECT_EQ(server.Hear(), "admin\n");
  ASSERT_TRUE(server.Say({"pass:"}));
  ASSERT_TRUE(PassUntil(socket, [&] { return socket.loginState == AwaitLoginOk && !socket.sending; }));
  EXPECT_EQ(server.Hear(), std::string(kPassword) + "\n");
  ASSERT_TRUE(server.Say({"event msg server login ok", "event motion_detection start", "event sensor 1 on"}));
  ASSERT_TRUE(PassUntil(socket, [&] { return socket.motion && socket.sensor; }));
  EXPECT_EQ(socket.loginState, LoggedIn);
  EXPECT_EQ(capture_.Logs(kLogTrace),
            (std::vector<std::string>{"127.0.21.1 Corvane event msg socket open",
                                      "127.0.21.1 Corvane event msg server successfully received username prompt",
                                      "127.0.21.1 Corvane event msg server sent username",
                                      "127.0.21.1 Corvane event msg server successfully received password prompt",
                                      "127.0.21.1 Corvane event msg server sent password",
                                      "127.0.21.1 Corvane event msg server successully logged in",
                                      "127.0.21.1 Corvane event server received event sensor 1 on"}));

  // Logged in, an hour of silence is no reason to close.
  Clock::Advance(3600 * 1000);
  Pass(socket);
  EXPECT_TRUE(socket.IsOpen());
  EXPECT_FALSE(socket.motion);

  // The camera goes away: closed, flags clear, and the next connection comes
  // at the pace, counted from the last open.
  ASSERT_TRUE(server.Say({"event motion_detection"}));
  ASSERT_TRUE(PassUntil(socket, [&] { return socket.motion; }));
  // It goes in the middle of a line: nothing of that line may be left over
  // for the next connection.
  ASSERT_TRUE(server.SayPart("event sensor 1 o"));
  Pass(socket);
  server.CloseClient();
  ASSERT_TRUE(PassUntil(socket, [&] { return !socket.IsOpen(); }));
  EXPECT_FALSE(socket.motion);
  EXPECT_TRUE(capture_.Logged("127.0.21.1 socket closed by peer"));
  EXPECT_TRUE(capture_.Logged("127.0.21.1 Corvane event msg socket closed"));
  Pass(socket);
  ASSERT_TRUE(socket.IsOpen());  // an hour since the last open: due at once
  ASSERT_TRUE(server.Accept());
  // The next connection's dialogue starts at its own first byte.
  ASSERT_TRUE(server.Say({"id:"}));
  ASSERT_TRUE(PassUntil(socket, [&] { return socket.loginState == AwaitPasswordPrompt && !socket.sending; }));
  EXPECT_EQ(server.Hear(), "admin\n");
  server.CloseClient();
  ASSERT_TRUE(PassUntil(socket, [&] { return !socket.IsOpen(); }));
  Clock::Advance(299 * 1000);
  for (int i = 0; i < 3; ++i) Pass(socket);
  EXPECT_FALSE(socket.IsOpen());
  Clock::Advance(1 * 1000);
  Pass(socket);
  EXPECT_TRUE(socket.IsOpen());
  ExpectNoPassword(capture_);
}

TEST_F(EventSocketTest, CameraThatNeverPromptsIsRetriedAtThePace) {
  EventServer server("127.0.21.2");
  ASSERT_TRUE(server.listening());
  CorvaneEventSocket socket("127.0.21.2", kUser, kPassword);
  Pass(socket);
  EXPECT_FALSE(socket.IsOpen());  // opened by its owner when streaming starts
  socket.Open();
  ASSERT_TRUE(socket.IsOpen());
  ASSERT_TRUE(server.Accept());
  Clock::Advance(9 * 1000);
  Pass(socket);
  EXPECT_TRUE(socket.IsOpen());
  Clock::Advance(1 * 1000);
  Pass(socket);
  EXPECT_FALSE(socket.IsOpen());
  EXPECT_EQ(capture_.Logs(kLogWarning), std::vector<std::string>{"127.0.21.2 Socket receive timeout (10 secs)."});

  Clock::Advance(289 * 1000);  // 299 s after the open
  for (int i = 0; i < 3; ++i) Pass(socket);
  EXPECT_FALSE(socket.IsOpen());
  EXPECT_FALSE(server.Pending());
  Clock::Advance(1 * 1000);
  Pass(socket);
  ASSERT_TRUE(socket.IsOpen());
  ASSERT_TRUE(server.Accept());

  // This time it stops after the first answer: the same timeout.
  capture_.Clear();
  ASSERT_TRUE(server.Say({"id:"}));
  ASSERT_TRUE(PassUntil(socket, [&] { return socket.loginState == AwaitPasswordPrompt && !socket.sending; }));
  EXPECT_EQ(server.Hear(), "admin\n");
  Clock::Advance(10 * 1000);
  Pass(socket);
  EXPECT_FALSE(socket.IsOpen());
  EXPECT_EQ(capture_.Logs(kLogWarning), std::vector<std::string>{"127.0.21.2 Socket receive timeout (10 secs)."});
}

// Nothing listens on 127.0.21.3:58011: the refusal comes as a receive error,
// and the next attempt still waits for the pace instead of the next pass.
TEST_F(EventSocketTest, RefusedConnectionIsRetriedAtThePace) {
  CorvaneEventSocket socket("127.0.21.3", kUser, kPassword);
  socket.Open();
  ASSERT_TRUE(PassUntil(socket, [&] { return capture_.Logged("127.0.21.3 recv socket error"); }, 20));
  for (int i = 0; i < 5; ++i) Pass(socket);
  EXPECT_EQ(capture_.CountLogged("127.0.21.3 Corvane event msg socket open"), 1u);
  Clock::Advance(299 * 1000);
  for (int i = 0; i < 3; ++i) Pass(socket);
  EXPECT_EQ(capture_.CountLogged("127.0.21.3 Corvane event msg socket open"), 1u);
  Clock::Advance(1 * 1000);
  Pass(socket);
  EXPECT_EQ(capture_.CountLogged("127.0.21.3 Corvane event msg socket open"), 2u);
}

// An open that gets no descriptor at all is tried again at the pace too.
TEST_F(EventSocketTest, FailedOpenIsRetriedAtThePace) {
  CorvaneEventSocket socket("", kUser, kPassword);  // resolves to nothing
  socket.Open();
  Pass(socket);
  EXPECT_FALSE(socket.IsOpen());
  EXPECT_EQ(capture_.CountLogged("getaddrinfo() error"), 1u);
  Clock::Advance(299 * 1000);
  Pass(socket);
  EXPECT_EQ(capture_.CountLogged("getaddrinfo() error"), 1u);
  Clock::Advance(1 * 1000);
  Pass(socket);
  EXPECT_EQ(capture_.CountLogged("getaddrinfo() error"), 2u);
}

}  // namespace
