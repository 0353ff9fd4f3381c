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
  return static_cast<int32_t>(c) >= 7 && static_cast<int32_t>(c) <= 11;
}
