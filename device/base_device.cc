// The common device: containers, the loop pass, the device's "Device" element
// in configuration and command documents.
#include "device/base_device.h"

#include <tinyxml.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "device/alarm_output.h"
#include "device/audio_base.h"
#include "device/base_input.h"
#include "device/trigger_input.h"
#include "device/xml_text.h"
#include "plugin/host_interface.h"
#include "ptypes/ptypes.h"
#include "stream/rtsp_socket.h"

namespace {

// Keeps one camera's inputs and outputs in fixed arrays of eight slots and drives them from the
// loop. A pass calls FillSets before the wait and HandleSets after it, while Tick works off timed
// requests. ReadConfig applies a document in a fixed order, connection first, and folds the
// setting answers into two decisions: publish again, and reopen the streams. WriteConfig builds
// the matching document from the same state. HandleWrite either runs a PTZ command at once or
// stores a timed request for Tick.
int32_t Clamp(int32_t n) { return std::min(std::max(n, 0), BaseDevice::kMaxChildren); }

// Stores the clamped count, makes the missing objects below it and destroys
// those at or above it.
template <typename T, typename Make>
void Resize(std::unique_ptr<T> (&slots)[BaseDevice::kMaxChildren], int32_t* count, int32_t n, Make make) {
  *count = Clamp(n);
  // Walks all eight slots, so objects that stay in range keep their state. Going from 2 to 4 makes
  // slots 2 and 3; going on to 1 destroys slots 1 to 3; a negative count is clamped to 0 and
  // empties the array. The slot owns what make returns.
  for (int32_t i = 0; i < BaseDevice::kMaxChildren; ++i) {
    if (i < *count && !slots[i])
      slots[i].reset(make(static_cast<uint32_t>(i)));
    else if (i >= *count && slots[i])
      slots[i].reset();
  }
}

// A host time: Unix seconds plus optional milliseconds. A Milliseconds value
// outside 0..999 would make the span invalid (-1) and shift the time by a
// millisecond, so it counts as absent.
int64_t HostTime(const TiXmlElement* element, int seconds) {
  int milliseconds = 0;
  if (!IntAttribute(element, "Milliseconds", &milliseconds) || milliseconds < 0 || milliseconds > 999)
    milliseconds = 0;
  return pt::utodatetime(seconds) + pt::encodetime(0, 0, 0, milliseconds);
}

// A real "Parm" truncated toward zero. NaN and values beyond 32 bits have no
// integer part to take and count as absent.
bool ReadParameter(const TiXmlElement* element, int32_t* parameter) {
  double value = 0;
  if (element->QueryDoubleAttribute("Parm", &value) != TIXML_SUCCESS) return false;
  // The limits lie just outside the 32-bit range because truncation comes afterwards: 2147483647.9
  // still becomes 2147483647 and -2147483648.5 becomes -2147483648. The check must precede the
  // cast, which is undefined for a value that does not fit.
  if (!std::isfinite(value) || value <= -2147483649.0 || value >= 2147483648.0) return false;
  *parameter = static_cast<int32_t>(std::trunc(value));
  return true;
}

// A "Port" read through a text stream: leading digits count, anything else
// does not. Values that do not fit a port are refused instead of wrapped.
bool ReadPortText(const char* text, uint16_t* port) {
  std::istringstream stream(text);
  int value = 0;
  // "80abc" gives 80 and "0" is accepted, while "abc", "-1" and "70000" are refused. A number too
  // large for an int makes the extraction itself fail. The port is written only on success, so the
  // caller's value survives a refusal.
  if (!(stream >> value) || value < 0 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

// The counts start at 0 and no child is made here: CreateVideoInput is pure virtual and cannot be
// reached from this constructor. Video inputs can be made only once the class that implements it
// is under construction or complete.
BaseDevice::BaseDevice(uint32_t deviceNumber) : ipDevice(deviceNumber) {}

// Defined here, where the child types are complete, as unique_ptr needs to delete them. Children
// go in a set order, video first, while the device's own members still exist. The derived driver
// is already gone at this point, so a child's destructor must not call the device's pure virtual
// operations. Slots at or above a count are already empty, thanks to Resize.
BaseDevice::~BaseDevice() {
  for (int32_t i = 0; i < videoInputCount; ++i) videoInputs[i].reset();
  for (int32_t i = 0; i < audioInputCount; ++i) audioInputs[i].reset();
  for (int32_t i = 0; i < triggerInputCount; ++i) triggerInputs[i].reset();
  for (int32_t i = 0; i < outputCount; ++i) outputs[i].reset();
}

// ---- Containers --------------------------------------------------------------

void BaseDevice::SetVideoInputCount(int32_t n) {
  Resize(videoInputs, &videoInputCount, n, [this](uint32_t i) { return CreateVideoInput(i); });
}

void BaseDevice::SetAudioInputCount(int32_t n) {
  Resize(audioInputs, &audioInputCount, n, [this](uint32_t i) { return new AudioBase(number, i); });
}

void BaseDevice::SetTriggerInputCount(int32_t n) {
  Resize(triggerInputs, &triggerInputCount, n, [this](uint32_t i) { return new TriggerInput(number, i); });
}

void BaseDevice::SetOutputCount(int32_t n) {
  Resize(outputs, &outputCount, n, [this](uint32_t i) { return new AlarmOutput(number, i); });
}

// The 64-bit index lets callers pass signed or unsigned numbers unchanged: -1 stays negative and
// 4294967295 stays too large, and both give null.
BaseInput* BaseDevice::GetVideoInput(int64_t index) const {
  return index >= 0 && index < kMaxChildren ? videoInputs[index].get() : nullptr;
}

AudioBase* BaseDevice::GetAudioInput(int64_t index) const {
  return index >= 0 && index < audioInputCount ? audioInputs[index].get() : nullptr;
}

TriggerInput* BaseDevice::GetTriggerInput(int64_t index) const {
  return index >= 0 && index < triggerInputCount ? triggerInputs[index].get() : nullptr;
}

AlarmOutput* BaseDevice::GetOutput(int64_t index) const {
  return index >= 0 && index < outputCount ? outputs[index].get() : nullptr;
}

void BaseDevice::ClearIdentity() {
  serial.clear();
  firmware.clear();
  name.clear();
}

void BaseDevice::CollectStreams(std::vector<RTSPSocket*>* sessions) {
  for (int32_t i = 0; i < videoInputCount; ++i)
    if (RTSPSocket* session = dynamic_cast<RTSPSocket*>(GetVideoInput(i))) sessions->push_back(session);
}

// ---- Loop pass ---------------------------------------------------------------

int32_t BaseDevice::FillSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) {
  int32_t maxFd = FillConnectionSets(readSet, writeSet, exceptSet);
  // Each slot is fetched afresh: a call below may change the inputs.
  for (int32_t i = 0; i < videoInputCount; ++i) {
    BaseInput* input = GetVideoInput(i);
    if (input == nullptr) continue;
    // Close runs on each pass while the device or the input is disabled, so switching either off
    // takes effect here without a separate call.
    if (!IsEnabled() || !input->IsEnabled()) {
      input->Close();
    } else if (ConfigReady() && !input->IsOpen() && input->ReconnectDue()) {
      // No stream opens while the configuration connection has work queued.
      OnInputStarting(input);
      input->Open();
    }
    // Tested after the step above, so an input opened in this pass joins the sets at once and one
    // just closed stays out.
    if (input->IsOpen()) maxFd = std::max(maxFd, input->FillSets(readSet, writeSet, exceptSet));
  }
  return maxFd;
}

bool BaseDevice::HandleSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) {
  // The connection goes first and the count is read after it, so inputs added or removed by a
  // camera's answer are seen in the same pass. Only the connection's result is returned; what the
  // inputs do here does not report a changed configuration.
  bool changed = HandleConnectionSets(readSet, writeSet, exceptSet);
  for (int32_t i = 0; i < videoInputCount; ++i) {
    BaseInput* input = GetVideoInput(i);
    if (input != nullptr) input->HandleSets(readSet, writeSet, exceptSet);
  }
  return changed;
}

void BaseDevice::Tick(uint32_t seconds, uint16_t milliseconds) {
  int64_t now = pt::utodatetime(static_cast<time_t>(seconds)) + (milliseconds < 1000 ? milliseconds : 0);
  for (int32_t i = 0; i < videoInputCount; ++i) {
    BaseInput* input = GetVideoInput(i);
    if (input == nullptr) continue;
    // Expire runs before PtzTick, which tests whether alarmRequests is empty; in the other order a
    // request that ends now would hold the camera for one more tick.
    input->ptz.recordingRequests.Expire(now);
    input->ptz.alarmRequests.Expire(now);
    PtzTick(input, static_cast<uint32_t>(i), now);
  }
  for (int32_t i = 0; i < outputCount; ++i) {
    AlarmOutput* output = GetOutput(i);
    if (output != nullptr) OutputTick(output, static_cast<uint32_t>(i), now);
  }
}

void BaseDevice::OnLoopEnd() {
  for (int32_t i = 0; i < videoInputCount; ++i)
    if (videoInputs[i] != nullptr) videoInputs[i]->OnLoopEnd();
}

// ---- Configuration documents -------------------------------------------------

bool BaseDevice::RefusedForNul(const TiXmlElement* element, const char* name) {
  if (!AttributeHoldsNul(element, name)) return false;
  HostLog(kLogWarning, "%s %s holds a NUL character (&#0;) and cannot be sent; refused, the one in use stays",
          GetHost().c_str(), name);
  return true;
}

bool BaseDevice::ReadConnection(TiXmlElement* element) {
  bool present = false;
  bool reconnect = false;
  if (const char* host = TextAttribute(element, "ipAddress")) {
    present = true;
    reconnect = host != GetHost();
    SetHost(host);
  }
  uint16_t port = 0;
  if (const char* text = element->Attribute("Port"); text != nullptr && ReadPortText(text, &port)) {
    present = true;
    reconnect = reconnect || port != GetPort();
    SetPort(port, reconnect);
  }
  // A login holding a NUL would go out cut at that point, to the camera and
  // to the settings file: refused, and the one in use stays. The value itself
  // is never logged.
  const bool nulInUsername = RefusedForNul(element, "username");
  const bool nulInPassword = RefusedForNul(element, "password");
  if (const char* username = TextAttribute(element, "username"); username != nullptr && !nulInUsername) {
    present = true;
    reconnect = reconnect || username != GetUsername();
    SetUsername(username);
  }
  if (const char* password = TextAttribute(element, "password"); password != nullptr && !nulInPassword) {
    present = true;
    reconnect = reconnect || password != GetPassword();
    SetPassword(password);
  }
  // Dropping the connection makes the camera be contacted afresh.
  if (reconnect) SetEnabled(false);
  int enabled = 0;
  if (IntAttribute(element, "Enabled", &enabled)) {
    present = true;
    SetEnabled(enabled != 0);
  }
  return present;
}

bool BaseDevice::ReadConfig(TiXmlElement* element, bool initial) {
  if (element == nullptr) return false;
  bool connection = ReadConnection(element);
  // An unchanged attribute counts too. The old identity is cleared before QueryCamera, so that
  // nothing the query fills in is wiped again.
  if (connection) {
    ClearIdentity();
    if (IsEnabled()) QueryCamera();
  }
  // The answers are combined as bits: 0x0001 from one reader and 0x0100 from another give 0x0101,
  // which both republishes and restarts. The order matters too: ReadVideoSettings sets the video
  // count before the encoder channels and PTZ presets look up their inputs.
  SettingResult r = ReadAudioInputs(element, initial);
  r |= ReadVideoSettings(element, initial);
  r |= ReadEncoderSettings(element, initial);
  r |= ReadTriggers(element, initial);
  r |= ReadPtz(element, initial);
  bool result = connection || Republishes(r);
  bool restart = connection || Restarts(r);
  if (!IsEnabled()) ClearIdentity();
  if (restart) {
    // Each input reopens on the next pass with the new settings.
    for (int32_t i = 0; i < videoInputCount; ++i) {
      BaseInput* input = GetVideoInput(i);
      if (input == nullptr) continue;
      input->ResetReconnectTimer();
      input->Close();
    }
  }
  if (ConfigBusy()) RestartConfigTimer();
  return result;
}

SettingResult BaseDevice::ReadVideoSettings(TiXmlElement* element, bool initial) {
  TiXmlElement* video = element->FirstChildElement("Video");
  if (video == nullptr) return kNoChange;
  int count = 0;
  SettingResult r = kNoChange;
  // A count the host changed is published at once, not with the next change
  // that happens to republish.
  if (IntAttribute(video, "Inputs", &count)) {
    // Compared after clamping: a host that asks for 12 when there are 8 changes nothing. The count
    // comes before the Input elements so that newly created inputs can take their settings from
    // the same document.
    int32_t before = videoInputCount;
    SetVideoInputCount(count);
    if (videoInputCount != before) r |= kRepublish;
  }
  for (TiXmlElement* child = video->FirstChildElement("Input"); child != nullptr;
       child = child->NextSiblingElement("Input")) {
    int index = 0;
    // A negative Number passes this test and is caught by GetVideoInput, which returns null.
    if (!IntAttribute(child, "Number", &index) || index >= videoInputCount) continue;
    if (BaseInput* input = GetVideoInput(index)) r |= input->ReadInputElement(child, initial);
  }
  return r;
}

SettingResult BaseDevice::ReadEncoderSettings(TiXmlElement* element, bool initial) {
  TiXmlElement* codec = element->FirstChildElement("Codec");
  TiXmlElement* encoder = codec != nullptr ? codec->FirstChildElement("Encoder") : nullptr;
  if (encoder == nullptr) return kNoChange;
  SettingResult r = kNoChange;
  for (TiXmlElement* child = encoder->FirstChildElement("Channel"); child != nullptr;
       child = child->NextSiblingElement("Channel")) {
    int index = 0;
    if (!IntAttribute(child, "Number", &index) || index >= videoInputCount) continue;
    if (BaseInput* input = GetVideoInput(index)) r |= input->ReadChannelElement(child, initial);
  }
  for (TiXmlElement* child = encoder->FirstChildElement("AudioChannel"); child != nullptr;
       child = child->NextSiblingElement("AudioChannel")) {
    int index = 0;
    AudioBase* audio = IntAttribute(child, "Number", &index) ? GetAudioInput(index) : nullptr;
    if (audio == nullptr) continue;
    int enabled = 0;
    if (!IntAttribute(child, "Enabled", &enabled)) continue;
    if (initial) {
      // The audio switch is the plug-in's own: the camera has none to fall
      // back on, so the settings file brings back what the host had set. A
      // device the host creates starts with its audio off.
      if (configMode == 0) audio->SetEnabled(enabled != 0);
      continue;
    }
    if ((enabled != 0) != audio->IsEnabled()) {
      // A stream that is up asks for the camera's audio only when it opens
      // again: the device's restart request is kept, or audio turned on
      // would not arrive before the next reconnect.
      r |= SetAudioEnabled(audio, enabled != 0);
      r |= kRepublish;
    }
  }
  return r;
}

void BaseDevice::WriteAttributes(TiXmlElement* element) {
  element->SetAttribute("Number", static_cast<int>(number));
  element->SetAttribute("Enabled", IsEnabled() ? 1 : 0);
  element->SetAttribute("ipAddress", GetHost());
  element->SetAttribute("username", GetUsername());
  element->SetAttribute("password", GetPassword());
  // The identity comes from the camera, which need not write UTF-8.
  element->SetAttribute("Name", ValidUtf8Text(name));
  element->SetAttribute("Serial", ValidUtf8Text(serial));
  element->SetAttribute("Firmware", ValidUtf8Text(firmware));
  element->SetAttribute("Port", GetPort());
}

void BaseDevice::WriteConfig(TiXmlElement* devicesElement) {
  if (devicesElement == nullptr) return;
  TiXmlElement* device = new TiXmlElement("Device");
  devicesElement->LinkEndChild(device);
  WriteAttributes(device);

  TiXmlElement* video = new TiXmlElement("Video");
  device->LinkEndChild(video);
  video->SetAttribute("Inputs", videoInputCount);
  for (int32_t i = 0; i < videoInputCount; ++i)
    if (BaseInput* input = GetVideoInput(i)) input->WriteInputElement(video);

  TiXmlElement* audio = new TiXmlElement("Audio");
  device->LinkEndChild(audio);
  audio->SetAttribute("Inputs", audioInputCount);
  for (int32_t i = 0; i < audioInputCount; ++i)
    if (AudioBase* input = GetAudioInput(i)) input->WriteInput(audio);

  TiXmlElement* codec = new TiXmlElement("Codec");
  device->LinkEndChild(codec);
  // Capabilities come from input 0 alone and stand for the whole device; without a video input
  // only the Encoder element is added to Codec.
  if (BaseInput* first = GetVideoInput(0)) first->WriteCodecCapabilities(codec);
  TiXmlElement* encoder = new TiXmlElement("Encoder");
  codec->LinkEndChild(encoder);
  bool running = false;
  for (int32_t i = 0; i < videoInputCount; ++i) {
    BaseInput* input = GetVideoInput(i);
    if (input != nullptr && input->IsOpen() && input->IsReceiving()) running = true;
  }
  encoder->SetAttribute("Number", 0);
  encoder->SetAttribute("Running", running ? 1 : 0);
  for (int32_t i = 0; i < videoInputCount; ++i)
    if (BaseInput* input = GetVideoInput(i)) input->WriteChannelElement(encoder);
  for (int32_t i = 0; i < audioInputCount; ++i)
    if (AudioBase* input = GetAudioInput(i)) input->WriteChannel(encoder);

  TiXmlElement* trigger = new TiXmlElement("Trigger");
  device->LinkEndChild(trigger);
  trigger->SetAttribute("Inputs", triggerInputCount);
  trigger->SetAttribute("Outputs", outputCount);
  for (int32_t i = 0; i < triggerInputCount; ++i)
    if (TriggerInput* input = GetTriggerInput(i)) input->Write(trigger);
  for (int32_t i = 0; i < outputCount; ++i)
    if (AlarmOutput* output = GetOutput(i)) output->Write(trigger);

  WritePtz(device);
}

// ---- Command documents -------------------------------------------------------

void BaseDevice::HandleWrite(TiXmlElement* element) {
  if (element == nullptr) return;
  if (TiXmlElement* video = element->FirstChildElement("Video")) {
    for (TiXmlElement* child = video->FirstChildElement("Input"); child != nullptr;
         child = child->NextSiblingElement("Input")) {
      int index = 0;
      if (!IntAttribute(child, "Number", &index) || index >= videoInputCount) continue;
      BaseInput* input = GetVideoInput(index);
      if (input == nullptr) continue;

      int64_t time = -1;
      int seconds = 0;
      if (IntAttribute(child, "Time", &seconds)) time = HostTime(child, seconds);
      int opcode = -1;
      bool hasOpcode = IntAttribute(child, "Opcode", &opcode);
      int action = 0;
      bool hasAction = IntAttribute(child, "Action", &action);
      int32_t parameter = -1;
      // Three cases part here. Opcode and Parm without both Action and Time run at once. With
      // both, they are stored under the action number. Without a usable Opcode or Parm, only a
      // timed action is kept, with parameter -1. Preset goto with Parm 3, Action 7, a Time and
      // Alarm 1 thus stores alarm 7 with preset 3.
      if (hasOpcode && ReadParameter(child, &parameter)) {
        if (!(hasAction && time != -1)) {
          // An opcode without an alarm action is an immediate command.
          if (opcode != -1 && parameter != -1) {
            // The time stamped after this call makes PtzTick leave the camera alone for tourIdle
            // seconds.
            PtzCommand(static_cast<uint32_t>(index), opcode, parameter);
            // The command may have changed the inputs.
            if (BaseInput* still = GetVideoInput(index)) still->ptz.lastPtzCommand = pt::now(true);
          }
          continue;
        }
      } else {
        if (!(hasAction && time != -1)) continue;
        parameter = -1;
      }
      int record = 0;
      if (IntAttribute(child, "Record", &record)) input->ptz.recordingRequests.Set(action, record != 0, time, -1);
      int alarm = 0;
      if (IntAttribute(child, "Alarm", &alarm) && opcode == kPtzPresetGoto)
        input->ptz.alarmRequests.Set(action, alarm != 0, time, parameter);
    }
  }
  if (TiXmlElement* trigger = element->FirstChildElement("Trigger")) {
    for (TiXmlElement* child = trigger->FirstChildElement("Output"); child != nullptr;
         child = child->NextSiblingElement("Output")) {
      int index = 0, seconds = 0, action = 0, alarm = 0;
      if (!IntAttribute(child, "Number", &index) || !IntAttribute(child, "Time", &seconds) ||
          !IntAttribute(child, "Action", &action) || !IntAttribute(child, "Alarm", &alarm))
        continue;
      // An output request carries no parameter, hence the -1. A Number outside the container gets
      // null and is dropped.
      if (AlarmOutput* output = GetOutput(index))
        output->requests.Set(action, alarm != 0, HostTime(child, seconds), -1);
    }
  }
}
