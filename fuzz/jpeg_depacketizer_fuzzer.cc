// Fuzzes the RTP/JPEG depacketizer with sequences of payloads, framed by the
// marker bit. Invariants: a frame with bytes starts with SOI followed by the
// rebuilt marker segments up to SOS, each segment length within the frame;
// a complete frame ends with EOI. An input that begins with 0xFF is instead
// a picture this target packetizes itself (see RoundTrip).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <string>
#include <vector>

#include "depacketizer_fuzz_input.h"
#include "stream/jpeg_depacketizer.h"

namespace {

void Put(std::string* out, uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<char>(value >> (8 * i)));
}

// A picture sent as RFC 2435 describes (main header 3.1, restart marker
// header 3.1.7 for types 64 and up, quantization tables 3.1.8 in the first
// packet for Q of 128 and up), the scan data fragmented with its offsets. The
// frame must be SOI, the two DQT tables (the ones sent, when sent), a DRI
// with the interval sent, an SOF0 of the width and height sent (times 8) and
// the sampling of the type, four DHT tables, the SOS, then the scan data
// byte for byte and an EOI (the sender's own, when its data ends in one).
void RoundTrip(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  JPEGDepacketizer d(in.ConsumeBool() ? 16 : 2048);
  const bool restart = in.ConsumeBool();
  const uint8_t type = static_cast<uint8_t>(in.ConsumeIntegralInRange<int>(0, 1) + (restart ? 64 : 0));
  const bool tablesSent = in.ConsumeBool();
  const uint8_t q = tablesSent ? in.ConsumeIntegralInRange<uint8_t>(128, 255) : in.ConsumeIntegralInRange<uint8_t>(1, 99);
  const uint8_t width8 = in.ConsumeIntegralInRange<uint8_t>(1, 255);
  const uint8_t height8 = in.ConsumeIntegralInRange<uint8_t>(1, 255);
  const uint16_t interval = in.ConsumeIntegralInRange<uint16_t>(1, 65535);
  const bool twoTables = in.ConsumeBool();
  std::string tables = in.ConsumeBytesAsString(twoTables ? 128 : 64);
  tables.resize(twoTables ? 128 : 64, '\x10');
  std::string scan = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(1, 3000));
  if (in.ConsumeBool()) scan += "\xFF\xD9";
  if (scan.empty()) scan = "\x11";
  // No fragment is empty: a second one at offset 0 would begin a new frame.
  const int packets = static_cast<int>(std::min<size_t>(scan.size(), in.ConsumeIntegralInRange<size_t>(1, 6)));
  for (int i = 0; i < packets; ++i) {
    const size_t from = scan.size() * i / packets;
    const size_t to = scan.size() * (i + 1) / packets;
    std::string payload;
    Put(&payload, 0, 1);
    Put(&payload, static_cast<uint32_t>(from), 3);
    Put(&payload, type, 1);
    Put(&payload, q, 1);
    Put(&payload, width8, 1);
    Put(&payload, height8, 1);
    if (restart) {
      Put(&payload, interval, 2);
      Put(&payload, 0xFFFF, 2);  // F=1, L=1, restart count 0x3FFF
    }
    if (i == 0 && tablesSent) {
      Put(&payload, 0, 1);
      Put(&payload, 0, 1);
      Put(&payload, static_cast<uint32_t>(tables.size()), 2);
      payload += tables;
    }
    payload += scan.substr(from, to - from);
    std::vector<uint8_t> exact(payload.begin(), payload.end());  // exactly its size on the heap
    fuzz::Check(d.DepacketizePayload(ByteView(exact.data(), exact.size()), i + 1 == packets) == (i + 1 == packets));
  }

  // The frame, read marker by marker.
  const std::string frame(reinterpret_cast<const char*>(d.frame()), static_cast<size_t>(d.size()));
  fuzz::Check(frame.compare(0, 2, "\xFF\xD8") == 0);
  size_t at = 2;
  std::vector<std::string> quant;
  int huffman = 0;
  bool dri = false, sof = false;
  for (;;) {
    fuzz::Check(at + 4 <= frame.size() && static_cast<uint8_t>(frame[at]) == 0xFF);
    const uint8_t marker = static_cast<uint8_t>(frame[at + 1]);
    const size_t length = static_cast<uint8_t>(frame[at + 2]) << 8 | static_cast<uint8_t>(frame[at + 3]);
    fuzz::Check(length >= 2 && at + 2 + length <= frame.size());
    const std::string body = frame.substr(at + 4, length - 2);
    at += 2 + length;
    if (marker == 0xDB) {
      fuzz::Check(body.size() == 65 && static_cast<uint8_t>(body[0]) == quant.size());
      quant.push_back(body.substr(1));
    } else if (marker == 0xDD) {
      fuzz::Check(body.size() == 2 && (static_cast<uint8_t>(body[0]) << 8 | static_cast<uint8_t>(body[1])) == interval);
      dri = true;
    } else if (marker == 0xC0) {
      fuzz::Check(body.size() == 15 && body[0] == 8);
      fuzz::Check((static_cast<uint8_t>(body[1]) << 8 | static_cast<uint8_t>(body[2])) == height8 * 8);
      fuzz::Check((static_cast<uint8_t>(body[3]) << 8 | static_cast<uint8_t>(body[4])) == width8 * 8);
      fuzz::Check(body[5] == 3 && static_cast<uint8_t>(body[7]) == ((type & 1) == 0 ? 0x21 : 0x22));
      sof = true;
    } else if (marker == 0xC4) {
      huffman += 1;
    } else {
      fuzz::Check(marker == 0xDA);
      break;
    }
  }
  fuzz::Check(quant.size() == 2 && sof && huffman == 4 && dri == restart);
  if (tablesSent) {
    fuzz::Check(quant[0] == tables.substr(0, 64));
    fuzz::Check(quant[1] == tables.substr(twoTables ? 64 : 0, 64));
  }
  const bool endsWithEoi = scan.size() >= 2 && scan.compare(scan.size() - 2, 2, "\xFF\xD9") == 0;
  fuzz::Check(frame.substr(at) == scan + (endsWithEoi ? "" : "\xFF\xD9"));
}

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
  if (size > 0 && data[0] == 0xFF) {
    RoundTrip(data + 1, size - 1);
    return 0;
  }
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
