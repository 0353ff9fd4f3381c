// A bounds-checked cursor over untrusted bytes. Every binary parser (RTP,
// RTCP, depacketizers, JPEG headers) reads through it: a read that does not
// fit returns false and leaves the cursor where it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct ByteView {
  const uint8_t* data = nullptr;
  size_t size = 0;

  ByteView() = default;
  ByteView(const uint8_t* d, size_t n) : data(d), size(n) {}
  bool empty() const { return size == 0; }
  // The sub-view [offset, offset + n); an empty view when it does not fit.
  ByteView Sub(size_t offset, size_t n) const {
    if (offset > size || n > size - offset) return ByteView();
    return ByteView(data + offset, n);
  }
  ByteView From(size_t offset) const { return offset > size ? ByteView() : ByteView(data + offset, size - offset); }
};

class ByteReader {
 public:
  explicit ByteReader(ByteView view) : view_(view) {}
  ByteReader(const uint8_t* data, size_t size) : view_(data, size) {}

  size_t Remaining() const { return view_.size - pos_; }
  size_t Position() const { return pos_; }
  ByteView Rest() const { return view_.From(pos_); }

  bool ReadU8(uint8_t* out) {
    if (Remaining() < 1) return false;
    *out = view_.data[pos_++];
    return true;
  }
  bool ReadU16(uint16_t* out) {
    if (Remaining() < 2) return false;
    *out = static_cast<uint16_t>(view_.data[pos_] << 8 | view_.data[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool ReadU24(uint32_t* out) {
    if (Remaining() < 3) return false;
    *out = uint32_t{view_.data[pos_]} << 16 | uint32_t{view_.data[pos_ + 1]} << 8 | view_.data[pos_ + 2];
    pos_ += 3;
    return true;
  }
  bool ReadU32(uint32_t* out) {
    if (Remaining() < 4) return false;
    *out = uint32_t{view_.data[pos_]} << 24 | uint32_t{view_.data[pos_ + 1]} << 16 |
           uint32_t{view_.data[pos_ + 2]} << 8 | view_.data[pos_ + 3];
    pos_ += 4;
    return true;
  }
  // A view of the next n bytes, not a copy.
  bool ReadView(size_t n, ByteView* out) {
    if (Remaining() < n) return false;
    *out = ByteView(view_.data + pos_, n);
    pos_ += n;
    return true;
  }
  bool Skip(size_t n) {
    if (Remaining() < n) return false;
    pos_ += n;
    return true;
  }

 private:
  ByteView view_;
  size_t pos_ = 0;
};
