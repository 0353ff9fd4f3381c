// Fuzzes the camera event channel with what a camera's event service may send:
// the login dialogue and event lines, delivered whole and cut into pieces at
// fuzzer-chosen points, over a local socket pair.
// Invariants: the outcome (bytes answered, log lines, login state, open or
// closed, flags) does not depend on where the stream was cut; the client
// sends nothing but the user name and then the password, each with its LF,
// and nothing at all for a login text holding a line break; what is held of
// a partial line stays within the line limit; the password is in no log line
// of the client's own.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "camera/event_socket.h"
#include "plugin/host_interface.h"
#include "ptypes/clock.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

constexpr int64_t kStartMs = 63835596800000LL;  // 2023-11-14 on the PTypes scale
const char kPassword[] = "Pw-9f3Kq";

std::vector<std::string> g_logs;

int Capture(HostRecord* record, void*) {
  if (record->kind == kRecordLog && record->payload != 0 && record->payloadLength != 0) {
    const char* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(record->payload));
    g_logs.emplace_back(text, strnlen(text, record->payloadLength));
  }
  return 0;
}

std::string Transform(std::string bytes) {
  for (char& c : bytes) c = static_cast<char>(EventWireByte(static_cast<uint8_t>(c)));
  return bytes;
}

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

struct Outcome {
  std::string heard;
  std::vector<std::string> logs;
  EventLoginState state;
  bool open, motion, sensor;
};

// Feeds the pieces one after the other, letting the client receive and
// answer after each, as the loop would.
Outcome Feed(const std::vector<std::string>& pieces, const std::string& user) {
  g_logs.clear();
  Outcome outcome{};
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) abort();
  fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
  CorvaneEventSocket socket("127.0.21.250", user, kPassword);
  socket.fd = pair[0];  // closed by the socket
  socket.lastOpenAttempt = socket.lastActivity = Clock::UnixSeconds();
  for (const std::string& piece : pieces) {
    if (!socket.IsOpen()) break;
    Check(send(pair[1], piece.data(), piece.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(piece.size()));
    for (int steps = 0; steps < 1000 && socket.IsOpen(); ++steps) {
      if (socket.sending) {
        socket.Send();
      } else if (!socket.Receive()) {
        break;
      }
      outcome.heard += ReadAvailable(pair[1]);
      if (socket.IsOpen() && !socket.sending) Check(socket.bufferPos <= CorvaneEventSocket::kMaxLineLength);
    }
    Check(!socket.IsOpen() || !socket.sending);
  }
  outcome.heard += ReadAvailable(pair[1]);
  outcome.logs = g_logs;
  outcome.state = socket.loginState;
  outcome.open = socket.IsOpen();
  outcome.motion = socket.motion;
  outcome.sensor = socket.sensor;
  close(pair[1]);
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Clock::Freeze(kStartMs);
  SetHostCallback(&Capture);
  return 0;
}

// Input: a mode byte, two bytes that choose the cuts, then the stream. Mode
// bit 0 set: the stream is plain text, transformed here as the camera would;
// bit 1: the user name holds an LF and must never be sent.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 16384) return 0;
  const uint8_t mode = data[0];
  uint32_t seed = static_cast<uint32_t>(data[1]) << 8 | data[2];
  std::string stream(reinterpret_cast<const char*>(data + 3), size - 3);
  if (mode & 1) stream = Transform(stream);
  const std::string user = (mode & 2) ? "ad\nmin" : "admin";

  std::vector<std::string> pieces;
  size_t at = 0;
  while (at < stream.size()) {
    seed = seed * 1103515245u + 12345u;
    size_t length = 1 + (seed >> 16) % ((mode & 4) ? 3 : 64);
    pieces.push_back(stream.substr(at, length));
    at += length;
  }
  const Outcome whole = Feed({stream}, user);
  const Outcome cut = Feed(pieces, user);
  Check(whole.heard == cut.heard);
  Check(whole.logs == cut.logs);
  Check(whole.state == cut.state);
  Check(whole.open == cut.open);
  Check(whole.motion == cut.motion);
  Check(whole.sensor == cut.sensor);

  const std::string heard = Transform(whole.heard);
  if (mode & 2) {
    Check(heard.empty());
  } else {
    Check(heard.empty() || heard == "admin\n" || heard == std::string("admin\n") + kPassword + "\n");
  }
  if (heard.size() > 6) Check(whole.state == AwaitLoginOk || whole.state == LoggedIn || !whole.open);
  for (const std::string& line : whole.logs) {
    // Only an event line echoed from the camera may carry text of its own.
    if (line.find("Corvane event server received ") != std::string::npos) continue;
    Check(line.find(kPassword) == std::string::npos);
  }
  return 0;
}
