// Runs GStreamer's RTSP server (tests/support/rtsp_server.py) as a camera for
// one test: spawned, waited for until it listens, its output lines collected
// (sessions opened and closed, requests, the encoder output files), stopped
// with SIGTERM. The tests start it themselves; it never runs as a service.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <string>
#include <vector>

#include "support/peer_process.h"

class RtspServer {
 public:
  enum class StartResult { kStarted, kNoBindings, kFailed };

  // address: the 127.0.x.N the server binds (port 554). args: further
  // options of the script (--user, --session-timeout, --width, ...).
  RtspServer(const std::string& address, std::vector<std::string> args = {});
  ~RtspServer();
  RtspServer(const RtspServer&) = delete;
  RtspServer& operator=(const RtspServer&) = delete;

  // Spawns the server and waits (at most 30 s) for its ready line. Each start
  // writes its encoder output into a fresh folder, so a restarted server
  // never overwrites what an earlier run produced. kNoBindings: the script
  // found no GStreamer Python bindings (exit 77).
  StartResult Start(std::string* error);
  // SIGTERM, then SIGKILL after 5 s; waits for the process. Idempotent.
  void Stop();
  // SIGKILL, as a crash: no TEARDOWN answered, no socket closed in order.
  void Kill() { process_.Stop(SIGKILL); }
  // SIGUSR1: the server drops every session as if each had expired.
  bool DropSessions() const { return process_.Running() && kill(process_.Pid(), SIGUSR1) == 0; }
  bool Running() const { return process_.Running(); }

  const std::string& Address() const { return address_; }
  std::string Url(const std::string& path) const { return "rtsp://" + address_ + ":554" + path; }

  // Output lines of the current run, in order.
  std::vector<std::string> Lines() const;
  // Lines that begin with prefix.
  size_t Count(const std::string& prefix) const;
  // Waits until at least count lines begin with prefix; false on timeout.
  bool WaitFor(const std::string& prefix, size_t count, int timeoutMs) const;
  // The session count the server last printed (0 before any).
  int Sessions() const;
  bool WaitForSessions(const std::function<bool(int)>& condition, int timeoutMs) const;
  // The encoder output files of a mount ("/h264") and kind ("video",
  // "audio"), oldest first; each medium the server builds writes its own.
  std::vector<std::string> TeeFiles(const std::string& path, const std::string& kind) const;
  // The server's standard error of the current run (GStreamer's warnings).
  std::string ErrorOutput() const;

 private:
  std::string address_;
  std::vector<std::string> args_;
  std::string baseDir_;
  std::string runDir_;
  int runs_ = 0;
  PeerProcess process_;
};

// True when the environment says the tests run in CI (CI=true), where every
// peer is installed (tools/install_deps.sh) and a missing one is a failure.
bool RunningInCi();

// Starts the server or ends the test: a failure when it cannot start, or when
// GStreamer's bindings are missing under CI=true; a skip when they are
// missing elsewhere.
#define ASSERT_RTSP_SERVER_STARTS(server)                                              \
  do {                                                                                 \
    std::string why_;                                                                  \
    const RtspServer::StartResult started_ = (server).Start(&why_);                    \
    if (started_ == RtspServer::StartResult::kNoBindings) {                            \
      if (RunningInCi()) FAIL() << "GStreamer's RTSP server bindings are missing";     \
      GTEST_SKIP() << "GStreamer's RTSP server bindings are missing";                  \
    }                                                                                  \
    ASSERT_EQ(started_, RtspServer::StartResult::kStarted) << why_;                    \
  } while (0)
