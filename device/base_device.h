// The common device: owns a camera's video inputs, audio inputs, trigger
// inputs and alarm outputs, takes part in every loop pass, applies and
// publishes the device's "Device" element and turns host commands into PTZ
// moves, recording and alarm requests. What depends on the camera it asks of
// the virtual operations below: the connection and one push per setting.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/ip_device.h"

class AlarmOutput;
class AudioBase;
class BaseInput;
class LoginMemory;
class TriggerInput;
struct MotionWindow;

// The answer of a per-setting operation: low byte republish, high byte
// restart the video inputs.
typedef uint16_t SettingResult;
constexpr SettingResult kNoChange = 0;
constexpr SettingResult kRepublish = 0x0001;
constexpr SettingResult kRestart = 0x0100;
inline SettingResult MakeSettingResult(bool republish, bool restart) {
  return static_cast<SettingResult>((republish ? kRepublish : 0) | (restart ? kRestart : 0));
}
inline bool Republishes(SettingResult r) { return (r & 0x00FF) != 0; }
inline bool Restarts(SettingResult r) { return (r & 0xFF00) != 0; }

class BaseDevice : public ipDevice {
 public:
  static constexpr int32_t kMaxChildren = 8;

  explicit BaseDevice(uint32_t deviceNumber);
  ~BaseDevice() override;
  void CollectStreams(std::vector<RTSPSocket*>* sessions) override;

  // ipDevice.
  int32_t FillSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) override;
  bool HandleSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) override;
  void Tick(uint32_t seconds, uint16_t milliseconds) override;
  // Passed on to every video input.
  void OnLoopEnd() override;
  void WriteConfig(TiXmlElement* devicesElement) override;
  bool ReadConfig(TiXmlElement* deviceElement, bool initial) override;
  void HandleWrite(TiXmlElement* deviceElement) override;

  // Applies the connection attributes; true when any was present.
  virtual bool ReadConnection(TiXmlElement* deviceElement);
  virtual void WriteAttributes(TiXmlElement* deviceElement);
  virtual int32_t FillConnectionSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) = 0;
  virtual bool HandleConnectionSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) = 0;
  // Asks the camera who it is and sets it up.
  virtual void QueryCamera() = 0;
  virtual void OnInputStarting(BaseInput* /*input*/) {}
  // Requests wait on the configuration connection.
  virtual bool ConfigBusy() = 0;
  // No response awaited and nothing queued (also while closed and idle).
  virtual bool ConfigReady() = 0;
  virtual void RestartConfigTimer() = 0;
  virtual std::string GetHost() = 0;
  virtual void SetHost(const std::string& host) = 0;
  // This end's own address on the configuration connection.
  virtual std::string GetLocalAddress() = 0;
  virtual void SetLocalAddress(const std::string& address) = 0;
  virtual bool IsEnabled() = 0;
  virtual void SetEnabled(bool enabled) = 0;
  virtual std::string GetUsername() = 0;
  virtual void SetUsername(const std::string& username) = 0;
  virtual std::string GetPassword() = 0;
  virtual void SetPassword(const std::string& password) = 0;
  virtual uint16_t GetPort() = 0;
  virtual void SetPort(uint16_t port, bool reconnect) = 0;
  // What the camera's login taught the device (it asked for Digest), shared
  // by its HTTP and RTSP sides; null for a device without one.
  virtual LoginMemory* SharedLoginMemory() { return nullptr; }
  // Keeps the operation order of the camera drivers; never called.
  virtual bool Reserved() { return true; }
  virtual BaseInput* CreateVideoInput(uint32_t index) = 0;
  virtual SettingResult ReadTriggers(TiXmlElement* deviceElement, bool initial);

  // One push per camera setting. The defaults push nothing and change nothing.
  virtual SettingResult SetOutput(uint32_t /*index*/, bool /*on*/) { return kNoChange; }
  virtual SettingResult SetInputNormallyClosed(uint32_t /*index*/, bool /*value*/) { return kNoChange; }
  virtual SettingResult SetOutputNormallyLow(uint32_t /*index*/, bool /*value*/) { return kNoChange; }
  virtual SettingResult SetBrightness(BaseInput* /*input*/, int32_t /*value*/) { return kNoChange; }
  virtual SettingResult SetContrast(BaseInput* /*input*/, int32_t /*value*/) { return kNoChange; }
  virtual SettingResult SetSharpness(BaseInput* /*input*/, int32_t /*value*/) { return kNoChange; }
  virtual SettingResult SetSaturation(BaseInput* /*input*/, int32_t /*value*/) { return kNoChange; }
  virtual SettingResult SetHue(BaseInput* /*input*/, int32_t /*value*/) { return kNoChange; }
  virtual SettingResult SetStandard(BaseInput* /*input*/, int32_t /*standard*/) { return kNoChange; }
  virtual SettingResult SetResolution(BaseInput* /*input*/, uint32_t /*width*/, uint32_t /*height*/) {
    return kNoChange;
  }
  virtual SettingResult SetFramerate(BaseInput* /*input*/, int32_t /*rate*/) { return kNoChange; }
  virtual SettingResult SetQuality(BaseInput* /*input*/, int32_t /*quality*/) { return kNoChange; }
  virtual SettingResult SetPrivacyWindow(BaseInput* /*input*/, int32_t /*left*/, int32_t /*top*/,
                                         int32_t /*width*/, int32_t /*height*/) {
    return kNoChange;
  }
  virtual SettingResult SetCropWindow(BaseInput* /*input*/, int32_t /*left*/, int32_t /*top*/, int32_t /*width*/,
                                      int32_t /*height*/) {
    return kNoChange;
  }
  virtual SettingResult SetSensitivity(BaseInput* /*input*/, int32_t /*value*/) { return kNoChange; }
  virtual SettingResult SetMotionMask(BaseInput* /*input*/, const std::string& /*mask*/) { return kNoChange; }
  virtual SettingResult SetMotionWindows(BaseInput* /*input*/, const std::vector<MotionWindow>& /*windows*/) {
    return kNoChange;
  }
  virtual SettingResult SetAudioEnabled(AudioBase* /*audioInput*/, bool /*on*/) { return kNoChange; }
  virtual SettingResult InitStandard(BaseInput* /*input*/, int32_t /*standard*/) { return kNoChange; }
  // Logs and routes one opcode to the four camera operations below.
  virtual void PtzCommand(uint32_t inputIndex, int32_t opcode, int32_t parameter);
  virtual void PtzPan(uint32_t /*inputIndex*/, int32_t /*opcode*/, int32_t /*parameter*/) {}
  virtual void PtzTilt(uint32_t /*inputIndex*/, int32_t /*opcode*/, int32_t /*parameter*/) {}
  virtual void PtzZoom(uint32_t /*inputIndex*/, int32_t /*opcode*/, int32_t /*parameter*/) {}
  virtual void PtzPreset(uint32_t /*inputIndex*/, int32_t /*opcode*/, int32_t /*parameter*/) {}

  // Containers. A setter clamps n to 0..8, creates the missing objects below
  // it and destroys those at or above it.
  void SetVideoInputCount(int32_t n);
  void SetAudioInputCount(int32_t n);
  void SetTriggerInputCount(int32_t n);
  void SetOutputCount(int32_t n);
  int32_t GetVideoInputCount() const { return videoInputCount; }
  int32_t GetAudioInputCount() const { return audioInputCount; }
  int32_t GetTriggerInputCount() const { return triggerInputCount; }
  int32_t GetOutputCount() const { return outputCount; }
  // Null outside the container. The video getter takes 0..7 whatever the count.
  BaseInput* GetVideoInput(int64_t index) const;
  AudioBase* GetAudioInput(int64_t index) const;
  TriggerInput* GetTriggerInput(int64_t index) const;
  AlarmOutput* GetOutput(int64_t index) const;

  // The parts of ReadConfig, WriteConfig and Tick kept beside their subjects.
  SettingResult ReadAudioInputs(TiXmlElement* deviceElement, bool initial);
  SettingResult ReadVideoSettings(TiXmlElement* deviceElement, bool initial);
  SettingResult ReadEncoderSettings(TiXmlElement* deviceElement, bool initial);
  SettingResult ReadPtz(TiXmlElement* deviceElement, bool initial);
  void WritePtz(TiXmlElement* deviceElement);
  void PtzTick(BaseInput* input, uint32_t inputIndex, int64_t now);
  void OutputTick(AlarmOutput* output, uint32_t index, int64_t now);

  bool ptzEnabled = true;

 protected:
  // Clears what the camera told about itself (serial, firmware, name).
  void ClearIdentity();
  // True, with a warning line, when the login attribute holds a NUL.
  bool RefusedForNul(const TiXmlElement* deviceElement, const char* name);

  std::unique_ptr<BaseInput> videoInputs[kMaxChildren];
  int32_t videoInputCount = 0;
  std::unique_ptr<AudioBase> audioInputs[kMaxChildren];
  int32_t audioInputCount = 0;
  std::unique_ptr<TriggerInput> triggerInputs[kMaxChildren];
  int32_t triggerInputCount = 0;
  std::unique_ptr<AlarmOutput> outputs[kMaxChildren];
  int32_t outputCount = 0;
};
