// Rebuilds JPEG pictures from RTP/JPEG (RFC 2435): the interchange headers the
// payload format leaves out are regenerated from its type, Q and size fields
// as the RFC's own reference code does, and the entropy-coded data appended.
#pragma once

#include <cstdint>

#include "stream/depacketizer.h"

class JPEGDepacketizer : public BaseDepacketizer {
 public:
  explicit JPEGDepacketizer(uint64_t initialCapacity = kFrameBufferSize);

  bool Depacketize(const RTPPacket& packet) override;
  bool DepacketizePayload(ByteView payload, bool marker) override;
  // A frame begins at fragment offset 0 (RFC 2435 section 3.1.2), the only
  // packet that starts a frame here.
  bool BeganAtStart() const override { return size_ > 0; }

  // RFC 2435 appendix A MakeTables: the luminance (table 0) and chrominance
  // (table 1) quantization tables for Q 0 to 127, in zigzag order.
  static void MakeTables(int q, uint8_t luma[64], uint8_t chroma[64]);
  // The unscaled base tables (JPEG Annex K.1 and K.2, zigzag order).
  static const uint8_t kLumaQuantizer[64];
  static const uint8_t kChromaQuantizer[64];

 private:
  void WriteHeaders(uint8_t type, uint32_t width, uint32_t height, const uint8_t* lumaTable,
                    const uint8_t* chromaTable, uint16_t restartInterval);
};
