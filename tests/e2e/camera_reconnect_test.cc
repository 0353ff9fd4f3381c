// The camera's timers with the plug-in's loop driven pass by pass and its
// time moved through the clock: motion holds for its 5 seconds on the clock;
// a camera that vanishes is reported as lost video once the receive timeout
// has passed, and the stream and the event channel come back with the
// camera, without restarting anything.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <utility>
#include <memory>
#include <string>
#include <vector>

#include "plugin/host_interface.h"
#include "plugin/manager.h"
#include "plugin/plugin_instance.h"
#include "ptypes/clock.h"
#include "stream/port_pair_allocator.h"
#include "support/camsim_process.h"
#include "support/host_capture.h"

namespace {

constexpr const char* kAddress = "127.0.27.26";
constexpr const char* kPassword = "reconnect-Pw-31";
constexpr uint64_t kVideo0 = 0x00290100;
// Real passes a step may take: each waits at most a second for its sockets.
constexpr int kMaxPasses = 600;

class CameraReconnect : public ::testing::Test {
 protected:
  CameraReconnect() {
    char pattern[] = "/tmp/corvane-reconnect-XXXXXX";
    const char* made = mkdtemp(pattern);
    dir_ = made != nullptr ? made : "/tmp";
    GetPluginInstance()->SetSettingsFileName(dir_ + "/CorvanePI.xml");
    GetPluginInstance()->SetDeviceFactory(nullptr);
    savedPace_ = GetPluginInstance()->secondsPerConnect;
    GetPluginInstance()->secondsPerConnect = 2;
    // Frozen at the real time: the camera's sender reports stay believable,
    // and timeouts happen only when the test moves the clock.
    Clock::Freeze(Clock::NowMs());
    manager_.reset(new ipManager);
  }
  ~CameraReconnect() override {
    manager_.reset();
    Clock::Thaw();
    GetPluginInstance()->SetSettingsFileName("");
    GetPluginInstance()->secondsPerConnect = savedPace_;
    if (dir_ != "/tmp" && system(("rm -rf '" + dir_ + "'").c_str()) != 0) perror("rm");
  }

  // Each test its own local RTP ports: tests run side by side.
  void Configure(uint16_t firstRtpPort, const std::string& address = kAddress) {
    PortPairAllocator::Instance().SetRange(firstRtpPort, 40);
    const std::string text = std::string("<Nexo Delta=\"1\"><Devices ID=\"2686976\"><Device Number=\"1\" ipAddress=\"") +
                             address + "\" Port=\"80\" username=\"admin\" password=\"" + kPassword +
                             "\" Enabled=\"1\" /></Devices></Nexo>";
    std::vector<char> buffer(text.begin(), text.end());
    manager_->post(new Msg(kMsgIoctl, buffer.data(), static_cast<int32_t>(buffer.size()), 0));
    manager_->processmsgs();
  }
  bool PassUntil(const std::function<bool()>& done, int maxPasses = kMaxPasses) {
    for (int i = 0; i < maxPasses; ++i) {
      if (done()) return true;
      manager_->RunPass();
    }
    return done();
  }
  size_t ReportsWith(const std::string& fragment) const {
    size_t n = 0;
    for (const CapturedRecord& r : host_.OfKind(kRecordReport))
      if (r.text().find(fragment) != std::string::npos) ++n;
    return n;
  }
  // Video frames of input 0 after the first `skip`, and how many of them
  // carry the motion flag.
  std::pair<size_t, size_t> FramesAndMarked(size_t skip) const {
    size_t frames = 0, marked = 0, seen = 0;
    for (const CapturedRecord& r : host_.OfKind(kRecordVideo)) {
      if (r.raw.source != kVideo0 || seen++ < skip) continue;
      ++frames;
      if ((r.raw.u.media.flags & 0x80) != 0) ++marked;
    }
    return {frames, marked};
  }
  size_t VideoFrames() const {
    size_t n = 0;
    for (const CapturedRecord& r : host_.OfKind(kRecordVideo))
      if (r.raw.source == kVideo0) ++n;
    return n;
  }

  std::string dir_;
  int32_t savedPace_ = 300;
  HostCapture host_;
  std::unique_ptr<ipManager> manager_;
};

TEST_F(CameraReconnect, ACameraThatVanishesIsReportedLostAndStreamsAgainWhenItIsBack) {
  CamSimProcess sim({std::string(kAddress) + ",codec=jpeg,noaudio"}, {"--password", kPassword});
  ASSERT_CAMSIM_STARTS(sim);
  Configure(48600);
  ASSERT_TRUE(PassUntil([&] { return ReportsWith("Connected=\"1\"") == 1 && VideoFrames() >= 10; }));
  ASSERT_TRUE(sim.WaitFor("login user=admin -> ok", 1, 5000));

  // The camera is switched off: nothing arrives any more. Once the receive
  // timeout has passed on the clock the stream is reported lost.
  sim.Kill();
  for (int i = 0; i < 3; ++i) manager_->RunPass();
  EXPECT_EQ(ReportsWith("Connected=\"0\""), 0u) << "not before the timeout";
  Clock::Advance(11000);
  ASSERT_TRUE(PassUntil([&] { return ReportsWith("Connected=\"0\"") == 1; }, 5));
  const size_t framesWhenLost = VideoFrames();

  // Back again: the next attempt, at the plug-in's pace, finds it.
  ASSERT_CAMSIM_STARTS(sim);
  Clock::Advance(2000);
  ASSERT_TRUE(PassUntil([&] { return ReportsWith("Connected=\"1\"") == 2 && VideoFrames() >= framesWhenLost + 10; }))
      << sim.Matching(" rtsp ").size();
  ASSERT_TRUE(sim.WaitFor("login user=admin -> ok", 1, 5000));
  ASSERT_EQ(sim.ControlAnswer(std::string("sensor ") + kAddress + " 1 on"), "ok sent=1");
  EXPECT_TRUE(PassUntil([&] { return ReportsWith("<Trigger><Input Number=\"0\" Alarm=\"1\"") == 1; }));
  // One device all along: the plug-in was not restarted.
  EXPECT_NE(manager_->GetDevice(1), nullptr);
  for (const std::string& line : host_.Logs()) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
}

TEST_F(CameraReconnect, MotionMarksFramesForItsHoldTimeOnTheClock) {
  const std::string address = "127.0.27.27";
  CamSimProcess sim({address + ",codec=jpeg,noaudio"}, {"--password", kPassword});
  ASSERT_CAMSIM_STARTS(sim);
  Configure(48700, address);
  ASSERT_TRUE(PassUntil([&] { return ReportsWith("Connected=\"1\"") == 1 && VideoFrames() >= 10; }));
  ASSERT_TRUE(sim.WaitFor("login user=admin -> ok", 1, 5000));
  EXPECT_EQ(FramesAndMarked(0).second, 0u);

  ASSERT_EQ(sim.ControlAnswer("motion " + address), "ok sent=1");
  ASSERT_TRUE(PassUntil([&] { return ReportsWith("Motion=\"1\"") == 1; }));
  size_t start = VideoFrames();
  ASSERT_TRUE(PassUntil([&] { return VideoFrames() >= start + 10; }));
  // The hold counts whole seconds of the clock: 3.9 seconds after the event
  // it still holds, wherever in its second the event came.
  Clock::Advance(3900);
  start = VideoFrames();
  ASSERT_TRUE(PassUntil([&] { return VideoFrames() >= start + 10; }));
  EXPECT_EQ(ReportsWith("Motion=\"0\""), 0u);
  std::pair<size_t, size_t> held = FramesAndMarked(start);
  EXPECT_EQ(held.second, held.first) << "every frame within the hold time is marked";
  // 5.1 seconds after it, 5 whole seconds have passed: the flag clears at
  // the next pass, and is reported once.
  Clock::Advance(1200);
  ASSERT_TRUE(PassUntil([&] { return ReportsWith("Motion=\"0\"") == 1; }));
  start = VideoFrames();
  ASSERT_TRUE(PassUntil([&] { return VideoFrames() >= start + 10; }));
  EXPECT_EQ(FramesAndMarked(start).second, 0u);
  EXPECT_EQ(ReportsWith("Motion=\"0\""), 1u);
}

}  // namespace
