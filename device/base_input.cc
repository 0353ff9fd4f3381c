// The video input core: starting values, choices offered to the host, frame
// and report delivery, the input's elements and the host's settings for it.
#include "device/base_input.h"

#include <tinyxml.h>

#include <cmath>
#include <limits>

#include "device/audio_base.h"
#include "device/trigger_input.h"
#include "device/xml_text.h"
#include "plugin/reports.h"
#include "ptypes/clock.h"
#include "stream/depacketizer.h"

namespace {

std::unique_ptr<TiXmlElement> DigitalPtz() {
  std::unique_ptr<TiXmlElement> digPtz(new TiXmlElement("DigPTZ"));
  TiXmlElement* presets = new TiXmlElement("Presets");
  presets->SetAttribute("MaxPresets", 16);
  digPtz->LinkEndChild(presets);
  return digPtz;
}

// A PTypes date-time as Unix seconds and milliseconds 0..999. A time before
// the Unix epoch (among them -1, "not known") cannot be told to the host and
// becomes the current time.
struct HostTime {
  int64_t seconds;
  uint16_t milliseconds;
};

HostTime SplitTime(int64_t time) {
  if (time < kUnixEpochMs) time = Clock::NowMs();
  int64_t sinceEpoch = time - kUnixEpochMs;
  return HostTime{sinceEpoch / 1000, static_cast<uint16_t>(sinceEpoch % 1000)};
}

// Reports carry the seconds as a signed 32-bit decimal.
int32_t ReportSeconds(int64_t seconds) {
  if (seconds > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(seconds);
}

// A copy of the host's subtree replaces `slot`. A subtree with text that is
// not UTF-8 would break the device list it is echoed in, so it is not taken.
bool TakeSubtree(const TiXmlElement* element, const char* childName, std::unique_ptr<TiXmlElement>* slot) {
  const TiXmlElement* child = element->FirstChildElement(childName);
  if (child == nullptr || !IsValidUtf8Tree(*child)) return false;
  slot->reset(static_cast<TiXmlElement*>(child->Clone()));
  return true;
}

}  // namespace

BaseInput::BaseInput(BaseDevice* owner, uint32_t index)
    : device(owner),
      channel(index),
      name("Video Input " + std::to_string(index + 1)),
      schedule(WeekSchedule(true)),  // the whole week, recording
      digPtz(DigitalPtz()) {}

BaseInput::~BaseInput() = default;

uint32_t BaseInput::DeviceNumber() const { return device != nullptr ? device->number : 0; }

HostAddress BaseInput::StreamAddress() const { return MakeHostAddress(PluginID, DeviceNumber(), channel); }

// The recording requests are the second of the input's command tables (after
// the presets, before the alarm requests).
bool BaseInput::RecordingRequested() const { return ptz.recordingRequests.Count() != 0; }

// ---- Choices offered to the host ---------------------------------------------

void BaseInput::SetResolution(uint32_t width, uint32_t height) {
  currentResolution.width = width;
  currentResolution.height = height;
}

void BaseInput::SetMaxResolution(uint32_t width, uint32_t height) {
  maxResolution.width = width;
  maxResolution.height = height;
}

void BaseInput::ClearResolutionOptions() { resolutionOptions.clear(); }

void BaseInput::AddResolutionOption(uint32_t width, uint32_t height, const std::string& optionName) {
  ResolutionOption option;
  option.name = optionName;
  option.width = width;
  option.height = height;
  resolutionOptions.push_back(option);
}

void BaseInput::AddFramerateOptions(const double* rates, size_t count) {
  if (rates == nullptr) return;
  for (size_t i = 0; i < count; ++i) {
    // A rate that is not a number or not a positive frame rate is no choice.
    if (!std::isfinite(rates[i]) || rates[i] <= 0 || rates[i] > std::numeric_limits<int32_t>::max()) continue;
    framerateOptions.rates.insert(static_cast<int32_t>(std::ceil(rates[i])));
  }
}

bool BaseInput::OffersResolution(uint32_t width, uint32_t height) const {
  for (const ResolutionOption& option : resolutionOptions)
    if (option.width == width && option.height == height) return true;
  return false;
}

// Offered rates are rounded up (12.5 is offered as 13) while the camera takes
// the rate rounded down, so a rate between the lowest and highest offered is
// passed on and the camera's table decides.
bool BaseInput::OffersFramerate(int32_t rate) const {
  if (framerateOptions.rangeMode) return rate >= framerateOptions.min && rate <= framerateOptions.max;
  if (framerateOptions.rates.empty()) return false;
  return rate >= *framerateOptions.rates.begin() && rate <= *framerateOptions.rates.rbegin();
}

// ---- Motion windows ------------------------------------------------------------

void BaseInput::SetMotionWindowMode(bool includeOnly, uint64_t maxWindows) {
  motionMode = kMotionModeWindows;
  motionIncludeOnly = includeOnly;
  maxMotionWindows = maxWindows;
  motionWindows.clear();
}

void BaseInput::ClearMotionWindows() { motionWindows.clear(); }

void BaseInput::AddMotionWindow(const MotionWindow& window) {
  if (motionWindows.size() >= maxMotionWindows) return;
  motionWindows.push_back(window);
  if (motionIncludeOnly) motionWindows.back().include = true;
}

// ---- Frames and reports --------------------------------------------------------

bool BaseInput::SendFrame(const uint8_t* data, uint64_t size, uint32_t mediaCode, int64_t timestamp,
                          FrameType frameType, bool motionNow) {
  HostTime time = SplitTime(timestamp);
  if (!receiving) {
    if (frameType != FrameType::IFrame) {
      HostLog(kLogNotice, "%s %s discarding predicted frame before reference frame", device->GetHost().c_str(),
              name.c_str());
      return false;
    }
    receiving = true;
    ReportChannelConnected(DeviceNumber(), channel, true, ReportSeconds(time.seconds), time.milliseconds);
    HostLog(kLogNotice, "%s %s receiving video", device->GetHost().c_str(), name.c_str());
  }
  uint8_t flags = motionNow ? kFrameFlagMotion : 0;
  if (motionNow != GetMotion()) {
    SetMotion(motionNow);
    ReportMotion(DeviceNumber(), channel, motionNow, ReportSeconds(time.seconds), time.milliseconds);
  }
  if (RecordingRequested()) flags |= kFrameFlagRecording;
  // A record counts its payload in 32 bits; the receiver's frames are far smaller.
  if (size > UINT32_MAX) {
    HostLog(kLogWarning, "%s %s dropping a video frame of %llu bytes", device->GetHost().c_str(), name.c_str(),
            static_cast<unsigned long long>(size));
    return false;
  }
  SendVideoFrame(data, static_cast<uint32_t>(size), StreamAddress(), time.seconds, time.milliseconds, mediaCode,
                 static_cast<uint8_t>(frameType), flags, 0, nullptr);
  return true;
}

bool BaseInput::DeliverFrame(const FrameDescriptor& frame, bool motionNow) {
  return SendFrame(frame.data, frame.size, MediaCodeForCodec(frame.codec), frame.time, frame.frameType, motionNow);
}

void BaseInput::LostVideo() {
  if (!receiving) return;
  receiving = false;
  ReportChannelConnected(DeviceNumber(), channel, false, ReportSeconds(Clock::UnixSeconds()), 0);
}

void BaseInput::SetTriggerInputState(uint32_t index, bool state, int64_t timestamp) {
  TriggerInput* input = device != nullptr ? device->GetTriggerInput(index) : nullptr;
  if (input == nullptr) return;
  // The report needs a time it can tell the host.
  if (timestamp < kUnixEpochMs) timestamp = Clock::NowMs();
  SetTriggerState(input, state ? 1 : 0, timestamp);
}

bool BaseInput::DeliverAudio(uint32_t index, const FrameDescriptor& frame) {
  AudioBase* audio = device != nullptr ? device->GetAudioInput(index) : nullptr;
  return audio != nullptr && audio->SendFrame(frame);
}

// ---- Elements in the device list -----------------------------------------------

void BaseInput::WriteInputElement(TiXmlElement* parent) {
  TiXmlElement* input = new TiXmlElement("Input");
  parent->LinkEndChild(input);
  input->SetAttribute("Number", static_cast<int>(channel));
  input->SetAttribute("Name", name);
  input->SetAttribute("Brightness", brightness.host.value);
  input->SetAttribute("Contrast", contrast.host.value);
  input->SetAttribute("Saturation", saturation.host.value);
  input->SetAttribute("Sharpness", sharpness.host.value);
  input->SetAttribute("Hue", hue.host.value);
  TiXmlElement* motionElement = new TiXmlElement("Motion");
  input->LinkEndChild(motionElement);
  motionElement->SetAttribute("PreMotion", preMotion.value);
  motionElement->SetAttribute("PostMotion", postMotion.value);
  if (osd) input->InsertEndChild(*osd);
  if (schedule) input->InsertEndChild(*schedule);
  if (digPtz) input->InsertEndChild(*digPtz);
}

void BaseInput::WriteCodecCapabilities(TiXmlElement* element) {
  element->SetAttribute("MinStandard", minStandard);
  element->SetAttribute("MaxStandard", maxStandard);
  TiXmlElement* rates = new TiXmlElement("Framerate");
  element->LinkEndChild(rates);
  if (framerateOptions.rangeMode) {
    rates->SetAttribute("Min", framerateOptions.min);
    rates->SetAttribute("Max", framerateOptions.max);
  } else {
    std::string steps;
    for (int32_t rate : framerateOptions.rates) {
      if (!steps.empty()) steps += ",";
      steps += std::to_string(rate);
    }
    rates->SetAttribute("Steps", steps);
  }
  for (ResolutionOption& option : resolutionOptions) {
    if (option.name.empty()) option.name = std::to_string(option.width) + "x" + std::to_string(option.height);
    TiXmlElement* resolution = new TiXmlElement("Resolution");
    element->LinkEndChild(resolution);
    resolution->SetAttribute("Width", static_cast<int>(option.width));
    resolution->SetAttribute("Height", static_cast<int>(option.height));
    resolution->SetAttribute("Name", option.name);
  }
}

void BaseInput::WriteChannelElement(TiXmlElement* parent) {
  TiXmlElement* element = new TiXmlElement("Channel");
  parent->LinkEndChild(element);
  element->SetAttribute("Number", static_cast<int>(channel));
  element->SetAttribute("Enabled", IsEnabled() ? 1 : 0);
  element->SetAttribute("Width", static_cast<int>(currentResolution.width));
  element->SetAttribute("Height", static_cast<int>(currentResolution.height));
  element->SetAttribute("Standard", standard);
  element->SetAttribute("Framerate", framerate);
  element->SetAttribute("Quality", quality.host.value);
  element->SetAttribute("ID", static_cast<int>(StreamAddress()));
  if (motionMode != kMotionModeWindows) return;
  element->SetAttribute("MotionWindows", std::to_string(maxMotionWindows));
  element->SetAttribute("MotionIncludeOnly", motionIncludeOnly ? 1 : 0);
  for (const MotionWindow& window : motionWindows) WriteMotionWindow(window, element);
}

// ---- The host's settings -------------------------------------------------------

namespace {

// One image setting of the host's "Input" element and the device operation
// that pushes it to the camera.
struct ImageSetting {
  const char* attribute;
  ScaledSetting BaseInput::*setting;
  SettingResult (BaseDevice::*push)(BaseInput*, int32_t);
};

const ImageSetting kImageSettings[] = {
    {"Brightness", &BaseInput::brightness, &BaseDevice::SetBrightness},
    {"Contrast", &BaseInput::contrast, &BaseDevice::SetContrast},
    {"Sharpness", &BaseInput::sharpness, &BaseDevice::SetSharpness},
    {"Saturation", &BaseInput::saturation, &BaseDevice::SetSaturation},
    {"Hue", &BaseInput::hue, &BaseDevice::SetHue},
};

// A host pre- or post-motion time, snapped to its range; true when it changed.
bool TakeMotionTime(const TiXmlElement* element, const char* attribute, SettingRange* range, bool initial) {
  int value = 0;
  if (!IntAttribute(element, attribute, &value)) return false;
  int32_t snapped = Snap(*range, value);
  if (snapped == range->value) return false;
  range->value = snapped;
  if (!initial) HostLog(kLogTrace, "%s changed to %d", attribute, snapped);
  return true;
}

}  // namespace

SettingResult BaseInput::ReadInputElement(TiXmlElement* element, bool initial) {
  if (element == nullptr) return kNoChange;
  SettingResult r = kNoChange;
  if (TakeSubtree(element, "OSD", &osd)) r |= kRepublish;
  if (TakeSubtree(element, "Schedule", &schedule)) r |= kRepublish;
  if (TakeSubtree(element, "DigPTZ", &digPtz)) r |= kRepublish;

  const char* newName = TextAttribute(element, "Name");
  if (newName != nullptr && *newName != '\0' && name != newName) {
    name = newName;
    if (!initial) HostLog(kLogTrace, "Name changed to %s", name.c_str());
    r |= kRepublish;
  }

  if (const TiXmlElement* motionElement = element->FirstChildElement("Motion")) {
    if (TakeMotionTime(motionElement, "PreMotion", &preMotion, initial)) r |= kRepublish;
    if (TakeMotionTime(motionElement, "PostMotion", &postMotion, initial)) r |= kRepublish;
  }

  if (initial || device == nullptr) return r;
  for (const ImageSetting& image : kImageSettings) {
    int value = 0;
    const SettingRange& host = (this->*image.setting).host;
    if (!IntAttribute(element, image.attribute, &value) || value == host.value) continue;
    if (value < host.min || value > host.max) {
      HostLog(kLogWarning, "%s refusing %s %d outside %d to %d", name.c_str(), image.attribute, value, host.min,
              host.max);
      continue;
    }
    HostLog(kLogTrace, "%s changed to %d", image.attribute, value);
    r |= (device->*image.push)(this, value);
  }
  return r;
}

SettingResult BaseInput::ReadChannelElement(TiXmlElement* element, bool initial) {
  if (element == nullptr) return kNoChange;
  SettingResult r = kNoChange;
  int value = 0;
  if (IntAttribute(element, "Enabled", &value)) {
    SetEnabled(value != 0);
    r |= kRepublish;
  }
  if (device == nullptr) return r;

  if (IntAttribute(element, "Standard", &value) && value != standard) {
    // Codes 1 and 2 lie inside the usual range but name no codec.
    if (value < minStandard || value > maxStandard || !IsVideoCodec(static_cast<CodecType>(value))) {
      HostLog(kLogWarning, "%s refusing Standard %d, not a video codec from %d to %d", name.c_str(), value,
              minStandard, maxStandard);
    } else {
      HostLog(kLogTrace, "Standard changed to %d", value);
      if (initial) {
        r |= device->InitStandard(this, value);
      } else {
        // The inputs start again with the new codec.
        r |= device->SetStandard(this, value) | kRestart;
      }
    }
  }
  if (initial) return r;

  int width = 0, height = 0;
  if (IntAttribute(element, "Width", &width) && IntAttribute(element, "Height", &height) &&
      (static_cast<int64_t>(width) != currentResolution.width ||
       static_cast<int64_t>(height) != currentResolution.height)) {
    if (width < 0 || height < 0 || !OffersResolution(static_cast<uint32_t>(width), static_cast<uint32_t>(height))) {
      HostLog(kLogWarning, "%s refusing resolution %dx%d, which is not offered", name.c_str(), width, height);
    } else {
      HostLog(kLogTrace, "Resolution changed to %dx%d", width, height);
      // The inputs start again with the new size.
      r |= device->SetResolution(this, static_cast<uint32_t>(width), static_cast<uint32_t>(height)) | kRestart;
    }
  }

  if (IntAttribute(element, "Framerate", &value) && value != framerate) {
    if (!OffersFramerate(value)) {
      HostLog(kLogWarning, "%s refusing Framerate %d, which is not offered", name.c_str(), value);
    } else {
      HostLog(kLogTrace, "Framerate changed to %d", value);
      r |= device->SetFramerate(this, value);
    }
  }

  if (motionMode == kMotionModeWindows && element->FirstChildElement("Motion") != nullptr) {
    std::vector<MotionWindow> windows;
    for (const TiXmlElement* child = element->FirstChildElement("Motion"); child != nullptr;
         child = child->NextSiblingElement("Motion")) {
      if (windows.size() >= kMaxHostMotionWindows) {
        HostLog(kLogWarning, "%s ignoring motion windows after the first %zu", name.c_str(), windows.size());
        break;
      }
      MotionWindow window;
      if (ReadMotionWindow(child, &window)) windows.push_back(window);
    }
    // Only malformed windows: the camera keeps its own rather than losing them all.
    if (windows.empty())
      HostLog(kLogWarning, "%s ignoring motion windows without Left, Right, Top, Bottom and Exclude", name.c_str());
    else
      r |= device->SetMotionWindows(this, windows);
  }

  if (IntAttribute(element, "Quality", &value) && value != quality.host.value) {
    if (value < quality.host.min || value > quality.host.max) {
      HostLog(kLogWarning, "%s refusing Quality %d outside %d to %d", name.c_str(), value, quality.host.min,
              quality.host.max);
    } else {
      HostLog(kLogTrace, "Quality changed to %d", value);
      r |= device->SetQuality(this, value);
    }
  }
  return r;
}
