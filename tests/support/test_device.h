// A device and a video input for tests and fuzz targets: every camera
// operation the device core asks for is recorded, so a test sees what the
// core pushes to a camera and what it does not. No network, no gtest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/base_device.h"
#include "device/base_input.h"
#include "device/motion_window.h"

class TestDevice;

class TestInput : public BaseInput {
 public:
  TestInput(TestDevice* device, uint32_t channel);

  int32_t FillSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) override;
  bool HandleSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) override;
  void Open() override;
  void Close() override;
  bool IsEnabled() override { return enabled; }
  void SetEnabled(bool value) override { enabled = value; }
  bool IsOpen() override { return open; }
  bool ReconnectDue() override { return reconnectDue; }
  void ResetReconnectTimer() override { ++resetTimerCount; }

  // While `standIns` is set: small stand-ins for the input's elements, so a
  // published list shows where the core places them. Otherwise the input's
  // own elements.
  void WriteInputElement(TiXmlElement* parent) override;
  void WriteCodecCapabilities(TiXmlElement* element) override;
  void WriteChannelElement(TiXmlElement* parent) override;
  // Record what reached the input; while `standIns` is set answer
  // `readResult`, otherwise apply the settings as the input does.
  SettingResult ReadInputElement(TiXmlElement* element, bool initial) override;
  SettingResult ReadChannelElement(TiXmlElement* element, bool initial) override;

  bool standIns = true;
  bool enabled = true;
  bool open = false;
  bool reconnectDue = true;
  int32_t fd = -1;  // what FillSets enters while open
  int openCount = 0;
  int closeCount = 0;
  int resetTimerCount = 0;
  int handleCount = 0;
  uint16_t readResult = 0;
  // "Input initial=1", "Channel initial=0", ...
  std::vector<std::string> reads;
};

class TestDevice : public BaseDevice {
 public:
  explicit TestDevice(uint32_t deviceNumber);

  void NtpAddressChanged() override { Record("NtpAddressChanged"); }
  int32_t FillConnectionSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) override;
  bool HandleConnectionSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) override;
  void QueryCamera() override { Record("QueryCamera"); }
  void OnInputStarting(BaseInput* input) override;
  bool ConfigBusy() override { return configBusy; }
  bool ConfigReady() override { return configReady; }
  void RestartConfigTimer() override { ++restartConfigTimerCount; }
  std::string GetHost() override { return host; }
  void SetHost(const std::string& value) override;
  std::string GetLocalAddress() override { return localAddress; }
  void SetLocalAddress(const std::string& value) override { localAddress = value; }
  bool IsEnabled() override { return enabled; }
  void SetEnabled(bool value) override;
  std::string GetUsername() override { return username; }
  void SetUsername(const std::string& value) override;
  std::string GetPassword() override { return password; }
  void SetPassword(const std::string& value) override;
  uint16_t GetPort() override { return port; }
  void SetPort(uint16_t value, bool reconnect) override;
  BaseInput* CreateVideoInput(uint32_t index) override;

  SettingResult SetOutput(uint32_t index, bool on) override;
  SettingResult SetInputNormallyClosed(uint32_t index, bool value) override;
  SettingResult SetOutputNormallyLow(uint32_t index, bool value) override;
  SettingResult SetBrightness(BaseInput* input, int32_t value) override;
  SettingResult SetContrast(BaseInput* input, int32_t value) override;
  SettingResult SetSharpness(BaseInput* input, int32_t value) override;
  SettingResult SetSaturation(BaseInput* input, int32_t value) override;
  SettingResult SetHue(BaseInput* input, int32_t value) override;
  SettingResult SetStandard(BaseInput* input, int32_t standard) override;
  SettingResult SetResolution(BaseInput* input, uint32_t width, uint32_t height) override;
  SettingResult SetFramerate(BaseInput* input, int32_t rate) override;
  SettingResult SetQuality(BaseInput* input, int32_t quality) override;
  SettingResult SetPrivacyWindow(BaseInput* input, int32_t left, int32_t top, int32_t width,
                                 int32_t height) override;
  SettingResult SetCropWindow(BaseInput* input, int32_t left, int32_t top, int32_t width, int32_t height) override;
  SettingResult SetSensitivity(BaseInput* input, int32_t value) override;
  SettingResult SetMotionMask(BaseInput* input, const std::string& mask) override;
  SettingResult SetMotionWindows(BaseInput* input, const std::vector<MotionWindow>& windows) override;
  SettingResult SetAudioEnabled(AudioBase* audioInput, bool on) override;
  SettingResult InitStandard(BaseInput* input, int32_t standard) override;
  void PtzPan(uint32_t inputIndex, int32_t opcode, int32_t parameter) override;
  void PtzTilt(uint32_t inputIndex, int32_t opcode, int32_t parameter) override;
  void PtzZoom(uint32_t inputIndex, int32_t opcode, int32_t parameter) override;
  void PtzPreset(uint32_t inputIndex, int32_t opcode, int32_t parameter) override;

  TestInput* Input(int index) const;
  // The recorded calls that start with `prefix` ("SetOutput", "Ptz", ...).
  std::vector<std::string> CallsOf(const std::string& prefix) const;

  // The connection as the configuration connection would keep it.
  std::string host;
  uint16_t port = 0;
  std::string username;
  std::string password;
  bool enabled = false;
  std::string localAddress;
  bool configBusy = false;
  bool configReady = true;
  int32_t connectionFd = -1;  // entered into the write set while not -1
  bool connectionChanged = false;
  int restartConfigTimerCount = 0;
  // The windows of the last SetMotionWindows.
  std::vector<MotionWindow> motionWindows;
  // What the per-setting operations answer.
  SettingResult setterResult = kNoChange;
  // Every camera and connection operation in call order, e.g. "SetOutput(0,1)".
  std::vector<std::string> calls;

 private:
  void Record(const std::string& call) { calls.push_back(call); }
};

// A device factory for the plug-in instance's test seam.
ipDevice* CreateTestDevice(uint32_t deviceNumber);
