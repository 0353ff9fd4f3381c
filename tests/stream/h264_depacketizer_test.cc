// H.264 depacketizer (RFC 6184): packetization vectors, and the proof that
// GStreamer's rtph264pay streams come out as Annex B streams FFmpeg decodes
// without a single error.
#include "stream/h264_depacketizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

const Bytes kStart = {0x00, 0x00, 0x00, 0x01};
const Bytes kSps = {
    0x67,              // F=0, NRI=3, type 7 (SPS)
    0x42, 0xC0, 0x0C,  // profile 66, constraints, level 1.2
    0xDA,              // rest of the set
};
const Bytes kPps = {
    0x68,  // F=0, NRI=3, type 8 (PPS)
    0xCE, 0x3C, 0x80,
};
const Bytes kIdr = {
    0x65,  // F=0, NRI=3, type 5 (IDR slice)
    0x88, 0x84, 0x00, 0x33,
};
const Bytes kSlice = {
    0x41,  // F=0, NRI=2, type 1 (non-IDR slice)
    0x9A, 0x02, 0x04,
};
// A second pair, as a camera sends after a resolution change.
const Bytes kOtherSps = {
    0x67,              // type 7 (SPS)
    0x42, 0xC0, 0x1E,  // profile 66, constraints, level 3.0
    0xDA, 0x05,
};
const Bytes kOtherPps = {
    0x68,  // type 8 (PPS)
    0xCE, 0x06, 0xE2,
};
// The second slice of an IDR picture: first_mb_in_slice 12 (ue(v) 0001101),
// so its first bit is 0.
const Bytes kSecondIdrSlice = {
    0x65,  // F=0, NRI=3, type 5 (IDR slice)
    0x1A, 0x84, 0x21,
};
const Bytes kSei = {
    0x06,  // F=0, NRI=0, type 6 (SEI)
    0x05, 0x01, 0x80,
};
const Bytes kAud = {
    0x09,  // type 9 (access unit delimiter)
    0x10,  // primary_pic_type 0
};
// "Z0LADNo=" is kSps and "aM48gA==" kPps in Base64.
const char kSprop[] = "Z0LADNo=,aM48gA==";

struct Case {
  const char* name;
  const char* sprop;  // sprop-parameter-sets, or null
  std::vector<Bytes> packets;
  Bytes frame;
  bool complete;
  FrameType type;
};

TEST(H264Depacketizer, PacketizationVectors) {
  const Case cases[] = {
      {"IDR before any parameter set waits for them", nullptr, {kIdr}, {}, false, FrameType::IFrame},
      {"SPS and PPS in band go in front of the IDR",
       nullptr,
       {kSps, kPps, kIdr},
       Cat({kStart, kSps, kStart, kPps, kStart, kIdr}),
       true,
       FrameType::IFrame},
      {"sprop-parameter-sets serve the first IDR",
       kSprop,
       {kIdr},
       Cat({kStart, kSps, kStart, kPps, kStart, kIdr}),
       true,
       FrameType::IFrame},
      {"in-band parameter sets replace those of the SDP",
       kSprop,
       {kOtherSps, kOtherPps, kIdr},
       Cat({kStart, kOtherSps, kStart, kOtherPps, kStart, kIdr}),
       true,
       FrameType::IFrame},
      {"three sprop units are ignored", "Z0LADNo=,aM48gA==,aM48gA==", {kIdr}, {}, false, FrameType::IFrame},
      {"P slice", nullptr, {kSlice}, Cat({kStart, kSlice}), true, FrameType::PFrame},
      // A set in front of each slice would make every slice after the first
      // begin a new picture.
      {"parameter sets once per access unit, not per slice",
       kSprop,
       {kIdr, kSecondIdrSlice, kSecondIdrSlice},
       Cat({kStart, kSps, kStart, kPps, kStart, kIdr, kStart, kSecondIdrSlice, kStart, kSecondIdrSlice}),
       true,
       FrameType::IFrame},
      {"parameter sets go before the first unit of the access unit",
       kSprop,
       {kSei, kIdr, kSecondIdrSlice},
       Cat({kStart, kSps, kStart, kPps, kStart, kSei, kStart, kIdr, kStart, kSecondIdrSlice}),
       true,
       FrameType::IFrame},
      {"an access unit delimiter stays in front of the parameter sets",
       kSprop,
       {kAud, kSei, {0x7C, 0x85, 0x88}, {0x7C, 0x45, 0x84}, kSecondIdrSlice},
       Cat({kStart, kAud, kStart, kSps, kStart, kPps, kStart, kSei, {0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84},
            kStart, kSecondIdrSlice}),
       true,
       FrameType::IFrame},
      {"SEI is kept but does not end a frame",
       nullptr,
       {{
           0x06,  // F=0, NRI=0, type 6 (SEI)
           0x05, 0x01, 0x80,
       }},
       {0x00, 0x00, 0x00, 0x01, 0x06, 0x05, 0x01, 0x80},
       false,
       FrameType::UnknownFrame},
      {"access unit delimiter (type 9)",
       nullptr,
       {{
           0x09,  // type 9 (AUD)
           0x10,
       }},
       {0x00, 0x00, 0x00, 0x01, 0x09, 0x10},
       true,
       FrameType::UnknownFrame},
      {"FU-A IDR: start, middle, end",
       nullptr,
       {
           {
               0x7C,  // F=0, NRI=3, type 28 (FU-A)
               0x85,  // S=1, E=0, type 5 (IDR)
               0x88, 0x84,
           },
           {
               0x7C,  // FU-A
               0x05,  // S=0, E=0, type 5
               0x00,
           },
           {
               0x7C,  // FU-A
               0x45,  // S=0, E=1, type 5
               0x33,
           },
       },
       {0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x00, 0x33},
       true,
       FrameType::IFrame},
      {"FU-A IDR start with known parameter sets",
       kSprop,
       {
           {0x7C, 0x85, 0x88},  // FU-A, S=1 type 5
           {0x7C, 0x45, 0x84},  // FU-A, E=1 type 5
       },
       Cat({kStart, kSps, kStart, kPps, {0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84}}),
       true,
       FrameType::IFrame},
      {"FU-A non-IDR start gets no parameter sets",
       kSprop,
       {
           {
               0x5C,  // F=0, NRI=2, type 28 (FU-A)
               0x81,  // S=1, E=0, type 1
               0x9A,
           },
           {
               0x5C,  // FU-A
               0x41,  // S=0, E=1, type 1
               0x02,
           },
       },
       {0x00, 0x00, 0x00, 0x01, 0x41, 0x9A, 0x02},
       true,
       FrameType::PFrame},
      {"FU-A with start and end both set (a rule some cameras break)",
       nullptr,
       {{
           0x5C,  // FU-A
           0xC1,  // S=1, E=1, type 1
           0x9A,
       }},
       {0x00, 0x00, 0x00, 0x01, 0x41, 0x9A},
       true,
       FrameType::PFrame},
      {"FU-A tail without its start (stream joined mid-unit) is dropped",
       nullptr,
       {
           {0x5C, 0x01, 0x9A},  // FU-A, S=0 E=0, type 1
           {0x5C, 0x41, 0x02},  // FU-A, E=1, type 1
       },
       {},
       false,
       FrameType::UnknownFrame},
      {"a single unit ends a fragmented unit whose end was lost: a later tail is not appended",
       nullptr,
       {
           {0x5C, 0x81, 0x9A},  // FU-A, S=1, type 1
           kSlice,
           {0x5C, 0x41, 0x02},  // FU-A, E=1, type 1: the tail of a unit whose start was lost
       },
       Cat({kStart, {0x41, 0x9A}, kStart, kSlice}),
       false,
       FrameType::UnknownFrame},
      {"FU-A of only the indicator", nullptr, {{0x7C}}, {}, false, FrameType::UnknownFrame},
      {"STAP-A of a 5- and a 7-byte unit",
       nullptr,
       {{
           0x78,        // F=0, NRI=3, type 24 (STAP-A)
           0x00, 0x05,  // NALU size 5
           0x67, 0x42, 0xC0, 0x0C, 0xDA,
           0x00, 0x07,  // NALU size 7
           0x41, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
       }},
       {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0xC0, 0x0C, 0xDA, 0x00, 0x00, 0x00, 0x01, 0x41, 0x01, 0x02, 0x03, 0x04, 0x05,
        0x06},
       true,
       FrameType::UnknownFrame},
      {"STAP-A size beyond the packet copies what is there",
       nullptr,
       {{
           0x78,        // STAP-A
           0x00, 0x05,  // NALU size 5
           0x67, 0x42, 0xC0, 0x0C, 0xDA,
           0x01, 0x00,  // NALU size 256, 3 bytes present
           0x41, 0x01, 0x02,
       }},
       {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0xC0, 0x0C, 0xDA, 0x00, 0x00, 0x00, 0x01, 0x41, 0x01, 0x02},
       true,
       FrameType::UnknownFrame},
      {"STAP-A zero-size unit adds no bare start code",
       nullptr,
       {{
           0x78,        // STAP-A
           0x00, 0x00,  // NALU size 0
           0x00, 0x02,  // NALU size 2
           0x41, 0x01,
       }},
       {0x00, 0x00, 0x00, 0x01, 0x41, 0x01},
       true,
       FrameType::UnknownFrame},
      {"STAP-B skips its decoding order number",
       nullptr,
       {{
           0x79,        // F=0, NRI=3, type 25 (STAP-B)
           0x12, 0x34,  // DON
           0x00, 0x02,  // NALU size 2
           0x41, 0x01,
       }},
       {0x00, 0x00, 0x00, 0x01, 0x41, 0x01},
       true,
       FrameType::UnknownFrame},
      {"parameter sets inside a STAP-A are not stored", nullptr,
       {{0x78, 0x00, 0x05, 0x67, 0x42, 0xC0, 0x0C, 0xDA, 0x00, 0x04, 0x68, 0xCE, 0x3C, 0x80}, kIdr},
       Cat({kStart, kSps, kStart, kPps}), false, FrameType::IFrame},
      {"NAL type 0", nullptr, {{0x00, 0x11, 0x22}}, {}, false, FrameType::UnknownFrame},
      {"NAL type 30", nullptr, {{0x1E, 0x11, 0x22}}, {}, false, FrameType::UnknownFrame},
      {"empty payload", nullptr, {{}}, {}, false, FrameType::UnknownFrame},
  };
  for (const Case& c : cases) {
    H264Depacketizer d(1024);
    if (c.sprop) d.ConfigureParameterSets(c.sprop);
    bool result = false;
    for (const Bytes& p : c.packets) result = d.DepacketizePayload(ByteView(p.data(), p.size()), false);
    EXPECT_EQ(Frame(d), c.frame) << c.name;
    EXPECT_EQ(result, c.complete) << c.name;
    EXPECT_EQ(d.complete(), c.complete) << c.name;
    EXPECT_EQ(d.frameType(), c.type) << c.name;
  }
}

// After a loss the receiver takes a frame only if it began with its picture's
// first slice; a key frame that lost its first slice must not pass, even when
// the sender repeats the parameter sets in front of every slice.
TEST(H264Depacketizer, BeganAtStartOnlyFromThePicturesFirstSlice) {
  const struct {
    const char* name;
    std::vector<Bytes> payloads;
    bool began;
  } cases[] = {
      {"first slice of an IDR picture", {kIdr}, true},
      {"a later slice of it (first_mb_in_slice 12)", {kSecondIdrSlice}, false},
      {"parameter sets, then a later slice", {kSps, kPps, kSecondIdrSlice}, false},
      {"delimiter, SEI, first slice, later slice", {kAud, kSei, kIdr, kSecondIdrSlice}, true},
      {"first P slice", {kSlice}, true},
      {"later P slice", {{0x41, 0x1A, 0x02}}, false},
      {"no slice at all", {kAud, kSei}, false},
      {"FU-A start of a first IDR slice", {{0x7C, 0x85, 0x88}, {0x7C, 0x45, 0x84}}, true},
      {"FU-A start of a later IDR slice", {{0x7C, 0x85, 0x1A}, {0x7C, 0x45, 0x84}}, false},
      {"FU-A tail, then a first slice", {{0x7C, 0x45, 0x88}, kIdr}, false},
      {"FU-A start without slice data", {{0x7C, 0x85}}, false},
      {"STAP-A of an SPS and a first slice", {{0x78, 0x00, 0x05, 0x67, 0x42, 0xC0, 0x0C, 0xDA, 0x00, 0x02, 0x41, 0x9A}},
       true},
      {"STAP-A led by a later slice", {{0x78, 0x00, 0x02, 0x41, 0x1A, 0x00, 0x02, 0x41, 0x9A}}, false},
      {"data partition B first", {{0x03, 0x80}, kSlice}, false},
  };
  for (const auto& c : cases) {
    H264Depacketizer d(1024);
    d.ConfigureParameterSets(kSprop);
    for (const Bytes& p : c.payloads) d.DepacketizePayload(ByteView(p.data(), p.size()), false);
    EXPECT_EQ(d.BeganAtStart(), c.began) << c.name;
    d.Reset();
    EXPECT_FALSE(d.BeganAtStart()) << c.name << ", after Reset";
  }
}

TEST(H264Depacketizer, SpropValuesThatDoNotGiveTwoSetsChangeNothing) {
  const std::string tooLong(6000, 'A');  // decodes to more than 4096 bytes
  const struct {
    std::string value;
    size_t spsSize, ppsSize;
  } cases[] = {
      {"Z0LADNo=", 0, 0},                  // one unit
      {"", 0, 0},                          //
      {",,", 0, 0},                        // no tokens at all
      {tooLong + ",aM48gA==", 0, 8},       // the SPS does not fit the 4096-byte buffer
      {"Z0LADNo=,aM48gA==", 9, 8},         // start code + 5 and start code + 4
  };
  for (const auto& c : cases) {
    H264Depacketizer d(1024);
    d.ConfigureParameterSets(c.value);
    EXPECT_EQ(d.sps().size, c.spsSize) << c.value.substr(0, 20);
    EXPECT_EQ(d.pps().size, c.ppsSize) << c.value.substr(0, 20);
  }
}

TEST(H264Depacketizer, TracksTheLastNalTypeAndResets) {
  H264Depacketizer d(1024);
  const Bytes fu = {0x7C, 0x85, 0x88};  // FU-A, start of an IDR
  d.DepacketizePayload(ByteView(fu.data(), fu.size()), false);
  EXPECT_EQ(d.lastNalType(), 5u) << "the fragmented unit's type, not 28";
  d.Reset();
  EXPECT_EQ(d.lastNalType(), 0u);
  EXPECT_EQ(d.size(), 0u);
  EXPECT_FALSE(d.complete());
  // A reset frame does not continue a fragment started before it.
  const Bytes tail = {0x7C, 0x45, 0x84};
  EXPECT_FALSE(d.DepacketizePayload(ByteView(tail.data(), tail.size()), true));
  EXPECT_EQ(d.size(), 0u);
}

TEST(H264Depacketizer, ConfigureTakesSpropFromTheSessionDescription) {
  capture::Fixture fixture;
  ASSERT_TRUE(capture::Load("h264_sprop", &fixture));
  SDPSession session;
  std::string error;
  ASSERT_TRUE(ParseSDP(session, fixture.sdp, &error)) << error;
  H264Depacketizer d;
  d.Configure(session);
  // GStreamer's SPS (type 7) and PPS (type 8), behind start codes.
  ASSERT_GT(d.sps().size, 5u);
  ASSERT_GT(d.pps().size, 5u);
  EXPECT_EQ(Bytes(d.sps().data, d.sps().data + 5), (Bytes{0, 0, 0, 1, 0x67}));
  EXPECT_EQ(Bytes(d.pps().data, d.pps().data + 5), (Bytes{0, 0, 0, 1, 0x68}));
  EXPECT_FALSE(d.complete());
  EXPECT_EQ(d.frameType(), FrameType::UnknownFrame);

  // An SDP without the parameter leaves what is known alone.
  H264Depacketizer other;
  SDPSession bare;
  ASSERT_TRUE(ParseSDP(bare, "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n", &error)) << error;
  other.Configure(bare);
  EXPECT_EQ(other.sps().size, 0u);
}

// ---- Against GStreamer's rtph264pay and FFmpeg's decoder ------------------

// Each capture is played through the receiver (reordering, framing, key-frame
// wait) into the depacketizer: the frames the host would get, decoded one
// after another as the host gets them.

class H264GStreamer : public ::testing::TestWithParam<const char*> {};

// The pictures of the encoder's own output, decoded; parameter sets that
// travel only in the SDP go in front.
std::vector<std::string> SourcePictures(const capture::Fixture& fixture) {
  SDPSession session;
  EXPECT_TRUE(ParseSDP(session, fixture.sdp, nullptr));
  H264Depacketizer sets;
  sets.Configure(session);
  Bytes inFront(sets.sps().data, sets.sps().data + sets.sps().size);
  inFront.insert(inFront.end(), sets.pps().data, sets.pps().data + sets.pps().size);
  std::string errors;
  std::vector<std::string> pictures = capture::PictureHashes(capture::SourceAnnexB(fixture, inFront), "h264", &errors);
  EXPECT_EQ(errors, "");
  EXPECT_EQ(pictures.size(), fixture.Channel(capture::kSourceFrame).size());
  return pictures;
}

TEST_P(H264GStreamer, EveryFrameDecodesToTheEncodersPicture) {
  capture::Fixture fixture;
  ASSERT_TRUE(capture::Load(GetParam(), &fixture));
  const capture::Received delivered = capture::ReceiveThroughRtpSocket(fixture, true);
  const size_t encoded = fixture.Channel(capture::kSourceFrame).size();
  ASSERT_EQ(delivered.types.size(), encoded) << "every encoded picture is delivered";
  EXPECT_EQ(delivered.types.front(), FrameType::IFrame);
  // The fixtures have a key frame every 15 pictures and no B frames.
  for (size_t i = 0; i < delivered.types.size(); ++i) {
    EXPECT_EQ(delivered.types[i], i % 15 == 0 ? FrameType::IFrame : FrameType::PFrame) << "frame " << i;
  }
  // Picture for picture what the encoder made: a frame cut in the wrong
  // place decodes to more pictures, or other ones, without any error.
  std::string errors;
  EXPECT_EQ(capture::PictureHashes(delivered.Stream(), "h264", &errors), SourcePictures(fixture));
  EXPECT_EQ(errors, "");
}

TEST_P(H264GStreamer, JoiningMidStreamStartsAtTheNextKeyFrame) {
  // Drop everything before the middle fragment of a P picture, as a receiver
  // that joins a running stream sees it: the first delivered frame is the
  // next IDR picture, and the stream from there decodes to the encoder's
  // pictures.
  capture::Fixture fixture;
  ASSERT_TRUE(capture::Load(GetParam(), &fixture));
  const std::vector<std::string> source = SourcePictures(fixture);
  size_t rtpSeen = 0;
  auto it = fixture.records.begin();
  for (; it != fixture.records.end(); ++it) {
    if (it->channel != capture::kRtp) continue;
    ++rtpSeen;
    RTPPacket packet;
    ASSERT_TRUE(packet.Assign(it->bytes.data(), it->bytes.size()) && packet.Parse());
    const bool middleFragment = packet.payloadLength >= 2 && (packet.payload[0] & 0x1F) == 28 &&
                                (packet.payload[1] & 0xC0) == 0 && (packet.payload[1] & 0x1F) == 1;
    if (rtpSeen > 10 && middleFragment) break;
  }
  ASSERT_NE(it, fixture.records.end());
  fixture.records.erase(fixture.records.begin(), it);

  const capture::Received delivered = capture::ReceiveThroughRtpSocket(fixture, true);
  ASSERT_EQ(delivered.types.size(), 15u) << "the second group of pictures";
  EXPECT_EQ(delivered.types.front(), FrameType::IFrame);
  std::string errors;
  ASSERT_EQ(source.size(), 30u);
  EXPECT_EQ(capture::PictureHashes(delivered.Stream(), "h264", &errors),
            std::vector<std::string>(source.begin() + 15, source.end()));
  EXPECT_EQ(errors, "");
}

INSTANTIATE_TEST_SUITE_P(Fixtures, H264GStreamer,
                         ::testing::Values("h264_sprop", "h264_inband", "h264_stap", "h264_slices"));

TEST(H264GStreamerSprop, WithoutTheSdpParameterSetsTheStreamIsUndecodable) {
  // h264_sprop carries its parameter sets only in the SDP: ignoring them
  // leaves FFmpeg nothing to decode the IDR pictures with.
  capture::Fixture fixture;
  ASSERT_TRUE(capture::Load("h264_sprop", &fixture));
  const capture::Received delivered = capture::ReceiveThroughRtpSocket(fixture, false);
  ASSERT_FALSE(delivered.frames.empty());
  std::string errors;
  capture::DecodeCount(delivered.Stream(), "h264", &errors);
  EXPECT_NE(errors, "");
}

}  // namespace
