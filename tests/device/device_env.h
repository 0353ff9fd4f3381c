// Surroundings for the device tests: a manager whose instance makes test
// devices, the settings file in a fresh folder, a capturing host and a frozen
// clock. Documents go in as the host sends them; what comes back is read from
// the captured records.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <tinyxml.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "plugin/manager.h"
#include "plugin/plugin_instance.h"
#include "ptypes/clock.h"
#include "support/host_capture.h"
#include "support/test_device.h"

// 2026-12-29 12:00:00 UTC on the date-time scale.
constexpr int64_t kTestNowMs = kUnixEpochMs + 1798545600000LL;

class DeviceEnv : public ::testing::Test {
 protected:
  DeviceEnv() {
    char pattern[] = "/tmp/corvane-device-XXXXXX";
    const char* made = mkdtemp(pattern);
    dir_ = made != nullptr ? made : "/tmp";
    GetPluginInstance()->SetSettingsFileName(dir_ + "/CorvanePI.xml");
    GetPluginInstance()->SetDeviceFactory(&CreateTestDevice);
    GetPluginInstance()->ntpAddress.clear();
    GetPluginInstance()->secondsPerConnect = 300;
    Clock::Freeze(kTestNowMs);
    manager_.reset(new ipManager);
  }
  ~DeviceEnv() override {
    manager_.reset();
    GetPluginInstance()->SetDeviceFactory(nullptr);
    GetPluginInstance()->SetSettingsFileName("");
    Clock::Thaw();
    std::string command = "rm -rf '" + dir_ + "'";
    if (dir_ != "/tmp" && system(command.c_str()) != 0) perror("rm");
  }

  // A configuration document as IOCTL hands it over: a buffer without a
  // terminating NUL, posted to the manager's queue and handled by the pass.
  void Ioctl(const std::string& text) { Post(kMsgIoctl, text); }
  // A command document as Write hands it over (target without device).
  void Write(const std::string& text) { Post(kMsgWrite, text); }
  void Post(int id, const std::string& text) {
    std::vector<char> buffer(text.begin(), text.end());
    manager_->post(new Msg(id, buffer.data(), static_cast<int32_t>(buffer.size()), 0));
    manager_->processmsgs();
  }
  // The devices section of a host configuration document.
  void Configure(const std::string& devices) {
    Ioctl("<Nexo Delta=\"1\"><Devices ID=\"2686976\">" + devices + "</Devices></Nexo>");
  }
  void Command(const std::string& devices) {
    Write("<Nexo><Devices ID=\"2686976\">" + devices + "</Devices></Nexo>");
  }
  TestDevice* Device(uint32_t number) const { return dynamic_cast<TestDevice*>(manager_->GetDevice(number)); }
  // Creates device `number` as the host would, with two of everything.
  TestDevice* MakeDevice(uint32_t number, const std::string& children = std::string()) {
    Configure("<Device Number=\"" + std::to_string(number) +
              "\" ipAddress=\"10.1.1.5\" Port=\"80\" username=\"op\" password=\"pw\" Enabled=\"1\">"
              "<Video Inputs=\"2\"/><Audio Inputs=\"2\"/><Trigger Inputs=\"2\" Outputs=\"2\"/>" +
              children + "</Device>");
    TestDevice* device = Device(number);
    if (device != nullptr) device->calls.clear();
    host_.Clear();
    return device;
  }
  std::vector<std::string> Documents(uint64_t kind) const {
    std::vector<std::string> out;
    for (const auto& r : host_.OfKind(kind)) out.push_back(r.text());
    return out;
  }
  // The last device list published, or empty.
  std::string LastList() const {
    std::vector<std::string> lists = Documents(kRecordConfig);
    return lists.empty() ? std::string() : lists.back();
  }
  // The Device element of `number` in the last list, printed compactly.
  std::string PublishedDevice(uint32_t number) const {
    TiXmlDocument document;
    document.Parse(LastList().c_str());
    TiXmlElement* root = document.FirstChildElement("Nexo");
    TiXmlElement* devices = root != nullptr ? root->FirstChildElement("Devices") : nullptr;
    for (TiXmlElement* d = devices != nullptr ? devices->FirstChildElement("Device") : nullptr; d != nullptr;
         d = d->NextSiblingElement("Device")) {
      int n = 0;
      if (d->QueryIntAttribute("Number", &n) == TIXML_SUCCESS && n == static_cast<int>(number)) {
        TiXmlPrinter printer;
        printer.SetStreamPrinting();
        d->Accept(&printer);
        return printer.Str();
      }
    }
    return std::string();
  }
  // One device tick at the clock's time.
  void TickAll() {
    int64_t now = Clock::NowMs();
    for (uint32_t n = 1; n <= 256; ++n)
      if (ipDevice* d = manager_->GetDevice(n))
        d->Tick(static_cast<uint32_t>((now - kUnixEpochMs) / 1000), static_cast<uint16_t>(now % 1000));
  }
  static uint32_t UnixNow() { return static_cast<uint32_t>((Clock::NowMs() - kUnixEpochMs) / 1000); }

  std::string dir_;
  HostCapture host_;
  std::unique_ptr<ipManager> manager_;
};
