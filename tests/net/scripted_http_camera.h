// A scripted HTTP camera for the configuration-connection tests: a listener
// on a loopback address with a thread of its own that accepts one
// connection at a time, reads the request head and plays what the test's
// handler answers for it (chunks with a short pause between them, then a
// close, or the connection held open without a word).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/loopback_peer.h"

namespace loopback {

struct HttpReply {
  std::vector<std::string> chunks;
  bool holdOpen = false;
};

class ScriptedHttpCamera {
 public:
  // request: the whole head as it arrived.
  typedef std::function<HttpReply(const std::string& request)> Handler;

  ScriptedHttpCamera(const char* address, Handler handler)
      : listener_(BoundSocket(SOCK_STREAM, address, 0)), handler_(std::move(handler)) {
    listen(listener_, 8);
    port_ = LocalPort(listener_);
    thread_ = std::thread([this] { Run(); });
  }
  // The replies in order, one per connection; after the last, a close at once.
  explicit ScriptedHttpCamera(std::vector<HttpReply> replies, const char* address = "127.0.0.1")
      : ScriptedHttpCamera(address, [replies, next = size_t{0}](const std::string&) mutable {
          return next < replies.size() ? replies[next++] : HttpReply{};
        }) {}
  ~ScriptedHttpCamera() {
    stop_ = true;
    thread_.join();
    for (int fd : held_) close(fd);
    close(listener_);
  }
  ScriptedHttpCamera(const ScriptedHttpCamera&) = delete;
  ScriptedHttpCamera& operator=(const ScriptedHttpCamera&) = delete;

  uint16_t port() const { return port_; }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  size_t Count() { return Requests().size(); }
  void SetHandler(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
  }

 private:
  void Run() {
    while (!stop_) {
      if (!WaitReadable(listener_, 20)) continue;
      int client = accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      std::string request;
      char chunk[4096];
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (request.find("\r\n\r\n") == std::string::npos && !stop_ &&
             std::chrono::steady_clock::now() < deadline) {
        if (!WaitReadable(client, 20)) continue;
        ssize_t n = recv(client, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        request.append(chunk, static_cast<size_t>(n));
      }
      HttpReply reply;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
        reply = handler_(request);
      }
      for (size_t i = 0; i < reply.chunks.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
        send(client, reply.chunks[i].data(), reply.chunks[i].size(), MSG_NOSIGNAL);
      }
      if (reply.holdOpen)
        held_.push_back(client);
      else
        close(client);
    }
  }

  int listener_;
  uint16_t port_ = 0;
  std::mutex mutex_;
  Handler handler_;
  std::vector<std::string> requests_;
  std::vector<int> held_;  // the camera's thread only
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace loopback
