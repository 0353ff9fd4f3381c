// refhost's live page as a user's browser sees it: the camera simulator
// plays two cameras (JPEG and MPEG-4), refhost loads the module with
// --serve, and headless Chromium loads the page. The pictures the page
// fetches must be pictures the simulator's encoders made; the counts must
// grow between loads; a camera killed in the simulator must be shown lost
// and then back; no password may appear in the page or its JSON.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/camsim_process.h"
#include "support/peer_process.h"

namespace {

constexpr const char* kJpegCamera = "127.0.66.1";
constexpr const char* kMpeg4Camera = "127.0.66.2";
constexpr const char* kServeHost = "127.0.66.3";
constexpr int kServePort = 8066;
constexpr const char* kPassword = "live-View-Pw-66";
constexpr const char* kChromium = "/usr/bin/chromium";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The picture hashes FFmpeg gives for a file, every picture converted to
// RGB (as refhost stores a decoded MPEG-4 picture), in order.
std::vector<std::string> PictureHashes(const std::string& file, const std::string& format) {
  std::string command = "ffmpeg -nostdin -v error " + (format.empty() ? "" : "-f " + format + " ") + "-i '" + file +
                        "' -fps_mode passthrough -pix_fmt rgb24 -f framemd5 - 2>/dev/null";
  std::vector<std::string> hashes;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return hashes;
  char line[512];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    if (text.empty() || text[0] == '#') continue;
    const size_t comma = text.rfind(',');
    if (comma == std::string::npos) continue;
    std::string hash = text.substr(comma + 1);
    hash.erase(0, hash.find_first_not_of(' '));
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    hashes.push_back(hash);
  }
  pclose(pipe);
  return hashes;
}

class LiveView : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-live-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    refhost_.Stop(SIGTERM);
    if (!dir_.empty() && system(("rm -rf '" + dir_ + "'").c_str()) != 0) ADD_FAILURE();
  }

  // One Chromium run on the page: "--dump-dom" returns the page as the
  // script left it; "--screenshot=FILE" writes a picture of it.
  std::string Chromium(const std::string& what) {
    const std::string profile = dir_ + "/chromium-" + std::to_string(++runs_);
    std::string command = std::string("timeout 60 ") + kChromium +
                          " --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking"
                          " --disable-component-update --disable-sync --user-data-dir=" + profile +
                          (geteuid() == 0 ? " --no-sandbox" : "") +
                          " --window-size=1280,900 --virtual-time-budget=2500 " + what + " " + PageUrl() + " > " +
                          dir_ + "/dom.html 2> " + dir_ + "/chromium.log";
    const int status = system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadAll(dir_ + "/chromium.log");
    if (system(("rm -rf '" + profile + "'").c_str()) != 0) ADD_FAILURE() << "cannot remove " << profile;
    return ReadAll(dir_ + "/dom.html");
  }
  std::string PageUrl() const { return "http://" + std::string(kServeHost) + ":" + std::to_string(kServePort) + "/"; }
  std::string Get(const std::string& path, std::string* type = nullptr) {
    httplib::Client client(kServeHost, kServePort);
    client.set_read_timeout(5);
    auto res = client.Get(path.c_str());
    if (!res || res->status != 200) return "";
    if (type != nullptr) *type = res->get_header_value("Content-Type");
    return res->body;
  }
  // Polls the JSON view until it contains every fragment (real time:
  // refhost and the cameras run on their own).
  bool WaitJson(const std::vector<std::string>& fragments, int seconds, std::string* json = nullptr) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::string text;
    do {
      text = Get("/state.json");
      bool all = !text.empty();
      for (const std::string& f : fragments) all = all && text.find(f) != std::string::npos;
      if (all) {
        if (json != nullptr) *json = text;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (std::chrono::steady_clock::now() < end);
    if (json != nullptr) *json = text;
    return false;
  }
  static std::string Attribute(const std::string& dom, const std::string& id, const std::string& name) {
    std::smatch m;
    const std::regex tag("<[a-z]+ [^>]*id=\"" + id + "\"[^>]*>");
    if (!std::regex_search(dom, m, tag)) return "";
    const std::string element = m.str();
    std::smatch value;
    if (!std::regex_search(element, value, std::regex(" " + name + "=\"([^\"]*)\""))) return "";
    return value[1].str();
  }
  static long Frames(const std::string& dom, const std::string& stream) {
    const std::string text = Attribute(dom, "stream-" + stream, "data-frames");
    return text.empty() ? -1 : std::stol(text);
  }
  void ExpectNoPassword(const std::string& text, const std::string& what) {
    EXPECT_EQ(text.find(kPassword), std::string::npos) << what << " shows a camera password";
  }

  std::string dir_;
  int runs_ = 0;
  PeerProcess refhost_;
};

TEST_F(LiveView, PageShowsTwoCamerasLiveWithTheirPicturesAndACameraLostThenBack) {
  if (access(kChromium, X_OK) != 0) {
    if (RunningInCi()) FAIL() << kChromium << " is missing (tools/install_deps.sh installs it)";
    GTEST_SKIP() << kChromium << " is missing";
  }
  const std::vector<std::string> options = {"--password", kPassword};
  CamSimProcess jpeg({std::string(kJpegCamera) + ",codec=jpeg,noaudio,model=CVN-2100J,motion-every=2,sensor-every=3"},
                     options);
  CamSimProcess mpeg4({std::string(kMpeg4Camera) + ",codec=mpeg4,noaudio,model=CVN-2100M,motion-every=2"}, options);
  ASSERT_CAMSIM_STARTS(jpeg);
  ASSERT_CAMSIM_STARTS(mpeg4);

  const std::string config = dir_ + "/config.xml", later = dir_ + "/later.xml";
  // Once both are identified: a camera that went away is asked for again
  // every second.
  std::ofstream(later) << "<Nexo Delta=\"0\"><Servers><Server><Globals SecondsPerConnect=\"1\"/></Server></Servers>"
                          "</Nexo>";
  std::ofstream(config) << "<Nexo Delta=\"1\"><Devices ID=\"2686976\">"
                           "<Device Number=\"1\" Enabled=\"1\" ipAddress=\""
                        << kJpegCamera << "\" Port=\"80\" username=\"admin\" password=\"" << kPassword
                        << "\"/><Device Number=\"2\" Enabled=\"1\" ipAddress=\"" << kMpeg4Camera
                        << "\" Port=\"80\" username=\"admin\" password=\"" << kPassword
                        << "\"/></Devices></Nexo>";
  setenv("CORVANE_FIRST_RTP_PORT", "56660", 1);
  setenv("CORVANE_RTP_PORT_COUNT", "20", 1);
  std::string error;
  ASSERT_TRUE(refhost_.Spawn({CORVANE_REFHOST_PATH, "--module", CORVANE_MODULE_PATH, "--config", config,
                              "--when-identified", later, "--seconds",
                              "300", "--serve", std::string(kServeHost) + ":" + std::to_string(kServePort)},
                             dir_ + "/refhost.err", false, 0, &error))
      << error;
  unsetenv("CORVANE_FIRST_RTP_PORT");
  unsetenv("CORVANE_RTP_PORT_COUNT");
  ASSERT_TRUE(refhost_.WaitUntil(
      [](const std::vector<std::string>& lines, bool) {
        for (const auto& l : lines)
          if (l.find("refhost: live view at http://127.0.66.3:8066/") != std::string::npos) return true;
        return false;
      },
      20000))
      << ReadAll(dir_ + "/refhost.err");

  // Both streams with a picture: the MPEG-4 one decoded by FFmpeg.
  std::string json;
  ASSERT_TRUE(WaitJson({"\"url\":\"/picture/290100?n=", "\"url\":\"/picture/290200?n=", "\"type\":\"image/png\""}, 30,
                       &json))
      << json;
  ExpectNoPassword(json, "the JSON view");

  const std::string first = Chromium("--dump-dom");
  ExpectNoPassword(first, "the page");
  for (const char* name : {"CVN-2100J", "CVN-2100M"})
    EXPECT_NE(first.find(std::string("<span class=\"name\">") + name + "</span>"), std::string::npos) << first;
  for (const char* address : {kJpegCamera, kMpeg4Camera})
    EXPECT_NE(first.find(std::string("<span class=\"address\">") + address + ":80</span>"), std::string::npos)
        << first;

  // Each stream's picture, fetched as the page fetches it, is one the
  // camera's encoder produced.
  const struct {
    const char* stream;
    const char* camera;
    const char* kind;
    const char* teeFormat;
    const char* type;
    CamSimProcess* sim;
  } pictures[] = {
      {"290100", kJpegCamera, "jpeg", "mjpeg", "image/jpeg", &jpeg},
      {"290200", kMpeg4Camera, "mpeg4", "m4v", "image/png", &mpeg4},
  };
  for (const auto& p : pictures) {
    SCOPED_TRACE(p.stream);
    const std::string src = Attribute(first, "picture-" + std::string(p.stream), "src");
    ASSERT_EQ(src.rfind(std::string("/picture/") + p.stream + "?n=", 0), 0u) << first;
    std::string type;
    const std::string bytes = Get(src, &type);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(type, p.type);
    const std::string file = dir_ + "/picture-" + p.stream;
    std::ofstream(file, std::ios::binary) << bytes;
    const std::vector<std::string> shown = PictureHashes(file, "");
    ASSERT_EQ(shown.size(), 1u) << "the picture does not decode to one picture";
    const std::vector<std::string> tees = p.sim->TeeFiles(p.camera, p.kind);
    ASSERT_FALSE(tees.empty());
    const std::vector<std::string> encoded = PictureHashes(tees.back(), p.teeFormat);
    ASSERT_GT(encoded.size(), 10u);
    EXPECT_NE(std::find(encoded.begin(), encoded.end(), shown[0]), encoded.end())
        << "the page's picture is none of the " << encoded.size() << " pictures the encoder produced";
  }

  // A few seconds later the counts have grown.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::string second = Chromium("--dump-dom");
  for (const char* stream : {"290100", "290200"}) {
    EXPECT_GT(Frames(first, stream), 0) << stream;
    EXPECT_GT(Frames(second, stream), Frames(first, stream)) << stream;
    EXPECT_EQ(Attribute(second, "stream-" + std::string(stream), "data-state"), "streaming");
  }

  // The MPEG-4 camera vanishes: shown lost (its connection closes at once;
  // at the latest the receive timeout tells), the other camera streams on.
  mpeg4.Kill();
  EXPECT_TRUE(WaitJson({"\"address\":\"0x290200\",\"kind\":\"video\""}, 5));
  EXPECT_TRUE(WaitJson({"\"state\":\"lost\""}, 15, &json)) << json;
  const std::string lost = Chromium("--dump-dom");
  EXPECT_EQ(Attribute(lost, "camera-2", "data-state"), "lost") << lost;
  EXPECT_EQ(Attribute(lost, "stream-290200", "data-state"), "lost");
  EXPECT_EQ(Attribute(lost, "camera-1", "data-state"), "streaming");

  // Back: the camera again, and frames from it.
  ASSERT_CAMSIM_STARTS(mpeg4);
  EXPECT_TRUE(WaitJson({"\"state\":\"streaming\",\"lost_by\":\"\",\"losses\":1,\"back_at\":"}, 30, &json)) << json;
  const std::string back = Chromium("--dump-dom");
  EXPECT_EQ(Attribute(back, "camera-2", "data-state"), "streaming") << back;
  EXPECT_EQ(Attribute(back, "stream-290200", "data-state"), "streaming");
  EXPECT_NE(back.find("lost 1 time(s), back since"), std::string::npos);
  ExpectNoPassword(back, "the page");
  ExpectNoPassword(Get("/state.json"), "the JSON view");

  // A picture of the page for a person, which FFmpeg reads as one picture.
  Chromium("--screenshot=" + dir_ + "/page.png");
  EXPECT_EQ(PictureHashes(dir_ + "/page.png", "").size(), 1u);

  // refhost ends on SIGTERM as on its own: the summary, no violation, and
  // (under a sanitizer) no report.
  ASSERT_EQ(kill(refhost_.Pid(), SIGTERM), 0);
  int status = -1;
  ASSERT_TRUE(refhost_.WaitExit(60000, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << ReadAll(dir_ + "/refhost.err");
  bool summary = false;
  for (const auto& line : refhost_.Lines())
    summary = summary || line.find("== protocol violations: 0") != std::string::npos;
  EXPECT_TRUE(summary) << ReadAll(dir_ + "/refhost.err");
}

}  // namespace
