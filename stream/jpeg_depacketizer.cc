// RTP/JPEG, RFC 2435: the main header (section 3.1), the restart marker header
// (3.1.7) and the quantization table header (3.1.8) are read from the first
// packet of a frame, and the JPEG interchange headers are regenerated from
// them as the RFC's appendices A and B do (MakeTables, MakeHeaders).
#include "stream/jpeg_depacketizer.h"

#include "stream/rtp_packet.h"

// JPEG Annex K.1 and K.2, in the zigzag order a DQT segment carries them.
const uint8_t JPEGDepacketizer::kLumaQuantizer[64] = {
    16, 11, 12, 14, 12, 10, 16, 14, 13, 14, 18, 17, 16, 19, 24, 40,
    26, 24, 22, 22, 24, 49, 35, 37, 29, 40, 58, 51, 61, 60, 57, 51,
    56, 55, 64, 72, 92, 78, 64, 68, 87, 69, 55, 56, 80, 109, 81, 87,
    95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99,
};
const uint8_t JPEGDepacketizer::kChromaQuantizer[64] = {
    17, 18, 18, 24, 21, 24, 47, 26, 26, 47, 99, 66, 56, 66, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
};

namespace {

// JPEG Annex K.3: code-length counts and symbols of the four standard tables.
const uint8_t kLumaDcCodeLengths[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
const uint8_t kLumaDcSymbols[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const uint8_t kChromaDcCodeLengths[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
const uint8_t kChromaDcSymbols[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const uint8_t kLumaAcCodeLengths[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
const uint8_t kLumaAcSymbols[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07,
    0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0,
    0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28,
    0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49,
    0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69,
    0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
    0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
    0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5,
    0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8,
    0xf9, 0xfa,
};
const uint8_t kChromaAcCodeLengths[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
const uint8_t kChromaAcSymbols[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71,
    0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0,
    0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26,
    0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48,
    0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68,
    0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,
    0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5,
    0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8,
    0xf9, 0xfa,
};

constexpr size_t kMainHeaderSize = 8;
constexpr size_t kRestartHeaderSize = 4;
constexpr size_t kQuantHeaderSize = 4;
constexpr size_t kTableSize = 64;

// Writes the interchange headers into a fixed buffer; the largest set (with
// DRI) is 611 bytes.
class HeaderWriter {
 public:
  void Byte(uint8_t b) { buf_[n_++] = b; }
  void U16(uint16_t v) {
    Byte(static_cast<uint8_t>(v >> 8));
    Byte(static_cast<uint8_t>(v));
  }
  void Bytes(const uint8_t* p, size_t count) {
    for (size_t i = 0; i < count; ++i) buf_[n_++] = p[i];
  }
  void Quant(const uint8_t* table, uint8_t tableNo) {
    U16(0xFFDB);  // DQT
    U16(3 + kTableSize);
    Byte(tableNo);  // precision 0 (8-bit), table number
    Bytes(table, kTableSize);
  }
  void Huffman(const uint8_t* codeLengths, const uint8_t* symbols, size_t symbolCount, uint8_t tableNo,
               uint8_t tableClass) {
    U16(0xFFC4);  // DHT
    U16(static_cast<uint16_t>(3 + 16 + symbolCount));
    Byte(static_cast<uint8_t>(tableClass << 4 | tableNo));
    Bytes(codeLengths, 16);
    Bytes(symbols, symbolCount);
  }
  const uint8_t* data() const { return buf_; }
  size_t size() const { return n_; }

 private:
  uint8_t buf_[640];
  size_t n_ = 0;
};

}  // namespace

JPEGDepacketizer::JPEGDepacketizer(uint64_t initialCapacity) : BaseDepacketizer(initialCapacity, CodecType::JPEG) {}

bool JPEGDepacketizer::Depacketize(const RTPPacket& packet) {
  return DepacketizePayload(ByteView(packet.payload, static_cast<size_t>(packet.payloadLength)), packet.marker);
}

void JPEGDepacketizer::MakeTables(int q, uint8_t luma[64], uint8_t chroma[64]) {
  // RFC 2435 appendix A: the IJG scaling of the Annex K tables.
  if (q < 1) q = 1;
  int factor;
  if (q < 50) {
    factor = 5000 / q;
  } else if (q <= 99) {
    factor = 200 - q * 2;
  } else {
    factor = 2;
  }
  for (int i = 0; i < 64; ++i) {
    int lq = (kLumaQuantizer[i] * factor + 50) / 100;
    int cq = (kChromaQuantizer[i] * factor + 50) / 100;
    luma[i] = static_cast<uint8_t>(lq < 1 ? 1 : lq > 255 ? 255 : lq);
    chroma[i] = static_cast<uint8_t>(cq < 1 ? 1 : cq > 255 ? 255 : cq);
  }
}

// RFC 2435 appendix B, MakeHeaders.
void JPEGDepacketizer::WriteHeaders(uint8_t type, uint32_t width, uint32_t height, const uint8_t* lumaTable,
                                    const uint8_t* chromaTable, uint16_t restartInterval) {
  HeaderWriter w;
  w.U16(0xFFD8);  // SOI
  w.Quant(lumaTable, 0);
  w.Quant(chromaTable, 1);
  if (restartInterval != 0) {
    w.U16(0xFFDD);  // DRI
    w.U16(4);
    w.U16(restartInterval);
  }
  w.U16(0xFFC0);  // SOF0, baseline
  w.U16(17);
  w.Byte(8);  // sample precision
  w.U16(static_cast<uint16_t>(height));
  w.U16(static_cast<uint16_t>(width));
  w.Byte(3);  // components
  w.Byte(0);  // Y: 2x1 (type 0, 4:2:2) or 2x2 (type 1, 4:2:0), table 0
  w.Byte((type & 1) == 0 ? 0x21 : 0x22);
  w.Byte(0);
  w.Byte(1);  // Cb: 1x1, table 1
  w.Byte(0x11);
  w.Byte(1);
  w.Byte(2);  // Cr: 1x1, table 1
  w.Byte(0x11);
  w.Byte(1);
  w.Huffman(kLumaDcCodeLengths, kLumaDcSymbols, sizeof kLumaDcSymbols, 0, 0);
  w.Huffman(kLumaAcCodeLengths, kLumaAcSymbols, sizeof kLumaAcSymbols, 0, 1);
  w.Huffman(kChromaDcCodeLengths, kChromaDcSymbols, sizeof kChromaDcSymbols, 1, 0);
  w.Huffman(kChromaAcCodeLengths, kChromaAcSymbols, sizeof kChromaAcSymbols, 1, 1);
  w.U16(0xFFDA);  // SOS
  w.U16(12);
  w.Byte(3);
  w.Byte(0);  // Y: DC table 0, AC table 0
  w.Byte(0);
  w.Byte(1);  // Cb: tables 1/1
  w.Byte(0x11);
  w.Byte(2);  // Cr: tables 1/1
  w.Byte(0x11);
  w.Byte(0);   // spectral selection start
  w.Byte(63);  // spectral selection end
  w.Byte(0);   // successive approximation
  SetSize(0);
  Append(w.data(), w.size());
}

bool JPEGDepacketizer::DepacketizePayload(ByteView payload, bool marker) {
  // RFC 2435 section 3.1, main JPEG header:
  //  0                   1                   2                   3
  //  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
  // +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
  // | Type-specific |              Fragment Offset                  |
  // +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
  // |      Type     |       Q       |     Width     |     Height    |
  // +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
  ByteReader reader(payload);
  if (reader.Remaining() < kMainHeaderSize) return false;
  uint8_t typeSpecific = 0, type = 0, q = 0, width8 = 0, height8 = 0;
  uint32_t fragmentOffset = 0;
  reader.ReadU8(&typeSpecific);
  reader.ReadU24(&fragmentOffset);
  reader.ReadU8(&type);
  reader.ReadU8(&q);
  reader.ReadU8(&width8);
  reader.ReadU8(&height8);

  // Section 3.1.7: types 64 to 127 carry a restart marker header.
  uint16_t restartInterval = 0;
  if (type > 63) {
    if (reader.Remaining() < kRestartHeaderSize) return false;
    reader.ReadU16(&restartInterval);
    reader.Skip(2);  // F, L, restart count
  }

  if (fragmentOffset == 0) {
    uint8_t luma[kTableSize];
    uint8_t chroma[kTableSize];
    const uint8_t* lumaTable = luma;
    const uint8_t* chromaTable = chroma;
    if (q < 128) {
      MakeTables(q, luma, chroma);
    } else {
      // Section 3.1.8, quantization table header:
      // +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
      // |      MBZ      |   Precision   |             Length            |
      // +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
      // |                    Quantization Table Data                    |
      if (reader.Remaining() < kQuantHeaderSize) return false;
      uint8_t mbz = 0, precision = 0;
      uint16_t length = 0;
      reader.ReadU8(&mbz);
      reader.ReadU8(&precision);
      reader.ReadU16(&length);
      ByteView tables;
      if ((length != 2 * kTableSize && length != kTableSize) || !reader.ReadView(length, &tables)) return false;
      // The tables come in the order the components use them (RFC 2435
      // section 3.1.8): luminance first, then chrominance, as GStreamer's
      // and FFmpeg's payloaders send them. A single table serves both.
      lumaTable = tables.data;
      chromaTable = length == 2 * kTableSize ? tables.data + kTableSize : tables.data;
    }
    WriteHeaders(type, uint32_t{width8} * 8, uint32_t{height8} * 8, lumaTable, chromaTable, restartInterval);
  } else if (size_ == 0) {
    // The frame's first packet (and so its headers) never arrived: the
    // entropy-coded data alone is no picture.
    complete_ = false;
    return false;
  }

  Append(reader.Rest());
  complete_ = marker;
  if (complete_) {
    // The sender's EOI usually ends the data already.
    const bool endsWithEoi = size_ >= 2 && frame_ != nullptr && frame_[size_ - 2] == 0xFF && frame_[size_ - 1] == 0xD9;
    if (!endsWithEoi) {
      static const uint8_t kEoi[2] = {0xFF, 0xD9};
      Append(kEoi, sizeof kEoi);
    }
  }
  frameType_ = FrameType::IFrame;
  return complete_;
}
