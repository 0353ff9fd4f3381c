// RTP/JPEG depacketizer (RFC 2435): header regeneration vectors, and the
// proof against GStreamer's rtpjpegpay that every rebuilt picture decodes
// with FFmpeg to the picture GStreamer's encoder made.
#include "stream/jpeg_depacketizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "receive_fixture.h"
#include "stream/rtp_packet.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One JPEG marker segment: its marker byte and the bytes after the length.
struct Segment {
  uint8_t marker;
  Bytes body;
};

// The marker segments of a JPEG up to and including SOS (entropy-coded data
// follows SOS and is not walked).
std::vector<Segment> Segments(const Bytes& jpeg) {
  std::vector<Segment> out;
  ByteReader r(jpeg.data(), jpeg.size());
  uint16_t soi = 0;
  if (!r.ReadU16(&soi) || soi != 0xFFD8) return out;
  while (r.Remaining() >= 4) {
    uint8_t ff = 0, marker = 0;
    uint16_t length = 0;
    r.ReadU8(&ff);
    r.ReadU8(&marker);
    r.ReadU16(&length);
    ByteView body;
    if (ff != 0xFF || length < 2 || !r.ReadView(length - 2u, &body)) break;
    out.push_back({marker, Bytes(body.data, body.data + body.size)});
    if (marker == 0xDA) break;
  }
  return out;
}

const Segment* Find(const std::vector<Segment>& segments, uint8_t marker, size_t nth = 0) {
  for (const Segment& s : segments) {
    if (s.marker == marker && nth-- == 0) return &s;
  }
  return nullptr;
}

// Bytes from SOI to the end of SOS, where the entropy-coded data begins.
size_t HeaderLength(const std::vector<Segment>& segments) {
  size_t n = 2;
  for (const Segment& s : segments) n += 4 + s.body.size();
  return n;
}

Bytes Frame(const BaseDepacketizer& d) { return Bytes(d.frame(), d.frame() + d.size()); }

bool Feed(JPEGDepacketizer& d, const Bytes& payload, bool marker) {
  return d.DepacketizePayload(ByteView(payload.data(), payload.size()), marker);
}

// Main header of RFC 2435 section 3.1 followed by the given bytes.
Bytes Payload(uint32_t offset, uint8_t type, uint8_t q, uint8_t width8, uint8_t height8, const Bytes& rest) {
  Bytes p = {
      0x00,                                 // type-specific
      static_cast<uint8_t>(offset >> 16),   // fragment offset, 24 bits
      static_cast<uint8_t>(offset >> 8),    //
      static_cast<uint8_t>(offset),         //
      type,                                 // type
      q,                                    // Q
      width8,                               // width / 8
      height8,                              // height / 8
  };
  // Grown first, then copied into: GCC 12 at -O3 takes an insert at the end
  // of this eight-byte vector for a write past it (-Warray-bounds).
  p.resize(p.size() + rest.size());
  std::copy(rest.begin(), rest.end(), p.end() - static_cast<std::ptrdiff_t>(rest.size()));
  return p;
}

Bytes Table(const uint8_t* t) { return Bytes(t, t + 64); }

// DQT body: precision/table byte, then 64 entries.
Bytes DqtTable(const Segment* dqt) { return dqt ? Bytes(dqt->body.begin() + 1, dqt->body.end()) : Bytes(); }

TEST(JPEGDepacketizer, RebuildsHeadersFromTypeQAndSize) {
  JPEGDepacketizer d(64 * 1024);
  const Bytes scan = {0x12, 0x34, 0x56};
  ASSERT_TRUE(Feed(d, Payload(0, 1, 50, 80, 60, scan), true));
  EXPECT_EQ(d.frameType(), FrameType::IFrame);
  EXPECT_TRUE(d.complete());
  const Bytes jpeg = Frame(d);
  const auto segs = Segments(jpeg);

  const Segment* sof = Find(segs, 0xC0);
  ASSERT_NE(sof, nullptr);
  const Bytes expectedSof = {
      8,           // precision
      0x01, 0xE0,  // height 480
      0x02, 0x80,  // width 640
      3,           // components
      0, 0x22, 0,  // Y, 2x2 (type 1: 4:2:0), quantization table 0
      1, 0x11, 1,  // Cb
      2, 0x11, 1,  // Cr
  };
  EXPECT_EQ(sof->body, expectedSof);
  // Q 50 is factor 100: the base tables unscaled.
  EXPECT_EQ(DqtTable(Find(segs, 0xDB, 0)), Table(JPEGDepacketizer::kLumaQuantizer));
  EXPECT_EQ(DqtTable(Find(segs, 0xDB, 1)), Table(JPEGDepacketizer::kChromaQuantizer));
  EXPECT_EQ(Find(segs, 0xDD), nullptr) << "no DRI without a restart interval";
  const Segment* sos = Find(segs, 0xDA);
  ASSERT_NE(sos, nullptr);
  const Bytes expectedSos = {3, 0, 0x00, 1, 0x11, 2, 0x11, 0, 63, 0};
  EXPECT_EQ(sos->body, expectedSos);
  // Four standard Huffman tables: class/id 0x00, 0x10, 0x01, 0x11.
  for (size_t i = 0; i < 4; ++i) {
    const Segment* dht = Find(segs, 0xC4, i);
    ASSERT_NE(dht, nullptr);
    static const uint8_t kClassId[4] = {0x00, 0x10, 0x01, 0x11};
    EXPECT_EQ(dht->body[0], kClassId[i]);
  }
  // The scan data follows the headers, then the EOI added for the marker.
  ASSERT_GE(jpeg.size(), 5u);
  EXPECT_EQ(Bytes(jpeg.end() - 5, jpeg.end()), (Bytes{0x12, 0x34, 0x56, 0xFF, 0xD9}));
}

TEST(JPEGDepacketizer, ScalesTablesFromQ) {
  struct Case {
    uint8_t q;
    int factor;  // percent of the base entry
  } cases[] = {
      {10, 500},   // 5000 / 10
      {0, 5000},   // Q 0 is taken as Q 1
      {1, 5000},   //
      {75, 50},    // 200 - 2Q
      {99, 2},     //
      {100, 2},    // Q 100 and above: factor 2
      {127, 2},    //
  };
  for (const Case& c : cases) {
    JPEGDepacketizer d(64 * 1024);
    ASSERT_TRUE(Feed(d, Payload(0, 0, c.q, 20, 15, {0x00}), true));
    const auto segs = Segments(Frame(d));
    const Bytes luma = DqtTable(Find(segs, 0xDB, 0));
    const Bytes chroma = DqtTable(Find(segs, 0xDB, 1));
    ASSERT_EQ(luma.size(), 64u);
    ASSERT_EQ(chroma.size(), 64u);
    for (int i = 0; i < 64; ++i) {
      auto scaled = [&](int base) { return std::min(255, std::max(1, (base * c.factor + 50) / 100)); };
      EXPECT_EQ(luma[i], scaled(JPEGDepacketizer::kLumaQuantizer[i])) << "Q " << int(c.q) << " entry " << i;
      EXPECT_EQ(chroma[i], scaled(JPEGDepacketizer::kChromaQuantizer[i])) << "Q " << int(c.q) << " entry " << i;
    }
    // Type 0 is 4:2:2: luminance sampled 2x1.
    EXPECT_EQ(Find(segs, 0xC0)->body[7], 0x21);
  }
}

TEST(JPEGDepacketizer, RestartMarkerHeaderGivesDri) {
  // Types 64 to 127 are types 0 to 63 with a restart marker header.
  struct Case {
    uint8_t type;
    uint16_t interval;
    uint8_t lumaSampling;
  } cases[] = {
      {64, 300, 0x21},
      {65, 300, 0x22},
      {64, 0, 0x21},  // no interval: no DRI segment, but the header is still skipped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.type));
    SCOPED_TRACE(c.interval);
    JPEGDepacketizer d(64 * 1024);
    const Bytes restart = {
        static_cast<uint8_t>(c.interval >> 8),  // restart interval
        static_cast<uint8_t>(c.interval),       //
        0xFF, 0xFF,                             // F=1, L=1, restart count 0x3FFF
        0xAB,                                   // scan data
    };
    ASSERT_TRUE(Feed(d, Payload(0, c.type, 50, 20, 15, restart), true));
    const Bytes jpeg = Frame(d);
    const auto segs = Segments(jpeg);
    const Segment* dri = Find(segs, 0xDD);
    if (c.interval == 0) {
      EXPECT_EQ(dri, nullptr);
    } else {
      ASSERT_NE(dri, nullptr);
      EXPECT_EQ(dri->body, (Bytes{static_cast<uint8_t>(c.interval >> 8), static_cast<uint8_t>(c.interval)}));
    }
    ASSERT_NE(Find(segs, 0xC0), nullptr);
    EXPECT_EQ(Find(segs, 0xC0)->body[7], c.lumaSampling);
    // The data starts after the 4-byte restart header.
    ASSERT_NE(Find(segs, 0xDA), nullptr);
    EXPECT_EQ(Bytes(jpeg.begin() + static_cast<long>(HeaderLength(segs)), jpeg.end()), (Bytes{0xAB, 0xFF, 0xD9}));
  }
}

TEST(JPEGDepacketizer, InBandTablesLumaFirstAndSingleTableForBoth) {
  Bytes luma(64), chroma(64);
  for (int i = 0; i < 64; ++i) {
    luma[i] = static_cast<uint8_t>(i + 1);
    chroma[i] = static_cast<uint8_t>(200 - i);
  }
  {
    Bytes rest = {
        0x00,        // MBZ
        0x00,        // precision: both tables 8-bit
        0x00, 0x80,  // length 128
    };
    rest.insert(rest.end(), luma.begin(), luma.end());
    rest.insert(rest.end(), chroma.begin(), chroma.end());
    rest.push_back(0x55);  // scan data
    JPEGDepacketizer d(64 * 1024);
    ASSERT_TRUE(Feed(d, Payload(0, 1, 255, 20, 15, rest), true));
    const Bytes jpeg = Frame(d);
    const auto segs = Segments(jpeg);
    EXPECT_EQ(DqtTable(Find(segs, 0xDB, 0)), luma) << "first table is the luminance table 0";
    EXPECT_EQ(DqtTable(Find(segs, 0xDB, 1)), chroma);
    EXPECT_EQ(Bytes(jpeg.end() - 3, jpeg.end()), (Bytes{0x55, 0xFF, 0xD9}));
  }
  {
    Bytes rest = {0x00, 0x00, 0x00, 0x40};  // MBZ, precision, length 64
    rest.insert(rest.end(), luma.begin(), luma.end());
    rest.push_back(0x55);
    JPEGDepacketizer d(64 * 1024);
    ASSERT_TRUE(Feed(d, Payload(0, 1, 128, 20, 15, rest), true));
    const auto segs = Segments(Frame(d));
    EXPECT_EQ(DqtTable(Find(segs, 0xDB, 0)), luma);
    EXPECT_EQ(DqtTable(Find(segs, 0xDB, 1)), luma);
  }
}

TEST(JPEGDepacketizer, RejectsShortOrMalformedFirstPackets) {
  const Bytes table64(64, 7);
  struct Case {
    const char* what;
    Bytes payload;
  } cases[] = {
      {"7-byte payload", Bytes{0, 0, 0, 0, 1, 50, 20}},
      {"restart type without its header", Payload(0, 64, 50, 20, 15, {0x00, 0x10, 0xFF})},
      {"Q >= 128 without its table header", Payload(0, 1, 255, 20, 15, {0x00, 0x00, 0x00})},
      {"table length 32", Payload(0, 1, 255, 20, 15, {0x00, 0x00, 0x00, 0x20})},
      {"table length 0", Payload(0, 1, 200, 20, 15, {0x00, 0x00, 0x00, 0x00, 0x11})},
      {"length 128 with 64 bytes present", [&] {
         Bytes rest = {0x00, 0x00, 0x00, 0x80};
         rest.insert(rest.end(), table64.begin(), table64.end());
         return Payload(0, 1, 255, 20, 15, rest);
       }()},
  };
  for (const Case& c : cases) {
    JPEGDepacketizer d(64 * 1024);
    EXPECT_FALSE(Feed(d, c.payload, true)) << c.what;
    EXPECT_FALSE(d.complete()) << c.what;
    EXPECT_EQ(d.size(), 0u) << c.what;
  }
}

TEST(JPEGDepacketizer, FragmentsJoinAndEoiIsAddedOnlyWhenMissing) {
  JPEGDepacketizer d(64 * 1024);
  EXPECT_FALSE(Feed(d, Payload(0, 1, 50, 20, 15, {0x01, 0x02}), false));
  const uint64_t headers = d.size() - 2;
  EXPECT_FALSE(Feed(d, Payload(2, 1, 50, 20, 15, {0x03}), false));
  EXPECT_TRUE(Feed(d, Payload(3, 1, 50, 20, 15, {0x04, 0xFF, 0xD9}), true));
  const Bytes jpeg = Frame(d);
  ASSERT_EQ(jpeg.size(), headers + 6);
  EXPECT_EQ(Bytes(jpeg.begin() + static_cast<long>(headers), jpeg.end()), (Bytes{0x01, 0x02, 0x03, 0x04, 0xFF, 0xD9}))
      << "later fragments carry no headers, and an EOI already there is not doubled";

  // The next frame's first packet replaces the old contents.
  d.Reset();
  EXPECT_TRUE(Feed(d, Payload(0, 1, 50, 20, 15, {0x09}), true));
  EXPECT_EQ(d.size(), headers + 3);
}

TEST(JPEGDepacketizer, FragmentsWithoutTheFirstPacketAreDropped) {
  // A stream joined in the middle of a frame: no headers, so no picture.
  JPEGDepacketizer d(64 * 1024);
  EXPECT_FALSE(Feed(d, Payload(1000, 1, 50, 20, 15, {0x01, 0x02}), false));
  EXPECT_FALSE(Feed(d, Payload(1002, 1, 50, 20, 15, {0x03}), true));
  EXPECT_FALSE(d.complete());
  EXPECT_EQ(d.size(), 0u);
}

// After a loss the receiver takes a frame only if it began at offset 0.
TEST(JPEGDepacketizer, BeganAtStartOnlyFromFragmentOffsetZero) {
  JPEGDepacketizer d(64 * 1024);
  Feed(d, Payload(1000, 1, 50, 20, 15, {0x01}), true);
  EXPECT_FALSE(d.BeganAtStart());
  d.Reset();
  Feed(d, Payload(0, 1, 50, 20, 15, {0x01}), false);
  Feed(d, Payload(1, 1, 50, 20, 15, {0x02}), true);
  EXPECT_TRUE(d.BeganAtStart());
  d.Reset();
  EXPECT_FALSE(d.BeganAtStart());
}

TEST(JPEGDepacketizer, HeaderTablesWithFfD9DoNotSuppressTheEoi) {
  // In-band tables may hold the bytes FF D9 next to each other; the EOI test
  // looks at the end of the frame only.
  Bytes rest = {0x00, 0x00, 0x00, 0x40};
  Bytes table(64, 0x10);
  table[10] = 0xFF;
  table[11] = 0xD9;
  rest.insert(rest.end(), table.begin(), table.end());
  rest.push_back(0x42);
  JPEGDepacketizer d(64 * 1024);
  ASSERT_TRUE(Feed(d, Payload(0, 1, 255, 20, 15, rest), true));
  const Bytes jpeg = Frame(d);
  EXPECT_EQ(Bytes(jpeg.end() - 3, jpeg.end()), (Bytes{0x42, 0xFF, 0xD9}));
}

// ---- Against GStreamer's rtpjpegpay and FFmpeg's decoder ------------------

struct Rebuilt {
  std::vector<Bytes> frames;
};

// The capture played through the receiver into the depacketizer, each RTP
// payload optionally rewritten first.
Rebuilt RebuildFrames(const capture::Fixture& fixture, const std::function<void(Bytes*)>& rewrite = nullptr) {
  return Rebuilt{capture::ReceiveThroughRtpSocket(fixture, true, rewrite).frames};
}

// Decodes concatenated JPEGs with FFmpeg into planar 4:4:4 pictures.
std::vector<Bytes> Decode(const std::vector<Bytes>& jpegs, size_t pictureSize, std::string* errors) {
  capture::TempDir dir;
  Bytes all;
  for (const Bytes& j : jpegs) all.insert(all.end(), j.begin(), j.end());
  capture::WriteFile(dir.File("frames.mjpeg"), all);
  Bytes raw;
  const int status = capture::Run(
      "ffmpeg -nostdin -v error -f mjpeg -i " + dir.File("frames.mjpeg") + " -f rawvideo -pix_fmt yuv444p -", &raw,
      errors);
  if (status != 0) errors->append(" [ffmpeg exit status " + std::to_string(status) + "]");
  std::vector<Bytes> pictures;
  for (size_t at = 0; at + pictureSize <= raw.size(); at += pictureSize) {
    pictures.emplace_back(raw.begin() + static_cast<long>(at), raw.begin() + static_cast<long>(at + pictureSize));
  }
  return pictures;
}

double Psnr(const Bytes& a, const Bytes& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double e = double(a[i]) - double(b[i]);
    sum += e * e;
  }
  const double mse = sum / double(a.size());
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

constexpr size_t kPicture = 160 * 120 * 3;  // 160x120, yuv444p

// Decodes the rebuilt frames and the encoder's own JPEGs and returns the
// lowest PSNR over all pictures (-1 when the decode failed or counts differ).
double LowestPsnr(const std::vector<Bytes>& rebuilt, const capture::Fixture& fixture) {
  std::vector<Bytes> sources;
  for (const capture::Record* r : fixture.Channel(capture::kSourceFrame)) sources.push_back(r->bytes);
  std::string rebuiltErrors, sourceErrors;
  const std::vector<Bytes> a = Decode(rebuilt, kPicture, &rebuiltErrors);
  const std::vector<Bytes> b = Decode(sources, kPicture, &sourceErrors);
  EXPECT_EQ(rebuiltErrors, "") << "FFmpeg decoding the rebuilt frames";
  EXPECT_EQ(sourceErrors, "") << "FFmpeg decoding the encoder's frames";
  EXPECT_EQ(a.size(), rebuilt.size());
  EXPECT_EQ(a.size(), b.size());
  if (a.empty() || a.size() != b.size()) return -1;
  double lowest = 99.0;
  for (size_t i = 0; i < a.size(); ++i) lowest = std::min(lowest, Psnr(a[i], b[i]));
  std::printf("lowest PSNR over %zu pictures: %.2f dB (99 = identical)\n", a.size(), lowest);
  return lowest;
}

// RFC 2435 quantization table header of a first packet (Q >= 128): offset of
// the table data in the payload, 0 when there is none.
size_t TableOffset(const Bytes& payload) {
  if (payload.size() < 12 || payload[1] != 0 || payload[2] != 0 || payload[3] != 0 || payload[5] < 128) return 0;
  return payload[4] > 63 ? 16 : 12;
}

TEST(JPEGDepacketizerGStreamer, InBandTablesRebuildThePictures) {
  capture::Fixture fixture;
  ASSERT_TRUE(capture::Load("jpeg_inband", &fixture));
  const auto rtp = fixture.Channel(capture::kRtp);
  ASSERT_FALSE(rtp.empty());
  // rtpjpegpay sends Q 255 and a 128-byte table header on first packets.
  RTPPacket first;
  ASSERT_TRUE(first.Assign(rtp[0]->bytes.data(), rtp[0]->bytes.size()) && first.Parse());
  ASSERT_GE(first.payloadLength, 12u);
  EXPECT_EQ(first.payload[5], 255);
  EXPECT_EQ(first.payload[4], 0) << "4:2:2 input is RTP/JPEG type 0";
  EXPECT_EQ((first.payload[10] << 8) | first.payload[11], 128);

  const Rebuilt rebuilt = RebuildFrames(fixture);
  ASSERT_EQ(rebuilt.frames.size(), fixture.Channel(capture::kSourceFrame).size());
  EXPECT_GE(LowestPsnr(rebuilt.frames, fixture), 40.0);
}

TEST(JPEGDepacketizerGStreamer, TheOtherTableOrderWouldNotMatch) {
  // The same packets with the two in-band tables swapped, which is what
  // taking the first table as chrominance amounts to: the pictures no longer
  // match, so the order chosen is the one GStreamer sends.
  capture::Fixture fixture;
  ASSERT_TRUE(capture::Load("jpeg_inband", &fixture));
  const Rebuilt swapped = RebuildFrames(fixture, [](Bytes* p) {
    const size_t at = TableOffset(*p);
    if (at == 0) return;
    Bytes luma(p->begin() + static_cast<long>(at), p->begin() + static_cast<long>(at + 64));
    std::copy(p->begin() + static_cast<long>(at + 64), p->begin() + static_cast<long>(at + 128),
              p->begin() + static_cast<long>(at));
    std::copy(luma.begin(), luma.end(), p->begin() + static_cast<long>(at + 64));
  });
  ASSERT_FALSE(swapped.frames.empty());
  EXPECT_LT(LowestPsnr(swapped.frames, fixture), 40.0);
}

TEST(JPEGDepacketizerGStreamer, StandardQRebuildsThePictures) {
  // jpegenc quality 50 scales the Annex K tables as RFC 2435 does for Q 50:
  // GStreamer's in-band tables equal our Q 50 tables, and the stream with Q
  // 50 instead of the tables decodes to the same pictures.
  capture::Fixture fixture;
  ASSERT_TRUE(capture::Load("jpeg_q50", &fixture));
  uint8_t luma[64], chroma[64];
  JPEGDepacketizer::MakeTables(50, luma, chroma);
  int firstPackets = 0;
  const Rebuilt rebuilt = RebuildFrames(fixture, [&](Bytes* p) {
    const size_t at = TableOffset(*p);
    if (at == 0) return;
    ++firstPackets;
    EXPECT_EQ(Bytes(p->begin() + static_cast<long>(at), p->begin() + static_cast<long>(at + 64)), Table(luma));
    EXPECT_EQ(Bytes(p->begin() + static_cast<long>(at + 64), p->begin() + static_cast<long>(at + 128)),
              Table(chroma));
    (*p)[5] = 50;  // Q 50
    p->erase(p->begin() + static_cast<long>(at - 4), p->begin() + static_cast<long>(at + 128));
  });
  EXPECT_EQ(firstPackets, 30);
  ASSERT_EQ(rebuilt.frames.size(), fixture.Channel(capture::kSourceFrame).size());
  EXPECT_GE(LowestPsnr(rebuilt.frames, fixture), 40.0);
}

TEST(JPEGDepacketizerGStreamer, HuffmanTablesAreTheEncodersStandardOnes) {
  // jpegenc (libjpeg) writes the Annex K.3 tables: byte for byte what the
  // rebuilt headers carry, whether it puts them in one DHT segment or four.
  capture::Fixture fixture;
  ASSERT_TRUE(capture::Load("jpeg_q50", &fixture));
  const auto sources = fixture.Channel(capture::kSourceFrame);
  ASSERT_FALSE(sources.empty());
  auto tables = [](const std::vector<Segment>& segs) {
    std::map<uint8_t, Bytes> byClassId;
    for (const Segment& s : segs) {
      if (s.marker != 0xC4) continue;
      size_t at = 0;
      while (at + 17 <= s.body.size()) {
        size_t count = 0;
        for (size_t i = 1; i <= 16; ++i) count += s.body[at + i];
        if (at + 17 + count > s.body.size()) break;
        byClassId[s.body[at]] = Bytes(s.body.begin() + static_cast<long>(at + 1),
                                      s.body.begin() + static_cast<long>(at + 17 + count));
        at += 17 + count;
      }
    }
    return byClassId;
  };
  JPEGDepacketizer d(64 * 1024);
  ASSERT_TRUE(Feed(d, Payload(0, 1, 50, 20, 15, {0x00}), true));
  const auto ours = tables(Segments(Frame(d)));
  const auto theirs = tables(Segments(sources[0]->bytes));
  ASSERT_EQ(ours.size(), 4u);
  EXPECT_EQ(ours, theirs);
}

}  // namespace
