// The load driver (bench/load_driver) with two cameras on 127.0.100.1 and .2:
// FFmpeg pulls each camera's JPEG and MPEG-4 stream over UDP and interleaved
// TCP for two seconds; every picture it decodes must be one of the encoder's,
// in the encoder's order; the HTTP status document and
// the event login answer as the camera's; SIGTERM prints the summary; the
// send log times each picture against its schedule and its sender reports.
// Needs GStreamer's gst-launch-1.0 (for the captures) and ffmpeg: without them
// the test is skipped, except under CI=true, where it fails.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "net/base64.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kCameras[] = {"127.0.100.1", "127.0.100.2"};
constexpr const char* kPassword = "load-test-secret";
constexpr int kWaitMs = 15000;  // upper bound for the driver to listen; never slept out

bool InCi() {
  const char* ci = getenv("CI");
  return ci && std::string(ci) == "true";
}

std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int s = pclose(p);
  if (status) *status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
  return out;
}

// One TCP exchange with a camera: sends request, returns everything until the peer closes
// (or stop appears in the answer).
std::string Exchange(const char* address, int port, const std::string& request, const std::string& stop = "") {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, address, &a.sin_addr);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    if (!request.empty()) send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    pollfd pfd{fd, POLLIN, 0};
    char buf[4096];
    while (poll(&pfd, 1, 5000) > 0) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, size_t(n));
      if (!stop.empty() && answer.find(stop) != std::string::npos) break;
    }
  }
  close(fd);
  return answer;
}

// The picture hashes of FFmpeg's framemd5 output, in order; other lines (errors) are counted.
std::vector<std::string> PictureHashes(const std::string& out, int* errors) {
  std::vector<std::string> hashes;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    if (line.rfind("0,", 0) == 0) {
      std::string hash = line.substr(line.rfind(',') + 1);
      hash.erase(0, hash.find_first_not_of(' '));
      hashes.push_back(hash);
    } else if (!line.empty() && line[0] != '#' && errors) {
      ++*errors;
    }
  }
  return hashes;
}

std::string Transform(std::string s) {
  for (char& c : s) c = char(~((uint8_t(c) << 4) | (uint8_t(c) >> 4)));
  return s;
}

class LoadDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path build = fs::path(CORVANE_MODULE_PATH).parent_path();
    driver_ = (build / "bench" / "load_driver").string();
    if (!fs::exists(driver_)) GTEST_SKIP() << "bench programs not built (CORVANE_BENCH=OFF)";
    int status = 0;
    bool ffmpeg = system("command -v ffmpeg >/dev/null") == 0;
    std::string files = RunCommand(std::string(CORVANE_SOURCE_DIR) + "/bench/load_capture.sh " +
                                (build / "load_capture").string() + " 2>&1", &status);
    if (status != 0 || !ffmpeg) {
      if (InCi()) FAIL() << "GStreamer or ffmpeg missing: " << files;
      GTEST_SKIP() << "GStreamer or ffmpeg missing: " << files;
    }
    std::string jpeg = files.substr(0, files.find('\n'));
    std::string mpeg4 = files.substr(files.find('\n') + 1);
    mpeg4 = mpeg4.substr(0, mpeg4.find('\n'));
    capture_["jpeg"] = jpeg;
    capture_["mpeg4"] = mpeg4;

    char pattern[] = "/tmp/load_driver_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    sendLog_ = dir_ + "/sent.txt";
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      dup2(pipefd[1], 1);
      close(pipefd[0]);
      close(pipefd[1]);
      setenv("LOAD_PASSWORD", kPassword, 1);
      execl(driver_.c_str(), driver_.c_str(), "--jpeg", jpeg.c_str(), "--mpeg4", mpeg4.c_str(), "--count", "2",
            "--first", "1", "--motion-every", "1", "--seconds", "60", "--send-log", sendLog_.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(pipefd[1]);
    out_ = pipefd[0];
    ASSERT_TRUE(ReadUntil("load_driver ready", kWaitMs)) << output_;
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  bool ReadUntil(const std::string& text, int ms) {
    pollfd pfd{out_, POLLIN, 0};
    while (output_.find(text) == std::string::npos) {
      if (poll(&pfd, 1, ms) <= 0) return false;
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      output_.append(buf, size_t(n));
    }
    return true;
  }
  // The summary after SIGTERM, and the driver's exit status.
  int Stop() {
    kill(pid_, SIGTERM);
    ReadUntil("load_driver summary", kWaitMs);
    ReadUntil("\n", 1000);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string driver_, output_, dir_, sendLog_;
  std::map<std::string, std::string> capture_;
  pid_t pid_ = -1;
  int out_ = -1;
};

TEST_F(LoadDriver, StreamsStatusEventsAndSummary) {
  // The encoder's own pictures, in order, from the files written beside the captures.
  std::map<std::string, std::vector<std::string>> encoded;
  for (const auto& [kind, format] : {std::pair<std::string, std::string>{"jpeg", "mjpeg"}, {"mpeg4", "m4v"}}) {
    std::string file = capture_[kind].substr(0, capture_[kind].size() - 3) + format;
    encoded[kind] = PictureHashes(RunCommand("ffmpeg -nostdin -hide_banner -loglevel error -f " + format + " -i " +
                                                 file + " -fps_mode passthrough -f framemd5 - 2>&1",
                                             nullptr),
                                  nullptr);
    ASSERT_EQ(encoded[kind].size(), 100u) << file;
  }
  // Every stream over both transports: each picture FFmpeg decodes is one of the encoder's, in the
  // encoder's order from the first (the replay starts at a key frame), at most a picture or two lost.
  struct Pull { const char* camera; const char* path; const char* transport; };
  const Pull pulls[] = {{kCameras[0], "jpeg", "udp"}, {kCameras[0], "mpeg4", "tcp"},
                        {kCameras[1], "mpeg4", "udp"}, {kCameras[1], "jpeg", "tcp"}};
  for (const Pull& p : pulls) {
    SCOPED_TRACE(std::string(p.camera) + " " + p.path + " " + p.transport);
    std::string url = std::string("rtsp://admin:") + kPassword + "@" + p.camera + ":554/" + p.path + "/media.asp";
    // Client ports clear of the plug-in's allocator range used by other tests.
    std::string cmd = std::string("timeout 30 ffmpeg -nostdin -hide_banner -loglevel error -min_port 52100 "
                                  "-max_port 52199 -rtsp_transport ") + p.transport + " -i " + url +
                      " -t 2 -fps_mode passthrough -f framemd5 - 2>&1";
    int status = -1;
    std::string out = RunCommand(cmd, &status);
    int errors = 0;
    std::vector<std::string> pictures = PictureHashes(out, &errors);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(errors, 0) << out;
    // Two seconds at 25 frames/s; a few may fall at either end.
    EXPECT_GE(pictures.size(), 40u) << out;
    EXPECT_LE(pictures.size(), 52u) << out;
    const std::vector<std::string>& sent = encoded[p.path];
    size_t previous = 0;
    for (size_t i = 0; i < pictures.size(); ++i) {
      size_t at = size_t(std::find(sent.begin(), sent.end(), pictures[i]) - sent.begin());
      ASSERT_LT(at, sent.size()) << "picture " << i << " is none of the encoder's";
      size_t step = (at + sent.size() - previous) % sent.size();
      if (i == 0) EXPECT_LE(at, 2u) << "the replay starts at its first picture";
      else EXPECT_TRUE(step >= 1 && step <= 3) << "picture " << i << " is the encoder's " << at << " after " << previous;
      previous = at;
    }
  }

  // The status document behind Basic authentication, and the refusal without it.
  std::string auth = Base64Encode(std::string("admin:") + kPassword);
  std::string status = Exchange(kCameras[1], 80,
                                "GET /cgi-bin/adm/param_set.cgi?API_MODE=get_status&page=all HTTP/1.0\r\n"
                                "Authorization: Basic " + auth + "\r\n\r\n");
  EXPECT_EQ(status.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << status;
  EXPECT_NE(status.find("\r\n\r\n[model_serial_param]\r\nmodel : CVN-2100\r\n"), std::string::npos) << status;
  EXPECT_NE(status.find("jpeg_res : vga \r\n"), std::string::npos) << status;
  std::string refused = Exchange(kCameras[1], 80,
                                 "GET /cgi-bin/adm/param_set.cgi?API_MODE=get_status&page=all HTTP/1.0\r\n\r\n");
  EXPECT_EQ(refused.rfind("HTTP/1.0 401 ", 0), 0u) << refused;
  // A change is answered with the changed section and shows in the next status; a read-only group refuses.
  std::string changed = Exchange(kCameras[1], 80,
                                 "POST /cgi-bin/adm/param_set.cgi HTTP/1.0\r\nAuthorization: Basic " + auth +
                                     "\r\nContent-Length: 34\r\n\r\nAPI_MODE=ntp_param&ip_add=10.0.0.9");
  EXPECT_NE(changed.find("\r\n\r\n[ntp_param]\r\nenable : off\r\nip_add : 10.0.0.9\r\n"), std::string::npos) << changed;
  std::string model = Exchange(kCameras[1], 80,
                               "GET /cgi-bin/adm/param_set.cgi?API_MODE=model_serial_param&model=X HTTP/1.0\r\n"
                               "Authorization: Basic " + auth + "\r\n\r\n");
  EXPECT_EQ(model.rfind("HTTP/1.0 400 ", 0), 0u) << model;

  // The event login dialogue, transformed both ways, then a motion line.
  std::string events = Exchange(kCameras[0], 58011,
                                Transform(std::string("admin\n") + kPassword + "\n"),
                                Transform("event motion_detection on\n"));
  EXPECT_EQ(Transform(events),
            "id:\npass:\nevent msg server login ok\nevent motion_detection on\n");
  std::string failed = Exchange(kCameras[0], 58011, Transform("admin\nwrong\n"));
  EXPECT_EQ(Transform(failed), "id:\npass:\nevent msg server login failed\n");

  // The summary names the four streams, each with pictures and packets sent.
  ASSERT_EQ(Stop(), 0) << output_;
  for (const char* cam : kCameras)
    for (const char* kind : {"jpeg", "mpeg4"}) {
      std::string prefix = std::string("load_driver stream ") + cam + " " + kind + " sessions=1 frames=";
      size_t at = output_.find(prefix);
      ASSERT_NE(at, std::string::npos) << prefix << "\n" << output_;
      EXPECT_GE(atoi(output_.c_str() + at + prefix.size()), 40) << output_;
    }
  EXPECT_NE(output_.find("load_driver summary seconds="), std::string::npos) << output_;
  EXPECT_EQ(output_.find(kPassword), std::string::npos) << "the password is never printed";

  // The send log: a line per picture sent, as many as the lateness summary counts.
  struct Line { int camera, kind, tcp; std::string ssrc; uint32_t rtp; long long frameNs, sentNs, lateNs; int beforeSr; };
  std::vector<Line> lines;
  std::ifstream log(sendLog_);
  Line l;
  while (log >> l.camera >> l.kind >> l.tcp >> l.ssrc >> l.rtp >> l.frameNs >> l.sentNs >> l.lateNs >> l.beforeSr)
    lines.push_back(l);
  EXPECT_TRUE(log.eof()) << "every line has its nine fields";
  size_t at = output_.find("load_driver lateness frames=");
  ASSERT_NE(at, std::string::npos) << output_;
  EXPECT_EQ(std::stoul(output_.substr(at + 28)), lines.size()) << output_;
  std::map<std::string, const Line*> previous;  // by SSRC
  std::map<std::pair<int, int>, int> timed;      // (camera, tcp) -> pictures timed after a sender report
  for (const Line& line : lines) {
    SCOPED_TRACE(std::to_string(line.camera) + " " + line.ssrc + " " + std::to_string(line.rtp));
    // The 1 ms tick sends a picture when it is due, never before.
    EXPECT_GE(line.lateNs, 0);
    EXPECT_LT(line.lateNs, 500000000);
    if (line.sentNs < 0) {
      EXPECT_EQ(line.tcp, 1) << "only interleaved bytes wait in a buffer";
      continue;
    }
    if (!line.beforeSr) {
      // The sender report maps each timestamp to the wall-clock time the
      // picture was due: sent minus frame time is its lateness, to within an
      // RTP tick and the two clocks' drift since the report.
      EXPECT_NEAR(double(line.sentNs - line.frameNs), double(line.lateNs), 500000.0);
      ++timed[{line.camera, line.tcp}];
    }
    auto it = previous.find(line.ssrc);
    if (it != previous.end()) {
      // 25 frames/s: 3600 RTP ticks and 40 ms of frame time a picture.
      const uint32_t steps = (line.rtp - it->second->rtp) / 3600;
      EXPECT_EQ(line.rtp - it->second->rtp, steps * 3600);
      EXPECT_GE(steps, 1u);
      if (!line.beforeSr && !it->second->beforeSr) {
        EXPECT_NEAR(double(line.frameNs - it->second->frameNs), steps * 40e6, 30000.0);
      }
    }
    previous[line.ssrc] = &line;
  }
  // Both cameras over UDP and over TCP, with most pictures after the first report (1 s after PLAY).
  for (int camera : {1, 2})
    for (int tcp : {0, 1}) EXPECT_GE((timed[{camera, tcp}]), 20) << camera << " " << tcp;
}

}  // namespace
