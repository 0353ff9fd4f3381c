// MPEG-4 visual depacketizer (RFC 6416): frame typing and configuration
// vectors, and the proof that GStreamer's rtpmp4vpay stream, with its
// configuration only in the SDP, decodes with FFmpeg without an error.
#include "stream/mpeg4_depacketizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/text_util.h"
#include "receive_fixture.h"
#include "stream/rtp_packet.h"
#include "stream/sdp.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Frame(const BaseDepacketizer& d) { return Bytes(d.frame(), d.frame() + d.size()); }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kVos = {0x00, 0x00, 0x01, 0xB0, 0x01};        // visual object sequence, profile 1
const Bytes kVo = {0x00, 0x00, 0x01, 0xB5, 0x09};         // visual object
const Bytes kVideoObject = {0x00, 0x00, 0x01, 0x00};      // video object 0
const Bytes kVol = {0x00, 0x00, 0x01, 0x20, 0x00, 0xC4};  // video object layer 0
const Bytes kGov = {0x00, 0x00, 0x01, 0xB3, 0x00, 0x10};  // group of VOP
const Bytes kIVop = {0x00, 0x00, 0x01, 0xB6,
                     0x10,  // vop_coding_type 0 (I) in the top two bits
                     0x27, 0x3A};
const Bytes kPVop = {0x00, 0x00, 0x01, 0xB6,
                     0x51,  // vop_coding_type 1 (P)
                     0x99, 0xAE};
const Bytes kBVop = {0x00, 0x00, 0x01, 0xB6,
                     0x91,  // vop_coding_type 2 (B)
                     0x02};
const Bytes kSVop = {0x00, 0x00, 0x01, 0xB6,
                     0xD1,  // vop_coding_type 3 (S, sprite)
                     0x02};
const Bytes kUserData = {0x00, 0x00, 0x01, 0xB2, 0x41, 0x42};
const Bytes kConfig = Cat({kVos, kVo, kVideoObject, kVol});

std::string Hex(const Bytes& b) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

struct Case {
  const char* name;
  bool configured;  // kConfig given through the SDP first
  Bytes frame;      // sent as one packet with the marker bit
  Bytes expected;
  FrameType type;
};

TEST(MPEG4Depacketizer, FrameVectors) {
  const Case cases[] = {
      {"configuration in the frame is written back unchanged", false, Cat({kConfig, kIVop}), Cat({kConfig, kIVop}),
       FrameType::IFrame},
      {"configuration from the SDP goes in front of a lone I-VOP", true, kIVop, Cat({kConfig, kIVop}),
       FrameType::IFrame},
      {"GOV of the I frame follows the configuration", true, Cat({kGov, kIVop}), Cat({kConfig, kGov, kIVop}),
       FrameType::IFrame},
      {"I-VOP before any configuration stays as it is", false, Cat({kUserData, kGov, kIVop}),
       Cat({kUserData, kGov, kIVop}), FrameType::IFrame},
      {"P-VOP drops what came before it", true, Cat({kGov, kPVop}), kPVop, FrameType::PFrame},
      {"B-VOP", false, kBVop, kBVop, FrameType::BFrame},
      {"S-VOP is left alone and untyped", true, Cat({kGov, kSVop}), Cat({kGov, kSVop}), FrameType::UnknownFrame},
      {"no start code at all", true, {0x12, 0x34, 0x56, 0x78, 0x9A}, {0x12, 0x34, 0x56, 0x78, 0x9A},
       FrameType::UnknownFrame},
      {"a start code with fewer than 5 bytes is not examined", true, {0x00, 0x00, 0x01, 0xB6},
       {0x00, 0x00, 0x01, 0xB6}, FrameType::UnknownFrame},
      {"user data after the VOP is kept with it", true, Cat({kPVop, kUserData}), Cat({kPVop, kUserData}),
       FrameType::PFrame},
  };
  for (const Case& c : cases) {
    MPEG4Depacketizer d(16);  // small: the I frame rebuild must grow it
    if (c.configured) d.ConfigureHex(Hex(kConfig));
    EXPECT_TRUE(d.DepacketizePayload(ByteView(c.frame.data(), c.frame.size()), true)) << c.name;
    EXPECT_EQ(Frame(d), c.expected) << c.name;
    EXPECT_EQ(d.frameType(), c.type) << c.name;
  }
}

TEST(MPEG4Depacketizer, StoresHeadersAndUsesTheLatestGov) {
  MPEG4Depacketizer d;
  d.ConfigureHex(Hex(kConfig));
  EXPECT_EQ(Bytes(d.visualObjectSequence().data, d.visualObjectSequence().data + d.visualObjectSequence().size), kVos);
  EXPECT_EQ(Bytes(d.videoObjectLayer().data, d.videoObjectLayer().data + d.videoObjectLayer().size), kVol);
  EXPECT_FALSE(d.complete());
  EXPECT_EQ(d.frameType(), FrameType::UnknownFrame);

  // A P frame's GOV is stored for the next I frame; a later one replaces it.
  const Bytes laterGov = {0x00, 0x00, 0x01, 0xB3, 0x00, 0x20};
  for (const Bytes& gov : {kGov, laterGov}) {
    const Bytes p = Cat({gov, kPVop});
    d.DepacketizePayload(ByteView(p.data(), p.size()), true);
    EXPECT_EQ(Frame(d), kPVop);
    d.Reset();
  }
  d.DepacketizePayload(ByteView(kIVop.data(), kIVop.size()), true);
  EXPECT_EQ(Frame(d), Cat({kConfig, laterGov, kIVop}));
  d.Reset();

  // Headers in the stream replace those of the SDP.
  const Bytes newVideoObject = {0x00, 0x00, 0x01, 0x01};
  const Bytes newVol = {0x00, 0x00, 0x01, 0x21, 0x00, 0xC8};
  const Bytes i = Cat({newVideoObject, newVol, kIVop});
  d.DepacketizePayload(ByteView(i.data(), i.size()), true);
  EXPECT_EQ(Frame(d), Cat({kVos, kVo, newVideoObject, newVol, laterGov, kIVop}));
  EXPECT_EQ(d.frameType(), FrameType::IFrame);
}

TEST(MPEG4Depacketizer, PayloadsJoinUntilTheMarker) {
  MPEG4Depacketizer d;
  const Bytes first(kIVop.begin(), kIVop.begin() + 3);
  const Bytes rest(kIVop.begin() + 3, kIVop.end());
  EXPECT_FALSE(d.DepacketizePayload(ByteView(first.data(), first.size()), false));
  EXPECT_FALSE(d.complete());
  EXPECT_EQ(Frame(d), first);
  EXPECT_TRUE(d.DepacketizePayload(ByteView(rest.data(), rest.size()), true));
  EXPECT_EQ(Frame(d), kIVop);
  EXPECT_EQ(d.frameType(), FrameType::IFrame);
}

// After a loss the receiver takes a frame only if it began with a header or a
// VOP start code, not in the middle of a VOP.
TEST(MPEG4Depacketizer, BeganAtStartOnlyFromAStartCode) {
  const struct {
    const char* name;
    Bytes payload;
    bool began;
  } cases[] = {
      {"visual object sequence", Cat({kVos, kVo, kVideoObject, kVol, kIVop}), true},
      {"group of VOP", Cat({kGov, kPVop}), true},
      {"I-VOP", kIVop, true},
      {"user data", {0x00, 0x00, 0x01, 0xB2, 0x41}, true},
      {"the rest of a VOP", Bytes(kIVop.begin() + 3, kIVop.end()), false},
      // An I-VOP further on is rebuilt behind the stored headers; the frame
      // still did not begin at its start.
      {"the rest of a VOP, then another I-VOP", Cat({Bytes(kIVop.begin() + 3, kIVop.end()), kIVop}), false},
      {"end of sequence code", {0x00, 0x00, 0x01, 0xB1}, false},
      {"start code prefix only", {0x00, 0x00, 0x01}, false},
  };
  for (const auto& c : cases) {
    MPEG4Depacketizer d;
    d.ConfigureHex("000001b001000001b509000001000000012000c4");
    d.DepacketizePayload(ByteView(c.payload.data(), c.payload.size()), true);
    EXPECT_EQ(d.BeganAtStart(), c.began) << c.name;
    d.Reset();
    EXPECT_FALSE(d.BeganAtStart()) << c.name << ", after Reset";
  }
}

// ---- Against GStreamer's rtpmp4vpay and FFmpeg's decoder ------------------

// Each capture is played through the receiver into the depacketizer.

TEST(MPEG4GStreamer, ConfigFromTheSdpMakesTheStreamDecode) {
  capture::Fixture fixture;
  ASSERT_TRUE(capture::Load("mpeg4_config", &fixture));
  const capture::Received delivered = capture::ReceiveThroughRtpSocket(fixture, true);
  const size_t encoded = fixture.Channel(capture::kSourceFrame).size();
  ASSERT_EQ(delivered.types.size(), encoded);
  for (size_t i = 0; i < delivered.types.size(); ++i) {
    EXPECT_EQ(delivered.types[i], i % 15 == 0 ? FrameType::IFrame : FrameType::PFrame) << "frame " << i;
  }
  // The I frames start with the configuration the SDP gave.
  ASSERT_FALSE(delivered.frames.empty());
  ASSERT_GE(delivered.frames[0].size(), 4u);
  EXPECT_EQ(Bytes(delivered.frames[0].begin(), delivered.frames[0].begin() + 4), (Bytes{0x00, 0x00, 0x01, 0xB0}));
  // Picture for picture what the encoder made (its output decoded behind
  // the SDP's configuration, which is where the stream carries it).
  SDPSession session;
  ASSERT_TRUE(ParseSDP(session, fixture.sdp, nullptr));
  Bytes source;
  ASSERT_TRUE(HexToBytes(GetFmtpParameter(session, CodecType::MPEG4, "config"), &source));
  for (const capture::Record* r : fixture.Channel(capture::kSourceFrame)) {
    source.insert(source.end(), r->bytes.begin(), r->bytes.end());
  }
  std::string errors;
  const std::vector<std::string> pictures = capture::PictureHashes(source, "m4v", &errors);
  ASSERT_EQ(errors, "");
  ASSERT_EQ(pictures.size(), encoded);
  EXPECT_EQ(capture::PictureHashes(delivered.Stream(), "m4v", &errors), pictures);
  EXPECT_EQ(errors, "");
}

TEST(MPEG4GStreamer, WithoutTheSdpConfigTheStreamIsUndecodable) {
  capture::Fixture fixture;
  ASSERT_TRUE(capture::Load("mpeg4_config", &fixture));
  const capture::Received delivered = capture::ReceiveThroughRtpSocket(fixture, false);
  ASSERT_FALSE(delivered.frames.empty());
  std::string errors;
  const int pictures = capture::DecodeCount(delivered.Stream(), "m4v", &errors);
  EXPECT_TRUE(errors != "" || pictures == 0);
}

}  // namespace
