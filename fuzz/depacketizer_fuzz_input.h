// Splits a fuzz input into RTP payloads for the depacketizer fuzz targets.
// Layout: one flags byte, then records of a big-endian u16 whose top bit is
// the marker bit and whose low 15 bits are the payload length, followed by
// that many bytes (a short last record takes what is left). Each payload is
// copied into a heap block of exactly its size, so AddressSanitizer reports
// any read past its end.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "stream/byte_reader.h"

namespace fuzz {

// A failed check names its place, then aborts (the finding).
inline void Check(bool condition, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  if (condition) return;
  fprintf(stderr, "check failed at %s:%d\n", file, line);
  abort();
}

struct Payload {
  std::unique_ptr<uint8_t[]> bytes;
  size_t size = 0;
  bool marker = false;
  ByteView View() const { return ByteView(bytes.get(), size); }
};

struct Input {
  uint8_t flags = 0;
  std::vector<Payload> payloads;
};

inline Input Split(const uint8_t* data, size_t size) {
  Input in;
  ByteReader reader(data, size);
  reader.ReadU8(&in.flags);
  uint16_t prefix = 0;
  while (reader.ReadU16(&prefix)) {
    Payload p;
    p.marker = (prefix & 0x8000) != 0;
    size_t n = prefix & 0x7FFF;
    if (n > reader.Remaining()) n = reader.Remaining();
    ByteView view;
    reader.ReadView(n, &view);
    p.size = n;
    p.bytes.reset(new uint8_t[n > 0 ? n : 1]);
    if (n > 0) std::memcpy(p.bytes.get(), view.data, n);
    in.payloads.push_back(std::move(p));
  }
  return in;
}

inline bool StartsWith(ByteView data, const uint8_t* prefix, size_t n) {
  return data.size >= n && std::memcmp(data.data, prefix, n) == 0;
}

}  // namespace fuzz
