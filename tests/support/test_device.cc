// The recording test device and test video input.
#include "support/test_device.h"

#include <tinyxml.h>

#include "device/audio_base.h"
#include "net/fd_sets.h"

namespace {
// Replaces a camera and its video input with recorders. Each operation is turned into text such as
// "SetOutput(0,1)" and appended to one list in call order, which CallsOf later filters by prefix,
// while the answer comes from a value the test sets beforehand. Connection setters also store
// their value, so the matching getters return it. The input counts its opens and closes and either
// writes small substitute elements or passes on to the base class.
std::string Args(std::initializer_list<long long> values) {
  std::string text = "(";
  bool first = true;
  for (long long v : values) {
    if (!first) text += ",";
    text += std::to_string(v);
    first = false;
  }
  return text + ")";
}

// Both arms are long long so that a null input is recorded as -1; mixed with an unsigned 32-bit
// channel, the -1 would turn into 4294967295.
long long Channel(const BaseInput* input) { return input != nullptr ? static_cast<long long>(input->channel) : -1LL; }
}  // namespace

TestInput::TestInput(TestDevice* owner, uint32_t index) : BaseInput(owner, index) {}

int32_t TestInput::FillSets(FdSet*, FdSet*, FdSet*) { return fd; }

bool TestInput::HandleSets(FdSet*, FdSet*, FdSet*) {
  ++handleCount;
  return false;
}

void TestInput::Open() {
  ++openCount;
  open = true;
}

void TestInput::Close() {
  ++closeCount;
  open = false;
}

void TestInput::WriteInputElement(TiXmlElement* parent) {
  if (!standIns) return BaseInput::WriteInputElement(parent);
  TiXmlElement* input = new TiXmlElement("Input");
  // The parent owns the linked element from here on and deletes it with the tree, so it must not
  // be deleted here.
  parent->LinkEndChild(input);
  input->SetAttribute("Number", static_cast<int>(channel));
  input->SetAttribute("Name", name);
}

void TestInput::WriteCodecCapabilities(TiXmlElement* element) {
  if (!standIns) return BaseInput::WriteCodecCapabilities(element);
  element->SetAttribute("MinStandard", 0);
  element->SetAttribute("MaxStandard", 4);
}

void TestInput::WriteChannelElement(TiXmlElement* parent) {
  if (!standIns) return BaseInput::WriteChannelElement(parent);
  TiXmlElement* element = new TiXmlElement("Channel");
  parent->LinkEndChild(element);
  element->SetAttribute("Number", static_cast<int>(channel));
  element->SetAttribute("Enabled", enabled ? 1 : 0);
}

SettingResult TestInput::ReadInputElement(TiXmlElement* element, bool initial) {
  // Recorded before the choice below, so the call leaves a trace in both modes.
  reads.push_back(std::string("Input initial=") + (initial ? "1" : "0"));
  return standIns ? readResult : BaseInput::ReadInputElement(element, initial);
}

SettingResult TestInput::ReadChannelElement(TiXmlElement* element, bool initial) {
  reads.push_back(std::string("Channel initial=") + (initial ? "1" : "0"));
  return standIns ? readResult : BaseInput::ReadChannelElement(element, initial);
}

TestDevice::TestDevice(uint32_t deviceNumber) : BaseDevice(deviceNumber) {}

// Entered as a connection that is sending, so a loop pass over a writable
// descriptor returns at once instead of waiting out the select timeout.
int32_t TestDevice::FillConnectionSets(FdSet*, FdSet* writeSet, FdSet*) {
  if (writeSet != nullptr) writeSet->Set(connectionFd);
  return connectionFd;
}

bool TestDevice::HandleConnectionSets(FdSet*, FdSet*, FdSet*) {
  bool changed = connectionChanged;
  // The flag is used up by one call: a test sets it once and exactly one pass reports a change.
  connectionChanged = false;
  return changed;
}

// Reads the channel without a null check, unlike the picture setters, so the input must exist.
void TestDevice::OnInputStarting(BaseInput* input) { Record("OnInputStarting" + Args({input->channel})); }

void TestDevice::SetHost(const std::string& value) {
  Record("SetHost(" + value + ")");
  host = value;
}

void TestDevice::SetEnabled(bool value) {
  // A bool is recorded as a number, so switching on gives "SetEnabled(1)".
  Record("SetEnabled" + Args({value}));
  enabled = value;
}

void TestDevice::SetUsername(const std::string& value) {
  Record("SetUsername(" + value + ")");
  username = value;
}

void TestDevice::SetPassword(const std::string& value) {
  // The value stays out of the record, as it would stay out of any log.
  Record("SetPassword");
  password = value;
}

void TestDevice::SetPort(uint16_t value, bool reconnect) {
  // Port 80 with a reconnect is recorded as "SetPort(80,1)".
  Record("SetPort" + Args({value, reconnect}));
  port = value;
}

BaseInput* TestDevice::CreateVideoInput(uint32_t index) { return new TestInput(this, index); }

// Neither this nor the two setters below keep any output or input state; the record is the only
// trace, and the answer is the same whatever the index.
SettingResult TestDevice::SetOutput(uint32_t index, bool on) {
  Record("SetOutput" + Args({index, on}));
  return setterResult;
}

SettingResult TestDevice::SetInputNormallyClosed(uint32_t index, bool value) {
  Record("SetInputNormallyClosed" + Args({index, value}));
  return setterResult;
}

SettingResult TestDevice::SetOutputNormallyLow(uint32_t index, bool value) {
  Record("SetOutputNormallyLow" + Args({index, value}));
  return setterResult;
}

// The operation's name serves both as the method name and, through #Op, as the recorded text, so
// the two cannot drift apart. SetBrightness with value 50 on channel 2 gives
// "SetBrightness(2,50)"; a null input gives "SetBrightness(-1,50)".
#define TEST_DEVICE_INPUT_SETTER(Op)                                  \
  SettingResult TestDevice::Op(BaseInput* input, int32_t value) {     \
    Record(#Op + Args({Channel(input), value})); \
    return setterResult;                                              \
  }
TEST_DEVICE_INPUT_SETTER(SetBrightness)
TEST_DEVICE_INPUT_SETTER(SetContrast)
TEST_DEVICE_INPUT_SETTER(SetSharpness)
TEST_DEVICE_INPUT_SETTER(SetSaturation)
TEST_DEVICE_INPUT_SETTER(SetHue)
TEST_DEVICE_INPUT_SETTER(SetStandard)
TEST_DEVICE_INPUT_SETTER(SetFramerate)
TEST_DEVICE_INPUT_SETTER(SetQuality)
TEST_DEVICE_INPUT_SETTER(InitStandard)
TEST_DEVICE_INPUT_SETTER(SetSensitivity)
#undef TEST_DEVICE_INPUT_SETTER

SettingResult TestDevice::SetResolution(BaseInput* input, uint32_t width, uint32_t height) {
  Record("SetResolution" + Args({Channel(input), width, height}));
  return setterResult;
}

SettingResult TestDevice::SetPrivacyWindow(BaseInput* input, int32_t left, int32_t top, int32_t width,
                                          int32_t height) {
  Record("SetPrivacyWindow" + Args({Channel(input), left, top, width, height}));
  return setterResult;
}

SettingResult TestDevice::SetCropWindow(BaseInput* input, int32_t left, int32_t top, int32_t width,
                                       int32_t height) {
  Record("SetCropWindow" + Args({Channel(input), left, top, width, height}));
  return setterResult;
}

SettingResult TestDevice::SetMotionMask(BaseInput* input, const std::string& mask) {
  // Put together by hand because Args takes numbers only; mask "0110" on channel 0 gives
  // "SetMotionMask(0,0110)".
  Record("SetMotionMask(" + std::to_string(Channel(input)) + "," + mask + ")");
  return setterResult;
}

// The record names the input and the number of windows; the list itself is kept.
SettingResult TestDevice::SetMotionWindows(BaseInput* input, const std::vector<MotionWindow>& windows) {
  // The cast is needed because a size_t may not narrow to long long inside braces.
  Record("SetMotionWindows" + Args({Channel(input), static_cast<long long>(windows.size())}));
  motionWindows = windows;
  return setterResult;
}

SettingResult TestDevice::SetAudioEnabled(AudioBase* audioInput, bool on) {
  Record("SetAudioEnabled" + Args({audioInput != nullptr ? static_cast<long long>(audioInput->index) : -1LL, on}));
  // Goes beyond recording: the audio input really is switched, even when setterResult is set to
  // report something else.
  if (audioInput != nullptr) audioInput->SetEnabled(on);
  return setterResult;
}

void TestDevice::PtzPan(uint32_t inputIndex, int32_t opcode, int32_t parameter) {
  // The four PTZ operations have no answer to give, so the record is all a test can check; the
  // index is written as passed, without looking up an input.
  Record("PtzPan" + Args({inputIndex, opcode, parameter}));
}

void TestDevice::PtzTilt(uint32_t inputIndex, int32_t opcode, int32_t parameter) {
  Record("PtzTilt" + Args({inputIndex, opcode, parameter}));
}

void TestDevice::PtzZoom(uint32_t inputIndex, int32_t opcode, int32_t parameter) {
  Record("PtzZoom" + Args({inputIndex, opcode, parameter}));
}

void TestDevice::PtzPreset(uint32_t inputIndex, int32_t opcode, int32_t parameter) {
  Record("PtzPreset" + Args({inputIndex, opcode, parameter}));
}

// The cast is unchecked and holds only for inputs made by this class's CreateVideoInput. A derived
// device that creates another input type needs an accessor of its own, as RTSPTestDevice has with
// RtspInput.
TestInput* TestDevice::Input(int index) const { return static_cast<TestInput*>(GetVideoInput(index)); }

std::vector<std::string> TestDevice::CallsOf(const std::string& prefix) const {
  std::vector<std::string> found;
  // This is a plain text prefix: "SetOutput" also finds "SetOutputNormallyLow(0,1)", while
  // "SetOutput(" finds just the one operation. An empty prefix returns the whole list, and a
  // prefix longer than the call does not match.
  for (const std::string& call : calls)
    if (call.compare(0, prefix.size(), prefix) == 0) found.push_back(call);
  return found;
}

ipDevice* CreateTestDevice(uint32_t deviceNumber) { return new TestDevice(deviceNumber); }
