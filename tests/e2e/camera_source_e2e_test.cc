// A camera whose media leave from another address than its RTSP connection
// and that says so with source= in its SETUP reply (RFC 2326 section 12.39):
// the module loaded by the reference host as the recording server loads it
// (dlopen, Load, Open, Read, IOCTL), the camera simulator at 127.0.60.120
// sending RTP and RTCP from 127.0.60.121 (its rtp-source switch). The
// pictures reach the host over UDP, the encoder's own, with no fallback.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/camsim_process.h"
#include "support/device_list_attribute.h"
#include "support/frame_hash.h"
#include "support/refhost_workdir.h"
#include "tools/refhost/reference_host.h"

namespace {

constexpr const char* kUser = "admin";
constexpr const char* kPassword = "e2e-Source-pw3";
constexpr uint64_t kVideo0 = 0x00290100;
constexpr std::chrono::milliseconds kWait{20000};
constexpr size_t kPictures = 45;

class CameraSourceEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("CORVANE_FIRST_RTP_PORT", "55600", 1);
    setenv("CORVANE_RTP_PORT_COUNT", "20", 1);
    ASSERT_TRUE(workdir_.Enter());
    ReferenceHost::Options options;
    options.keepFrameData = true;
    host_ = std::make_unique<ReferenceHost>(CORVANE_MODULE_PATH, options);
    ASSERT_TRUE(host_->Load());
    host_->Open();
    host_->StartRead();
  }
  void TearDown() override {
    ShutDownHost(&host_);
    workdir_.Leave();
  }
  std::vector<HostReceived> Video() const {
    std::vector<HostReceived> out;
    for (const HostReceived& r : host_->Records())
      if (r.kind == 1 && r.source == kVideo0) out.push_back(r);
    return out;
  }
  size_t Logged(const std::string& fragment) const {
    size_t n = 0;
    for (const HostLogLine& line : host_->Logs())
      if (line.text.find(fragment) != std::string::npos && line.text.find(" health") == std::string::npos) ++n;
    return n;
  }
  std::string WriteFrames(const std::vector<HostReceived>& frames, const std::string& name) const {
    return WriteFrameBytes(frames, workdir_.path(), name);
  }
  std::string Story(const CamSimProcess& sim) const {
    std::string text = "\n-- camera:";
    for (const std::string& line : sim.Matching(" rtsp ")) text += "\n" + line;
    text += "\n-- plug-in:";
    for (const HostLogLine& line : host_->Logs())
      if (line.text.find("ConfigSocket") == std::string::npos) text += "\n" + line.text;
    return text;
  }

  std::unique_ptr<ReferenceHost> host_;
  RefhostWorkdir workdir_;
};

TEST_F(CameraSourceEndToEnd, MediaFromTheDeclaredSourceReachTheHostOverUdp) {
  const std::string address = "127.0.60.120";
  const std::string source = "127.0.60.121";
  CamSimProcess sim({address + ",codec=jpeg,noaudio,rtp-source=" + source}, {"--password", kPassword});
  ASSERT_CAMSIM_STARTS(sim);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(host_->Ioctl("<Nexo Delta=\"1\"><Devices ID=\"2686976\"><Device Number=\"1\" Enabled=\"1\" ipAddress=\"" +
                           address + "\" Port=\"80\" username=\"" + kUser + "\" password=\"" + kPassword +
                           "\"></Device></Devices></Nexo>"));
  ASSERT_TRUE(host_->WaitFor([&] { return !Video().empty(); }, kWait)) << Story(sim);
  const double firstMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(host_->WaitFor([&] { return Video().size() >= kPictures; }, kWait)) << Story(sim);
  fprintf(stderr, "source=%s: first frame %.0f ms after the configuration\n", source.c_str(), firstMs);
  RecordProperty("first_frame_ms", static_cast<int>(firstMs));

  // The host turns the input off: the session ends and the camera closes
  // the encoder's file.
  ASSERT_TRUE(host_->Ioctl("<Nexo Delta=\"1\"><Devices ID=\"2686976\"><Device Number=\"1\"><Codec><Encoder>"
                           "<Channel Number=\"0\" Enabled=\"0\"/></Encoder></Codec></Device></Devices></Nexo>"));
  ASSERT_TRUE(sim.WaitFor("rtsp medium jpeg closed", 1, 20000)) << Story(sim);
  const std::vector<HostReceived> frames = Video();
  EXPECT_EQ(frames.front().frame.frameType, 1);
  const std::vector<std::string> tees = sim.TeeFiles(address, "jpeg");
  ASSERT_FALSE(tees.empty());
  EXPECT_TRUE(framehash::SamePictures(tees.back(), WriteFrames(frames, "delivered.mjpeg"), "mjpeg", kPictures));

  // Over UDP from the source, as the camera said; no fallback to TCP.
  EXPECT_FALSE(sim.Matching("rtsp SETUP reply names source=" + source).empty()) << Story(sim);
  EXPECT_EQ(Logged("interleaved over TCP"), 0u) << Story(sim);
  EXPECT_EQ(Logged("no RTP over UDP"), 0u);
}

}  // namespace
