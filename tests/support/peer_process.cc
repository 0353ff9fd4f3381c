// Spawning, watching and reaping a test's peer program.
#include "support/peer_process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace {

// Waits for the child at most timeoutMs; true when it was reaped.
bool WaitChild(pid_t pid, int timeoutMs, int* status) {
  // The steady clock keeps the deadline right when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // The child is checked before the deadline, so a timeout of 0 still makes one check. ECHILD
    // means there is no such child left to reap; it counts as ended, but *status is then not
    // written.
    const pid_t done = waitpid(pid, status, WNOHANG);
    if (done == pid || (done < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    usleep(10000);
  }
}

}  // namespace

bool PeerProcess::Spawn(std::vector<std::string> argv, const std::string& errorPath, bool withInput,
                        size_t stampLength, std::string* error) {
  // The old reader thread must be joined before the lines are cleared, or it could add lines of
  // the earlier run. Assigning to a thread that is still joinable would also end the test process.
  Stop(SIGTERM);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.clear();
    ended_ = false;
  }
  std::vector<char*> cargv;
  // The pointers refer to the strings in argv, which live until this function returns. They are
  // collected before the fork because the child must not allocate memory.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  int out[2], in[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) {
    *error = "pipe failed";
    return false;
  }
  if (withInput && pipe2(in, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    *error = "pipe failed";
    return false;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    for (int fd : {out[0], out[1], in[0], in[1]})
      if (fd >= 0) close(fd);
    *error = "fork failed";
    return false;
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec. A test process that
    // dies (a crash, a timeout's SIGKILL) takes its peer with it, or the
    // peer would keep the test's address and port for the next run.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the test died between fork and prctl, the death signal would never come; the changed
    // parent id reveals this.
    if (getppid() != parent) _exit(127);
    dup2(out[1], STDOUT_FILENO);
    if (in[0] >= 0) dup2(in[0], STDIN_FILENO);
    const int err = open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) dup2(err, STDERR_FILENO);
    // The peer must not hold the test's sockets: a plug-in connection it
    // kept open would never be seen to close.
    closefrom(3);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  // The parent must give up its copy of the write end, or the reader would never see the end of
  // the output and joining it would hang.
  close(out[1]);
  if (in[0] >= 0) close(in[0]);
  pid_ = pid;
  input_ = in[1];
  reader_ = std::thread(&PeerProcess::ReadLines, this, out[0], stampLength);
  return true;
}

void PeerProcess::CloseInput() {
  if (input_ < 0) return;
  close(input_);
  input_ = -1;
}

void PeerProcess::Stop(int signal) {
  // The peer sees the end of its input before the signal arrives.
  CloseInput();
  if (pid_ > 0) {
    kill(pid_, signal);
    int status = 0;
    if (!WaitChild(pid_, kStopGraceMs, &status)) {
      kill(pid_, SIGKILL);
      WaitChild(pid_, kStopGraceMs, &status);
    }
    // Once the child is reaped its number may be given to another process, so it is forgotten and
    // a second Stop sends no signal.
    pid_ = -1;
  }
  // The reader takes mutex_ to finish, so Stop must not be called with that mutex held.
  if (reader_.joinable()) reader_.join();
}

bool PeerProcess::WaitExit(int timeoutMs, int* status) {
  // On a timeout nothing changes: the process still counts as running and can be waited for again
  // or stopped.
  if (pid_ <= 0 || !WaitChild(pid_, timeoutMs, status)) return false;
  pid_ = -1;
  CloseInput();
  if (reader_.joinable()) reader_.join();
  return true;
}

bool PeerProcess::Write(const std::string& text) {
  if (input_ < 0) return false;
  // A partial write also counts as failure, though some of the text has then reached the peer.
  return write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void PeerProcess::ReadLines(int fd, size_t stampLength) {
  std::string pending;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(chunk, static_cast<size_t>(n));
    // A read can end in the middle of a line. From "ab\ncd" the line "ab" is taken and "cd" stays
    // in pending until its newline arrives.
    size_t start = 0, end;
    std::vector<std::string> complete;
    while ((end = pending.find('\n', start)) != std::string::npos) {
      std::string line = pending.substr(start, end - start);
      // With a stampLength of 3, "12 ok" becomes "ok", while a line of three characters or fewer
      // is kept whole.
      complete.push_back(line.size() > stampLength ? line.substr(stampLength) : line);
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
  // Set under the mutex, so a waiter cannot miss the change between testing its condition and
  // going to sleep.
  ended_ = true;
  changed_.notify_all();
}

std::vector<std::string> PeerProcess::Lines() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return lines_;
}

bool PeerProcess::WaitUntil(const std::function<bool(const std::vector<std::string>&, bool)>& condition,
                            int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition runs with mutex_ held, so it must use the lines it is given; calling Lines()
  // from it would lock the mutex twice. On a timeout its last value is returned.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return condition(lines_, ended_); });
}
