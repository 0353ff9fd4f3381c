// The frame buffer shared by every depacketizer: one allocation made up
// front, appended to in place, reused from frame to frame.
#include "stream/depacketizer.h"

#include <cstdlib>
#include <cstring>

#include "net/memory_poison.h"

BaseDepacketizer::BaseDepacketizer(uint64_t initialCapacity, CodecType codec) : codec_(codec) {
  BaseDepacketizer::Reset();
  // malloc, not calloc or new[] with value-initialisation: pages of the
  // buffer stay unbacked until a frame actually reaches them.
  if (initialCapacity > 0) {
    frame_ = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(initialCapacity)));
    capacity_ = frame_ != nullptr ? initialCapacity : 0;
    PoisonMemory(frame_, static_cast<size_t>(capacity_));
  }
}

BaseDepacketizer::~BaseDepacketizer() {
  UnpoisonMemory(frame_, static_cast<size_t>(capacity_));
  std::free(frame_);
}

void BaseDepacketizer::Reset() {
  complete_ = false;
  frameType_ = FrameType::UnknownFrame;
  SetSize(0);
}

void BaseDepacketizer::SetSize(uint64_t n) {
  if (frame_ != nullptr) {
    if (n > size_) {
      UnpoisonMemory(frame_ + size_, static_cast<size_t>(n - size_));
    } else if (n < size_) {
      PoisonMemory(frame_ + n, static_cast<size_t>(size_ - n));
    }
  }
  size_ = n;
}

void BaseDepacketizer::Configure(const SDPSession&) {}

bool BaseDepacketizer::BeganAtStart() const { return true; }

void BaseDepacketizer::Describe(FrameDescriptor* out) const {
  out->data = frame_;
  out->size = size_;
  out->frameType = frameType_;
  out->codec = codec_;
}

bool BaseDepacketizer::Reserve(uint64_t n) {
  if (n <= capacity_ && frame_ != nullptr) return true;
  // The allocator copies the whole old block, poisoned tail included.
  UnpoisonMemory(frame_, static_cast<size_t>(capacity_));
  void* grown = std::realloc(frame_, static_cast<size_t>(n));
  if (grown == nullptr) {
    // The frame cannot be finished; keep nothing half-stored.
    std::free(frame_);
    frame_ = nullptr;
    capacity_ = 0;
    size_ = 0;
    return false;
  }
  frame_ = static_cast<uint8_t*>(grown);
  capacity_ = n;
  PoisonMemory(frame_ + size_, static_cast<size_t>(capacity_ - size_));
  return true;
}

void BaseDepacketizer::Append(const uint8_t* bytes, size_t n) {
  if (n == 0) return;
  if (capacity_ - size_ < n && !Reserve(size_ + n)) return;
  const uint64_t at = size_;
  SetSize(size_ + n);
  std::memcpy(frame_ + at, bytes, n);
}

void BaseDepacketizer::AppendStartCode() {
  static const uint8_t kStartCode[4] = {0, 0, 0, 1};
  Append(kStartCode, sizeof kStartCode);
}
