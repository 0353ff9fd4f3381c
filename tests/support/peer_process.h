// A peer program a test runs beside itself (the camera simulator, GStreamer's
// RTSP server): spawned with its standard output collected line by line, its
// standard error in a file and, if asked, its standard input on a pipe; it
// dies with the test process, and is stopped with a signal and reaped.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class PeerProcess {
 public:
  // Waiting for a process to end after SIGTERM before SIGKILL follows.
  static constexpr int kStopGraceMs = 5000;

  PeerProcess() = default;
  ~PeerProcess() { Stop(SIGTERM); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Runs argv[0] (a path) with argv. Each output line is kept without its
  // first stampLength characters (a time stamp). Descriptors of the test
  // above 2 are not inherited. False with error when it could not start.
  bool Spawn(std::vector<std::string> argv, const std::string& errorPath, bool withInput, size_t stampLength,
             std::string* error);
  // signal, then SIGKILL after kStopGraceMs; reaps the process and waits
  // for the last of its output. Idempotent.
  void Stop(int signal);
  // Reaps a process that ends by itself within timeoutMs; true with its
  // wait status.
  bool WaitExit(int timeoutMs, int* status);
  bool Running() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // text to its standard input (Spawn withInput).
  bool Write(const std::string& text);
  // The lines of the current run, in order.
  std::vector<std::string> Lines() const;
  // Waits until condition(lines, output ended) holds; false after timeoutMs.
  bool WaitUntil(const std::function<bool(const std::vector<std::string>& lines, bool ended)>& condition,
                 int timeoutMs) const;

 private:
  void ReadLines(int fd, size_t stampLength);
  void CloseInput();

  pid_t pid_ = -1;
  int input_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};
