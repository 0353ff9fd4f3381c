// Fuzzes the RTCP socket with compound packets from the camera, RTP packets
// counted into its statistics and reports written into buffers of every
// size. Invariants: the buffer is always emptied; a report is exactly
// RR + SDES long and fits its buffer; the time mapping is handed out once.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "stream/byte_reader.h"
#include "stream/rtcp_socket.h"
#include "stream/rtp_packet.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

constexpr int64_t kStartMs = 63835596800000LL;  // 2023-11-14 on the PTypes scale

}  // namespace

// Input: records of u8 kind, u16 length, bytes. Kind bit 0 set: an RTCP
// compound packet from the camera; clear: an RTP header whose key, timestamp
// and arrival are counted. Then a report into a buffer of (kind >> 1) * 4
// bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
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
