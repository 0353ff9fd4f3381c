// The device for one Corvane camera: identifies the camera from its status
// document, sets up its event, sensor, motion and time settings, turns every
// host setting into parameter requests each followed by a status read, and
// applies the status that comes back to the device and its video input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "camera/status_document.h"
#include "device/motion_window.h"
#include "device/scaled_setting.h"
#include "net/http_config_device.h"
#include "net/url.h"

class HostNameResolver;

class CorvaneDevice : public HTTPConfigDevice {
 public:
  explicit CorvaneDevice(uint32_t deviceNumber);
  ~CorvaneDevice() override;

  // ipDevice and BaseDevice.
  void NtpAddressChanged() override;
  void QueryCamera() override;
  BaseInput* CreateVideoInput(uint32_t channel) override;
  SettingResult SetOutput(uint32_t index, bool on) override;
  SettingResult SetInputNormallyClosed(uint32_t index, bool closed) override;
  SettingResult SetOutputNormallyLow(uint32_t index, bool low) override;
  SettingResult SetBrightness(BaseInput* input, int32_t value) override;
  SettingResult SetSharpness(BaseInput* input, int32_t value) override;
  SettingResult SetSaturation(BaseInput* input, int32_t value) override;
  SettingResult SetHue(BaseInput* input, int32_t value) override;
  SettingResult SetStandard(BaseInput* input, int32_t standard) override;
  SettingResult SetResolution(BaseInput* input, uint32_t width, uint32_t height) override;
  SettingResult SetFramerate(BaseInput* input, int32_t framesPerSecond) override;
  SettingResult SetQuality(BaseInput* input, int32_t quality) override;
  SettingResult SetMotionWindows(BaseInput* input, const std::vector<MotionWindow>& windows) override;
  SettingResult SetAudioEnabled(AudioBase* audioInput, bool enabled) override;
  // The configuration connection's pass. Before the select, a name lookup
  // answered since the last push is pushed, on every pass: the connection
  // may be idle with no descriptor in the sets, and the loop then handles
  // none. After it, true when what the camera told changed the published
  // device list.
  int32_t FillConnectionSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) override;
  bool HandleConnectionSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) override;

  // HTTPConfigDevice and the connection.
  void Reset() override;
  void OnQueueCleared() override;
  ResponseResult OnResponse(const HttpResponse& response, uint32_t kind, uint32_t tag) override;
  // A refused change or status refresh is dropped alone; a refused status
  // read of the connect sequence leaves the camera unidentified.
  bool DropRefused(const HttpResponse& response, uint32_t kind, uint32_t tag) override;

  // Applies a parsed status: identity, video input, audio input, trigger
  // inputs and alarm outputs. False when the camera is not identified by it.
  bool ApplyStatus(const ResponseMap& map);
  void PushTimeSettings();
  // Status (Initial), event, sensor and motion schedules.
  void QueueConnectSequence();

  // Test seam: where NTP server names are looked up.
  void SetResolver(HostNameResolver* resolver) { resolver_ = resolver; }

 private:
  void QueueChange(const Url& url);
  void Refresh();
  void QueueAlarmRequest(uint32_t index, bool state);
  SettingResult SetImage(BaseInput* input, ScaledSetting BaseInput::*setting, const char* key, int32_t minimum,
                         int32_t maximum, int32_t value);
  // Standard 0 or 4, else the invalid-standard line.
  bool HasCodecStandard(BaseInput* input);
  // The device's element as the device list shows it.
  std::string PublishedText();
  // Before the connection's answer changes the device: remembers the list
  // as it was, once per pass.
  void NoteBeforeChange();
  // A name lookup the last time push waited for has come back.
  void CheckNtpLookup();

  HostNameResolver* resolver_;
  std::string pendingNtpName_;
  bool inConnectionPass_ = false;
  std::optional<std::string> publishedBefore_;
};
