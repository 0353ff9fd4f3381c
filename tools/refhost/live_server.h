// The reference host's live page over HTTP (cpp-httplib): "/" the page,
// "/state.json" the same state for scripts, "/picture/XXXXXX" a video
// stream's latest picture. Everything the page needs comes from here: no
// outside scripts, fonts or styles.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class LiveState;

namespace httplib {
class Server;
}

// "[ADDR:]PORT" for --serve: the address defaults to 127.0.0.1 (the page
// shows the cameras' addresses and the module's log: any other address is
// taken only when given).
bool ParseServeAddress(const std::string& text, std::string* host, int* port, std::string* error);

// The page itself, one self-contained document.
const std::string& LivePage();

class LiveServer {
 public:
  // now: the current time in Unix milliseconds.
  LiveServer(LiveState* state, std::function<int64_t()> now);
  ~LiveServer();
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;

  // Binds host:port (port 0: any free one) and serves on a thread of its own.
  bool Start(const std::string& host, int port, std::string* error);
  void Stop();
  // "http://host:port/" once started.
  std::string Url() const { return url_; }

 private:
  LiveState* state_;
  std::function<int64_t()> now_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string url_;
};
