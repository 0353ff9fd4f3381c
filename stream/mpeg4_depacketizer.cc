// MPEG-4 visual (ISO/IEC 14496-2) over RTP as RFC 6416 section 5 carries it:
// a frame is the concatenated payloads up to the marker bit. Start codes are
// 00 00 01 followed by the start code value.
#include "stream/mpeg4_depacketizer.h"

#include <cstring>

#include "net/text_util.h"
#include "stream/rtp_packet.h"
#include "stream/sdp.h"

namespace {

constexpr size_t kNotFound = static_cast<size_t>(-1);

// Offset of the next 00 00 01 at or after from; kNotFound when there is none.
size_t FindStartCode(ByteView data, size_t from) {
  if (data.size < 3) return kNotFound;
  for (size_t i = from; i + 2 < data.size; ++i) {
    if (data.data[i + 2] > 1) {
      // Neither this nor the next byte can begin 00 00 01 ending before i + 3.
      i += 2;
      continue;
    }
    if (data.data[i] == 0 && data.data[i + 1] == 0 && data.data[i + 2] == 1) return i;
  }
  return kNotFound;
}

constexpr uint8_t kVisualObjectSequence = 0xB0;
constexpr uint8_t kGroupOfVop = 0xB3;
constexpr uint8_t kVisualObject = 0xB5;
constexpr uint8_t kVop = 0xB6;

}  // namespace

MPEG4Depacketizer::MPEG4Depacketizer(uint64_t initialCapacity) : BaseDepacketizer(initialCapacity, CodecType::MPEG4) {}

void MPEG4Depacketizer::Reset() {
  BaseDepacketizer::Reset();
  beganAtStart_ = false;
}

bool MPEG4Depacketizer::Depacketize(const RTPPacket& packet) {
  return DepacketizePayload(ByteView(packet.payload, static_cast<size_t>(packet.payloadLength)), packet.marker);
}

bool MPEG4Depacketizer::DepacketizePayload(ByteView payload, bool marker) {
  // Judged on the first payload itself: an I frame is rebuilt behind the
  // stored headers, which would hide a lost start.
  if (size_ == 0) beganAtStart_ = BeginsFrame(payload);
  Append(payload);
  complete_ = marker;
  if (complete_) Examine(Frame(), true);
  return complete_;
}

bool MPEG4Depacketizer::BeginsFrame(ByteView payload) {
  if (payload.size < 4 || payload.data[0] != 0 || payload.data[1] != 0 || payload.data[2] != 1) return false;
  const uint8_t code = payload.data[3];
  // Video object, video object layer, visual object sequence, user data,
  // group of VOP, visual object, VOP.
  return code <= 0x2F || code == kVisualObjectSequence || code == 0xB2 || code == kGroupOfVop ||
         code == kVisualObject || code == kVop;
}

void MPEG4Depacketizer::Examine(ByteView data, bool inFrame) {
  frameType_ = FrameType::UnknownFrame;
  size_t pos = FindStartCode(data, 0);
  while (pos != kNotFound && data.size - pos >= 5) {
    const uint8_t code = data.data[pos + 3];
    if (code == kVop) {
      // vop_coding_type, the top two bits after the start code (14496-2
      // section 6.2.5): 0 I, 1 P, 2 B, 3 S (sprite).
      const uint8_t codingType = data.data[pos + 4] >> 6;
      if (codingType != 3) {
        if (codingType == 0) {
          frameType_ = FrameType::IFrame;
        } else {
          frameType_ = codingType == 1 ? FrameType::PFrame : FrameType::BFrame;
        }
        if (inFrame) {
          const bool haveConfig = !visualObjectSequence_.empty() && !visualObject_.empty() &&
                                  !videoObject_.empty() && !videoObjectLayer_.empty();
          if (codingType != 0 || haveConfig) RebuildFrame(pos, codingType == 0);
        }
        // The VOP runs to the end of the frame: the rebuilt frame keeps
        // whatever follows it, so there is nothing further to examine (and
        // its data need not be searched).
        return;
      }
      frameType_ = FrameType::UnknownFrame;
    }
    const size_t next = FindStartCode(data, pos + 4);
    const size_t end = next == kNotFound ? data.size : next;
    const ByteView unit = data.Sub(pos, end - pos);
    if (code <= 0x1F) {
      videoObject_.assign(unit.data, unit.data + unit.size);
    } else if (code <= 0x2F) {
      videoObjectLayer_.assign(unit.data, unit.data + unit.size);
    } else if (code == kVisualObjectSequence) {
      visualObjectSequence_.assign(unit.data, unit.data + unit.size);
    } else if (code == kVisualObject) {
      visualObject_.assign(unit.data, unit.data + unit.size);
    } else if (code == kGroupOfVop) {
      groupOfVop_.assign(unit.data, unit.data + unit.size);
    }
    pos = next;
  }
}

// The frame becomes [configuration headers] + the frame from vopOffset on.
void MPEG4Depacketizer::RebuildFrame(size_t vopOffset, bool withHeaders) {
  const std::vector<uint8_t>* headers[5] = {&visualObjectSequence_, &visualObject_, &videoObject_,
                                            &videoObjectLayer_, &groupOfVop_};
  size_t headerSize = 0;
  if (withHeaders) {
    for (const auto* h : headers) headerSize += h->size();
  }
  const size_t vopSize = static_cast<size_t>(size_) - vopOffset;
  if (!Reserve(headerSize + vopSize)) return;
  const uint64_t rebuilt = headerSize + vopSize;
  if (rebuilt > size_) SetSize(rebuilt);
  std::memmove(frame_ + headerSize, frame_ + vopOffset, vopSize);
  size_t at = 0;
  if (withHeaders) {
    for (const auto* h : headers) {
      if (h->empty()) continue;
      std::memcpy(frame_ + at, h->data(), h->size());
      at += h->size();
    }
  }
  SetSize(rebuilt);
}

void MPEG4Depacketizer::ConfigureHex(const std::string& config) {
  if (!config.empty()) {
    std::vector<uint8_t> bytes;
    HexToBytes(config, &bytes);
    Examine(ByteView(bytes.data(), bytes.size()), false);
  }
  complete_ = false;
  frameType_ = FrameType::UnknownFrame;
}

void MPEG4Depacketizer::Configure(const SDPSession& session) {
  ConfigureHex(GetFmtpParameter(session, CodecType::MPEG4, "config"));
}
