// Fuzzes the RTP receiver and each depacketizer behind it with a sequence of
// packets: reordering, frame cutting, the gap rule, the byte limit, sender
// reports and assembly. Invariants: the list's keys ascend and each is found
// again, its count and bytes match what it holds; a frame lies inside its
// depacketizer's buffer (every byte is read, so the sanitizer sees any
// overrun), carries the channel's codec, and the first video frame after a
// start or gap is a key frame; an H.264 frame is an Annex B stream and a JPEG
// frame runs from SOI to EOI.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <vector>

#include "net/fd_sets.h"
#include "stream/byte_reader.h"
#include "stream/rtcp_socket.h"
#include "stream/rtp_socket.h"
#include "stream/sdp.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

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
    bytes += entry.packet->length;
  }
  Check(rtp.packetCount == rtp.packets.size());
  Check(rtp.packetBytes == bytes);
  Check(rtp.packetBytes <= RTPSocket::kPacketListLimit + 65535);
}

void CheckFrame(const RTPSocket& rtp, const FrameDescriptor& frame, bool* keyFrameDue) {
  if (!frame.HasFrame()) return;
  Check(rtp.depacketizer != nullptr);
  Check(frame.data == rtp.depacketizer->frame());
  Check(frame.size <= rtp.depacketizer->capacity());
  Check(frame.codec == rtp.codec);
  volatile uint8_t sum = 0;
  for (uint64_t i = 0; i < frame.size; ++i) sum = static_cast<uint8_t>(sum + frame.data[i]);
  if (IsAudioCodec(rtp.codec)) {
    Check(frame.frameType == FrameType::Audio);
    return;
  }
  if (*keyFrameDue) Check(frame.frameType == FrameType::IFrame);
  *keyFrameDue = false;
  if (rtp.codec == CodecType::H264) {
    Check(frame.size >= 4 && frame.data[0] == 0 && frame.data[1] == 0 && frame.data[2] == 0 && frame.data[3] == 1);
  }
  if (rtp.codec == CodecType::JPEG) {
    // SOI in front (the rebuilt headers), EOI at the end.
    Check(frame.size >= 4 && frame.data[0] == 0xFF && frame.data[1] == 0xD8);
    Check(frame.data[frame.size - 2] == 0xFF && frame.data[frame.size - 1] == 0xD9);
  }
}

}  // namespace

// Input: one byte choosing the channel (low bits), RTCP (bit 3) and the
// datagram path (bit 4: packets are read into the pending packet, at most
// 1,500 bytes, as the UDP receive does), then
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
  if (useRtcp) rtp.SetRtcp(&rtcp);

  ByteReader reader(data + 1, size - 1);
  int64_t nowMs = kStartMs;
  bool keyFrameDue = true;
  uint8_t flags = 0;
  uint16_t length = 0;
  ByteView body;
  while (reader.ReadU8(&flags) && reader.ReadU16(&length) && reader.ReadView(length, &body)) {
    nowMs += flags >> 2;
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
      if (n != 0) std::memcpy(datagram->data, bytes.data(), static_cast<size_t>(n));
      datagram->length = n;
      rtp.ProcessReceived(datagram->data, n, nowMs);
      FdSet r, w, e;
      rtp.HandleSetsWithFrame(&r, &w, &e, &frame);
    } else {
      rtp.HandlePayload(bytes.data(), bytes.size(), nowMs, &frame);
    }
    if (!rtp.keyFrameSeen) keyFrameDue = true;
    CheckList(rtp);
    CheckFrame(rtp, frame, &keyFrameDue);
    if (frame.HasFrame()) rtp.FrameTaken();
  }
  rtp.SetRtcp(nullptr);
  return 0;
}
