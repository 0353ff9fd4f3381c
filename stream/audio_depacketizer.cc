// G.711 and G.726 payloads (RFC 3551 sections 4.5.3, 4.5.4, 4.5.14) are
// sample bytes with no payload header: each packet's payload is one frame.
#include "stream/audio_depacketizer.h"

#include "stream/rtp_packet.h"

AudioDepacketizer::AudioDepacketizer(CodecType codec, uint64_t initialCapacity)
    : BaseDepacketizer(initialCapacity, codec) {}

bool AudioDepacketizer::Depacketize(const RTPPacket& packet) {
  return DepacketizePayload(ByteView(packet.payload, static_cast<size_t>(packet.payloadLength)), packet.marker);
}

bool AudioDepacketizer::DepacketizePayload(ByteView payload, bool /*marker*/) {
  if (payload.empty()) {
    complete_ = false;
    frameType_ = FrameType::UnknownFrame;
    return false;
  }
  complete_ = true;
  Append(payload);
  frameType_ = FrameType::Audio;
  return true;
}
