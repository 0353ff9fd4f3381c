// Runs the camera simulator (tools/camsim) for one test: spawned with its
// cameras, waited for until every camera is ready, its log lines collected
// (every request it received), driven through control commands on its
// standard input, and stopped (SIGTERM) or killed (SIGKILL) when the test
// says. Each start writes the encoders' output into a fresh folder.
#pragma once

#include <sys/types.h>

#include "support/peer_process.h"
#include "support/rtsp_server_fixture.h"

#include <string>
#include <vector>

class CamSimProcess {
 public:
  enum class StartResult { kStarted, kNoBindings, kFailed };

  // cameras: "ADDR[,options]" for each --camera; args: further options.
  CamSimProcess(std::vector<std::string> cameras, std::vector<std::string> args = {});
  ~CamSimProcess();
  CamSimProcess(const CamSimProcess&) = delete;
  CamSimProcess& operator=(const CamSimProcess&) = delete;

  // Spawns the simulator and waits (at most 30 s) for one ready line per
  // camera. kNoBindings: GStreamer's Python bindings are missing.
  StartResult Start(std::string* error);
  // SIGTERM (the encoders' files are closed), then SIGKILL after 5 s.
  void Stop();
  // SIGKILL at once: the cameras vanish as a switched-off camera does.
  void Kill();
  bool Running() const { return process_.Running(); }

  // One control command (see camsim --help); its answer arrives as a log line.
  bool Control(const std::string& command);
  // Sends command and waits for its answer line; the answer ("ok ...").
  std::string ControlAnswer(const std::string& command, int timeoutMs = 5000);

  // Log lines of the current run, in order, without their time stamps.
  std::vector<std::string> Lines() const;
  // Lines that contain fragment.
  std::vector<std::string> Matching(const std::string& fragment) const;
  // Waits until at least count lines contain fragment; false on timeout.
  bool WaitFor(const std::string& fragment, size_t count, int timeoutMs) const;
  // Encoder output files named in the log for a camera and kind ("jpeg",
  // "mpeg4"), oldest first.
  std::vector<std::string> TeeFiles(const std::string& address, const std::string& kind) const;
  std::string ErrorOutput() const;

 private:
  std::vector<std::string> cameras_;
  std::vector<std::string> args_;
  std::string baseDir_;
  std::string runDir_;
  int runs_ = 0;
  PeerProcess process_;  // control commands go to its standard input
};

// GStreamer's RTSP server bindings, as the simulator needs them, are there.
bool CamSimBindingsPresent();

// Starts the simulator or ends the test: a failure when it cannot start, or
// when GStreamer's bindings are missing under CI=true; a skip elsewhere.
#define ASSERT_CAMSIM_STARTS(sim)                                                          \
  do {                                                                                     \
    std::string why_;                                                                      \
    const CamSimProcess::StartResult started_ = (sim).Start(&why_);                        \
    if (started_ == CamSimProcess::StartResult::kNoBindings) {                             \
      if (RunningInCi()) FAIL() << "GStreamer's RTSP server bindings are missing";         \
      GTEST_SKIP() << "GStreamer's RTSP server bindings are missing";                      \
    }                                                                                      \
    ASSERT_EQ(started_, CamSimProcess::StartResult::kStarted) << why_;                     \
  } while (0)
