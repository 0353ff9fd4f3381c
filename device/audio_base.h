// One audio channel of a camera: the settings the host sees and the hand-over
// of finished audio frames to the host. Its frames arrive through the RTSP
// session of the device's video input.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "plugin/host_interface.h"
#include "stream/media_types.h"

struct FrameDescriptor;

class TiXmlElement;

class AudioBase {
 public:
  AudioBase(uint32_t deviceNumber, uint32_t index);
  virtual ~AudioBase();
  AudioBase(const AudioBase&) = delete;
  AudioBase& operator=(const AudioBase&) = delete;

  virtual bool IsEnabled() { return enabled; }
  virtual void SetEnabled(bool value) { enabled = value; }

  // Audio channels take channel numbers 16 and up.
  HostAddress Address() const;
  // Passes one finished frame to the host as a kind-2 record, whatever
  // enabled says: the host decides what to keep. Whether it was sent.
  bool SendFrame(const FrameDescriptor& frame);

  // "Input" below the device's "Audio" element.
  void WriteInput(TiXmlElement* audioElement) const;
  // "AudioChannel" below "Codec"/"Encoder".
  void WriteChannel(TiXmlElement* encoderElement);
  // Takes over a copy of a host "Schedule" element.
  void SetSchedule(const TiXmlElement& element);
  const TiXmlElement* Schedule() const { return schedule.get(); }

  uint32_t deviceNumber;
  uint32_t index;
  bool enabled = false;
  std::string name;
  int32_t standard = 0;
  int32_t sampleRate = 8000;
  int32_t bufSizeSamples = 0;
  // Kept and echoed to the host, never interpreted here.
  std::unique_ptr<TiXmlElement> schedule;
};

// The media code of a frame record for a codec: JPEG 8, MPEG-4 32, H.264 64,
// every other codec (audio among them) 0.
uint32_t MediaCodeForCodec(CodecType codec);
