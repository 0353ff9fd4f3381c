// Surroundings of the end-to-end streaming tests: the plug-in's manager and
// its I/O loop on a thread of its own, as the host's Read runs it; a
// recording host; devices whose one video input streams from a GStreamer RTSP
// server with connection information of the test's choosing; and the frames
// the input completes handed on as the camera input does (the video input's
// frame records, the audio input's records).
#pragma once

#include <gtest/gtest.h>
#include <tinyxml.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plugin/manager.h"
#include "plugin/plugin_instance.h"
#include "ptypes/clock.h"
#include "stream/port_pair_allocator.h"
#include "support/recording_host.h"
#include "support/rtsp_test_device.h"

namespace e2e {

// Host addresses of device 1: its video input 0 and its audio input 0.
constexpr uint32_t kVideoSource = 0x00290100;
constexpr uint32_t kAudioSource = 0x00290110;
constexpr uint32_t kMediaFormat = 0x01000000;

// Each test takes one slot (1..50), as the tests run side by side: the
// server address 127.0.24.N, 10 UDP port pairs for the plug-in in
// 46000..46999 (bound on the wildcard address) and 20 ports for the server's
// own RTP and RTCP in 47000..47999 (bound on its address). Slot 50's ports
// belong to bench/rtsp_ingest_bench.sh.
struct Slot {
  int n;
  std::string Address() const { return "127.0.24." + std::to_string(n); }
  uint16_t FirstPort() const { return static_cast<uint16_t>(46000 + 20 * (n - 1)); }
  static constexpr int32_t kPairs = 10;
  std::vector<std::string> ServerArgs() const {
    const int low = 47000 + 20 * (n - 1);
    return {"--udp-ports", std::to_string(low) + "-" + std::to_string(low + 19)};
  }
};

// How a device of the test reaches its camera.
struct DeviceSetup {
  std::string host;
  std::string user;
  std::string password;
  RTSPConnectionInfo info;
  bool audio = false;
  // Entered into every pass's write set: a descriptor that never gets ready,
  // so that a pass with nothing else to wait on waits in select for its full
  // second instead of napping, which a frozen clock would turn into time.
  int holdFd = -1;
};

// The device's input hands each completed frame on as the camera input does:
// video behind the key-frame wait as the input's frame records, audio as its
// audio input's records.
class HostDevice : public RTSPTestDevice {
 public:
  HostDevice(uint32_t number, const DeviceSetup& setup)
      : RTSPTestDevice(number, setup.host, setup.info, setup.user, setup.password) {
    RtspInput()->deliverToHost = true;
    RtspInput()->keepFrames = false;
    if (setup.audio) SetAudioInputCount(1);
    connectionFd = setup.holdFd;
  }
};

inline std::map<uint32_t, DeviceSetup>& Setups() {
  static std::map<uint32_t, DeviceSetup> setups;
  return setups;
}

inline ipDevice* MakeDevice(uint32_t number) {
  auto it = Setups().find(number);
  return it != Setups().end() ? new HostDevice(number, it->second) : nullptr;
}

inline RTSPConnectionInfo Connection(CodecType video, CodecType audio, const std::string& path, bool tcp,
                                     bool rtcp = true) {
  RTSPConnectionInfo info;
  info.videoCodec = video;
  info.audioCodec = audio;
  info.streamPath = path;
  info.useTCP = tcp;
  info.useRTCP = rtcp;
  return info;
}

// A scratch folder, removed with everything in it (kept, for a look at what
// was delivered, when CORVANE_E2E_KEEP is set).
class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/corvane-e2e-XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    if (getenv("CORVANE_E2E_KEEP") != nullptr) {
      fprintf(stderr, "kept %s\n", path_.c_str());
      return;
    }
    if (!path_.empty() && system(("rm -rf '" + path_ + "'").c_str()) != 0) {
      // Left in /tmp.
    }
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class StreamEnv : public ::testing::Test {
 protected:
  StreamEnv() {
    GetPluginInstance()->SetSettingsFileName(dir_.File("CorvanePI.xml"));
    GetPluginInstance()->SetDeviceFactory(&MakeDevice);
    GetPluginInstance()->secondsPerConnect = 300;
    if (pipe(holdPipe_) != 0) holdPipe_[0] = holdPipe_[1] = -1;
  }
  ~StreamEnv() override {
    StopLoop();
    manager_.reset();
    Setups().clear();
    GetPluginInstance()->SetDeviceFactory(nullptr);
    GetPluginInstance()->SetSettingsFileName("");
    GetPluginInstance()->secondsPerConnect = 300;
    Clock::Thaw();
    for (int fd : holdPipe_)
      if (fd >= 0) close(fd);
  }

  void UsePorts(const Slot& slot) { PortPairAllocator::Instance().SetRange(slot.FirstPort(), Slot::kPairs); }
  // The read end of a pipe: never writable, so never ready in a write set.
  int HoldFd() const { return holdPipe_[0]; }

  // The device joins the plug-in as the host adds one: a configuration
  // document through the queue, handled by the loop.
  void AddDevice(uint32_t number, const DeviceSetup& setup) {
    Setups()[number] = setup;
    std::string device = "<Device Number=\"" + std::to_string(number) + "\" ipAddress=\"" + setup.host + "\"";
    if (!setup.user.empty()) device += " username=\"" + setup.user + "\" password=\"" + setup.password + "\"";
    Configure(device + " Enabled=\"1\" />");
  }
  void SetDeviceEnabled(uint32_t number, bool enabled) {
    Configure("<Device Number=\"" + std::to_string(number) + "\" Enabled=\"" + (enabled ? "1" : "0") + "\" />");
  }
  void Configure(const std::string& deviceElement) {
    buffers_.push_back("<Nexo Delta=\"1\"><Devices ID=\"2686976\">" + deviceElement + "</Devices></Nexo>");
    const std::string& text = buffers_.back();
    manager_->post(new Msg(kMsgIoctl, text.data(), static_cast<int32_t>(text.size()), 0));
  }

  void StartLoop() {
    loop_ = std::thread([this] { manager_->RunLoop(); });
  }
  void StopLoop() {
    if (!loop_.joinable()) return;
    manager_->RequestClose();
    loop_.join();
  }

  // Polls until condition holds; false after timeoutMs of real time.
  static bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  size_t VideoFrames() const { return host_.Count(kRecordVideo, kVideoSource); }
  // Connected reports of device 1's input 0, in order: true, false, ...
  std::vector<bool> ConnectedReports() const {
    std::vector<bool> out;
    for (const auto& r : host_.OfKind(kRecordReport)) {
      const std::string text = r.text();
      if (text.find("Connected=\"1\"") != std::string::npos) out.push_back(true);
      if (text.find("Connected=\"0\"") != std::string::npos) out.push_back(false);
    }
    return out;
  }

  ScratchDir dir_;
  RecordingHost host_;
  std::unique_ptr<ipManager> manager_{new ipManager};
  std::thread loop_;
  std::deque<std::string> buffers_;
  int holdPipe_[2] = {-1, -1};
};

}  // namespace e2e
