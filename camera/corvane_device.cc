// CorvaneDevice: camera identification, settings pushed as parameter
// requests, and the status that comes back.
#include "camera/corvane_device.h"

#include <tinyxml.h>

#include "camera/corvane_device_resolver.h"
#include "camera/corvane_input.h"
#include "camera/motion_grid.h"
#include "camera/param_request.h"
#include "camera/param_tables.h"
#include "device/alarm_output.h"
#include "device/audio_base.h"
#include "device/base_input.h"
#include "device/trigger_input.h"
#include "net/pass_budget.h"
#include "plugin/host_interface.h"
#include "plugin/plugin_instance.h"
#include "stream/media_types.h"

namespace {

// Typed as int32_t so they compare directly with the host's standard code and with the input's
// standard field.
constexpr int32_t kJpeg = static_cast<int32_t>(CodecType::JPEG);
constexpr int32_t kMpeg4 = static_cast<int32_t>(CodecType::MPEG4);
constexpr int32_t kAudioBufferSamples = 1024;

}  // namespace

// The resolver is held by plain pointer and not owned: devices share one, so a name looked up for
// one camera can answer the others too.
CorvaneDevice::CorvaneDevice(uint32_t deviceNumber)
    : HTTPConfigDevice(deviceNumber, kHttp10), resolver_(&HostNameResolver::Shared()) {}

CorvaneDevice::~CorvaneDevice() = default;

// ---- Requests ----------------------------------------------------------------

void CorvaneDevice::QueueChange(const Url& url) { QueueParamRequest(*this, url, ParamRequestKind::Change); }

// The false queues the read as a plain refresh. OnResponse then applies the answer but does not
// push the time settings again, as it does after the connect sequence's read.
void CorvaneDevice::Refresh() { QueueStatusRequest(*this, false); }

// The status read is queued ahead of the three changes. The time settings are not part of the
// sequence: OnResponse pushes them once this status has identified the camera.
void CorvaneDevice::QueueConnectSequence() {
  QueueStatusRequest(*this, true);
  Url event = BuildParamRequest(*this, "event_param");
  event.AddParam("invalid_period_event", 5);
  QueueChange(event);
  Url sensor = BuildParamRequest(*this, "sensor_param");
  AddParamText(&sensor, "effective_time", "always");
  QueueChange(sensor);
  Url motion = BuildParamRequest(*this, "motion_detection_param");
  AddParamText(&motion, "effective_time", "always");
  QueueChange(motion);
}

void CorvaneDevice::QueryCamera() { QueueConnectSequence(); }

// Clearing the queue also drops any identifying status read still in it, so the whole sequence is
// queued again from its start.
void CorvaneDevice::OnQueueCleared() { QueueConnectSequence(); }

void CorvaneDevice::NtpAddressChanged() { PushTimeSettings(); }

// Chooses what to send as the camera's NTP server. A dotted address goes as it is, a host name
// goes as its looked-up address or else as the name itself, and an empty setting is replaced by
// GetLocalAddress. The NTP and time zone requests are queued in every case; only ip_add may be
// left out.
void CorvaneDevice::PushTimeSettings() {
  std::string address = GetPluginInstance()->ntpAddress;
  bool sendAddress = true;
  // A new push replaces whatever an earlier one was waiting for; the name is set again below only
  // if this lookup is still pending.
  pendingNtpName_.clear();
  if (!address.empty() && !IsDottedAddress(address)) {
    if (IsValidHostName(address)) {
      // Looked up off the loop; until the answer is there the name itself
      // goes to the camera, as when it does not resolve.
      HostNameResolver::Answer answer = resolver_->Lookup(address);
      // Any state other than Resolved leaves the text unchanged, so the ip_add below carries the
      // name. Only Pending also remembers it, for CheckNtpLookup to push again with the address.
      if (answer.state == HostNameResolver::State::Resolved)
        address = answer.address;
      else if (answer.state == HostNameResolver::State::Pending)
        pendingNtpName_ = address;
    } else {
      // Such text names no NTP server: the camera keeps the server it has
      // rather than taking host text (encoded or not) as one.
      HostLog(kLogWarning, "%s NTP server \"%s\" is neither an IPv4 address nor a host name; not sent",
              host.c_str(), EncodeQueryValue(address).c_str());
      // The address stays non-empty here, so the local address does not take its place below; this
      // flag alone keeps ip_add out of the request.
      sendAddress = false;
    }
  }
  if (address.empty()) address = GetLocalAddress();
  Url ntp = BuildParamRequest(*this, "ntp_param");
  AddParamText(&ntp, "enable", "on");
  // The address can still be empty when GetLocalAddress has none to give; the request then enables
  // NTP without naming a server.
  if (sendAddress && !address.empty()) AddParamText(&ntp, "ip_add", address);
  ntp.AddParam("interval_time", 1);
  QueueChange(ntp);
  Url date = BuildParamRequest(*this, "date_param");
  AddParamText(&date, "timezone", "UTC");
  QueueChange(date);
  RestartConfigTimer();
}

// Runs on every pass before the select and finishes a push that went out with an unresolved name.
// It returns at once when nothing is waiting.
void CorvaneDevice::CheckNtpLookup() {
  if (pendingNtpName_.empty()) return;
  // The setting has changed since the lookup began, so an answer for the old name must not cause
  // another push.
  if (pendingNtpName_ != GetPluginInstance()->ntpAddress) {
    pendingNtpName_.clear();
    return;
  }
  HostNameResolver::Answer answer = resolver_->Lookup(pendingNtpName_);
  if (answer.state == HostNameResolver::State::Pending) return;
  // One answer serves every camera waiting for that name; the pushes it
  // releases are spread over passes by the pass's budget.
  if (answer.state == HostNameResolver::State::Resolved && !PassBudget::TakeConfigStep()) return;
  // Reached when the lookup resolved and the budget allowed a step, or when it failed. With no
  // budget left the name stays pending and the next pass tries again. After a failure nothing is
  // pushed, because the camera already has the name.
  pendingNtpName_.clear();
  if (answer.state == HostNameResolver::State::Resolved) PushTimeSettings();
}

// ---- Inputs and outputs ------------------------------------------------------

BaseInput* CorvaneDevice::CreateVideoInput(uint32_t channel) { return new CorvaneInput(this, channel); }

// The camera counts alarms from 1, the device from 0: index 0 becomes alarm1_param. A true state
// is sent as "short", a false one as "open".
void CorvaneDevice::QueueAlarmRequest(uint32_t index, bool state) {
  Url url = BuildParamRequest(*this, "alarm" + std::to_string(index + 1) + "_param");
  AddParamText(&url, "alarm", "off");
  AddParamText(&url, "active", state ? "short" : "open");
  QueueChange(url);
}

SettingResult CorvaneDevice::SetOutput(uint32_t index, bool on) {
  AlarmOutput* output = GetOutput(index);
  if (output == nullptr) return kNoChange;
  // The level sent is the wanted state, inverted for a normally low output. Switching on sends
  // "short" when normallyLow is false and "open" when it is true; switching off sends the
  // opposite.
  QueueAlarmRequest(index, on != output->normallyLow);
  return kNoChange;
}

SettingResult CorvaneDevice::SetInputNormallyClosed(uint32_t index, bool closed) {
  if (GetTriggerInput(index) == nullptr) return kNoChange;
  Url url = BuildParamRequest(*this, "sensor" + std::to_string(index + 1) + "_param");
  AddParamText(&url, "event", "on");
  // The value names the contact's active state, so a normally closed input is active when "open".
  // ApplyStatus reads it back by the same rule, and the two must stay in step.
  AddParamText(&url, "active", closed ? "open" : "short");
  QueueChange(url);
  Refresh();
  // Nothing has changed in the device yet, hence kNoChange. The status read queued above brings
  // the new value back, and HandleConnectionSets then reports the change.
  return kNoChange;
}

SettingResult CorvaneDevice::SetOutputNormallyLow(uint32_t index, bool low) {
  if (GetOutput(index) == nullptr) return kNoChange;
  // The resting level is what SetOutput sends for "off": low gives "short", otherwise "open".
  // ApplyStatus turns "short" back into normallyLow.
  QueueAlarmRequest(index, low);
  Refresh();
  return kNoChange;
}

// Unlike the camera settings, this one is applied here at once and sends no request, so the result
// itself has to report the change.
SettingResult CorvaneDevice::SetAudioEnabled(AudioBase* audioInput, bool enabled) {
  if (audioInput == nullptr) return kNoChange;
  audioInput->SetEnabled(enabled);
  return MakeSettingResult(true, true);
}

// ---- Video settings ----------------------------------------------------------

SettingResult CorvaneDevice::SetImage(BaseInput* input, ScaledSetting BaseInput::*setting, const char* key,
                                      int32_t minimum, int32_t maximum, int32_t value) {
  if (input == nullptr) return kNoChange;
  // Converted on a copy: the input keeps the camera's value until the status
  // brings it back.
  ScaledSetting scaled = input->*setting;
  // The camera's range is set on the copy before ToCamera maps the host value into it; each caller
  // passes the range that belongs to its key.
  scaled.camera.min = minimum;
  scaled.camera.max = maximum;
  scaled.camera.step = 1;
  Url url = BuildParamRequest(*this, "image_q_param");
  url.AddParam(key, ToCamera(&scaled, value));
  QueueChange(url);
  Refresh();
  return kNoChange;
}

SettingResult CorvaneDevice::SetBrightness(BaseInput* input, int32_t value) {
  return SetImage(input, &BaseInput::brightness, "alc_level", kCameraImageMin, kCameraImageMax, value);
}

SettingResult CorvaneDevice::SetSharpness(BaseInput* input, int32_t value) {
  return SetImage(input, &BaseInput::sharpness, "detail", kCameraDetailMin, kCameraDetailMax, value);
}

SettingResult CorvaneDevice::SetSaturation(BaseInput* input, int32_t value) {
  return SetImage(input, &BaseInput::saturation, "color_gain", kCameraImageMin, kCameraImageMax, value);
}

SettingResult CorvaneDevice::SetHue(BaseInput* input, int32_t value) {
  return SetImage(input, &BaseInput::hue, "color_hue", kCameraImageMin, kCameraImageMax, value);
}

SettingResult CorvaneDevice::SetStandard(BaseInput* input, int32_t standard) {
  if (input == nullptr) return kNoChange;
  // Any other code would switch both codecs off: the camera would stream
  // nothing, and no later status would identify it again.
  if (standard != kJpeg && standard != kMpeg4) {
    HostLog(kLogWarning, "%s video standard %d not offered; the camera keeps its codec", host.c_str(), standard);
    return kNoChange;
  }
  // Both codecs are written each time, one "on" and the other "off", so a switch does not leave
  // the previous codec enabled.
  Url jpeg = BuildParamRequest(*this, "jpeg_param");
  AddParamText(&jpeg, "jpeg_enable", standard == kJpeg ? "on" : "off");
  Url mpeg4 = BuildParamRequest(*this, "mpeg4_param");
  AddParamText(&mpeg4, "mpeg4_enable", standard == kMpeg4 ? "on" : "off");
  QueueChange(jpeg);
  QueueChange(mpeg4);
  Refresh();
  return kNoChange;
}

// Reads the input without a null check, so callers test the pointer first in the same condition.
// It checks the codec last reported, which decides whether the jpeg or the mpeg4 keys are written.
bool CorvaneDevice::HasCodecStandard(BaseInput* input) {
  if (input->standard == kJpeg || input->standard == kMpeg4) return true;
  HostLog(kLogWarning, "%s invalid video standard; enable either MPEG-4 or JPEG in web UI", host.c_str());
  return false;
}

SettingResult CorvaneDevice::SetResolution(BaseInput* input, uint32_t width, uint32_t height) {
  if (input == nullptr || !HasCodecStandard(input)) return kNoChange;
  const char* name = ResolutionName(width, height);
  if (name == nullptr) {
    HostLog(kLogWarning, "%s unknown resolution %d x %d", host.c_str(), static_cast<int>(width),
            static_cast<int>(height));
    return kNoChange;
  }
  Url url = BuildParamRequest(*this, "basic_param");
  AddParamText(&url, input->standard == kMpeg4 ? "mpeg4_res" : "jpeg_res", name);
  QueueChange(url);
  Refresh();
  return kNoChange;
}

SettingResult CorvaneDevice::SetFramerate(BaseInput* input, int32_t framesPerSecond) {
  if (input == nullptr || !HasCodecStandard(input)) return kNoChange;
  CorvaneInput* camera = dynamic_cast<CorvaneInput*>(input);
  const FrameRateRow* row = camera != nullptr ? FindFrameRateRow(camera->basicFrameRate) : nullptr;
  // The camera takes a skip code, not a rate, and the code depends on its basic frame rate. An
  // input of another type, a basic rate without a row and a rate the row lacks all end in the
  // warning below, with nothing sent.
  std::optional<int32_t> code = row != nullptr ? FrameSkipCode(*row, framesPerSecond) : std::nullopt;
  if (!code) {
    HostLog(kLogWarning, "%s unknown framerate %d", host.c_str(), framesPerSecond);
    return kNoChange;
  }
  bool mpeg4 = input->standard == kMpeg4;
  Url url = BuildParamRequest(*this, mpeg4 ? "mpeg4_param" : "jpeg_param");
  url.AddParam(mpeg4 ? "mpeg4_frameskip" : "jpeg_frameskip", *code);
  QueueChange(url);
  Refresh();
  return kNoChange;
}

SettingResult CorvaneDevice::SetQuality(BaseInput* input, int32_t quality) {
  if (input == nullptr || !HasCodecStandard(input)) return kNoChange;
  Url url;
  if (input->standard == kMpeg4) {
    // The table has one bit rate per host quality 1..10; a value outside
    // takes the nearest end.
    url = BuildParamRequest(*this, "mpeg4_param");
    url.AddParam("mpeg4_bitrate", BitRateForQuality(quality));
  } else {
    // JPEG quality is scaled into the camera's Q factor range, on a copy as in SetImage, while
    // MPEG-4 above looks up a bit rate.
    ScaledSetting scaled = input->quality;
    scaled.camera.min = kCameraQFactorMin;
    scaled.camera.max = kCameraQFactorMax;
    scaled.camera.step = 1;
    url = BuildParamRequest(*this, "jpeg_param");
    url.AddParam("jpeg_qfactor", ToCamera(&scaled, quality));
  }
  QueueChange(url);
  Refresh();
  return kNoChange;
}

SettingResult CorvaneDevice::SetMotionWindows(BaseInput* input, const std::vector<MotionWindow>& windows) {
  if (input == nullptr) return kNoChange;
  std::optional<Url> url = BuildMotionRequest(*this, windows, host);
  if (!url) return kNoChange;
  QueueChange(*url);
  Refresh();
  return kNoChange;
}

// ---- Status ------------------------------------------------------------------

bool CorvaneDevice::ApplyStatus(const ResponseMap& map) {
  std::optional<std::string> model = FindParam(map, "model_serial_param", "model");
  std::optional<std::string> version = FindParam(map, "soft_version_param", "soft_version");
  std::optional<std::string> mac = FindParam(map, "macadd_param", "macadd");
  if (!model || !version || !mac) {
    HostLog(kLogWarning, "%s model, soft_version, and serial keys missing", host.c_str());
    return false;
  }
  name = *model;
  firmware = *version;
  serial = *mac;  // the camera's MAC address serves as its serial number

  // The counts are set before the inputs are fetched, because GetVideoInput(0) and
  // GetAudioInput(0) below rely on them existing.
  SetVideoInputCount(1);
  SetAudioInputCount(1);
  CorvaneInput* input = dynamic_cast<CorvaneInput*>(GetVideoInput(0));
  if (input == nullptr) {
    HostLog(kLogError, "%s could not create video input", host.c_str());
    return false;
  }
  // The first part that fails ends the work. The identity stored above stays, but the false result
  // keeps OnResponse from accepting the answer. A missing audio input, by contrast, is only
  // logged.
  if (!input->ApplyVideoSettings(map) || !input->ApplyCodecSettings(map) || !input->ApplyMotionSettings(map))
    return false;

  if (AudioBase* audio = GetAudioInput(0))
    audio->bufSizeSamples = kAudioBufferSamples;
  else
    HostLog(kLogError, "%s could not create audio input", host.c_str());

  // The loops run to the count kept (at most 8), never to the camera's.
  std::optional<int32_t> sensors = FindIntParam(map, "model_info_param", "total_sensor");
  SetTriggerInputCount(sensors ? *sensors : 0);
  for (int32_t i = 0; i < GetTriggerInputCount(); ++i) {
    TriggerInput* trigger = GetTriggerInput(i);
    std::optional<std::string> active = FindParam(map, "sensor" + std::to_string(i + 1) + "_param", "active");
    // Without an "active" value in the status the input keeps its present setting.
    if (trigger != nullptr && active) trigger->normallyClosed = *active == "open";
  }
  std::optional<int32_t> alarms = FindIntParam(map, "model_info_param", "total_alarm");
  SetOutputCount(alarms ? *alarms : 0);
  for (int32_t i = 0; i < GetOutputCount(); ++i) {
    AlarmOutput* output = GetOutput(i);
    std::optional<std::string> active = FindParam(map, "alarm" + std::to_string(i + 1) + "_param", "active");
    if (output != nullptr && active) output->normallyLow = *active == "short";
  }
  return true;
}

ResponseResult CorvaneDevice::OnResponse(const HttpResponse& response, uint32_t kind, uint32_t /*tag*/) {
  const auto requestKind = static_cast<ParamRequestKind>(kind);
  // The answer to a change is accepted without looking at its body; the new values are taken from
  // the status read that follows most settings.
  if (requestKind == ParamRequestKind::Change) return kResponseRemove | kResponseAccepted;
  if (requestKind != ParamRequestKind::Refresh && requestKind != ParamRequestKind::Initial) return kResponseRemove;
  ResponseMap map;
  if (!GetCorvaneResponseMap(reinterpret_cast<const char*>(response.body), response.bodyLength, &map)) {
    HostLog(kLogWarning, "%s GetCorvaneResponseMap failed", host.c_str());
    return kResponseRemove;
  }
  if (map.empty()) {
    HostLog(kLogWarning, "%s expected non-empty map", host.c_str());
    return kResponseRemove;
  }
  // Must come before ApplyStatus, which overwrites the device's fields even when it later fails.
  NoteBeforeChange();
  bool ok = ApplyStatus(map);
  // Limited to the connect sequence's read; otherwise each setting's refresh would push the time
  // settings again.
  if (ok && requestKind == ParamRequestKind::Initial) NtpAddressChanged();
  return ok ? kResponseRemove | kResponseAccepted : kResponseRemove;
}

bool CorvaneDevice::DropRefused(const HttpResponse& /*response*/, uint32_t kind, uint32_t /*tag*/) {
  // A camera that lacks a group (a sensor it does not have, a date setting
  // its firmware refuses) answers 400 or 404 to that request every time:
  // clearing the queue would ask it again at every connect and keep the
  // camera from streaming at all.
  return static_cast<ParamRequestKind>(kind) != ParamRequestKind::Initial;
}

// ---- Connection --------------------------------------------------------------

void CorvaneDevice::Reset() {
  // The snapshot comes first because dropping the trigger inputs and outputs below can change the
  // published element. The next status creates them again from the camera's totals.
  NoteBeforeChange();
  HTTPConfigDevice::Reset();
  SetTriggerInputCount(0);
  SetOutputCount(0);
}

// Renders the device's element as one string so that two states can be compared as a whole,
// without tracking which fields a status touched.
std::string CorvaneDevice::PublishedText() {
  TiXmlElement devices("Devices");
  WriteConfig(&devices);
  TiXmlPrinter printer;
  printer.SetStreamPrinting();
  devices.Accept(&printer);
  return printer.Str();
}

// The first call in a pass wins. If a Reset and a status both fall into one pass, the comparison
// is still with the state before the Reset.
void CorvaneDevice::NoteBeforeChange() {
  // Outside the connection's pass the caller (a host document) publishes.
  if (inConnectionPass_ && !publishedBefore_) publishedBefore_ = PublishedText();
}

int32_t CorvaneDevice::FillConnectionSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) {
  CheckNtpLookup();
  return HTTPConfigDevice::FillConnectionSets(readSet, writeSet, exceptSet);
}

bool CorvaneDevice::HandleConnectionSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) {
  inConnectionPass_ = true;
  bool changed = HTTPConfigDevice::HandleConnectionSets(readSet, writeSet, exceptSet);
  inConnectionPass_ = false;
  if (publishedBefore_) {
    // A status that repeats the known values gives equal text and reports nothing, while a change
    // reported by the base class is kept either way.
    changed = PublishedText() != *publishedBefore_ || changed;
    // Cleared so that the next pass takes its own snapshot instead of comparing with an outdated
    // one.
    publishedBefore_.reset();
  }
  return changed;
}
