// The codec and frame kinds the streaming layer and the host records share.
// The numbers travel to the host and into configuration documents, so they
// are fixed; 1 and 2 are unassigned.
#pragma once

#include <cstdint>

enum class CodecType : int32_t {
  JPEG = 0,
  H263 = 3,
  MPEG4 = 4,
  H264 = 5,
  AnyVideo = 6,  // configuration only: the first video codec the SDP offers
  G711U = 7,
  G711A = 8,
  AAC = 9,
  G726_24 = 10,
  G726_32 = 11,
  AnyAudio = 12,  // configuration only
  Data = 13,
  // G.726 at 16 and 40 kbit/s (RFC 3551 section 4.5.4). Not among the
  // host's codes: audio records carry media code 0 whatever the codec, and
  // no document names an audio codec, so these stay within the plug-in.
  G726_16 = 14,
  G726_40 = 15,
  Unknown = 255,
};

enum class FrameType : int32_t {
  UnknownFrame = 0,
  IFrame = 1,
  PFrame = 2,
  BFrame = 3,
  Audio = 4,
};

inline bool IsVideoCodec(CodecType c) {
  return c == CodecType::JPEG || c == CodecType::H263 || c == CodecType::MPEG4 || c == CodecType::H264;
}
inline bool IsAudioCodec(CodecType c) {
  return (static_cast<int32_t>(c) >= 7 && static_cast<int32_t>(c) <= 11) || c == CodecType::G726_16 ||
         c == CodecType::G726_40;
}
