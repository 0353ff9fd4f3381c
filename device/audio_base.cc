// Audio inputs: defaults, address, document subtrees, frame hand-over.
#include "device/audio_base.h"

#include <tinyxml.h>

#include "device/base_device.h"
#include "ptypes/clock.h"

namespace {

// The device's default recording schedule: the whole week, not recording.
std::unique_ptr<TiXmlElement> WeekSchedule() {
  std::unique_ptr<TiXmlElement> schedule(new TiXmlElement("Schedule"));
  TiXmlElement* entry = new TiXmlElement("Entry");
  entry->SetAttribute("FirstHour", 0);
  entry->SetAttribute("LastHour", 167);
  entry->SetAttribute("Record", 0);
  schedule->LinkEndChild(entry);
  return schedule;
}

// CodecType values with a media code of their own.
constexpr int32_t kCodecJpeg = 0;
constexpr int32_t kCodecMpeg4 = 4;
constexpr int32_t kCodecH264 = 5;

}  // namespace

uint32_t MediaCodeForCodec(int32_t codec) {
  switch (codec) {
    case kCodecJpeg:
      return 8;
    case kCodecMpeg4:
      return 32;
    case kCodecH264:
      return 64;
    default:
      return 0;
  }
}

AudioBase::AudioBase(uint32_t device, uint32_t channelIndex)
    : deviceNumber(device),
      index(channelIndex),
      name("Audio Input " + std::to_string(channelIndex + 1)),
      schedule(WeekSchedule()) {}

AudioBase::~AudioBase() = default;

HostAddress AudioBase::Address() const {
  return (PluginID & 0x00FF0000u) | ((deviceNumber * 256u) & 0xFFFFu) | ((index + 16u) & 0xFFu);
}

void AudioBase::SendFrame(const void* data, uint32_t size, int32_t codec, int64_t time) {
  int64_t sinceEpoch = time - kUnixEpochMs;
  int64_t seconds = sinceEpoch / 1000;
  int64_t milliseconds = time % 1000;
  SendAudioFrame(data, size, Address(), seconds, static_cast<uint16_t>(milliseconds < 0 ? 0 : milliseconds),
                 MediaCodeForCodec(codec));
}

void AudioBase::WriteInput(TiXmlElement* audioElement) const {
  TiXmlElement* input = new TiXmlElement("Input");
  audioElement->LinkEndChild(input);
  input->SetAttribute("Number", static_cast<int>(index));
  input->SetAttribute("Name", name);
  if (schedule) input->InsertEndChild(*schedule);
}

void AudioBase::WriteChannel(TiXmlElement* encoderElement) {
  TiXmlElement* channel = new TiXmlElement("AudioChannel");
  encoderElement->LinkEndChild(channel);
  channel->SetAttribute("Number", static_cast<int>(index));
  channel->SetAttribute("Enabled", IsEnabled() ? 1 : 0);
  channel->SetAttribute("Standard", standard);
  channel->SetAttribute("SampleRate", sampleRate);
  channel->SetAttribute("BufSizeSamples", bufSizeSamples);
  channel->SetAttribute("ID", static_cast<int>(Address()));
}

void AudioBase::SetSchedule(const TiXmlElement& element) {
  schedule.reset(static_cast<TiXmlElement*>(element.Clone()));
}

SettingResult BaseDevice::ReadAudioInputs(TiXmlElement* element, bool initial) {
  TiXmlElement* audio = element->FirstChildElement("Audio");
  if (audio == nullptr) return kNoChange;
  int count = 0;
  bool republish = false;
  // Unlike the trigger counts, taken on every path; a changed count is
  // published at once.
  if (audio->QueryIntAttribute("Inputs", &count) == TIXML_SUCCESS) {
    int32_t before = audioInputCount;
    SetAudioInputCount(count);
    republish = audioInputCount != before;
  }
  for (TiXmlElement* child = audio->FirstChildElement("Input"); child != nullptr;
       child = child->NextSiblingElement("Input")) {
    int index = 0;
    if (child->QueryIntAttribute("Number", &index) != TIXML_SUCCESS) continue;
    AudioBase* input = GetAudioInput(index);
    if (input == nullptr) continue;
    if (const char* text = child->Attribute("Name")) {
      input->name = text;
      republish = true;
      if (!initial) HostLog(kLogTrace, "audio name changed to %s", text);
    }
    if (TiXmlElement* schedule = child->FirstChildElement("Schedule")) {
      input->SetSchedule(*schedule);
      republish = true;
    }
  }
  return MakeSettingResult(republish, false);
}
