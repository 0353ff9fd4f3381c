// Plays a GStreamer capture fixture through the real receive path: an
// interleaved RTPSocket (no RTCP, so frames carry their arrival time) with
// its depacketizer, configured from the fixture's SDP. What comes out is what
// the host would be handed, key-frame wait and all.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ptypes/clock.h"
#include "rtp_capture.h"
#include "stream/rtp_packet.h"
#include "stream/rtp_socket.h"
#include "stream/sdp.h"

namespace capture {

struct Received {
  std::vector<std::vector<uint8_t>> frames;
  std::vector<FrameType> types;
  std::vector<uint8_t> Stream() const {
    std::vector<uint8_t> all;
    for (const auto& f : frames) all.insert(all.end(), f.begin(), f.end());
    return all;
  }
};

// configure = false skips the depacketizer's SDP parameters (the payload type
// is still taken from the SDP). rewrite, when given, edits each RTP payload
// before the packet is handed over.
inline Received ReceiveThroughRtpSocket(const Fixture& fixture, bool configure = true,
                                        const std::function<void(std::vector<uint8_t>*)>& rewrite = nullptr) {
  Received out;
  SDPSession session;
  std::string error;
  EXPECT_TRUE(ParseSDP(session, fixture.sdp, &error)) << error;
  CodecType codec = FirstVideoCodec(session);
  if (codec == CodecType::Unknown) codec = FirstAudioCodec(session);
  RTPSocket rtp("127.0.0.1", 0, true, codec, BaseDepacketizer::kFrameBufferSize);
  if (configure) {
    rtp.Configure(session);
  } else if (const SDPFormat* format = FindFormatByCodec(session, codec)) {
    rtp.videoPayloadType = format->payloadType;
  }
  rtp.clockRate = GetClockRate(session, codec);
  for (const Record* r : fixture.Channel(kRtp)) {
    std::vector<uint8_t> bytes = r->bytes;
    if (rewrite) {
      RTPPacket packet;
      EXPECT_TRUE(packet.Assign(bytes.data(), bytes.size()) && packet.Parse());
      const size_t header = bytes.size() - static_cast<size_t>(packet.payloadLength);
      std::vector<uint8_t> payload(bytes.begin() + static_cast<long>(header), bytes.end());
      rewrite(&payload);
      bytes.resize(header);
      bytes.insert(bytes.end(), payload.begin(), payload.end());
    }
    FrameDescriptor frame;
    const int64_t nowMs = kUnixEpochMs + static_cast<int64_t>(r->timeUs / 1000);
    EXPECT_TRUE(rtp.HandlePayload(bytes.data(), bytes.size(), nowMs, &frame));
    if (!frame.HasFrame()) continue;
    EXPECT_EQ(frame.codec, codec);
    out.frames.emplace_back(frame.data, frame.data + frame.size);
    out.types.push_back(frame.frameType);
    rtp.FrameTaken();
  }
  return out;
}

}  // namespace capture
