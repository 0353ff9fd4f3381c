// Spawning, watching and stopping the GStreamer RTSP server of the tests.
#include "support/rtsp_server_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

constexpr int kReadyTimeoutMs = 30000;
constexpr int kStopGraceMs = 5000;
constexpr const char* kPython = "/usr/bin/python3";

std::string ScriptPath() { return std::string(CORVANE_SOURCE_DIR) + "/tests/support/rtsp_server.py"; }

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Waits for the child at most timeoutMs; true when it was reaped.
bool WaitChild(pid_t pid, int timeoutMs, int* status) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const pid_t done = waitpid(pid, status, WNOHANG);
    if (done == pid || (done < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    usleep(10000);
  }
}

}  // namespace

bool RunningInCi() {
  const char* ci = getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

RtspServer::RtspServer(const std::string& address, std::vector<std::string> args)
    : address_(address), args_(std::move(args)) {
  char pattern[] = "/tmp/corvane-rtsp-XXXXXX";
  if (mkdtemp(pattern) != nullptr) baseDir_ = pattern;
}

RtspServer::~RtspServer() {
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
  runDir_ = baseDir_ + "/run" + std::to_string(++runs_);
  if (mkdir(runDir_.c_str(), 0700) != 0) {
    *error = "cannot create " + runDir_;
    return StartResult::kFailed;
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.clear();
    eof_ = false;
  }
  std::vector<std::string> argv = {kPython, ScriptPath(), "--address", address_, "--tee-dir", runDir_};
  argv.insert(argv.end(), args_.begin(), args_.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    *error = "pipe failed";
    return StartResult::kFailed;
  }
  const std::string errPath = runDir_ + "/stderr.txt";
  const pid_t pid = fork();
  if (pid < 0) {
    close(out[0]);
    close(out[1]);
    *error = "fork failed";
    return StartResult::kFailed;
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec.
    dup2(out[1], STDOUT_FILENO);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) dup2(err, STDERR_FILENO);
    // The server must not hold the test's sockets: a plug-in connection it
    // kept open would never be seen to close.
    closefrom(3);
    execv(kPython, cargv.data());
    _exit(127);
  }
  close(out[1]);
  pid_ = pid;
  reader_ = std::thread(&RtspServer::ReadLines, this, out[0]);

  const bool ready = WaitUntil(
      [this] {
        for (const auto& line : lines_)
          if (StartsWith(line, "ready ")) return true;
        return eof_;
      },
      kReadyTimeoutMs);
  if (Count("ready ") > 0) return StartResult::kStarted;
  int status = 0;
  const bool exited = WaitChild(pid_, ready ? 2000 : 0, &status);
  if (!exited) {
    Stop();
    *error = "the RTSP server did not get ready: " + ErrorOutput();
    return StartResult::kFailed;
  }
  pid_ = -1;
  if (reader_.joinable()) reader_.join();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return StartResult::kNoBindings;
  *error = "the RTSP server exited (status " + std::to_string(status) + "): " + ErrorOutput();
  return StartResult::kFailed;
}

void RtspServer::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    if (!WaitChild(pid_, kStopGraceMs, &status)) {
      kill(pid_, SIGKILL);
      WaitChild(pid_, kStopGraceMs, &status);
    }
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
}

void RtspServer::ReadLines(int fd) {
  std::string pending;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(chunk, static_cast<size_t>(n));
    size_t start = 0, end;
    std::vector<std::string> complete;
    while ((end = pending.find('\n', start)) != std::string::npos) {
      complete.push_back(pending.substr(start, end - start));
      start = end + 1;
    }
    pending.erase(0, start);
    if (!complete.empty()) {
      std::lock_guard<std::mutex> guard(mutex_);
      lines_.insert(lines_.end(), complete.begin(), complete.end());
      changed_.notify_all();
    }
  }
  close(fd);
  std::lock_guard<std::mutex> guard(mutex_);
  eof_ = true;
  changed_.notify_all();
}

bool RtspServer::WaitUntil(const std::function<bool()>& condition, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), condition);
}

std::vector<std::string> RtspServer::Lines() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return lines_;
}

size_t RtspServer::Count(const std::string& prefix) const {
  size_t n = 0;
  for (const auto& line : Lines())
    if (StartsWith(line, prefix)) ++n;
  return n;
}

bool RtspServer::WaitFor(const std::string& prefix, size_t count, int timeoutMs) const {
  return WaitUntil(
      [&] {
        size_t n = 0;
        for (const auto& line : lines_)
          if (StartsWith(line, prefix)) ++n;
        return n >= count;
      },
      timeoutMs);
}

namespace {
int LastSessionCount(const std::vector<std::string>& lines) {
  int count = 0;
  for (const auto& line : lines)
    if (StartsWith(line, "sessions ")) count = atoi(line.c_str() + 9);
  return count;
}
}  // namespace

int RtspServer::Sessions() const { return LastSessionCount(Lines()); }

bool RtspServer::WaitForSessions(const std::function<bool(int)>& condition, int timeoutMs) const {
  return WaitUntil([&] { return condition(LastSessionCount(lines_)); }, timeoutMs);
}

std::vector<std::string> RtspServer::TeeFiles(const std::string& path, const std::string& kind) const {
  std::vector<std::string> files;
  const std::string prefix = "tee " + path + " " + kind + " ";
  for (const auto& line : Lines())
    if (StartsWith(line, prefix)) files.push_back(line.substr(prefix.size()));
  return files;
}

std::string RtspServer::ErrorOutput() const {
  std::ifstream in(runDir_ + "/stderr.txt");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
