// Fuzzes the camera event channel over several connections per input, as a
// camera that drops the connection now and then would: each connection opens
// through the socket's own Open against a listener of this target, carries a
// dialogue and event lines chosen by the fuzzer (prompts, the login answer,
// motion and sensor events, other text, lines over the length limit), cut
// into reads at chosen points, and is closed by the camera at a chosen byte,
// in the middle of a line, a prompt or the login as often as not.
//
// The oracle is a small statement of the protocol in this target, run on the
// lines the camera completed in that connection: the prompts in order ("id:",
// "pass:", "event msg server login ok"), each answered with the user name or
// the password and an LF, any other line or one over 1024 bytes before the
// login closing; once logged in, "event motion_detection ..." sets the motion
// flag, "event sensor N on|off" switches sensor input N, an over-long line is
// skipped. After each connection the bytes the client sent, whether it is
// still open, its login state and both flags must be the reference's; after
// the camera closes, the client is closed and starts over. The wire transform
// is this target's own. No log line of the client's own holds the password.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "camera/event_socket.h"
#include "fuzz/loopback_listener.h"
#include "plugin/host_interface.h"
#include "ptypes/clock.h"

namespace {


constexpr int64_t kStartMs = 63835596800000LL;  // 2023-11-14 on the PTypes scale
const char kPassword[] = "Pw-9f3Kq";
constexpr size_t kLineLimit = 1024;

std::vector<std::string> g_logs;

int Capture(HostRecord* record, void*) {
  if (record->kind == kRecordLog && record->payload != 0 && record->payloadLength != 0) {
    const char* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(record->payload));
    g_logs.emplace_back(text, strnlen(text, record->payloadLength));
  }
  return 0;
}

// The wire transform: each byte's halves swapped, then every bit inverted.
std::string Wire(const std::string& plain) {
  std::string out;
  for (unsigned char c : plain) out += static_cast<char>(~(((c & 0x0F) << 4) | (c >> 4)));
  return out;
}

std::string Plain(const std::string& wire) {
  std::string out;
  for (unsigned char c : wire) {
    const unsigned char d = static_cast<unsigned char>(~c);
    out += static_cast<char>(((d & 0x0F) << 4) | (d >> 4));
  }
  return out;
}

// The listener the client's Open connects to: port 58011 on the first free
// address of 127.0.63.0/24.
int g_listener = -1;
std::string g_address;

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

// Lets the client receive and answer until it waits for more, as the loop would.
void Pump(CorvaneEventSocket& client) {
  for (int steps = 0; steps < 1000 && client.IsOpen(); ++steps) {
    if (client.sending) {
      client.Send();
    } else if (!client.Receive()) {
      break;
    }
  }
}

// What the protocol says of one connection's completed lines.
struct Reference {
  EventLoginState state = AwaitUserPrompt;
  static constexpr int kSensorInputs = CorvaneEventSocket::kMaxSensors;
  bool open = true, motion = false, sensor = false;
  bool on[kSensorInputs] = {}, held[kSensorInputs] = {};
  std::string sent;

  void Line(const std::string& line, const std::string& user) {
    if (!open) return;
    if (line.size() > kLineLimit) {
      if (state != LoggedIn) open = false;
      return;
    }
    switch (state) {
      case AwaitUserPrompt:
        if (line != "id:" || user.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
          open = false;
        } else {
          sent += user + "\n";
          state = AwaitPasswordPrompt;
        }
        return;
      case AwaitPasswordPrompt:
        if (line != "pass:") {
          open = false;
        } else {
          sent += std::string(kPassword) + "\n";
          state = AwaitLoginOk;
        }
        return;
      case AwaitLoginOk:
        if (line != "event msg server login ok")
          open = false;
        else
          state = LoggedIn;
        return;
      case LoggedIn: {
        std::vector<std::string> words;
        size_t at = 0;
        while (at < line.size()) {
          const size_t end = std::min(line.find(' ', at), line.size());
          if (end > at) words.push_back(line.substr(at, end - at));
          at = end + 1;
        }
        if (words.size() >= 2 && words[0] == "event" && words[1] == "motion_detection") motion = true;
        if (line.compare(0, 12, "event sensor") == 0) Sensor(words);
        return;
      }
    }
  }
  // "event sensor N on" and "... off" switch input N - 1 (N from 1 to the
  // camera's inputs, in at most three digits); any other word after N, or
  // none, holds the input on for a while; a line that names no number at all
  // ("event sensor", "event sensorless ...") holds the first input. A number
  // the camera lacks changes nothing.
  void Sensor(const std::vector<std::string>& words) {
    size_t index = 0;
    if (words.size() >= 3 && words[1] == "sensor") {
      const std::string& number = words[2];
      if (number.empty() || number.size() > 3 || number.find_first_not_of("0123456789") != std::string::npos) return;
      const int value = std::stoi(number);
      if (value < 1 || value > kSensorInputs) return;
      index = static_cast<size_t>(value - 1);
    }
    const std::string word = words.size() >= 4 && words[1] == "sensor" ? words[3] : std::string();
    if (word == "on") {
      on[index] = true;
    } else if (word == "off") {
      on[index] = held[index] = false;
    } else {
      held[index] = true;
    }
    sensor = false;
    for (int i = 0; i < kSensorInputs; ++i) sensor = sensor || on[i] || held[i];
  }
  // The part of a line that arrived without its end.
  void Rest(size_t length) {
    if (open && state != LoggedIn && length > kLineLimit) open = false;
  }
};

std::string NoLineEnd(std::string text) {
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

// One connection's lines: usually the dialogue first, then lines of any kind.
std::string Script(FuzzedDataProvider& in) {
  static const char* const kDialogue[] = {"id:", "pass:", "event msg server login ok"};
  std::string plain;
  const int prefix = in.ConsumeIntegralInRange<int>(0, 3);
  for (int i = 0; i < prefix; ++i) plain += std::string(kDialogue[i]) + "\n";
  const int lines = in.ConsumeIntegralInRange<int>(0, 8);
  for (int i = 0; i < lines; ++i) {
    switch (in.ConsumeIntegralInRange<int>(0, 11)) {
      case 0:
      case 1:
      case 2:
        plain += std::string(kDialogue[in.ConsumeIntegralInRange<int>(0, 2)]) + "\n";
        break;
      case 3:
        plain += "event motion_detection " + NoLineEnd(in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 12))) + "\n";
        break;
      case 4:
        plain += "event sensor" + NoLineEnd(in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 12))) + "\n";
        break;
      case 9:
      case 10:
      case 11: {
        // Few numbers and states, so that one input often gets both its
        // lines within a connection.
        static const int kNumbers[] = {1, 2, 9};
        static const char* const kStates[] = {" on", " off", ""};
        plain += "event sensor " + std::to_string(kNumbers[in.ConsumeIntegralInRange<int>(0, 2)]) +
                 kStates[in.ConsumeIntegralInRange<int>(0, 2)] + "\n";
        break;
      }
      case 5:
        plain += std::string(in.ConsumeIntegralInRange<size_t>(kLineLimit - 2, kLineLimit + 600), 'x') + "\n";
        break;
      default:
        plain += NoLineEnd(in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 24))) + "\n";
        break;
    }
  }
  return plain;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Clock::Freeze(kStartMs);
  SetHostCallback(&Capture);
  g_listener = fuzz_listener::Listen(CorvaneEventSocket::kEventPort, &g_address);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  FuzzedDataProvider in(data, size);
  const std::string user = in.ConsumeIntegralInRange<int>(0, 15) == 0 ? "ad\nmin" : "admin";
  const int connections = in.ConsumeIntegralInRange<int>(1, 5);
  const bool tiny = in.ConsumeBool();
  uint32_t seed = in.ConsumeIntegral<uint32_t>();
  g_logs.clear();
  CorvaneEventSocket client(g_address, user, kPassword);

  for (int c = 0; c < connections; ++c) {
    const std::string plain = Script(in);
    // The camera closes after this many bytes: all of them, or anywhere.
    const size_t closeAt = in.ConsumeBool() ? plain.size() : in.ConsumeIntegralInRange<size_t>(0, plain.size());
    const std::string stream = Wire(plain.substr(0, closeAt));

    client.Open();
    Check(client.IsOpen() && !client.sending && client.loginState == AwaitUserPrompt);
    const int peer = accept(g_listener, nullptr, nullptr);
    Check(peer >= 0);
    const int one = 1;
    setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string heard;
    size_t at = 0;
    while (at < stream.size() && client.IsOpen()) {
      seed = seed * 1103515245u + 12345u;
      const size_t length = std::min<size_t>(stream.size() - at, 1 + (seed >> 16) % (tiny ? 3 : 200));
      Check(send(peer, stream.data() + at, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length));
      at += length;
      // Loopback TCP may hand the bytes over a moment later.
      pollfd ready{client.fd, POLLIN, 0};
      Check(poll(&ready, 1, 5000) == 1);
      Pump(client);
      heard += ReadAvailable(peer);
      if (client.IsOpen()) Check(!client.sending && client.bufferPos <= kLineLimit);
    }

    Reference reference;
    const std::string sent = plain.substr(0, closeAt);
    size_t start = 0;
    for (size_t end = sent.find('\n'); end != std::string::npos; end = sent.find('\n', start)) {
      reference.Line(sent.substr(start, end - start), user);
      start = end + 1;
    }
    reference.Rest(sent.size() - start);

    // The client's answers, too, may take a moment over loopback TCP.
    for (pollfd ready{peer, POLLIN, 0}; heard.size() < reference.sent.size() && poll(&ready, 1, 1000) == 1;) {
      const std::string more = ReadAvailable(peer);
      if (more.empty()) break;
      heard += more;
    }
    Check(Plain(heard) == reference.sent);
    Check(client.IsOpen() == reference.open);
    if (reference.open) {
      Check(client.loginState == reference.state);
      Check(client.motion == reference.motion);
      Check(client.sensor == reference.sensor);
      for (int i = 0; i < Reference::kSensorInputs; ++i)
        Check(client.SensorActive(i) == (reference.on[i] || reference.held[i]));
    }
    // The camera hangs up; the client sees it and is ready to start over.
    close(peer);
    if (client.IsOpen()) {
      pollfd ready{client.fd, POLLIN, 0};
      Check(poll(&ready, 1, 5000) == 1);
    }
    Pump(client);
    Check(!client.IsOpen() && client.loginState == AwaitUserPrompt && !client.motion && !client.sensor);
  }
  for (const std::string& line : g_logs) {
    // Only an event line echoed from the camera may carry text of its own.
    if (line.find("Corvane event server received ") != std::string::npos) continue;
    Check(line.find(kPassword) == std::string::npos);
  }
  return 0;
}
