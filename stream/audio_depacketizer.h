// Audio over RTP as RFC 3551 carries G.711 (PCMU, PCMA) and G.726: one packet
// is one frame, its payload passed on unchanged.
#pragma once

#include "stream/depacketizer.h"

class AudioDepacketizer : public BaseDepacketizer {
 public:
  // codec is the channel's audio codec (G711U to G726_32).
  explicit AudioDepacketizer(CodecType codec, uint64_t initialCapacity = kFrameBufferSize);

  bool Depacketize(const RTPPacket& packet) override;
  bool DepacketizePayload(ByteView payload, bool marker) override;
};
