// Audio inputs: defaults, address, document subtrees, frame hand-over.
#include "device/audio_base.h"

#include <tinyxml.h>

#include "device/base_device.h"
#include "device/xml_text.h"
#include "ptypes/clock.h"
#include "stream/depacketizer.h"

// A codec without a case gives 0, and SendFrame still sends such a frame, with 0 as its code.
uint32_t MediaCodeForCodec(CodecType codec) {
  switch (codec) {
    case CodecType::JPEG:
      return 8;
    case CodecType::MPEG4:
      return 32;
    case CodecType::H264:
      return 64;
    default:
      return 0;
  }
}

AudioBase::AudioBase(uint32_t device, uint32_t channelIndex)
    : deviceNumber(device),
      index(channelIndex),
      name("Audio Input " + std::to_string(channelIndex + 1)),
      schedule(WeekSchedule(false)) {}  // the whole week, not recording

AudioBase::~AudioBase() = default;

// Bits 16 to 23 come from PluginID, bits 8 to 15 from the device number and the low byte from the
// index plus 16. Device 3, index 1 gives 0x0311 below the PluginID bits. Addresses stay distinct
// only for device numbers below 256 and indexes below 240, since higher ones wrap.
HostAddress AudioBase::Address() const {
  return (PluginID & 0x00FF0000u) | ((deviceNumber * 256u) & 0xFFFFu) | ((index + 16u) & 0xFFu);
}

bool AudioBase::SendFrame(const FrameDescriptor& frame) {
  // A record carries at most 4 GiB; the depacketizers' buffers are far smaller.
  if (frame.size > UINT32_MAX) {
    HostLog(kLogWarning, "%s dropping an audio frame of %llu bytes", name.c_str(),
            static_cast<unsigned long long>(frame.size));
    return false;
  }
  int64_t seconds = (frame.time - kUnixEpochMs) / 1000;
  // The remainder takes the sign of the time, so it can be negative; it is raised to 0 below
  // because -250 cast to 16 bits would become 65286.
  int64_t milliseconds = frame.time % 1000;
  SendAudioFrame(frame.data, static_cast<uint32_t>(frame.size), Address(), seconds,
                 static_cast<uint16_t>(milliseconds < 0 ? 0 : milliseconds), MediaCodeForCodec(frame.codec));
  return true;
}

void AudioBase::WriteInput(TiXmlElement* audioElement) const {
  TiXmlElement* input = new TiXmlElement("Input");
  // Linking hands the element to the parent, which deletes it; the pointer stays usable for the
  // attributes that follow.
  audioElement->LinkEndChild(input);
  input->SetAttribute("Number", static_cast<int>(index));
  input->SetAttribute("Name", name);
  // InsertEndChild adds a copy, so the stored schedule stays owned here and can be written again.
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
  // The address uses only the low 24 bits, so the cast cannot turn negative.
  channel->SetAttribute("ID", static_cast<int>(Address()));
}

void AudioBase::SetSchedule(const TiXmlElement& element) {
  // A deep copy is kept, so the schedule outlives the document it came from. The clone is made
  // before reset frees the old one.
  schedule.reset(static_cast<TiXmlElement*>(element.Clone()));
}

SettingResult BaseDevice::ReadAudioInputs(TiXmlElement* element, bool initial) {
  TiXmlElement* audio = element->FirstChildElement("Audio");
  if (audio == nullptr) return kNoChange;
  int count = 0;
  bool republish = false;
  // Unlike the trigger counts, taken on every path; a changed count is
  // published at once.
  if (IntAttribute(audio, "Inputs", &count)) {
    // The count is applied before the loop, so the inputs below are looked up under the new count.
    // Comparing the stored count, not the requested one, means a request that changes nothing does
    // not republish.
    int32_t before = audioInputCount;
    SetAudioInputCount(count);
    republish = audioInputCount != before;
  }
  for (TiXmlElement* child = audio->FirstChildElement("Input"); child != nullptr;
       child = child->NextSiblingElement("Input")) {
    int index = 0;
    if (!IntAttribute(child, "Number", &index)) continue;
    AudioBase* input = GetAudioInput(index);
    // An entry whose number matches no input is skipped, and the rest are still read.
    if (input == nullptr) continue;
    if (const char* text = TextAttribute(child, "Name")) {
      input->name = text;
      republish = true;
      if (!initial) HostLog(kLogTrace, "audio name changed to %s", text);
    }
    TiXmlElement* schedule = child->FirstChildElement("Schedule");
    // A schedule with invalid UTF-8 is passed over and the input keeps its previous one; a name
    // from the same entry still counts.
    if (schedule != nullptr && IsValidUtf8Tree(*schedule)) {
      input->SetSchedule(*schedule);
      republish = true;
    }
  }
  return MakeSettingResult(republish, false);
}
