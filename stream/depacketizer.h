// The common base of the RTP payload depacketizers and the finished-frame
// descriptor the RTP receiver hands on. A depacketizer turns the payloads of
// one frame, fed in sequence order, into one contiguous frame in the form the
// host expects.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stream/byte_reader.h"
#include "stream/media_types.h"

struct RTPPacket;
struct SDPSession;

// One finished frame. A plain value: data points into the depacketizer's
// buffer and stays valid until the receiver's FrameTaken.
struct FrameDescriptor {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  FrameType frameType = FrameType::UnknownFrame;
  CodecType codec = CodecType::Unknown;
  int64_t time = -1;  // ms on the PTypes date-time scale; -1 while unknown

  bool HasFrame() const { return data != nullptr && size != 0; }
};

class BaseDepacketizer {
 public:
  // The receiver allocates every frame buffer at this size. The allocation is
  // not touched beyond what frames use, so untouched pages stay unbacked.
  static constexpr uint64_t kFrameBufferSize = 4194303;

  BaseDepacketizer(uint64_t initialCapacity, CodecType codec);
  virtual ~BaseDepacketizer();
  BaseDepacketizer(const BaseDepacketizer&) = delete;
  BaseDepacketizer& operator=(const BaseDepacketizer&) = delete;

  // Forgets the frame being built; the buffer stays allocated.
  virtual void Reset();
  // Consumes the payload of one RTP packet; returns complete.
  virtual bool Depacketize(const RTPPacket& packet) = 0;
  // Reads codec parameters out of the session description (once per SETUP).
  virtual void Configure(const SDPSession& session);

  // The same as Depacketize, for a payload and marker bit already taken out
  // of a packet.
  virtual bool DepacketizePayload(ByteView payload, bool marker) = 0;

  // Whether the frame built since the last Reset began where a frame
  // begins. After a loss it tells a frame that is whole from one whose
  // leading packets are gone. Every audio packet is a frame of its own.
  virtual bool BeganAtStart() const;

  bool complete() const { return complete_; }
  FrameType frameType() const { return frameType_; }
  const uint8_t* frame() const { return frame_; }
  uint64_t capacity() const { return capacity_; }
  uint64_t size() const { return size_; }
  CodecType codec() const { return codec_; }
  ByteView Frame() const { return ByteView(frame_, static_cast<size_t>(size_)); }

  // Fills data, size, frameType and codec of a descriptor from the frame.
  void Describe(FrameDescriptor* out) const;

 protected:
  // Stores n bytes at the end of the frame. Grows the buffer to exactly the
  // size needed; when that fails the buffer is released, capacity becomes 0
  // and nothing is stored until a later resize succeeds.
  void Append(const uint8_t* bytes, size_t n);
  void Append(ByteView bytes) { Append(bytes.data, bytes.size); }
  void AppendStartCode();
  // Makes room for at least n bytes in total (same failure rule as Append).
  bool Reserve(uint64_t n);
  // The frame is its first n bytes (at most capacity): under
  // AddressSanitizer everything past them is unreadable, so that neither a
  // depacketizer nor the host reads bytes no packet wrote, even inside the
  // allocation.
  void SetSize(uint64_t n);

  bool complete_ = false;
  FrameType frameType_ = FrameType::UnknownFrame;
  uint8_t* frame_ = nullptr;
  uint64_t capacity_ = 0;
  uint64_t size_ = 0;
  CodecType codec_;
};
