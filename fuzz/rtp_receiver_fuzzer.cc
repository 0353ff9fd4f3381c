// Fuzzes the RTP receiver and each depacketizer behind it with a sequence of
// packets: reordering, frame cutting, the gap rule, the byte limit, sender
// reports and assembly. Invariants: the list's keys ascend and each is found
// again, its count and bytes match what it holds; a frame lies inside its
// depacketizer's buffer (every byte is read, so the sanitizer sees any
// overrun), carries the channel's codec, and the first video frame is a key
// frame; an H.264 frame is an Annex B stream and a JPEG frame runs from SOI
// to EOI.
//
// In the numbered mode the target makes the RTP headers itself (its own
// sequence numbers, one timestamp per frame, the marker on a frame's last
// packet, by turns a CSRC, an extension or padding) and loses, delays and repeats packets as the input says, keeping
// its own record of what it fed. Judged from that record, never from the
// receiver's state: a video frame handed on has no packet missing after its
// first one that came; frames come out in order; a frame handed on after
// packets were lost since the last one taken is a key frame; and a frame
// whose leading packets are lost is never handed on right after the frame
// before it, and otherwise only when the packets that came begin a frame (a
// depacketizer of the target's own, fed just those, says so). An audio frame
// is exactly its packet's payload; a JPEG frame is exactly what a fresh
// depacketizer makes of the payloads the target made.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "net/fd_sets.h"
#include "ptypes/clock.h"
#include "stream/byte_reader.h"
#include "stream/rtcp_socket.h"
#include "stream/rtp_socket.h"
#include "stream/sdp.h"

namespace {


constexpr int64_t kStartMs = 63835596800000LL;  // 2023-11-14 on the PTypes scale

struct Channel {
  CodecType codec;
  const char* sdp;
};

// What the GStreamer fixtures announce, so the depacketizers start configured.
const Channel kChannels[] = {
    {CodecType::H264,
     "v=0\nm=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\n"
     "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z2QADKy0FCPy4C1BgYGpQAAAAwBAAAAFI8UKqA==,aO88sA==\n"},
    {CodecType::JPEG, "v=0\nm=video 0 RTP/AVP 26\n"},
    {CodecType::MPEG4,
     "v=0\nm=video 0 RTP/AVP 96\na=rtpmap:96 MP4V-ES/90000\n"
     "a=fmtp:96 profile-level-id=1;config=000001b001000001b58913000001000000012000c48d8ffffd05040f1463000001b24c61766335392e33372e313030\n"},
    {CodecType::G711U, "v=0\nm=audio 0 RTP/AVP 0\n"},
    {CodecType::G726_32, "v=0\nm=audio 0 RTP/AVP 97\na=rtpmap:97 G726-32/8000\n"},
    {CodecType::H263, "v=0\nm=video 0 RTP/AVP 34\na=rtpmap:34 H263/90000\n"},
};

void CheckList(const RTPSocket& rtp) {
  uint64_t bytes = 0;
  for (size_t i = 0; i < rtp.packets.size(); ++i) {
    const PacketList::Entry& entry = rtp.packets[i];
    Check(entry.key == entry.packet->key);
    Check(i == 0 || rtp.packets[i - 1].key < entry.key);
    Check(rtp.packets.Find(entry.key) == entry.packet);
    // What the byte limit counts is what came, held or already handed to
    // the depacketizer; a packet handed on holds nothing to read, and only
    // the first frame's leading packets can have been.
    bytes += entry.packet->wireLength;
    if (entry.packet->taken) {
      Check(entry.packet->payload == nullptr && entry.packet->payloadLength == 0);
      Check(i == 0 || rtp.packets[i - 1].packet->taken);
      Check(entry.packet->timestamp == rtp.packets.front().packet->timestamp);
    } else {
      Check(entry.packet->length == entry.packet->wireLength);
    }
  }
  Check(rtp.packetCount == rtp.packets.size());
  Check(rtp.packetBytes == bytes);
  Check(rtp.packetBytes <= RTPSocket::kPacketListLimit + 65535);
}

void CheckFrame(const RTPSocket& rtp, const FrameDescriptor& frame, bool* firstFrameDue) {
  if (!frame.HasFrame()) return;
  Check(rtp.depacketizer != nullptr);
  Check(frame.data == rtp.depacketizer->frame());
  Check(frame.size <= rtp.depacketizer->capacity());
  Check(frame.codec == rtp.codec);
  // Held back until a time is known: a sender report, or the first arrival
  // once the wait for one is over.
  Check(frame.time >= 0);
  volatile uint8_t sum = 0;
  for (uint64_t i = 0; i < frame.size; ++i) sum = static_cast<uint8_t>(sum + frame.data[i]);
  if (IsAudioCodec(rtp.codec)) {
    Check(frame.frameType == FrameType::Audio);
    return;
  }
  // Before the first key frame nothing is handed on.
  if (*firstFrameDue) Check(frame.frameType == FrameType::IFrame);
  *firstFrameDue = false;
  if (rtp.codec == CodecType::H264) {
    Check(frame.size >= 4 && frame.data[0] == 0 && frame.data[1] == 0 && frame.data[2] == 0 && frame.data[3] == 1);
  }
  if (rtp.codec == CodecType::JPEG) {
    // SOI in front (the rebuilt headers), EOI at the end.
    Check(frame.size >= 4 && frame.data[0] == 0xFF && frame.data[1] == 0xD8);
    Check(frame.data[frame.size - 2] == 0xFF && frame.data[frame.size - 1] == 0xD9);
  }
}

// Payload types of kChannels' SDPs, in order.
const int kPayloadTypes[] = {96, 26, 96, 0, 97, 34};

// The numbered mode: what was fed, by the target's own packet index.
class FedRecord {
 public:
  struct Packet {
    uint64_t frame;
    bool fed = false;
    std::vector<uint8_t> payload;
  };
  std::vector<Packet> packets;               // by index
  std::vector<uint64_t> frameEnd;            // last packet index of each ended frame
  std::vector<std::pair<int64_t, uint64_t>> arrivals;  // arrival ms of each feed, packet index

  uint64_t FrameStart(uint64_t frame) const { return frame == 0 ? 0 : frameEnd[frame - 1] + 1; }
  // The packet fed at arrival ms (each feed has its own, ascending), or -1.
  int64_t PacketAt(int64_t arrival) const {
    auto it = std::lower_bound(arrivals.begin(), arrivals.end(), std::make_pair(arrival, uint64_t{0}));
    return it != arrivals.end() && it->first == arrival ? static_cast<int64_t>(it->second) : -1;
  }
  bool AllFed(uint64_t from, uint64_t to) const {  // [from, to)
    for (uint64_t i = from; i < to; ++i) {
      if (!packets[i].fed) return false;
    }
    return true;
  }
};

// Without RTCP a frame's time is the arrival of its last packet, which
// names it in the record.
void CheckNumberedFrame(const RTPSocket& rtp, const FrameDescriptor& frame, const FedRecord& record,
                        const SDPSession& session, bool* anyTaken, uint64_t* lastTakenFrame) {
  if (!frame.HasFrame()) return;
  const int64_t index = record.PacketAt(frame.time);
  Check(index >= 0);
  const std::string bytes(reinterpret_cast<const char*>(frame.data), static_cast<size_t>(frame.size));
  if (IsAudioCodec(rtp.codec)) {
    // An audio packet's payload is its frame, as the target made it.
    const std::vector<uint8_t>& payload = record.packets[static_cast<size_t>(index)].payload;
    Check(bytes == std::string(payload.begin(), payload.end()));
    return;
  }
  const uint64_t f = record.packets[static_cast<size_t>(index)].frame;
  // The frame has ended (its last packet was made), and from its first
  // packet that came on, none is missing.
  Check(f < record.frameEnd.size());
  const uint64_t start = record.FrameStart(f);
  const uint64_t end = record.frameEnd[f] + 1;
  uint64_t firstFed = start;
  while (firstFed < end && !record.packets[firstFed].fed) ++firstFed;
  Check(record.AllFed(firstFed, end));
  if (firstFed != start) {
    // Its leading packets are lost: never right after a frame taken whole
    // (those packets were this frame's, or a whole frame's) ...
    Check(!*anyTaken || *lastTakenFrame + 1 != f);
    // ... and otherwise only when what came on begins a frame, as a
    // depacketizer of its own, fed just those packets, tells.
    std::unique_ptr<BaseDepacketizer> fresh = MakeDepacketizer(rtp.codec, 4096);
    fresh->Configure(session);
    for (uint64_t i = firstFed; i < end; ++i) {
      const std::vector<uint8_t>& payload = record.packets[i].payload;
      fresh->DepacketizePayload(ByteView(payload.data(), payload.size()), i + 1 == end);
    }
    Check(fresh->BeganAtStart());
  }
  // A JPEG frame keeps nothing from the frames before it: it is what a
  // depacketizer of its own makes of the payloads the target made, from the
  // first that came to the frame's end.
  if (rtp.codec == CodecType::JPEG) {
    std::unique_ptr<BaseDepacketizer> fresh = MakeDepacketizer(rtp.codec, 4096);
    fresh->Configure(session);
    for (uint64_t i = firstFed; i < end; ++i) {
      const std::vector<uint8_t>& payload = record.packets[i].payload;
      fresh->DepacketizePayload(ByteView(payload.data(), payload.size()), i + 1 == end);
    }
    Check(bytes == std::string(reinterpret_cast<const char*>(fresh->frame()), static_cast<size_t>(fresh->size())));
  }
  // In order, each frame once; after packets were lost since the last frame
  // taken (or before the first), a key frame.
  if (*anyTaken) {
    Check(f > *lastTakenFrame);
    if (!record.AllFed(record.frameEnd[*lastTakenFrame] + 1, end)) Check(frame.frameType == FrameType::IFrame);
  } else {
    Check(frame.frameType == FrameType::IFrame);
  }
  *anyTaken = true;
  *lastTakenFrame = f;
}

// Numbered input after the first byte: records of u8 flags, u16 length and a
// payload. Flags bit 0: the last packet of its frame; bit 1: lost; bit 2:
// held back until after the next packet; bit 3: no marker bit on a frame's
// last packet (as some cameras send); bit 4: sent twice; bit 5: a loop pass
// first; bits 6 and 7: milliseconds more on the clock.
void RunNumbered(const uint8_t* data, size_t size, RTPSocket& rtp, const SDPSession& session, int payloadType) {
  ByteReader reader(data, size);
  FedRecord record;
  int64_t nowMs = kStartMs;
  bool firstFrameDue = true;
  bool anyTaken = false;
  uint64_t lastTakenFrame = 0;
  uint64_t frame = 0;
  std::vector<uint8_t> held;
  uint64_t heldIndex = 0;
  bool holding = false;
  uint8_t flags = 0;
  uint16_t length = 0;
  ByteView body;
  auto feed = [&](const std::vector<uint8_t>& bytes, uint64_t index) {
    nowMs += 1;  // every feed its own arrival time
    record.packets[index].fed = true;
    record.arrivals.emplace_back(nowMs, index);
    FrameDescriptor out;
    rtp.HandlePayload(bytes.data(), bytes.size(), nowMs, &out);
    CheckList(rtp);
    while (out.HasFrame()) {
      CheckFrame(rtp, out, &firstFrameDue);
      CheckNumberedFrame(rtp, out, record, session, &anyTaken, &lastTakenFrame);
      rtp.FrameTaken(&out);
    }
  };
  while (reader.ReadU8(&flags) && reader.ReadU16(&length) && reader.ReadView(length, &body)) {
    nowMs += flags >> 6;
    if (flags & 0x20) {
      FdSet r, w, e;
      FrameDescriptor out;
      rtp.HandleSetsWithFrame(&r, &w, &e, &out);
      while (out.HasFrame()) {
        CheckFrame(rtp, out, &firstFrameDue);
        CheckNumberedFrame(rtp, out, record, session, &anyTaken, &lastTakenFrame);
        rtp.FrameTaken(&out);
      }
    }
    const uint64_t index = record.packets.size();
    const bool last = (flags & 1) != 0;
    const bool marker = last && (flags & 0x08) == 0;
    // From just below the wrap, so the numbering wraps early.
    const uint16_t sequence = static_cast<uint16_t>(65500 + index);
    const uint32_t timestamp = static_cast<uint32_t>(1000 + 3000 * frame);
    std::vector<uint8_t> bytes = {0x80, static_cast<uint8_t>((marker ? 0x80 : 0) | payloadType),
                                  static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence),
                                  static_cast<uint8_t>(timestamp >> 24), static_cast<uint8_t>(timestamp >> 16),
                                  static_cast<uint8_t>(timestamp >> 8), static_cast<uint8_t>(timestamp),
                                  0x12, 0x34, 0x56, 0x78};
    // The header's optional parts by turns (RFC 3550 5.1, 5.3.1): a CSRC,
    // a one-word extension, two bytes of padding; the payload is the same.
    const uint64_t variant = index % 4;
    if (variant == 1) {
      bytes[0] |= 1;
      bytes.insert(bytes.end(), {0x24, 0x00, 0x00, 0x04});
    } else if (variant == 2) {
      bytes[0] |= 0x10;
      bytes.insert(bytes.end(), {0xBE, 0xDE, 0x00, 0x01, 0x24, 0x24, 0x00, 0x01});
    } else if (variant == 3) {
      bytes[0] |= 0x20;
    }
    bytes.insert(bytes.end(), body.data, body.data + body.size);
    if (variant == 3) bytes.insert(bytes.end(), {0x24, 0x02});
    record.packets.push_back(FedRecord::Packet{frame, false, std::vector<uint8_t>(body.data, body.data + body.size)});
    if (last) {
      record.frameEnd.push_back(index);
      frame += 1;
    }
    const bool wasHolding = holding;
    if (flags & 0x02) {
      // lost
    } else if ((flags & 0x04) && !holding) {
      held = bytes;
      heldIndex = index;
      holding = true;
    } else {
      feed(bytes, index);
      if (flags & 0x10) feed(bytes, index);
    }
    if (wasHolding) {
      feed(held, heldIndex);
      holding = false;
    }
  }
}

}  // namespace

// Input: one byte choosing the channel (modulo 6), RTCP (bit 3), the
// datagram path (bit 4: packets are read into the pending packet, at most
// 1,500 bytes, as the UDP receive does) and the numbered mode (bit 5, above;
// no RTCP there), then
// records of u8 flags, u16 length, bytes. Flags bit 0: an RTCP compound
// packet; bit 1: a loop pass without a packet; the rest advance the clock.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 20) return 0;
  const Channel& channel = kChannels[data[0] % (sizeof kChannels / sizeof kChannels[0])];
  const bool useRtcp = (data[0] & 0x08) != 0;
  const bool datagrams = (data[0] & 0x10) != 0;
  SDPSession session;
  ParseSDP(session, channel.sdp, nullptr);

  // A small first buffer, so growth is fuzzed too.
  RTPSocket rtp("10.1.1.5", 0, !datagrams, channel.codec, 4096);
  RTCPSocket rtcp("10.1.1.5", 1, true);
  rtp.Configure(session);
  rtp.clockRate = rtcp.clockRate = GetClockRate(session, channel.codec);
  if ((data[0] & 0x20) != 0) {
    rtp.videoPayloadType = kPayloadTypes[data[0] % (sizeof kChannels / sizeof kChannels[0])];
    RunNumbered(data + 1, size - 1, rtp, session, rtp.videoPayloadType);
    return 0;
  }
  if (useRtcp) rtp.SetRtcp(&rtcp);

  ByteReader reader(data + 1, size - 1);
  int64_t nowMs = kStartMs;
  // The clock moves with the records, so that a pass without a packet ends
  // the wait for a sender report when the records say it is over.
  Clock::Freeze(nowMs);
  bool firstFrameDue = true;
  uint8_t flags = 0;
  uint16_t length = 0;
  ByteView body;
  while (reader.ReadU8(&flags) && reader.ReadU16(&length) && reader.ReadView(length, &body)) {
    nowMs += flags >> 2;
    Clock::Advance(flags >> 2);
    std::vector<uint8_t> bytes(body.data, body.data + body.size);
    FrameDescriptor frame;
    if (flags & 1) {
      uint64_t held = bytes.size();
      rtcp.ProcessReceived(bytes.data(), held, nowMs);
    } else if (flags & 2) {
      FdSet r, w, e;
      rtp.HandleSetsWithFrame(&r, &w, &e, &frame);
    } else if (datagrams) {
      RTPPacket* datagram = rtp.PendingPacket();
      Check(datagram != nullptr && datagram->capacity >= RTPPacket::kDatagramCapacity);
      uint64_t n = std::min<uint64_t>(bytes.size(), RTPPacket::kDatagramCapacity);
      datagram->SetLength(static_cast<size_t>(n));
      if (n != 0) std::memcpy(datagram->data, bytes.data(), static_cast<size_t>(n));
      rtp.ProcessReceived(datagram->data, n, nowMs);
      FdSet r, w, e;
      rtp.HandleSetsWithFrame(&r, &w, &e, &frame);
    } else {
      rtp.HandlePayload(bytes.data(), bytes.size(), nowMs, &frame);
    }
    CheckList(rtp);
    while (frame.HasFrame()) {
      CheckFrame(rtp, frame, &firstFrameDue);
      rtp.FrameTaken(&frame);
    }
  }
  rtp.SetRtcp(nullptr);
  Clock::Thaw();
  return 0;
}
