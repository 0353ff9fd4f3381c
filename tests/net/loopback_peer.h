// Loopback peers and loop-pass helpers for the socket tests: a TCP listener
// the test drives by hand, UDP senders, free ports, and one pass of the loop
// (FillSets, the wait, HandleSets) over any socket with that protocol.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>

#include "net/fd_sets.h"
#include "plugin/plugin_instance.h"
#include "ptypes/clock.h"

namespace loopback {

inline sockaddr_in Address(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

inline uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A socket bound to ip and port (0: the kernel picks); -1 on failure.
inline int BoundSocket(int type, const char* ip, uint16_t port) {
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Address(ip, port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A UDP port that was free a moment ago.
inline uint16_t FreeUdpPort() {
  int fd = BoundSocket(SOCK_DGRAM, "0.0.0.0", 0);
  uint16_t port = LocalPort(fd);
  close(fd);
  return port;
}

inline bool WaitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeoutMs) > 0;
}

// For a test's lifetime: the clock frozen at startMs and the plug-in-wide
// reconnect pace at 300 seconds; both are put back afterwards.
class FrozenClockAndPace {
 public:
  explicit FrozenClockAndPace(int64_t startMs) : savedPace_(GetPluginInstance()->secondsPerConnect) {
    Clock::Freeze(startMs);
    GetPluginInstance()->secondsPerConnect = 300;
  }
  ~FrozenClockAndPace() {
    GetPluginInstance()->secondsPerConnect = savedPace_;
    Clock::Thaw();
  }
  FrozenClockAndPace(const FrozenClockAndPace&) = delete;
  FrozenClockAndPace& operator=(const FrozenClockAndPace&) = delete;

 private:
  int32_t savedPace_;
};

// A TCP listener on 127.0.0.1 that accepts one connection at a time.
class Listener {
 public:
  Listener() : fd_(BoundSocket(SOCK_STREAM, "127.0.0.1", 0)) {
    if (fd_ >= 0) listen(fd_, 8);
  }
  ~Listener() {
    CloseClient();
    if (fd_ >= 0) close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t port() const { return LocalPort(fd_); }
  int client() const { return client_; }

  // Accepts the next connection, waiting at most timeoutMs.
  bool Accept(int timeoutMs = 2000) {
    if (!WaitReadable(fd_, timeoutMs)) return false;
    CloseClient();
    client_ = accept(fd_, nullptr, nullptr);
    return client_ >= 0;
  }
  bool Write(const std::string& bytes) {
    return send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Whatever arrives within timeoutMs (all of it once the first bytes came).
  std::string Read(int timeoutMs = 2000) {
    std::string out;
    char chunk[4096];
    while (WaitReadable(client_, out.empty() ? timeoutMs : 20)) {
      ssize_t n = recv(client_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      out.append(chunk, static_cast<size_t>(n));
    }
    return out;
  }
  // Closes with a reset instead of an orderly shutdown.
  void Reset() {
    linger l{1, 0};
    setsockopt(client_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    CloseClient();
  }
  void CloseClient() {
    if (client_ >= 0) close(client_);
    client_ = -1;
  }

 private:
  int fd_;
  int client_ = -1;
};

// One pass of the loop for one socket-like object, with a short wait.
template <typename Socket>
int Pass(Socket& socket, int timeoutMs = 20) {
  FdSet readSet, writeSet, exceptSet;
  int fd = socket.FillSets(&readSet, &writeSet, &exceptSet);
  if (fd >= 0) SelectSets(fd + 1, &readSet, &writeSet, &exceptSet, timeoutMs);
  socket.HandleSets(&readSet, &writeSet, &exceptSet);
  return fd;
}

// Passes until done() holds, at most maxPasses; whether it held.
template <typename Socket>
bool PassUntil(Socket& socket, const std::function<bool()>& done, int maxPasses = 200) {
  for (int i = 0; i < maxPasses; ++i) {
    if (done()) return true;
    Pass(socket);
  }
  return done();
}

}  // namespace loopback
