// Under AddressSanitizer the packet and frame buffers are readable exactly as
// far as bytes were written into them: a parser that reads past what arrived
// faults even though the read stays inside the allocation. Every path that
// writes or rewrites a buffer keeps that line: a packet filled by a copy or by
// the kernel, a frame appended to, one whose parameter sets or configuration
// headers are put in front (moving what is there), one cut shorter, and one
// reset for the next frame. Outside AddressSanitizer there is nothing to see.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/memory_poison.h"
#include "stream/audio_depacketizer.h"
#include "stream/h264_depacketizer.h"
#include "stream/jpeg_depacketizer.h"
#include "stream/mpeg4_depacketizer.h"
#include "stream/rtp_packet.h"

#ifdef CORVANE_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;

#ifdef CORVANE_ASAN
// Nothing in [data, data + size) is poisoned.
bool Readable(const uint8_t* data, size_t size) {
  return size == 0 || __asan_region_is_poisoned(const_cast<uint8_t*>(data), size) == nullptr;
}
bool Poisoned(const uint8_t* at) { return __asan_address_is_poisoned(at) != 0; }
#define REQUIRE_ASAN() (void)0
#else
bool Readable(const uint8_t*, size_t) { return true; }
bool Poisoned(const uint8_t*) { return true; }
#define REQUIRE_ASAN() GTEST_SKIP() << "buffers are poisoned only under AddressSanitizer"
#endif

// The bytes written are readable and the first byte after them is not (when
// the buffer goes on past them).
void ExpectLine(const uint8_t* data, uint64_t size, uint64_t capacity, const std::string& where) {
  EXPECT_TRUE(Readable(data, static_cast<size_t>(size))) << where;
  if (size < capacity) {
    EXPECT_TRUE(Poisoned(data + size)) << where << ": byte " << size;
  }
  if (size + 1 < capacity) {
    EXPECT_TRUE(Poisoned(data + capacity - 1)) << where << ": last byte";
  }
}

TEST(BufferPoison, PacketIsReadableAsFarAsItsBytes) {
  REQUIRE_ASAN();
  RTPPacket packet;
  ASSERT_TRUE(packet.Allocate(RTPPacket::kDatagramCapacity));
  EXPECT_TRUE(Poisoned(packet.data)) << "a new buffer holds nothing";
  const Bytes bytes(100, 0x80);
  ASSERT_TRUE(packet.Assign(bytes.data(), bytes.size()));
  ExpectLine(packet.data, packet.length, packet.capacity, "assigned 100");
  // The buffer is reused for a shorter packet: the old bytes past it are gone.
  ASSERT_TRUE(packet.Assign(bytes.data(), 20));
  ExpectLine(packet.data, packet.length, packet.capacity, "assigned 20 after 100");
  // A read into it: all of it open to the kernel, then cut to what came.
  packet.OpenForWrite();
  EXPECT_TRUE(Readable(packet.data, static_cast<size_t>(packet.capacity)));
  packet.SetLength(1400);
  ExpectLine(packet.data, packet.length, packet.capacity, "read 1400");
  packet.SetLength(5000);  // never past the buffer
  EXPECT_EQ(packet.length, packet.capacity);
  EXPECT_TRUE(Readable(packet.data, static_cast<size_t>(packet.capacity)));
}

struct FrameCase {
  const char* name;
  std::function<std::unique_ptr<BaseDepacketizer>()> make;
  std::vector<Bytes> payloads;  // one frame; the last carries the marker
};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kVos = {0x00, 0x00, 0x01, 0xB0, 0x01};        // visual object sequence
const Bytes kVo = {0x00, 0x00, 0x01, 0xB5, 0x09};         // visual object
const Bytes kVideoObject = {0x00, 0x00, 0x01, 0x00};      // video object 0
const Bytes kVol = {0x00, 0x00, 0x01, 0x20, 0x00, 0xC4};  // video object layer 0
const Bytes kIVop = {0x00, 0x00, 0x01, 0xB6, 0x10, 0x27, 0x3A};
const Bytes kPVop = {0x00, 0x00, 0x01, 0xB6, 0x51, 0x99, 0xAE};
Bytes UserData(size_t n) {
  Bytes b = {0x00, 0x00, 0x01, 0xB2};
  b.resize(4 + n, 0x41);
  return b;
}

std::unique_ptr<BaseDepacketizer> H264WithSets() {
  std::unique_ptr<H264Depacketizer> d(new H264Depacketizer(4096));
  d->ConfigureParameterSets("Z2QADKy0FCPy4C1BgYGpQAAAAwBAAAAFI8UKqA==,aO88sA==");
  return std::unique_ptr<BaseDepacketizer>(d.release());
}

std::unique_ptr<BaseDepacketizer> Mpeg4WithConfig() {
  std::unique_ptr<MPEG4Depacketizer> d(new MPEG4Depacketizer(4096));
  const Bytes config = Cat({kVos, kVo, kVideoObject, kVol});
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t c : config) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  d->ConfigureHex(hex);
  return std::unique_ptr<BaseDepacketizer>(d.release());
}

// RTP/JPEG main header (RFC 2435 3.1): type 1, Q 50, 64 x 48, at offset.
Bytes JpegPayload(uint32_t offset, size_t n) {
  Bytes b = {0, static_cast<uint8_t>(offset >> 16), static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset),
             1, 50, 64 / 8, 48 / 8};
  b.resize(8 + n, 0x33);
  return b;
}

TEST(BufferPoison, FrameIsReadableAsFarAsItWasBuilt) {
  REQUIRE_ASAN();
  const FrameCase cases[] = {
      // FU-A start, middle, end of an IDR slice: the parameter sets are put
      // in front of it, moving the start code and NAL header written first.
      {"H.264 IDR in fragments", H264WithSets,
       {{0x7C, 0x85, 0x88, 1, 2, 3}, {0x7C, 0x05, 4, 5, 6}, {0x7C, 0x45, 7, 8}}},
      {"H.264 STAP-A", [] { return std::unique_ptr<BaseDepacketizer>(new H264Depacketizer(4096)); },
       {{0x18, 0x00, 0x03, 0x41, 0x9A, 0x01, 0x00, 0x02, 0x41, 0x9B}}},
      // Configuration in front of an I-VOP: the frame grows and its bytes move.
      {"MPEG-4 I-VOP behind stored configuration", Mpeg4WithConfig, {Cat({kIVop}), {0x01, 0x02}}},
      // User data before the VOP is cut away: the frame gets shorter.
      {"MPEG-4 P-VOP behind user data", Mpeg4WithConfig, {Cat({UserData(40), kPVop})}},
      {"MPEG-4 I-VOP behind long user data", Mpeg4WithConfig, {Cat({UserData(60), kIVop})}},
      // Interchange headers written first, EOI added at the end.
      {"JPEG in two packets", [] { return std::unique_ptr<BaseDepacketizer>(new JPEGDepacketizer(4096)); },
       {JpegPayload(0, 300), JpegPayload(300, 200)}},
      {"G.711", [] { return std::unique_ptr<BaseDepacketizer>(new AudioDepacketizer(CodecType::G711U, 4096)); },
       {Bytes(160, 0x7F)}},
  };
  for (const FrameCase& c : cases) {
    std::unique_ptr<BaseDepacketizer> d = c.make();
    EXPECT_TRUE(Poisoned(d->frame())) << c.name << ": a new frame buffer holds nothing";
    // Twice: the second frame is built where the first was.
    for (int round = 0; round < 2; ++round) {
      for (size_t i = 0; i < c.payloads.size(); ++i) {
        d->DepacketizePayload(ByteView(c.payloads[i].data(), c.payloads[i].size()), i + 1 == c.payloads.size());
        ExpectLine(d->frame(), d->size(), d->capacity(), std::string(c.name) + " after payload " + std::to_string(i));
      }
      EXPECT_TRUE(d->complete()) << c.name;
      EXPECT_GT(d->size(), 0u) << c.name;
      d->Reset();
      EXPECT_TRUE(Poisoned(d->frame())) << c.name << ": nothing is left readable after a reset";
    }
  }
}

// A frame larger than the buffer it began with: the buffer grows and keeps
// the line at the new end.
TEST(BufferPoison, GrownFrameBufferKeepsTheLine) {
  REQUIRE_ASAN();
  AudioDepacketizer d(CodecType::G711U, 100);
  const Bytes payload(160, 0x7F);
  ASSERT_TRUE(d.DepacketizePayload(ByteView(payload.data(), payload.size()), false));
  EXPECT_GE(d.capacity(), 160u);
  ExpectLine(d.frame(), d.size(), d.capacity(), "grown");
  d.Reset();
  ASSERT_TRUE(d.DepacketizePayload(ByteView(payload.data(), 50), false));
  ExpectLine(d.frame(), d.size(), d.capacity(), "a shorter frame in the grown buffer");
}

}  // namespace
