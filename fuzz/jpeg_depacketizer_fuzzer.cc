// Fuzzes the RTP/JPEG depacketizer with sequences of payloads, framed by the
// marker bit. Invariants: a frame with bytes starts with SOI followed by the
// rebuilt marker segments up to SOS, each segment length within the frame;
// a complete frame ends with EOI.
#include "depacketizer_fuzz_input.h"
#include "stream/jpeg_depacketizer.h"

namespace {

// Walks SOI, then length-prefixed segments up to and including SOS.
bool HeadersWellFormed(ByteView frame) {
  ByteReader r(frame);
  uint16_t marker = 0;
  if (!r.ReadU16(&marker) || marker != 0xFFD8) return false;
  int segments = 0;
  for (;;) {
    uint16_t length = 0;
    if (!r.ReadU16(&marker) || !r.ReadU16(&length) || (marker >> 8) != 0xFF || length < 2) return false;
    if (!r.Skip(length - 2u)) return false;
    ++segments;
    if (marker == 0xFFDA) return segments >= 8;  // DQT x2, SOF0, DHT x4, SOS
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in = fuzz::Split(data, size);
  JPEGDepacketizer d(2048);
  for (const fuzz::Payload& p : in.payloads) {
    const bool complete = d.DepacketizePayload(p.View(), p.marker);
    fuzz::Check(complete == d.complete());
    if (d.size() > 0) fuzz::Check(HeadersWellFormed(d.Frame()));
    if (complete) {
      fuzz::Check(d.frameType() == FrameType::IFrame);
      fuzz::Check(d.size() >= 2 && d.frame()[d.size() - 2] == 0xFF && d.frame()[d.size() - 1] == 0xD9);
    }
    if (p.marker) d.Reset();
  }
  return 0;
}
