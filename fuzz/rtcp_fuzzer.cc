// Fuzzes the RTCP socket. An input that begins with 0xFF chooses the fields
// of compound packets and of RTP packets counted, and the report is checked
// field by field against RFC 3550 (see Structured). Any other input: compound packets from the camera, RTP packets
// counted into its statistics and reports written into buffers of every
// size. Invariants: the buffer is always emptied; a report is exactly
// RR + SDES long and fits its buffer; the time mapping is handed out once.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "ptypes/clock.h"

#include "stream/byte_reader.h"
#include "stream/rtcp_socket.h"
#include "stream/rtp_packet.h"

namespace {


constexpr int64_t kStartMs = 63835596800000LL;  // 2023-11-14 on the PTypes scale
// Milliseconds from 0001-01-01 to the NTP epoch, 1900-01-01, and to the Unix
// epoch: NTP seconds are Unix seconds plus 2208988800 (RFC 868).
constexpr int64_t kUnixEpochMs = 62135596800000LL;
constexpr int64_t kNtpToUnixSeconds = 2208988800LL;

void Put16(std::string* out, uint32_t v) {
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v));
}

void Put32(std::string* out, uint32_t v) {
  Put16(out, v >> 16);
  Put16(out, v & 0xFFFF);
}

uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// An RTCP packet (RFC 3550 6.4 to 6.7): V=2, the count, the type, the length
// in words less one, the words.
std::string Packet(int count, int type, const std::string& words) {
  std::string out;
  out.push_back(static_cast<char>(0x80 | count));
  out.push_back(static_cast<char>(type));
  Put16(&out, static_cast<uint32_t>(words.size() / 4));
  return out + words;
}

std::string ReportBlocks(FuzzedDataProvider& in, int count) {
  std::string out;
  for (int i = 0; i < count * 6; ++i) Put32(&out, in.ConsumeIntegral<uint32_t>());
  return out;
}

// The camera's compound packets built from chosen fields, RTP packets counted
// in between, and the receiver's report read back field by field against
// RFC 3550: the time mapping is the last sender report's, its NTP time
// turned into the PTypes scale here; the report block names the sender and
// carries the counts of what was counted (A.3), the interarrival jitter
// (A.8, in floating point here), the last SR's middle 32 NTP bits and the
// delay since it in 1/65536 s.
void Structured(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Clock::Freeze(kStartMs + 3600000);
  RTCPSocket rtcp("10.1.1.5", 1, true);
  rtcp.clockRate = in.ConsumeBool() ? 90000 : 8000;
  bool anySr = false;
  uint32_t srSsrc = 0, ntpSeconds = 0, ntpFraction = 0, srTimestamp = 0;
  int64_t srArrival = 0;
  bool started = false;
  uint64_t base = 0, highest = 0, received = 0;
  double jitter = 0;
  uint32_t previousArrival = 0;
  uint32_t previousTimestamp = 0;
  uint32_t source = 0;  // the sender the report is about: the first counted, then each SR's
  const int rounds = in.ConsumeIntegralInRange<int>(1, 6);
  for (int r = 0; r < rounds; ++r) {
    // RTP packets counted: keys rising with gaps and repeats.
    const int packets = in.ConsumeIntegralInRange<int>(0, 20);
    uint64_t key = started ? highest : in.ConsumeIntegralInRange<uint64_t>(0, 1u << 20);
    for (int i = 0; i < packets; ++i) {
      key += in.ConsumeIntegralInRange<uint64_t>(0, 3);
      RTPPacket packet;
      packet.key = key;
      packet.timestamp = in.ConsumeIntegral<uint32_t>() % 100000;
      packet.ssrc = 0x5A5A0000u + r;
      packet.arrivalTime = kStartMs + r * 1000 + i * 20 + in.ConsumeIntegralInRange<int>(0, 50);
      rtcp.CountPacket(packet);
      // Arrival on the RTP clock, both clocks modulo 2^32 as RFC 3550 A.8 has them.
      const uint32_t arrival = static_cast<uint32_t>(packet.arrivalTime * rtcp.clockRate / 1000);
      if (started) {
        const int32_t d = static_cast<int32_t>((arrival - previousArrival) -
                                               (packet.timestamp - previousTimestamp));
        jitter += (std::fabs(static_cast<double>(d)) - jitter) / 16;
      } else {
        base = highest = key;
        source = packet.ssrc;
      }
      started = true;
      base = std::min(base, key);
      highest = std::max(highest, key);
      received += 1;
      previousArrival = arrival;
      previousTimestamp = packet.timestamp;
    }

    // A compound packet of the camera's.
    std::string compound;
    bool sr = false;
    const int parts = in.ConsumeIntegralInRange<int>(1, 4);
    for (int i = 0; i < parts; ++i) {
      switch (in.ConsumeIntegralInRange<int>(0, 4)) {
        case 0: {
          sr = true;
          srSsrc = source = in.ConsumeIntegral<uint32_t>();
          ntpSeconds = in.ConsumeIntegralInRange<uint32_t>(3900000000u, 4000000000u);
          ntpFraction = in.ConsumeIntegral<uint32_t>();
          srTimestamp = in.ConsumeIntegral<uint32_t>();
          const int blocks = in.ConsumeIntegralInRange<int>(0, 2);
          std::string words;
          Put32(&words, srSsrc);
          Put32(&words, ntpSeconds);
          Put32(&words, ntpFraction);
          Put32(&words, srTimestamp);
          Put32(&words, in.ConsumeIntegral<uint32_t>());
          Put32(&words, in.ConsumeIntegral<uint32_t>());
          compound += Packet(blocks, 200, words + ReportBlocks(in, blocks));
          break;
        }
        case 1: {
          const int blocks = in.ConsumeIntegralInRange<int>(0, 2);
          std::string words;
          Put32(&words, in.ConsumeIntegral<uint32_t>());
          compound += Packet(blocks, 201, words + ReportBlocks(in, blocks));
          break;
        }
        case 2: {  // SDES, one chunk: SSRC, CNAME, END, padding to a word
          std::string words;
          Put32(&words, in.ConsumeIntegral<uint32_t>());
          const std::string name = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 40));
          words.push_back(1);
          words.push_back(static_cast<char>(name.size()));
          words += name;
          do words.push_back(0); while (words.size() % 4 != 0);
          compound += Packet(1, 202, words);
          break;
        }
        case 3: {
          std::string words;
          Put32(&words, in.ConsumeIntegral<uint32_t>());
          compound += Packet(1, 203, words);
          break;
        }
        default: {
          std::string words;
          Put32(&words, in.ConsumeIntegral<uint32_t>());
          words += "name";
          compound += Packet(0, 204, words);
          break;
        }
      }
    }
    const int64_t arrival = Clock::NowMs() - in.ConsumeIntegralInRange<int64_t>(0, 5000);
    std::vector<uint8_t> bytes(compound.begin(), compound.end());
    uint64_t held = bytes.size();
    Check(rtcp.ProcessReceived(bytes.data(), held, arrival));
    Check(held == 0);
    uint32_t timestamp = 0;
    int64_t wallClock = 0;
    Check(rtcp.TakeTimeMapping(&timestamp, &wallClock) == sr);
    if (sr) {
      anySr = true;
      srArrival = arrival;
      Check(timestamp == srTimestamp);
      const int64_t unixMs = (int64_t{ntpSeconds} - kNtpToUnixSeconds) * 1000 +
                             static_cast<int64_t>(std::floor(ntpFraction / 4294967296.0 * 1000));
      Check(wallClock == kUnixEpochMs + unixMs);
    }

    std::vector<uint8_t> out(1024);
    uint64_t written = 0;
    Check(rtcp.FillSendBuffer(out.data(), out.size(), written));
    Check(written >= 32 + 8 && written % 4 == 0);
    Check(out[0] == 0x81 && out[1] == 201 && Get32(out, 0) % 65536 == 7);
    // The report block: SSRC_1, the loss, the highest sequence number, jitter, LSR, DLSR.
    if (started || anySr) Check(Get32(out, 8) == source);
    if (started) {
      const int64_t lost = static_cast<int64_t>(highest - base + 1) - static_cast<int64_t>(received);
      Check((Get32(out, 12) & 0xFFFFFF) == (static_cast<uint32_t>(lost) & 0xFFFFFF));
      Check(Get32(out, 16) == static_cast<uint32_t>(highest));
      const double reported = Get32(out, 20);
      Check(std::fabs(reported - jitter) <= 2 + jitter / 32);
    }
    Check(Get32(out, 24) == (anySr ? (ntpSeconds & 0xFFFF) << 16 | ntpFraction >> 16 : 0));
    Check(Get32(out, 28) == (anySr ? static_cast<uint32_t>((Clock::NowMs() - srArrival) * 65536 / 1000) : 0));
    // SDES: one chunk, the CNAME within it.
    Check(out[32] == 0x81 && out[33] == 202 && 32 + 4 + (uint64_t{out[34]} << 8 | out[35]) * 4 == written);
  }
  Clock::Thaw();
}

}  // namespace

// Input: records of u8 kind, u16 length, bytes. Kind bit 0 set: an RTCP
// compound packet from the camera; clear: an RTP header whose key, timestamp
// and arrival are counted. Then a report into a buffer of (kind >> 1) * 4
// bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  if (size > 0 && data[0] == 0xFF) {
    Structured(data + 1, size - 1);
    return 0;
  }
  RTCPSocket rtcp("10.1.1.5", 1, true);
  rtcp.clockRate = 90000;
  ByteReader reader(data, size);
  int64_t nowMs = kStartMs;
  uint8_t kind = 0;
  uint16_t length = 0;
  ByteView body;
  while (reader.ReadU8(&kind) && reader.ReadU16(&length) && reader.ReadView(length, &body)) {
    nowMs += kind;
    if (kind & 1) {
      std::vector<uint8_t> bytes(body.data, body.data + body.size);
      uint64_t held = bytes.size();
      rtcp.ProcessReceived(bytes.data(), held, nowMs);
      Check(held == 0);
      uint32_t timestamp = 0;
      int64_t wallClock = 0;
      if (rtcp.TakeTimeMapping(&timestamp, &wallClock)) {
        Check(rtcp.srReceived);
        Check(!rtcp.TakeTimeMapping(&timestamp, &wallClock));
      }
    } else {
      ByteReader fields(body);
      RTPPacket packet;
      uint32_t key = 0, timestamp = 0, ssrc = 0;
      if (!fields.ReadU32(&key) || !fields.ReadU32(&timestamp) || !fields.ReadU32(&ssrc)) continue;
      packet.key = key;
      packet.timestamp = timestamp;
      packet.ssrc = ssrc;
      packet.arrivalTime = nowMs;
      rtcp.CountPacket(packet);
      Check(rtcp.started && rtcp.expected == rtcp.highestKey - rtcp.baseKey + 1);
    }
    std::vector<uint8_t> out(static_cast<size_t>(kind >> 1) * 4);
    uint64_t written = 12345;
    if (rtcp.FillSendBuffer(out.data(), out.size(), written)) {
      Check(written == 32 + 4 + (rtcp.cname.size() + 7 + 3) / 4 * 4);
      Check(written <= out.size());
    } else {
      Check(written == 0);
    }
  }
  return 0;
}
