// One video channel of a device as the host sees it: its settings and the
// choices it offers, the XML it contributes to the device's documents, the
// host's settings for it, and the last step of the video path, where a
// finished frame becomes a frame record for the host. The streaming input
// derived from it supplies the connection; the camera's input fills the values.
// A host-settable camera setting lives in seven places: its member here; its
// row of kImageSettings and its attribute in WriteInputElement
// (base_input.cc); the device's virtual setter (device/base_device.h); the
// camera's override that builds the parameter request
// (camera/corvane_device.cc); the camera's range (camera/param_tables.h);
// and the status reader that takes the camera's value back
// (camera/status_document_input.cc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "device/base_device.h"
#include "device/motion_window.h"
#include "device/ptz.h"
#include "device/scaled_setting.h"
#include "plugin/host_interface.h"
#include "stream/media_types.h"

class FdSet;
class TiXmlElement;
struct FrameDescriptor;

struct ResolutionOption {
  std::string name;  // empty: written as width "x" height
  uint32_t width = 0;
  uint32_t height = 0;
};

// The frame rates offered to the host: whole frames per second, or a range.
struct FramerateOptions {
  std::set<int32_t> rates;
  bool rangeMode = false;
  int32_t min = 0;  // rangeMode only
  int32_t max = 0;  // rangeMode only
};

// How an input describes its motion areas.
enum MotionMode : int32_t {
  kMotionModeWindows = 1,
  kMotionModeNone = 2,
};

// Frame-record flag bits.
constexpr uint8_t kFrameFlagMotion = 0x80;     // motion on the input at this frame
constexpr uint8_t kFrameFlagRecording = 0x40;  // a host recording request is active

// Host "Motion" elements read from one "Channel"; the camera keeps fewer.
constexpr size_t kMaxHostMotionWindows = 64;

class BaseInput {
 public:
  BaseInput(BaseDevice* device, uint32_t channel);
  virtual ~BaseInput();
  BaseInput(const BaseInput&) = delete;
  BaseInput& operator=(const BaseInput&) = delete;

  // The connection, supplied by the streaming input.
  virtual int32_t FillSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) = 0;
  virtual bool HandleSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) = 0;
  virtual void Open() = 0;  // start streaming
  virtual void Close() = 0;
  virtual bool IsEnabled() = 0;
  virtual void SetEnabled(bool enabled) = 0;
  virtual bool IsOpen() = 0;
  virtual bool ReconnectDue() = 0;
  virtual void ResetReconnectTimer() = 0;
  // The loop ends for good (the host's Close): a stream still playing tells
  // its health as at its close, from the loop thread, before Unload.
  virtual void OnLoopEnd() {}
  virtual bool GetMotion() { return motion; }
  virtual void SetMotion(bool value) { motion = value; }
  // Hands one frame to the host. Until the stream's first key frame every
  // frame is dropped; that key frame is preceded by the Connected report.
  // A change of motionNow is reported with the frame's time. timestamp is on
  // the PTypes date-time scale; an invalid one (before the Unix epoch) is
  // replaced by the current time.
  // Whether the frame went to the host.
  virtual bool SendFrame(const uint8_t* data, uint64_t size, uint32_t mediaCode, int64_t timestamp,
                         FrameType frameType, bool motionNow);
  // SendFrame with the descriptor's bytes, time and type and the media code
  // of its codec (JPEG 8, MPEG-4 32, H.264 64, others 0).
  virtual bool DeliverFrame(const FrameDescriptor& frame, bool motionNow);

  // The input's elements in the published device list: its "Input" below
  // "Video", the capabilities on "Codec" (written by input 0 only) and its
  // "Channel" below "Codec"/"Encoder". Unnamed resolution options take their
  // "640x480" name here.
  virtual void WriteInputElement(TiXmlElement* parent);
  virtual void WriteCodecCapabilities(TiXmlElement* element);
  virtual void WriteChannelElement(TiXmlElement* parent);
  // The host's settings from its "Video"/"Input" element and its
  // "Codec"/"Encoder"/"Channel" element. Camera settings go to the device's
  // per-setting operations (none while initial) and change the input only
  // when the camera's status is read back. Answers (republish, restart).
  virtual SettingResult ReadInputElement(TiXmlElement* element, bool initial);
  virtual SettingResult ReadChannelElement(TiXmlElement* element, bool initial);

  // Resolution and frame-rate choices, kept by the camera's input.
  void SetResolution(uint32_t width, uint32_t height);
  void SetMaxResolution(uint32_t width, uint32_t height);
  void ClearResolutionOptions();
  void AddResolutionOption(uint32_t width, uint32_t height, const std::string& optionName);
  // Each rate rounded up to a whole number (12.5 offers 13). Rates offered
  // once stay offered.
  void AddFramerateOptions(const double* rates, size_t count);
  bool OffersResolution(uint32_t width, uint32_t height) const;
  bool OffersFramerate(int32_t rate) const;

  // Motion windows: windows mode with room for maxWindows; the list starts
  // empty. A window beyond that room is dropped; include-only inputs make
  // every window an include window.
  void SetMotionWindowMode(bool includeOnly, uint64_t maxWindows);
  void ClearMotionWindows();
  void AddMotionWindow(const MotionWindow& window);

  // The stream ended: a receiving input reports itself disconnected.
  void LostVideo();
  // The device's trigger input `index` takes `state`, reported when it changed.
  void SetTriggerInputState(uint32_t index, bool state, int64_t timestamp);
  // Hands an audio frame to the device's audio input `index`, if there is
  // one; whether it went to the host.
  bool DeliverAudio(uint32_t index, const FrameDescriptor& frame);

  // True once a key frame has arrived since the stream (re)started.
  bool IsReceiving() const { return receiving; }
  // The input's host address: plug-in byte, device number, channel.
  HostAddress StreamAddress() const;
  uint32_t DeviceNumber() const;
  // A host recording request holds for this input (frame flag 0x40).
  bool RecordingRequested() const;

  BaseDevice* device;
  uint32_t channel;
  std::string name;
  bool receiving = false;
  ScaledSetting brightness = HostScaledSetting(1, 100, 1, -1);
  ScaledSetting contrast = HostScaledSetting(1, 100, 1, -1);
  ScaledSetting saturation = HostScaledSetting(1, 100, 1, -1);
  ScaledSetting sharpness = HostScaledSetting(1, 100, 1, -1);
  ScaledSetting hue = HostScaledSetting(1, 100, 1, -1);
  int32_t standard = static_cast<int32_t>(CodecType::JPEG);  // CodecType code of the stream
  int32_t framerate = 0;  // frames per second, 0 until known
  int32_t minStandard = 0;
  int32_t maxStandard = 0;
  ScaledSetting quality = HostScaledSetting(1, 10, 1, -1);
  ResolutionOption currentResolution;
  std::vector<ResolutionOption> resolutionOptions;
  ResolutionOption maxResolution;
  FramerateOptions framerateOptions;
  int32_t motionMode = kMotionModeNone;
  bool motionIncludeOnly = false;
  uint64_t maxMotionWindows = 0;
  std::vector<MotionWindow> motionWindows;
  bool motion = false;  // the motion state last reported to the host
  SettingRange preMotion{0, 10000, 1000, 1000};   // milliseconds kept before motion
  SettingRange postMotion{0, 10000, 1000, 1000};  // milliseconds kept after motion
  // Subtrees the host sends for the input and gets back unchanged.
  std::unique_ptr<TiXmlElement> schedule;
  std::unique_ptr<TiXmlElement> digPtz;
  std::unique_ptr<TiXmlElement> osd;
  PtzState ptz;
};
