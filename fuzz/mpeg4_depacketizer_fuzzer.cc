// Fuzzes the MPEG-4 visual depacketizer with sequences of payloads, framed by
// the marker bit. Flags bit 0 makes the first payload the SDP's hexadecimal
// config. Invariant: a finished frame is the payloads as they came, or a
// tail of them starting at a VOP start code, or the stored configuration
// headers followed by such a tail.
#include <cstring>
#include <string>
#include <vector>

#include "depacketizer_fuzz_input.h"
#include "stream/mpeg4_depacketizer.h"

namespace {

bool EndsWith(const std::vector<uint8_t>& whole, const uint8_t* tail, size_t n) {
  return n <= whole.size() && std::memcmp(whole.data() + whole.size() - n, tail, n) == 0;
}

bool IsVopTail(const std::vector<uint8_t>& fed, const uint8_t* tail, size_t n) {
  static const uint8_t kVop[4] = {0, 0, 1, 0xB6};
  return n >= 5 && std::memcmp(tail, kVop, 4) == 0 && EndsWith(fed, tail, n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in = fuzz::Split(data, size);
  MPEG4Depacketizer d(64);
  size_t first = 0;
  if ((in.flags & 1) && !in.payloads.empty()) {
    const fuzz::Payload& p = in.payloads[0];
    d.ConfigureHex(std::string(reinterpret_cast<const char*>(p.bytes.get()), p.size));
    fuzz::Check(!d.complete() && d.frameType() == FrameType::UnknownFrame);
    first = 1;
  }
  std::vector<uint8_t> fed;
  for (size_t i = first; i < in.payloads.size(); ++i) {
    const fuzz::Payload& p = in.payloads[i];
    fed.insert(fed.end(), p.bytes.get(), p.bytes.get() + p.size);
    const bool complete = d.DepacketizePayload(p.View(), p.marker);
    fuzz::Check(complete == p.marker);
    if (!complete) {
      fuzz::Check(d.size() == fed.size() && (fed.empty() || std::memcmp(d.frame(), fed.data(), fed.size()) == 0));
      continue;
    }
    const size_t n = static_cast<size_t>(d.size());
    std::vector<uint8_t> headers;
    for (ByteView h : {d.visualObjectSequence(), d.visualObject(), d.videoObject(), d.videoObjectLayer(),
                       d.groupOfVop()}) {
      headers.insert(headers.end(), h.data, h.data + h.size);
    }
    const bool unchanged = n == fed.size() && (n == 0 || std::memcmp(d.frame(), fed.data(), n) == 0);
    const bool vopOnly = IsVopTail(fed, d.frame(), n);
    const bool rebuilt = d.frameType() == FrameType::IFrame && n >= headers.size() &&
                         (headers.empty() || std::memcmp(d.frame(), headers.data(), headers.size()) == 0) &&
                         IsVopTail(fed, d.frame() + headers.size(), n - headers.size());
    fuzz::Check(unchanged || vopOnly || rebuilt);
    d.Reset();
    fed.clear();
  }
  return 0;
}
