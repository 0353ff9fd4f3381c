// Fuzzes the H.264 depacketizer with sequences of RTP payloads, framed by
// their marker bits as the receiver frames them. Flags bit 0 makes the first
// payload the SDP's sprop-parameter-sets text instead.
// Invariants: a frame that holds bytes is an Annex B stream beginning with a
// four-byte start code and a NAL header; stored parameter sets begin with a
// start code; a frame grows by no more than its payloads can account for.
//
// An input that begins with 0xFF is an access unit this target packetizes
// itself, as RFC 6184 describes: NAL units chosen by the fuzzer (slices,
// SEI, delimiters, a key frame after in-band parameter sets), each sent as a
// single NAL unit packet, in FU-A fragments (5.8) or in a STAP-A (5.7.1). The
// frame must be exactly the units in Annex B form, each behind a four-byte
// start code, with the parameter sets inserted once for a key frame (at the
// frame's start, or behind the access unit delimiter that opens it).
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "depacketizer_fuzz_input.h"
#include "stream/h264_depacketizer.h"

namespace {

const std::string kStart("\0\0\0\1", 4);

// A NAL unit: its header, then a body with emulation prevention (ITU-T
// H.264 7.4.1: no 00 00 0x with x <= 3 inside a unit); a delimiter's body is
// its one byte, the end of a sequence or stream (types 10, 11) has none.
std::string Unit(FuzzedDataProvider& in, uint8_t type) {
  std::string unit(1, static_cast<char>((in.ConsumeIntegralInRange<int>(0, 3) << 5) | type));
  if (type == 10 || type == 11) return unit;
  const std::string body = in.ConsumeBytesAsString(type == 9 ? 1 : in.ConsumeIntegralInRange<size_t>(1, 300));
  int zeros = 0;
  for (char c : body) {
    if (zeros >= 2 && static_cast<unsigned char>(c) <= 3) {
      unit += '\x03';
      zeros = 0;
    }
    unit += c;
    zeros = c == 0 ? zeros + 1 : 0;
  }
  if (zeros > 0) unit += '\x80';  // nor may a unit end in a zero byte
  if (unit.size() < 2) unit += '\x80';
  return unit;
}

void RoundTrip(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  H264Depacketizer d(in.ConsumeBool() ? 16 : 4096);
  std::vector<std::string> payloads;
  std::vector<std::string> units;  // as they go out, delimiter first
  const bool delimiter = in.ConsumeBool();
  if (delimiter) units.push_back(Unit(in, 9));
  const bool key = in.ConsumeBool();
  std::string sps, pps;
  if (key) {
    sps = Unit(in, 7);
    pps = Unit(in, 8);
    payloads.push_back(sps);
    payloads.push_back(pps);
  }
  const int count = in.ConsumeIntegralInRange<int>(1, 6);
  for (int i = 0; i < count; ++i) {
    static const uint8_t kTypes[] = {1, 6, 10, 11, 12, 13, 19, 20, 23};
    uint8_t type = kTypes[in.ConsumeIntegralInRange<size_t>(0, sizeof kTypes - 1)];
    if (key && i == 0) type = 5;
    units.push_back(Unit(in, type));
  }
  // Packets: single units, FU-A fragments, STAP-A groups.
  std::vector<bool> aggregated(units.size(), false);
  for (size_t i = 0; i < units.size();) {
    const int how = in.ConsumeIntegralInRange<int>(0, 2);
    const std::string& unit = units[i];
    if (how == 1 && unit.size() >= 3) {
      const std::string body = unit.substr(1);
      const size_t fragments = in.ConsumeIntegralInRange<size_t>(2, std::min<size_t>(body.size(), 5));
      const char indicator = static_cast<char>((unit[0] & 0xE0) | 28);
      for (size_t f = 0; f < fragments; ++f) {
        const size_t from = body.size() * f / fragments;
        const size_t to = body.size() * (f + 1) / fragments;
        std::string packet(1, indicator);
        packet += static_cast<char>((f == 0 ? 0x80 : 0) | (f + 1 == fragments ? 0x40 : 0) | (unit[0] & 0x1F));
        payloads.push_back(packet + body.substr(from, to - from));
      }
      ++i;
    } else if (how == 2) {
      const size_t n = in.ConsumeIntegralInRange<size_t>(1, std::min<size_t>(3, units.size() - i));
      std::string packet(1, static_cast<char>(0x60 | 24));
      for (size_t j = 0; j < n; ++j) {
        const std::string& u = units[i + j];
        packet += static_cast<char>(u.size() >> 8);
        packet += static_cast<char>(u.size());
        packet += u;
        aggregated[i + j] = true;
      }
      payloads.push_back(packet);
      i += n;
    } else {
      payloads.push_back(unit);
      ++i;
    }
  }
  for (size_t i = 0; i < payloads.size(); ++i) {
    std::vector<uint8_t> exact(payloads[i].begin(), payloads[i].end());  // exactly its size on the heap
    d.DepacketizePayload(ByteView(exact.data(), exact.size()), i + 1 == payloads.size());
  }
  // The parameter sets go in once, at the first key frame unit that comes in
  // a packet of its own or in fragments, at the frame's start or behind its
  // delimiter. (Units inside a STAP-A are taken as they are: an IDR there
  // gets no parameter sets.)
  std::string expected;
  bool inserted = false;
  for (size_t i = 0; i < units.size(); ++i) {
    if (!inserted && key && (units[i][0] & 0x1F) == 5 && !aggregated[i]) {
      const size_t at = delimiter ? kStart.size() + units[0].size() : 0;
      expected.insert(std::min(at, expected.size()), kStart + sps + kStart + pps);
      inserted = true;
    }
    expected += kStart + units[i];
  }
  const std::string frame(reinterpret_cast<const char*>(d.frame()), static_cast<size_t>(d.size()));
  fuzz::Check(frame == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0 && data[0] == 0xFF) {
    RoundTrip(data + 1, size - 1);
    return 0;
  }
  static const uint8_t kStartCode[4] = {0, 0, 0, 1};
  fuzz::Input in = fuzz::Split(data, size);
  H264Depacketizer d(4096);
  size_t first = 0;
  if ((in.flags & 1) && !in.payloads.empty()) {
    const fuzz::Payload& p = in.payloads[0];
    d.ConfigureParameterSets(std::string(reinterpret_cast<const char*>(p.bytes.get()), p.size));
    first = 1;
  }
  uint64_t bound = 0;
  for (size_t i = first; i < in.payloads.size(); ++i) {
    const fuzz::Payload& p = in.payloads[i];
    const bool complete = d.DepacketizePayload(p.View(), p.marker);
    fuzz::Check(complete == d.complete());
    fuzz::Check(d.sps().size == 0 || fuzz::StartsWith(d.sps(), kStartCode, 4));
    fuzz::Check(d.pps().size == 0 || fuzz::StartsWith(d.pps(), kStartCode, 4));
    // Each payload adds at most its bytes, a start code per two bytes of
    // aggregation header, and the parameter sets once.
    bound += 3 * p.size + 4 + d.sps().size + d.pps().size;
    fuzz::Check(d.size() <= bound);
    if (d.size() > 0) fuzz::Check(d.size() > 4 && fuzz::StartsWith(d.Frame(), kStartCode, 4));
    if (d.frameType() == FrameType::BFrame || d.frameType() == FrameType::Audio) abort();
    if (p.marker) {
      d.Reset();
      bound = 0;
      fuzz::Check(d.size() == 0 && !d.complete() && d.lastNalType() == 0);
    }
  }
  return 0;
}
