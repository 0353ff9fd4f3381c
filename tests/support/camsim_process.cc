// Spawning, driving and stopping the camera simulator of the tests.
#include "support/camsim_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>

namespace {

constexpr int kReadyTimeoutMs = 30000;
constexpr int kStopGraceMs = 5000;
constexpr const char* kPython = "/usr/bin/python3";
// A camera's log line: "HH:MM:SS.mmm ADDR text".
constexpr size_t kStampLength = 13;

std::string ScriptPath() { return std::string(CORVANE_SOURCE_DIR) + "/tools/camsim/camsim.py"; }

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

bool CamSimBindingsPresent() {
  const std::string probe = std::string(kPython) +
                            " -c \"import gi; gi.require_version('Gst', '1.0'); "
                            "gi.require_version('GstRtspServer', '1.0'); from gi.repository import GstRtspServer\""
                            " >/dev/null 2>&1";
  return system(probe.c_str()) == 0;
}

CamSimProcess::CamSimProcess(std::vector<std::string> cameras, std::vector<std::string> args)
    : cameras_(std::move(cameras)), args_(std::move(args)) {
  char pattern[] = "/tmp/corvane-camsim-XXXXXX";
  if (mkdtemp(pattern) != nullptr) baseDir_ = pattern;
}

CamSimProcess::~CamSimProcess() {
  Stop();
  if (!baseDir_.empty() && system(("rm -rf '" + baseDir_ + "'").c_str()) != 0) {
    // Left behind in /tmp; nothing more a test can do.
  }
}

CamSimProcess::StartResult CamSimProcess::Start(std::string* error) {
  Stop();
  if (!CamSimBindingsPresent()) return StartResult::kNoBindings;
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
  std::vector<std::string> argv = {kPython, ScriptPath(), "--tee", runDir_, "--stdin"};
  for (const std::string& camera : cameras_) {
    argv.push_back("--camera");
    argv.push_back(camera);
  }
  argv.insert(argv.end(), args_.begin(), args_.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  int out[2], in[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    *error = "pipe failed";
    return StartResult::kFailed;
  }
  if (pipe2(in, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    *error = "pipe failed";
    return StartResult::kFailed;
  }
  const std::string errPath = runDir_ + "/stderr.txt";
  const pid_t pid = fork();
  if (pid < 0) {
    for (int fd : {out[0], out[1], in[0], in[1]}) close(fd);
    *error = "fork failed";
    return StartResult::kFailed;
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec. A test process that
    // dies takes its cameras with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) _exit(127);
    dup2(out[1], STDOUT_FILENO);
    dup2(in[0], STDIN_FILENO);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) dup2(err, STDERR_FILENO);
    // The simulator must not hold the plug-in's sockets.
    closefrom(3);
    execv(kPython, cargv.data());
    _exit(127);
  }
  close(out[1]);
  close(in[0]);
  pid_ = pid;
  control_ = in[1];
  reader_ = std::thread(&CamSimProcess::ReadLines, this, out[0]);

  const size_t wanted = cameras_.size();
  auto readyCount = [this] {
    size_t n = 0;
    for (const auto& line : lines_)
      if (line.find(" ready http=") != std::string::npos) ++n;
    return n;
  };
  WaitUntil([&] { return readyCount() >= wanted || eof_; }, kReadyTimeoutMs);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (readyCount() >= wanted) return StartResult::kStarted;
  }
  Stop();
  *error = "the simulator did not get ready: " + ErrorOutput();
  return StartResult::kFailed;
}

void CamSimProcess::Reap(int signal) {
  if (control_ >= 0) {
    close(control_);
    control_ = -1;
  }
  if (pid_ > 0) {
    kill(pid_, signal);
    int status = 0;
    if (!WaitChild(pid_, kStopGraceMs, &status)) {
      kill(pid_, SIGKILL);
      WaitChild(pid_, kStopGraceMs, &status);
    }
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
}

void CamSimProcess::Stop() { Reap(SIGTERM); }

void CamSimProcess::Kill() { Reap(SIGKILL); }

bool CamSimProcess::Control(const std::string& command) {
  if (control_ < 0) return false;
  const std::string line = command + "\n";
  return write(control_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

std::string CamSimProcess::ControlAnswer(const std::string& command, int timeoutMs) {
  const std::string fragment = "camsim control " + command + " -> ";
  const size_t before = Matching(fragment).size();
  if (!Control(command) || !WaitFor(fragment, before + 1, timeoutMs)) return std::string();
  const std::string line = Matching(fragment).back();
  return line.substr(line.find(fragment) + fragment.size());
}

void CamSimProcess::ReadLines(int fd) {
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
      std::string line = pending.substr(start, end - start);
      complete.push_back(line.size() > kStampLength ? line.substr(kStampLength) : line);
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

bool CamSimProcess::WaitUntil(const std::function<bool()>& condition, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), condition);
}

std::vector<std::string> CamSimProcess::Lines() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return lines_;
}

std::vector<std::string> CamSimProcess::Matching(const std::string& fragment) const {
  std::vector<std::string> out;
  for (const auto& line : Lines())
    if (line.find(fragment) != std::string::npos) out.push_back(line);
  return out;
}

bool CamSimProcess::WaitFor(const std::string& fragment, size_t count, int timeoutMs) const {
  return WaitUntil(
      [&] {
        size_t n = 0;
        for (const auto& line : lines_)
          if (line.find(fragment) != std::string::npos) ++n;
        return n >= count;
      },
      timeoutMs);
}

std::vector<std::string> CamSimProcess::TeeFiles(const std::string& address, const std::string& kind) const {
  std::vector<std::string> files;
  const std::string start = address + " rtsp medium " + kind + " ";
  for (const auto& line : Lines()) {
    if (line.compare(0, start.size(), start) != 0 || line.find(" closed") != std::string::npos) continue;
    const size_t tee = line.find(" tee=");
    if (tee != std::string::npos) files.push_back(line.substr(tee + 5));
  }
  return files;
}

std::string CamSimProcess::ErrorOutput() const {
  std::ifstream in(runDir_ + "/stderr.txt");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
