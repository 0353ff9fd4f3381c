// GStreamer's own RTSP client (rtspsrc) as a second viewer of a test server,
// started and stopped by the test: with its receiver reports and keep-alive
// requests switched off it is the client a server must time out.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace e2e {

class GstClient {
 public:
  // url: rtsp://...; ports: the UDP port range rtspsrc binds ("A-B").
  GstClient(const std::string& url, const std::string& ports, bool rtcp, bool keepAlive)
      : args_{"gst-launch-1.0", "-q", "rtspsrc", "location=" + url, "protocols=udp", "port-range=" + ports,
              std::string("do-rtcp=") + (rtcp ? "true" : "false"),
              std::string("do-rtsp-keep-alive=") + (keepAlive ? "true" : "false"), "!", "fakesink"} {}
  ~GstClient() { Stop(); }
  GstClient(const GstClient&) = delete;
  GstClient& operator=(const GstClient&) = delete;

  bool Start() {
    std::vector<char*> argv;
    for (std::string& arg : args_) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // Gone with the test process, as every peer of the tests.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      // Nothing of the test's (a server's output pipe) stays open in it.
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    return pid_ > 0;
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::vector<std::string> args_;
  pid_t pid_ = -1;
};

}  // namespace e2e
