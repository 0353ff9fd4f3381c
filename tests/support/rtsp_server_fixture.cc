// Spawning, watching and stopping the GStreamer RTSP server of the tests.
#include "support/rtsp_server_fixture.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

constexpr int kReadyTimeoutMs = 30000;
constexpr const char* kPython = "/usr/bin/python3";

std::string ScriptPath() { return std::string(CORVANE_SOURCE_DIR) + "/tests/support/rtsp_server.py"; }

bool StartsWith(const std::string& text, const std::string& prefix) {
  // A text shorter than the prefix compares unequal, so "read" does not match "ready ".
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

bool RunningInCi() {
  const char* ci = getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

RtspServer::RtspServer(const std::string& address, std::vector<std::string> args)
    : address_(address), args_(std::move(args)) {
  char pattern[] = "/tmp/corvane-rtsp-XXXXXX";
  // When the folder cannot be made, baseDir_ stays empty; Start then refuses to run and the
  // destructor has nothing to remove.
  if (mkdtemp(pattern) != nullptr) baseDir_ = pattern;
}

RtspServer::~RtspServer() {
  // The server writes into the folder, so it must have ended before the folder is removed.
  Stop();
  if (getenv("CORVANE_E2E_KEEP") != nullptr) {
    fprintf(stderr, "kept %s\n", baseDir_.c_str());
    return;
  }
  if (!baseDir_.empty() && system(("rm -rf '" + baseDir_ + "'").c_str()) != 0) {
    // Left behind in /tmp; nothing more a test can do.
  }
}

RtspServer::StartResult RtspServer::Start(std::string* error) {
  Stop();
  if (baseDir_.empty()) {
    *error = "no scratch folder";
    return StartResult::kFailed;
  }
  // Every start gets a new folder, so the tee files and error output of an earlier run are not
  // mixed with this one's.
  runDir_ = baseDir_ + "/run" + std::to_string(++runs_);
  if (mkdir(runDir_.c_str(), 0700) != 0) {
    *error = "cannot create " + runDir_;
    return StartResult::kFailed;
  }
  std::vector<std::string> argv = {kPython, ScriptPath(), "--address", address_, "--tee-dir", runDir_};
  argv.insert(argv.end(), args_.begin(), args_.end());
  if (!process_.Spawn(argv, runDir_ + "/stderr.txt", false, 0, error)) return StartResult::kFailed;

  // The wait also ends when the output does, so a server that dies early does not cost the full 30
  // seconds. A true result therefore does not prove readiness; the count below decides.
  const bool ready = process_.WaitUntil(
      [](const std::vector<std::string>& lines, bool ended) {
        for (const auto& line : lines)
          if (StartsWith(line, "ready ")) return true;
        return ended;
      },
      kReadyTimeoutMs);
  if (Count("ready ") > 0) return StartResult::kStarted;
  int status = 0;
  // If ready is true here, the output ended without a ready line and the process gets 2 seconds to
  // exit. If it is false, the time is already used up and one check is enough.
  if (!process_.WaitExit(ready ? 2000 : 0, &status)) {
    // Stopping first means the error output is complete when it is read for the message.
    Stop();
    *error = "the RTSP server did not get ready: " + ErrorOutput();
    return StartResult::kFailed;
  }
  // Exit status 77 has a result of its own and leaves *error unset. The message for other endings
  // shows the raw wait status, so exit code 1 appears as 256.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return StartResult::kNoBindings;
  *error = "the RTSP server exited (status " + std::to_string(status) + "): " + ErrorOutput();
  return StartResult::kFailed;
}

void RtspServer::Stop() { process_.Stop(SIGTERM); }

std::vector<std::string> RtspServer::Lines() const { return process_.Lines(); }

size_t RtspServer::Count(const std::string& prefix) const {
  size_t n = 0;
  for (const auto& line : Lines())
    if (StartsWith(line, prefix)) ++n;
  return n;
}

bool RtspServer::WaitFor(const std::string& prefix, size_t count, int timeoutMs) const {
  return process_.WaitUntil(
      [&](const std::vector<std::string>& lines, bool) {
        // All lines of the current run are counted afresh each time, including those that came
        // before the call. To wait for one more line, pass the present count plus one.
        size_t n = 0;
        for (const auto& line : lines)
          if (StartsWith(line, prefix)) ++n;
        return n >= count;
      },
      timeoutMs);
}

namespace {
// The latest report wins: "sessions 2" followed by "sessions 1" gives 1, and no report gives 0.
// The 9 skips the length of "sessions ".
int LastSessionCount(const std::vector<std::string>& lines) {
  int count = 0;
  for (const auto& line : lines)
    if (StartsWith(line, "sessions ")) count = atoi(line.c_str() + 9);
  return count;
}
}  // namespace

int RtspServer::Sessions() const { return LastSessionCount(Lines()); }

bool RtspServer::WaitForSessions(const std::function<bool(int)>& condition, int timeoutMs) const {
  // The count is taken from the lines passed in, because Sessions() would lock the mutex that
  // WaitUntil already holds.
  return process_.WaitUntil(
      [&](const std::vector<std::string>& lines, bool) { return condition(LastSessionCount(lines)); }, timeoutMs);
}

std::vector<std::string> RtspServer::TeeFiles(const std::string& path, const std::string& kind) const {
  std::vector<std::string> files;
  // For path "/cam" and kind "video", the line "tee /cam video /tmp/a.h264" yields "/tmp/a.h264".
  // The closing space keeps a longer kind with the same beginning from matching.
  const std::string prefix = "tee " + path + " " + kind + " ";
  for (const auto& line : Lines())
    if (StartsWith(line, prefix)) files.push_back(line.substr(prefix.size()));
  return files;
}

std::string RtspServer::ErrorOutput() const {
  // Before the first run, or when the file is missing, the result is an empty string.
  std::ifstream in(runDir_ + "/stderr.txt");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
