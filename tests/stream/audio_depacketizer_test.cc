// Audio depacketizer (G.711/G.726, RFC 3551) and the frame buffer rules of
// the depacketizer base, with GStreamer's rtppcmupay stream as the peer.
#include "stream/audio_depacketizer.h"

#include <gtest/gtest.h>

#include <vector>

#include "rtp_capture.h"
#include "stream/rtp_packet.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(AudioDepacketizer, OnePacketIsOneFrame) {
  for (CodecType codec : {CodecType::G711U, CodecType::G711A, CodecType::AAC, CodecType::G726_16, CodecType::G726_24,
                          CodecType::G726_32, CodecType::G726_40}) {
    AudioDepacketizer d(codec, 4096);
    EXPECT_EQ(d.codec(), codec);
    // Even with the marker set, an empty payload completes nothing and leaves the frame type
    // unknown.
    EXPECT_FALSE(d.DepacketizePayload(ByteView(), true)) << "empty payload";
    EXPECT_FALSE(d.complete());
    EXPECT_EQ(d.frameType(), FrameType::UnknownFrame);

    Bytes samples(160);
    // The cast wraps modulo 256 (i = 37 gives 259, stored as 3). As 7 is odd, all 160 values
    // differ, so a shifted or reordered copy could not compare equal.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint8_t>(i * 7);
    // The marker is false here, yet the frame must be complete: for these codecs a payload with
    // data is enough.
    EXPECT_TRUE(d.DepacketizePayload(ByteView(samples.data(), samples.size()), false));
    EXPECT_TRUE(d.complete());
    EXPECT_EQ(d.frameType(), FrameType::Audio);
    EXPECT_EQ(Bytes(d.frame(), d.frame() + d.size()), samples);
    FrameDescriptor frame;
    d.Describe(&frame);
    EXPECT_TRUE(frame.HasFrame());
    EXPECT_EQ(frame.size, 160u);
    EXPECT_EQ(frame.codec, codec);
    EXPECT_EQ(frame.frameType, FrameType::Audio);
    EXPECT_EQ(frame.time, -1) << "the receiver times frames, not the depacketizer";
  }
}

TEST(BaseDepacketizer, GrowsToExactlyWhatIsNeededAndKeepsTheBufferOnReset) {
  AudioDepacketizer d(CodecType::G711U, 100);
  EXPECT_EQ(d.capacity(), 100u);
  const Bytes a(60, 0xAA), b(70, 0xBB);
  d.DepacketizePayload(ByteView(a.data(), a.size()), false);
  // With no Reset between them, the second payload joins the first even though that one already
  // completed a frame: 60 + 70 = 130 bytes, past the initial 100.
  d.DepacketizePayload(ByteView(b.data(), b.size()), false);
  EXPECT_EQ(d.capacity(), 130u) << "resized to size + n, no slack";
  EXPECT_EQ(d.size(), 130u);
  // Bytes 59 and 60 straddle the seam, so they show that the first payload survived the growth and
  // the second follows without a gap.
  EXPECT_EQ(d.frame()[59], 0xAA);
  EXPECT_EQ(d.frame()[60], 0xBB);

  // Taken after the growth, since growing may move the buffer; from here on the address must stay
  // the same.
  const uint8_t* buffer = d.frame();
  d.Reset();
  EXPECT_EQ(d.size(), 0u);
  EXPECT_FALSE(d.complete());
  EXPECT_EQ(d.frameType(), FrameType::UnknownFrame);
  EXPECT_EQ(d.frame(), buffer);
  EXPECT_EQ(d.capacity(), 130u);

  FrameDescriptor empty;
  EXPECT_FALSE(empty.HasFrame());
  EXPECT_EQ(empty.codec, CodecType::Unknown);
  EXPECT_EQ(empty.frameType, FrameType::UnknownFrame);
}

TEST(AudioDepacketizerGStreamer, PcmuPayloadsPassUnchanged) {
  capture::Fixture fixture;
  ASSERT_TRUE(capture::Load("pcmu", &fixture));
  const auto rtp = fixture.Channel(capture::kRtp);
  const auto sources = fixture.Channel(capture::kSourceFrame);
  // The loop pairs packets and source frames by index, so unequal counts must stop the test first.
  ASSERT_EQ(rtp.size(), sources.size()) << "one 20 ms packet per mulawenc buffer";
  AudioDepacketizer d(CodecType::G711U);
  for (size_t i = 0; i < rtp.size(); ++i) {
    RTPPacket packet;
    ASSERT_TRUE(packet.Assign(rtp[i]->bytes.data(), rtp[i]->bytes.size()) && packet.Parse());
    ASSERT_TRUE(d.Depacketize(packet));
    // 20 ms at PCMU's 8000 samples per second is 160 samples of one byte each.
    EXPECT_EQ(d.size(), 160u);
    EXPECT_EQ(Bytes(d.frame(), d.frame() + d.size()), sources[i]->bytes) << "packet " << i;
    // Without this the next payload would be appended, giving 320 bytes at the second packet.
    d.Reset();
  }
}

}  // namespace
