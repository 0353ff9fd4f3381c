// H.264 over RTP, RFC 6184: single NAL unit packets (section 5.6), STAP-A/B
// aggregation (section 5.7.1) and FU-A/B fragmentation (section 5.8), turned
// into an Annex B byte stream (ITU-T H.264 Annex B) for the host's decoder.
#include "stream/h264_depacketizer.h"

#include <cstring>

#include "net/base64.h"
#include "net/text_util.h"
#include "stream/rtp_packet.h"
#include "stream/sdp.h"

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

enum NalType : uint32_t {
  kNonIdrSlice = 1,
  kIdrSlice = 5,
  kSei = 6,
  kSps = 7,
  kPps = 8,
  kAccessUnitDelimiter = 9,
  kStapA = 24,
  kStapB = 25,
  kFuA = 28,
  kFuB = 29,
};

}  // namespace

H264Depacketizer::H264Depacketizer(uint64_t initialCapacity) : BaseDepacketizer(initialCapacity, CodecType::H264) {}

void H264Depacketizer::Reset() {
  BaseDepacketizer::Reset();
  lastNalType_ = 0;
  fragmentOpen_ = false;
  parameterSetsInserted_ = false;
  firstSlice_ = FirstSlice::kNone;
}

bool H264Depacketizer::Depacketize(const RTPPacket& packet) {
  return DepacketizePayload(ByteView(packet.payload, static_cast<size_t>(packet.payloadLength)), packet.marker);
}

void H264Depacketizer::StoreParameterSet(ByteView unit, std::vector<uint8_t>* out) {
  out->assign(kStartCode, kStartCode + sizeof kStartCode);
  out->insert(out->end(), unit.data, unit.data + unit.size);
}

// One set in front of every slice would make the decoder take each slice
// after the first for a new picture (a parameter set after a slice begins the
// next access unit, ITU-T H.264 section 7.4.1.2.3): a frame of several slices
// would come out as several broken pictures. So the sets go in once, before
// the access unit's first NAL unit; only a delimiter must stay in front.
bool H264Depacketizer::InsertParameterSets() {
  if (parameterSetsInserted_) return true;
  if (sps_.empty() || pps_.empty()) return false;
  size_t at = 0;
  if (size_ > sizeof kStartCode && std::memcmp(frame_, kStartCode, sizeof kStartCode) == 0 &&
      (frame_[sizeof kStartCode] & 0x1F) == kAccessUnitDelimiter) {
    // Behind the delimiter: up to the next start code (every unit here is
    // written behind a four-byte one).
    at = static_cast<size_t>(size_);
    for (size_t i = sizeof kStartCode + 1; i + sizeof kStartCode <= size_; ++i) {
      if (std::memcmp(frame_ + i, kStartCode, sizeof kStartCode) == 0) {
        at = i;
        break;
      }
    }
  }
  const size_t sets = sps_.size() + pps_.size();
  const size_t tail = static_cast<size_t>(size_) - at;
  if (!Reserve(size_ + sets)) return false;
  SetSize(size_ + sets);
  std::memmove(frame_ + at + sets, frame_ + at, tail);
  std::memcpy(frame_ + at, sps_.data(), sps_.size());
  std::memcpy(frame_ + at + sps_.size(), pps_.data(), pps_.size());
  parameterSetsInserted_ = true;
  return true;
}

// first_mb_in_slice, the first field of a slice header (ITU-T H.264 section
// 7.3.3), is 0 in the first slice of a picture; ue(v) codes 0 as a single 1
// bit. Data partitions B and C carry no header and never begin a picture.
void H264Depacketizer::NoteSlice(uint32_t type, ByteReader rest, bool unitStart) {
  if (firstSlice_ != FirstSlice::kNone) return;
  if (type != kNonIdrSlice && type != kIdrSlice && (type < 2 || type > 4)) return;
  uint8_t first = 0;
  const bool picturesFirst = unitStart && type != 3 && type != 4 && rest.ReadU8(&first) && (first & 0x80) != 0;
  firstSlice_ = picturesFirst ? FirstSlice::kPicturesFirst : FirstSlice::kLater;
}

bool H264Depacketizer::DepacketizePayload(ByteView payload, bool /*marker*/) {
  lastNalType_ = 0;
  complete_ = false;
  frameType_ = FrameType::UnknownFrame;

  ByteReader reader(payload);
  uint8_t header = 0;
  if (!reader.ReadU8(&header)) return false;
  const uint32_t type = header & 0x1F;
  lastNalType_ = type;
  if (type != kFuA && type != kFuB) {
    fragmentOpen_ = false;
    NoteSlice(type, reader, true);
  }

  switch (type) {
    case kNonIdrSlice:
      AppendStartCode();
      Append(payload);
      frameType_ = FrameType::PFrame;
      complete_ = true;
      break;
    case kIdrSlice:
      frameType_ = FrameType::IFrame;
      // An IDR picture without its parameter sets cannot be decoded; wait for
      // them (from the SDP or in band).
      if (InsertParameterSets()) {
        AppendStartCode();
        Append(payload);
        complete_ = true;
      }
      break;
    case kSei:
      AppendStartCode();
      Append(payload);
      break;
    case kSps:
      StoreParameterSet(payload, &sps_);
      break;
    case kPps:
      StoreParameterSet(payload, &pps_);
      break;
    case kStapA:
    case kStapB:
      // STAP-B carries a 16-bit decoding order number after its header.
      if (type == kStapB && !reader.Skip(2)) break;
      AppendAggregation(reader);
      complete_ = true;
      break;
    case kFuA:
    case kFuB:
      AppendFragment(header, reader);
      break;
    case 0:
    case 26:
    case 27:
    case 30:
    case 31:
      // Reserved or unsupported (MTAP16/24): nothing to deliver.
      return false;
    default:  // 2 to 4 (data partitions), 9 to 23
      AppendStartCode();
      Append(payload);
      complete_ = true;
      break;
  }
  return complete_;
}

// RFC 6184 section 5.7.1: after the STAP header, units of
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |         NALU Size             |  NAL unit ...                 |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// A size beyond the end of the packet takes what is there.
void H264Depacketizer::AppendAggregation(ByteReader reader) {
  while (reader.Remaining() > 2) {
    uint16_t size = 0;
    reader.ReadU16(&size);
    ByteView unit;
    const size_t n = size < reader.Remaining() ? size : reader.Remaining();
    reader.ReadView(n, &unit);
    // A zero-length unit is not a NAL unit; a bare start code would make the
    // byte stream malformed.
    if (unit.empty()) continue;
    ByteReader rest(unit);
    rest.Skip(1);
    NoteSlice(unit.data[0] & 0x1F, rest, true);
    AppendStartCode();
    Append(unit);
  }
}

// RFC 6184 section 5.8: FU indicator (F, NRI, type 28/29), then
//   +---------------+
//   |0|1|2|3|4|5|6|7|
//   +-+-+-+-+-+-+-+-+
//   |S|E|R|  Type   |
//   +---------------+
// The fragmented unit's header is rebuilt from the indicator's F and NRI and
// the FU header's type. FU-B belongs to the interleaved mode (section 6.4),
// which is never negotiated here; it is taken like FU-A, its decoding order
// number included.
void H264Depacketizer::AppendFragment(uint8_t indicator, ByteReader reader) {
  uint8_t fuHeader = 0;
  if (!reader.ReadU8(&fuHeader)) return;
  const uint32_t type = fuHeader & 0x1F;
  const bool start = (fuHeader & 0x80) != 0;
  const bool end = (fuHeader & 0x40) != 0;
  lastNalType_ = type;
  NoteSlice(type, reader, start);

  if (type == kIdrSlice) {
    frameType_ = FrameType::IFrame;
    if (start) InsertParameterSets();
  } else if (type == kNonIdrSlice) {
    frameType_ = FrameType::PFrame;
  }

  if (start) {
    const uint8_t nalHeader = static_cast<uint8_t>((indicator & 0xE0) | type);
    AppendStartCode();
    Append(&nalHeader, 1);
    fragmentOpen_ = true;
  } else if (!fragmentOpen_) {
    // The start of this unit never arrived (the stream was joined in the
    // middle of it): its tail alone would be undecodable bytes without a
    // start code in front.
    frameType_ = FrameType::UnknownFrame;
    return;
  }
  Append(reader.Rest());
  if (end) fragmentOpen_ = false;
  complete_ = end;
}

void H264Depacketizer::ConfigureParameterSets(const std::string& value) {
  if (value.empty()) return;
  const std::vector<std::string> tokens = Split(value, ",");
  if (tokens.size() != 2) return;
  uint8_t decoded[kMaxParameterSetSize];
  std::vector<uint8_t>* targets[2] = {&sps_, &pps_};
  for (size_t i = 0; i < 2; ++i) {
    const size_t n = Base64Decode(tokens[i].data(), tokens[i].size(), decoded, sizeof decoded);
    // Nothing decoded: too long for the buffer, or no whole Base64 group.
    if (n > 0) StoreParameterSet(ByteView(decoded, n), targets[i]);
  }
  complete_ = false;
  frameType_ = FrameType::UnknownFrame;
}

void H264Depacketizer::Configure(const SDPSession& session) {
  ConfigureParameterSets(GetFmtpParameter(session, CodecType::H264, "sprop-parameter-sets"));
}
