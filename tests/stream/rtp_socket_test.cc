// RTP receiver: header parsing, the extended sequence number, reordering and
// frame cutting with the gap rule and key-frame wait, the byte limit, frame
// times from sender reports, and the UDP receive path on loopback.
#include "stream/rtp_socket.h"

#include <gtest/gtest.h>

#include "net/memory_poison.h"
#ifdef CORVANE_ASAN
#include <sanitizer/asan_interface.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "net/fd_sets.h"
#include "net/loopback_peer.h"
#include "ptypes/clock.h"
#include "stream/h264_depacketizer.h"
#include "stream/rtcp_socket.h"
#include "stream/sdp.h"
#include "rtp_capture.h"
#include "rtsp_peer.h"
#include "support/host_capture.h"

namespace {

constexpr int64_t kStartMs = kUnixEpochMs + 1700000000000LL;
constexpr uint32_t kNtpUnixOffset = 2208988800u;
constexpr int kPayloadType = 96;

// Appends each payload; complete at the marker or at a payload ending in '.'
// (as an H.264 unit is whole without one); a frame whose first payload begins
// with 'I' is a key frame; a frame begins with a payload led by 'I' or 'P'.
class TestDepacketizer : public BaseDepacketizer {
 public:
  TestDepacketizer() : BaseDepacketizer(1024, CodecType::H264) {}
  bool Depacketize(const RTPPacket& packet) override {
    return DepacketizePayload(ByteView(packet.payload, packet.payloadLength), packet.marker);
  }
  bool DepacketizePayload(ByteView payload, bool marker) override {
    if (size_ == 0 && payload.size > 0) {
      frameType_ = payload.data[0] == 'I' ? FrameType::IFrame : FrameType::PFrame;
      began_ = payload.data[0] == 'I' || payload.data[0] == 'P';
    }
    Append(payload);
    complete_ = marker || (payload.size > 0 && payload.data[payload.size - 1] == '.');
    return complete_;
  }
  bool BeganAtStart() const override { return began_; }
  void Reset() override {
    BaseDepacketizer::Reset();
    began_ = false;
  }

 private:
  bool began_ = false;
};

std::vector<uint8_t> Packet(uint16_t sequence, uint32_t timestamp, bool marker, const std::string& payload,
                            int payloadType = kPayloadType, uint32_t ssrc = 0x1234) {
  return rtsp_test::RtpPacket(sequence, timestamp, marker, payloadType,
                              std::vector<uint8_t>(payload.begin(), payload.end()), ssrc);
}

std::vector<uint8_t> SenderReport(uint32_t ntpSeconds, uint32_t ntpFraction, uint32_t rtpTimestamp) {
  std::vector<uint8_t> b = {0x80, 200, 0x00, 0x06, 0, 0, 0x12, 0x34};
  for (uint32_t v : {ntpSeconds, ntpFraction, rtpTimestamp, 0u, 0u})
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
  return b;
}

// An interleaved (TCP-mode) receiver with the test depacketizer; it is never
// opened, packets come in through HandlePayload.
struct Receiver {
  explicit Receiver(CodecType codec = CodecType::H264, const std::string& host = "10.1.1.5")
      : rtp(host, 0, true, codec, 1024) {
    if (codec == CodecType::H264) rtp.depacketizer.reset(new TestDepacketizer);
    rtp.videoPayloadType = kPayloadType;
    rtp.clockRate = 90000;
  }
  // Feeds one packet; the frames it completes as text, joined by "|", or ""
  // for none.
  // The bytes are overwritten once the call returns, as the connection's
  // buffer is by its next read: nothing may be read from them later.
  std::string Feed(const std::vector<uint8_t>& bytes, int64_t nowMs = kStartMs) {
    FrameDescriptor frame;
    std::vector<uint8_t> buffer = bytes;
    last = rtp.HandlePayload(buffer.data(), buffer.size(), nowMs, &frame);
    std::fill(buffer.begin(), buffer.end(), uint8_t{'#'});
    return Take(frame);
  }
  std::string Feed(uint16_t sequence, uint32_t timestamp, bool marker, const std::string& payload) {
    return Feed(Packet(sequence, timestamp, marker, payload));
  }
  // One loop pass without a packet (what UDP mode does between datagrams).
  std::string Pass() {
    FdSet r, w, e;
    FrameDescriptor frame;
    rtp.HandleSetsWithFrame(&r, &w, &e, &frame);
    return Take(frame);
  }
  // Every frame that is complete, as an owner taking them until none is left.
  std::string Take(FrameDescriptor frame) {
    std::string text;
    while (frame.HasFrame()) {
      time = frame.time;
      times.push_back(frame.time);
      texts.emplace_back(reinterpret_cast<const char*>(frame.data), frame.size);
      deliveredAt.push_back(Clock::NowMs());
      if (!text.empty()) text += "|";
      text.append(reinterpret_cast<const char*>(frame.data), frame.size);
      rtp.FrameTaken(&frame);
    }
    return text;
  }
  RTPSocket rtp;
  bool last = false;
  int64_t time = -1;
  std::vector<int64_t> times;
  std::vector<std::string> texts;
  std::vector<int64_t> deliveredAt;  // the clock when each was handed on
};

class RtpSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { Clock::Freeze(kStartMs); }
  void TearDown() override { Clock::Thaw(); }
  HostCapture capture;
};

TEST(RtpPacketTest, HeaderLengthsAreCheckedBeforeUse) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool ok;
    size_t payloadOffset;
    size_t payloadLength;
    size_t extensionLength;
  } cases[] = {
      {"eleven bytes", {0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0}, false, 0, 0, 0},
      {"version 1", {0x40, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 'x'}, false, 0, 0, 0},
      {"fixed header only", {0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, true, 12, 0, 0},
      {"two CSRCs", {0x82, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 'a', 'b'}, true, 20, 2, 0},
      // Extension with a length of one word: payload 20 bytes in.
      {"extension", {0x90, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0xDE, 0, 1, 9, 9, 9, 9, 'a'}, true, 20, 1, 4},
      {"padding of 2", {0xA0, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 0, 2}, true, 12, 2, 0},
      {"padding beyond the payload", {0xA0, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 'a', 9}, true, 12, 0, 0},
      {"padding one beyond the payload", {0xA0, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 'a', 3}, true, 12, 0, 0},
      {"padding that is the whole payload", {0xA0, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 'a', 2}, true, 12, 0, 0},
      {"CSRC list beyond the packet", {0x8F, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, true, 16, 0, 0},
      {"extension beyond the packet", {0x90, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0xDE, 0xFF, 0xFF, 1}, true,
       17, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RTPPacket packet;
    ASSERT_TRUE(packet.Assign(c.bytes.data(), c.bytes.size()));
    ASSERT_EQ(packet.Parse(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(packet.payload, packet.data + c.payloadOffset);
    EXPECT_EQ(packet.payloadLength, c.payloadLength);
    EXPECT_EQ(packet.extensionLength, c.extensionLength);
    if (c.extensionLength != 0) {
      EXPECT_EQ(packet.extensionData, packet.data + 16);
    }
  }
}

TEST(RtpPacketTest, FixedHeaderFields) {
  std::vector<uint8_t> bytes = Packet(0xBEEF, 0x01020304, true, "x", 26, 0xA1B2C3D4);
  RTPPacket packet;
  ASSERT_TRUE(packet.Assign(bytes.data(), bytes.size()));
  ASSERT_TRUE(packet.Parse());
  EXPECT_EQ(packet.version, 2);
  EXPECT_TRUE(packet.marker);
  EXPECT_EQ(packet.payloadType, 26);
  EXPECT_EQ(packet.sequence, 0xBEEF);
  EXPECT_EQ(packet.timestamp, 0x01020304u);
  EXPECT_EQ(packet.ssrc, 0xA1B2C3D4u);
}

// Each step stores one packet (or, with sequence -1, runs one pass without a
// packet) and names the frame that comes out, "" for none.
struct Step {
  int sequence;
  uint32_t timestamp;
  bool marker;
  const char* payload;
  const char* frame;
};

// The ring the reorder list lives in: every arrival order ends up in key
// order, one packet per key, across growth and the ring's wrap.
TEST(PacketListTest, KeepsKeyOrderWhateverTheArrivalOrder) {
  struct Case {
    const char* name;
    std::vector<uint64_t> keys;
  } cases[] = {
      {"in order", {}},
      {"reversed", {}},
      {"pairs swapped", {}},
      {"one far behind each time", {}},
      {"duplicates", {5, 3, 5, 4, 3, 1, 5}},
  };
  for (uint64_t k = 0; k < 700; ++k) cases[0].keys.push_back(1000 + k);
  for (uint64_t k = 0; k < 700; ++k) cases[1].keys.push_back(5000 - k);
  for (uint64_t k = 0; k < 700; ++k) cases[2].keys.push_back(k ^ 1);
  // Ahead of all but the first few, so the search halves and the front moves.
  for (uint64_t k = 0; k < 350; ++k) {
    cases[3].keys.push_back(100000 + k);
    cases[3].keys.push_back(50000 + k);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacketList list;
    std::vector<RTPPacket> packets(c.keys.size());
    std::vector<uint64_t> expected;
    // Some taken off the front first, so the ring's start is not its slot 0.
    for (uint64_t k = 0; k < 40; ++k) ASSERT_TRUE(list.Insert(k, &packets[0]));
    for (int k = 0; k < 40; ++k) list.PopFront();
    for (size_t i = 0; i < c.keys.size(); ++i) {
      bool fresh = std::find(expected.begin(), expected.end(), c.keys[i]) == expected.end();
      EXPECT_EQ(list.Insert(c.keys[i], &packets[i]), fresh) << c.keys[i];
      if (fresh) expected.push_back(c.keys[i]);
    }
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(list.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(list[i].key, expected[i]);
      ASSERT_NE(list.Find(expected[i]), nullptr);
      EXPECT_EQ(list.Find(expected[i]), list[i].packet);
    }
    EXPECT_EQ(list.Find(expected.back() + 1), nullptr);
    // The first one stored under a key is the one kept.
    if (std::string(c.name) == "duplicates") {
      EXPECT_EQ(list.Find(5), &packets[0]);
    }
  }
}

TEST_F(RtpSocketTest, ReorderAndFrameCases) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* log;  // a line the case must log, or null for no gap line
  } cases[] = {
      {"in order, cut at the marker", {{10, 1, false, "Ia", ""}, {11, 1, false, "b", ""}, {12, 1, true, "c", "Iabc"}},
       nullptr},
      {"reordered within the frame", {{10, 1, false, "Ia", ""}, {12, 1, false, "c", ""}, {11, 1, false, "b", ""},
                                      {13, 1, true, "d", "Iabcd"}},
       nullptr},
      // A frame with a hole waits at its marker for one more packet: the
      // missing one, swapped with the marker on the way, completes it.
      {"inner packet reordered behind the marker",
       {{10, 1, false, "Ia", ""}, {12, 1, true, "c", ""}, {11, 1, false, "b", "Iabc"}}, nullptr},
      {"first packet reordered behind the marker after a whole frame",
       {{9, 0, true, "Iz", "Iz"}, {11, 1, true, "b", ""}, {10, 1, false, "Pa", "Pab"}, {12, 2, true, "Pc", "Pc"}},
       nullptr},
      {"late packet after its frame was judged",
       // The next frame's packet judges the frame with the hole; 11, later
       // still, is not stored; the next frame follows the dropped one in
       // sequence and begins at its own first packet, so it is taken.
       {{10, 1, false, "Ia", ""}, {12, 1, true, "c", ""}, {13, 2, true, "Id", "Id"}, {11, 1, false, "b", ""},
        {-1, 0, false, "", ""}, {14, 3, true, "If", "If"}, {-1, 0, false, "", ""}},
       "10.1.1.5:0 dropping frame due to sequence gap; LastFetchedSequence = 9; HoleCount = 1"},
      {"marker followed by the next frame's packet",
       {{10, 1, false, "Ia", ""}, {11, 1, true, "b", "Iab"}, {12, 2, false, "Pc", ""}, {13, 2, true, "d", "Pcd"}},
       nullptr},
      // The unfinished frame is thrown away; its bytes do not lead the next,
      // which is taken at its own marker.
      {"frame cut by a timestamp change when its marker is missing",
       {{10, 1, true, "Ia", "Ia"}, {11, 2, false, "Pb", ""}, {12, 3, true, "Pc", "Pc"}, {-1, 0, false, "", ""}},
       nullptr},
      // Both frames are judged by the packet that completes the second, and
      // both are handed on at once.
      {"a frame whole without its marker and the next one, in one pass",
       {{10, 1, true, "Ia", "Ia"}, {11, 2, false, "Pb.", ""}, {12, 3, true, "Pc", "Pb.|Pc"}}, nullptr},
      {"a frame whole without its marker is cut by the next frame's first packet",
       {{10, 1, true, "Ia", "Ia"}, {11, 2, false, "Pb.", ""}, {12, 3, false, "Pc", "Pb."}, {13, 3, true, "d", "Pcd"}},
       nullptr},
      // A lost marker must not leave its frame in the list to hold every
      // later frame back by one more: the next frame's marker judges it.
      {"a lost marker holds no later frame back",
       {{9, 0, true, "Iz", "Iz"}, {10, 1, false, "Pa", ""}, {12, 2, false, "Ib", ""}, {13, 2, true, "c", "Ibc"},
        {14, 3, false, "Pd", ""}, {15, 3, true, "e", "Pde"}, {17, 4, false, "Pf", ""}, {18, 5, false, "Pg", ""},
        {19, 5, true, "h", ""}, {20, 6, true, "Ii", "Ii"}, {-1, 0, false, "", ""}},
       "10.1.1.5:0 dropping frame due to sequence gap; LastFetchedSequence = 9; HoleCount = 1"},
      // After a loss a frame is taken only when it begins at its first
      // packet: here the key frame lost its leading packet.
      {"after a dropped frame, a key frame without its leading packet is dropped too",
       {{9, 0, true, "Iz", "Iz"}, {10, 1, false, "Pa", ""}, {12, 1, true, "b", ""}, {14, 2, false, "x", ""},
        {15, 2, true, "y", ""}, {16, 3, true, "Iw", "Iw"}},
       "10.1.1.5:0 dropping frame due to sequence gap; LastFetchedSequence = 12; HoleCount = 1"},
      // Right after a frame taken whole, the lost packets were this frame's
      // own (or a whole frame's): it is dropped even though it seems to begin
      // at its first packet.
      {"packets lost after a whole frame are the next frame's",
       {{9, 0, true, "Iz", "Iz"}, {12, 2, false, "Ix", ""}, {13, 2, true, "y", ""}, {14, 3, true, "Iw", "Iw"}},
       "10.1.1.5:0 dropping frame due to sequence gap; LastFetchedSequence = 9; HoleCount = 2"},
      // After a frame judged lost, the lost packets may all have been its;
      // a key frame that begins at its first packet is taken.
      {"after a dropped frame, a key frame that begins at its first packet is taken",
       {{9, 0, true, "Iz", "Iz"}, {10, 1, false, "Pa", ""}, {12, 1, true, "b", ""}, {14, 2, false, "Ix", ""},
        {15, 2, true, "y", ""}, {16, 3, false, "Pv", "Ixy"}},
       "10.1.1.5:0 dropping frame due to sequence gap; LastFetchedSequence = 9; HoleCount = 1"},
      {"a stream joined in the middle of a frame starts at the next whole one",
       {{10, 1, false, "a", ""}, {11, 1, true, "b", ""}, {12, 2, true, "Ic", "Ic"}}, nullptr},
      // A key frame has been delivered before, so it is the gap that brings
      // the wait back.
      {"lost packet, then a P frame waits for the key frame",
       {{9, 0, true, "Iz", "Iz"}, {10, 1, false, "Pa", ""}, {11, 1, false, "b", ""}, {13, 1, true, "c", ""},
        {14, 2, true, "Pd", ""}, {15, 3, true, "Ie", "Ie"}, {16, 4, true, "Pf", "Pf"}},
       "10.1.1.5:0 dropping frame due to sequence gap; LastFetchedSequence = 9; HoleCount = 1"},
      {"wrap from 65535 to 0",
       {{65534, 1, false, "Ia", ""}, {65535, 1, false, "b", ""}, {0, 1, false, "c", ""}, {1, 1, true, "d", "Iabcd"}},
       nullptr},
      {"duplicate within the frame", {{10, 1, false, "Ia", ""}, {10, 1, false, "Ia", ""}, {11, 1, true, "b", "Iab"}},
       nullptr},
      // Stored again, the copy would sit in front of the next frame and make
      // it look like a gap.
      {"duplicate of a packet already delivered",
       {{10, 1, true, "Ia", "Ia"}, {10, 1, true, "Ia", ""}, {11, 2, true, "Pb", "Pb"}}, nullptr},
      // Packets after the wrap that come before the end of a frame from
      // before it sort behind that frame.
      {"gap just before the wrap",
       {{65530, 1, false, "Ia", ""}, {65533, 2, false, "Id", ""}, {1, 3, false, "y", ""}, {65534, 2, false, "e", ""},
        {65535, 2, true, "f", "Idef"}, {0, 3, false, "Ix", ""}, {2, 3, true, "z", "Ixyz"}, {-1, 0, false, "", ""}},
       "LastFetchedSequence = 65529; HoleCount = 2"},
      // After a frame taken whole the next one's packets go to the
      // depacketizer as they come, while they follow each other; the rules
      // are the same.
      {"reordered within a frame that follows a whole one",
       {{9, 0, true, "Iz", "Iz"}, {10, 1, false, "Pa", ""}, {12, 1, false, "c", ""}, {11, 1, false, "b", ""},
        {13, 1, true, "d", "Pabcd"}},
       nullptr},
      {"inner packet reordered behind the marker of a frame that follows a whole one",
       {{9, 0, true, "Iz", "Iz"}, {10, 1, false, "Pa", ""}, {11, 1, false, "b", ""}, {13, 1, true, "d", ""},
        {12, 1, false, "c", "Pabcd"}},
       nullptr},
      {"a frame begun as it came loses a packet: none of it leads the next",
       {{9, 0, true, "Iz", "Iz"}, {10, 1, false, "Pa", ""}, {11, 1, false, "b", ""}, {13, 1, true, "d", ""},
        {14, 2, true, "Ie", "Ie"}, {15, 3, true, "Pf", "Pf"}},
       "10.1.1.5:0 dropping frame due to sequence gap; LastFetchedSequence = 9; HoleCount = 1"},
      {"a frame begun as it came and cut by the next frame's first packet",
       {{9, 0, true, "Iz", "Iz"}, {10, 1, false, "Pa", ""}, {11, 1, false, "b.", ""}, {12, 2, false, "Pc", "Pab."},
        {13, 2, true, "d", "Pcd"}},
       nullptr},
      {"a duplicate within a frame begun as it came",
       {{9, 0, true, "Iz", "Iz"}, {10, 1, false, "Pa", ""}, {10, 1, false, "Pa", ""}, {11, 1, true, "b", "Pab"}},
       nullptr},
      {"after a gap the next complete frame is not judged against the dropped one",
       {{10, 1, false, "Ia", ""}, {13, 2, false, "Ic", ""}, {14, 2, true, "d", "Icd"}, {-1, 0, false, "", ""},
        {15, 3, true, "Pe", "Pe"}, {-1, 0, false, "", ""}},
       "LastFetchedSequence = 9; HoleCount = 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture.Clear();
    Receiver receiver;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE(i);
      std::string frame = s.sequence < 0 ? receiver.Pass()
                                         : receiver.Feed(static_cast<uint16_t>(s.sequence), s.timestamp, s.marker,
                                                         s.payload);
      EXPECT_EQ(frame, s.frame);
      EXPECT_TRUE(s.sequence < 0 || receiver.last);
    }
    if (c.log != nullptr) {
      EXPECT_TRUE(capture.Logged(c.log)) << ::testing::PrintToString(capture.Logs());
    } else {
      EXPECT_FALSE(capture.Logged("dropping frame")) << ::testing::PrintToString(capture.Logs());
    }
  }
}

// Camera names run long; the gap line must still end with its counts.
TEST_F(RtpSocketTest, GapLineOfALongHostNameIsWhole) {
  const std::string host = "camera-" + std::string(120, 'x') + ".example.internal";
  Receiver receiver(CodecType::H264, host);
  receiver.Feed(10, 1, false, "Ia");
  receiver.Feed(12, 1, true, "c");
  receiver.Feed(13, 2, true, "Pd");  // shows 11 lost
  EXPECT_TRUE(capture.Logged(host + ":0 dropping frame due to sequence gap; LastFetchedSequence = 9; HoleCount = 1"))
      << ::testing::PrintToString(capture.Logs());
}

TEST_F(RtpSocketTest, OtherPayloadTypesDoNotReachTheDepacketizer) {
  Receiver receiver;
  EXPECT_EQ(receiver.Feed(Packet(10, 1, false, "Ia")), "");
  EXPECT_EQ(receiver.Feed(Packet(11, 1, false, "zz", 101)), "");
  EXPECT_EQ(receiver.Feed(Packet(12, 1, true, "b")), "Iab");
}

TEST_F(RtpSocketTest, ExtendedSequenceNumbers) {
  Receiver receiver;
  RTPSocket& rtp = receiver.rtp;
  receiver.Feed(100, 1, false, "Ia");
  // 50 behind: a key in the current cycle, in order before the first.
  receiver.Feed(50, 1, false, "x");
  EXPECT_EQ(rtp.packets.front().key, 50u);
  EXPECT_EQ(rtp.maxSequence, 100);
  EXPECT_EQ(rtp.lastFetchedKey, 49u);
  // 5,000 ahead: stored under its own number, maxSequence stays...
  receiver.Feed(5100, 1, false, "y");
  EXPECT_NE(rtp.packets.Find(5100), nullptr);
  EXPECT_EQ(rtp.maxSequence, 100);
  // ...until the next packet continues from it.
  receiver.Feed(5101, 1, false, "z");
  EXPECT_EQ(rtp.maxSequence, 5101);
  EXPECT_EQ(rtp.cycles, 0u);
  EXPECT_EQ(rtp.packetCount, 4u);

  // Across the wrap, keys keep increasing; a late packet from before the wrap
  // keeps the cycle it was sent in.
  Receiver wrap;
  wrap.Feed(65530, 1, false, "Ia");
  wrap.Feed(1, 1, false, "b");
  EXPECT_EQ(wrap.rtp.cycles, 1u);
  EXPECT_NE(wrap.rtp.packets.Find(65536 + 1), nullptr);
  wrap.Feed(65533, 1, false, "c");
  EXPECT_NE(wrap.rtp.packets.Find(65533), nullptr);
  EXPECT_EQ(wrap.rtp.packetCount, 3u);
}

TEST_F(RtpSocketTest, DuplicateChangesNeitherCountNorBytes) {
  Receiver receiver;
  receiver.Feed(10, 1, false, "Ia");
  receiver.Feed(10, 1, false, "Ia-longer-copy");
  EXPECT_EQ(receiver.rtp.packetCount, 1u);
  EXPECT_EQ(receiver.rtp.packetBytes, 14u);
}

TEST_F(RtpSocketTest, ByteLimitThrowsAwayTheOldestFrame) {
  Receiver receiver;
  // The oldest frame: two packets, 1,000 bytes.
  receiver.Feed(Packet(1, 100, false, std::string(500 - 12, 'a')));
  receiver.Feed(Packet(2, 100, false, std::string(500 - 12, 'a')));
  // 3 is lost, so nothing can be judged yet.
  for (uint16_t sequence = 4; sequence < 8; ++sequence)
    receiver.Feed(Packet(sequence, 200, false, std::string(1000000 - 12, 'b')));
  receiver.Feed(Packet(8, 200, false, std::string(193291 - 12, 'b')));
  // Exactly at the limit is still within it.
  receiver.Feed(Packet(9, 200, false, ""));
  ASSERT_EQ(receiver.rtp.packetBytes, RTPSocket::kPacketListLimit);
  EXPECT_FALSE(capture.Logged("packet list filled up"));

  receiver.Feed(Packet(11, 300, false, std::string(100 - 12, 'c')));
  EXPECT_TRUE(capture.Logged("10.1.1.5 Throwing away a frame because packet list filled up"));
  EXPECT_EQ(receiver.rtp.packetBytes, RTPSocket::kPacketListLimit - 1000 + 100);
  EXPECT_EQ(receiver.rtp.packets.front().packet->timestamp, 200u);
  EXPECT_EQ(receiver.rtp.packetCount, 7u);
}

// A frame whose packets go to the depacketizer as they come is held to the
// same byte limit as packets waiting in the list: a camera that never ends
// a frame does not grow the frame buffer without bound.
TEST_F(RtpSocketTest, AFrameTakenAsItComesKeepsToTheByteLimit) {
  Receiver receiver;
  ASSERT_EQ(receiver.Feed(Packet(1, 100, true, "Iz")), "Iz");
  uint16_t sequence = 2;
  receiver.Feed(Packet(sequence++, 200, false, "P" + std::string(1000000 - 13, 'b')));
  for (int i = 0; i < 5; ++i) receiver.Feed(Packet(sequence++, 200, false, std::string(1000000 - 12, 'b')));
  EXPECT_TRUE(capture.Logged("10.1.1.5 Throwing away a frame because packet list filled up"));
  EXPECT_LE(receiver.rtp.packetBytes, RTPSocket::kPacketListLimit);
  EXPECT_LE(receiver.rtp.depacketizer->size(), RTPSocket::kPacketListLimit);
  // The stream goes on: after the loss, a key frame is taken.
  receiver.Feed(Packet(sequence++, 300, true, "Iy"));
  EXPECT_EQ(receiver.Feed(Packet(sequence++, 400, true, "Ix")), "Ix");
}

// While the owner holds a frame its buffer is not written, and the next
// frame's packets that came meanwhile are all in the next frame.
TEST_F(RtpSocketTest, PacketsArrivingWhileAFrameIsHeldWaitForIt) {
  Receiver receiver;
  FrameDescriptor held;
  std::vector<uint8_t> first = Packet(1, 100, true, "Iz");
  receiver.rtp.HandlePayload(first.data(), first.size(), kStartMs, &held);
  ASSERT_TRUE(held.HasFrame());
  FrameDescriptor none;
  std::vector<uint8_t> next = Packet(2, 200, false, "Pa");
  receiver.rtp.HandlePayload(next.data(), next.size(), kStartMs, &none);
  EXPECT_FALSE(none.HasFrame());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(held.data), held.size), "Iz");
  receiver.rtp.FrameTaken(&none);
  EXPECT_FALSE(none.HasFrame());
  EXPECT_EQ(receiver.Feed(3, 200, false, "b"), "");
  EXPECT_EQ(receiver.Feed(4, 200, true, "c"), "Pabc");
}

// Starting over (the receiver opened again) forgets a frame begun as it came:
// none of its bytes lead the first frame after, even where the new numbering
// sorts that frame before the old one (the old one came after a wrap).
TEST_F(RtpSocketTest, AFrameBegunAsItCameIsForgottenWhenTheReceiverStartsOver) {
  Receiver receiver;
  ASSERT_EQ(receiver.Feed(65535, 100, true, "Iz"), "Iz");
  receiver.Feed(0, 200, false, "Pa");
  receiver.Feed(1, 200, false, "b");
  receiver.rtp.Reset();
  EXPECT_EQ(receiver.Feed(20, 300, true, "Ic"), "Ic");
  EXPECT_EQ(receiver.Feed(21, 400, true, "Pd"), "Pd");
}

TEST_F(RtpSocketTest, PacketCountLimitThrowsAwayTheOldestFrame) {
  // Tiny packets without a marker stay far below the byte limit, yet each
  // holds a datagram buffer: the count limit bounds them.
  Receiver receiver;
  receiver.Feed(Packet(1, 100, false, "a"));
  receiver.Feed(Packet(2, 100, false, "a"));
  uint16_t sequence = 4;  // 3 is lost, so nothing can be judged yet
  for (; receiver.rtp.packetCount < RTPSocket::kPacketListMaxPackets; ++sequence)
    receiver.Feed(Packet(sequence, 200, false, "b"));
  EXPECT_FALSE(capture.Logged("packet list filled up"));

  receiver.Feed(Packet(sequence, 200, false, "b"));
  EXPECT_TRUE(capture.Logged("10.1.1.5 Throwing away a frame because packet list filled up"));
  EXPECT_EQ(receiver.rtp.packetCount, RTPSocket::kPacketListMaxPackets - 1);
  EXPECT_EQ(receiver.rtp.packets.front().packet->timestamp, 200u);
}

TEST_F(RtpSocketTest, PacketsThatDoNotParseFailTheInterleavedPath) {
  Receiver receiver;
  std::vector<uint8_t> eleven(11, 0x80);
  std::vector<uint8_t> versionOne = Packet(1, 1, true, "I");
  versionOne[0] = 0x40;
  for (const auto* bytes : {&eleven, &versionOne}) {
    capture.Clear();
    receiver.Feed(*bytes);
    EXPECT_FALSE(receiver.last);
    EXPECT_TRUE(capture.Logged("10.1.1.5 Could not parse RTP packet."));
  }
  EXPECT_EQ(receiver.rtp.packetCount, 0u);
}

TEST_F(RtpSocketTest, WithoutRtcpFramesCarryTheirArrivalTime) {
  Receiver receiver;
  receiver.Feed(Packet(1, 1, false, "Ia"), kStartMs + 5);
  EXPECT_EQ(receiver.Feed(Packet(2, 1, true, "b"), kStartMs + 7), "Iab");
  EXPECT_EQ(receiver.time, kStartMs + 7);
}

TEST_F(RtpSocketTest, WithRtcpFramesWaitForTheFirstSenderReport) {
  Receiver receiver;
  RTCPSocket rtcp("10.1.1.5", 1, true);
  rtcp.clockRate = 90000;
  receiver.rtp.SetRtcp(&rtcp);
  EXPECT_EQ(receiver.Feed(1, 9000, true, "I1"), "");
  EXPECT_EQ(receiver.Feed(2, 18000, true, "I2"), "");
  EXPECT_EQ(rtcp.received, 2u);

  // The camera says RTP time 27000 is 2023-11-14 22:13:20.500.
  const int64_t wall = kUnixEpochMs + 1700000000000LL + 500;
  std::vector<uint8_t> sr = SenderReport(1700000000u + kNtpUnixOffset, 0x80000000u, 27000);
  uint64_t length = sr.size();
  ASSERT_TRUE(rtcp.ProcessReceived(sr.data(), length, kStartMs));
  // The frames held back come out with it, timed from the report.
  EXPECT_EQ(receiver.Feed(3, 27000 + 3600, true, "I3"), "I1|I2|I3");
  EXPECT_EQ(receiver.times, (std::vector<int64_t>{wall - 200, wall - 100, wall + 40}));
  EXPECT_EQ(receiver.Feed(4, 27000 + 7200, true, "P4"), "P4");
  EXPECT_EQ(receiver.time, wall + 80);
  receiver.rtp.SetRtcp(nullptr);
}

// The report ends the wait by itself: the frames held go out in the next
// pass, without waiting for the next frame's packet.
TEST_F(RtpSocketTest, FramesHeldForTheFirstSenderReportGoOutInThePassThatHasIt) {
  Receiver receiver;
  RTCPSocket rtcp("10.1.1.5", 1, true);
  rtcp.clockRate = 90000;
  receiver.rtp.SetRtcp(&rtcp);
  EXPECT_EQ(receiver.Feed(1, 9000, true, "I1"), "");
  EXPECT_EQ(receiver.Pass(), "");
  const int64_t wall = kUnixEpochMs + 1700000000000LL + 500;
  std::vector<uint8_t> sr = SenderReport(1700000000u + kNtpUnixOffset, 0x80000000u, 18000);
  uint64_t length = sr.size();
  ASSERT_TRUE(rtcp.ProcessReceived(sr.data(), length, kStartMs));
  EXPECT_EQ(receiver.Pass(), "I1");
  EXPECT_EQ(receiver.time, wall - 100);
  EXPECT_EQ(receiver.Feed(2, 18000 + 3600, true, "P2"), "P2");
  EXPECT_EQ(receiver.time, wall + 40);
  receiver.rtp.SetRtcp(nullptr);
}

TEST_F(RtpSocketTest, PresentationTimes) {
  Receiver receiver;
  RTCPSocket rtcp("10.1.1.5", 1, true);
  rtcp.clockRate = 90000;
  receiver.rtp.SetRtcp(&rtcp);
  const int64_t wall = kStartMs + 250;
  std::vector<uint8_t> sr = SenderReport(1700000000u + kNtpUnixOffset, 0x40000000u, 90000);
  uint64_t length = sr.size();
  ASSERT_TRUE(rtcp.ProcessReceived(sr.data(), length, kStartMs));

  // 900 ticks earlier at 90 kHz is 10 ms earlier.
  // (2 is lost, so both stay in the list.)
  receiver.Feed(1, 90000, false, "Ia");
  receiver.Feed(3, 89100, false, "Pb");
  ASSERT_EQ(receiver.rtp.packetCount, 2u);
  ASSERT_NE(receiver.rtp.packets.Find(1), nullptr);
  ASSERT_NE(receiver.rtp.packets.Find(3), nullptr);
  EXPECT_EQ(receiver.rtp.packets.Find(1)->presentationTime, wall);
  EXPECT_EQ(receiver.rtp.packets.Find(3)->presentationTime, wall - 10);

  // Thirty frames a second are 3000 ticks, 33 1/3 ms: a second of them lands
  // exactly a second later, the thirds not lost to truncation.
  Receiver video;
  video.rtp.SetRtcp(&rtcp);
  length = sr.size();
  ASSERT_TRUE(rtcp.ProcessReceived(sr.data(), length, kStartMs));
  for (uint16_t i = 0; i <= 30; ++i) video.Feed(i, 90000 + 3000u * i, true, i == 0 ? "I" : "P");
  EXPECT_EQ(video.time, wall + 1000);

  // A gap starts the stream over; the mapping still holds for what follows.
  EXPECT_EQ(video.Feed(32, 90000 + 3000u * 32, true, "P"), "");
  EXPECT_EQ(video.Feed(33, 90000 + 3000u * 33, true, "I"), "I");
  EXPECT_EQ(video.time, wall + 1100);
  receiver.rtp.SetRtcp(nullptr);
  video.rtp.SetRtcp(nullptr);
}

// With the real H.264 depacketizer, whose frame type comes from any IDR
// slice: a key frame that lost its first slice types as a key frame all the
// same and would decode as a damaged picture.
TEST_F(RtpSocketTest, AfterALossAKeyFrameCountsOnlyFromItsFirstSlice) {
  const std::string sps = "\x67\x42\xC0\x0C\xDA";
  const std::string pps = "\x68\xCE\x3C\x80";
  const std::string firstIdrSlice = "\x65\x88\x84\x00";  // first_mb_in_slice 0
  const std::string laterIdrSlice = "\x65\x1A\x84\x21";  // first_mb_in_slice 12
  const std::string pSlice = "\x41\x9A\x02";
  const std::string sets = std::string("\0\0\0\1", 4) + sps + std::string("\0\0\0\1", 4) + pps;
  const std::string start("\0\0\0\1", 4);
  struct Case {
    const char* name;
    bool firstSliceLost;
    const char* frame;  // "" for none, "whole" for both slices behind the sets
  } cases[] = {{"first slice lost", true, ""}, {"first slice there", false, "whole"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver receiver;
    receiver.rtp.depacketizer.reset(new H264Depacketizer(1024));
    static_cast<H264Depacketizer&>(*receiver.rtp.depacketizer).ConfigureParameterSets("Z0LADNo=,aM48gA==");
    ASSERT_EQ(receiver.Feed(10, 3000, true, firstIdrSlice), sets + start + firstIdrSlice);
    // A P picture that loses a packet is dropped ...
    receiver.Feed(11, 6000, false, pSlice);
    receiver.Feed(13, 6000, true, pSlice);
    // ... and the next key frame loses its first slice, or not.
    if (!c.firstSliceLost) {
      EXPECT_EQ(receiver.Feed(14, 9000, false, firstIdrSlice), "");
    }
    const std::string frame = receiver.Feed(15, 9000, true, laterIdrSlice);
    EXPECT_EQ(frame, std::string(c.frame) == "whole" ? sets + start + firstIdrSlice + start + laterIdrSlice : "");
  }
}

// Packets stored before the first sender report have no time; a frame of
// them judged after the report gets its time from the report's mapping, never
// -1.
TEST_F(RtpSocketTest, AFrameStoredBeforeTheFirstSenderReportIsTimedFromIt) {
  Receiver receiver;
  receiver.rtp.depacketizer.reset(new H264Depacketizer(1024));
  static_cast<H264Depacketizer&>(*receiver.rtp.depacketizer).ConfigureParameterSets("Z0LADNo=,aM48gA==");
  RTCPSocket rtcp("10.1.1.5", 1, true);
  rtcp.clockRate = 90000;
  receiver.rtp.SetRtcp(&rtcp);
  // An IDR picture without the marker bit: whole, but judged only when the
  // next packet shows that its timestamp has ended.
  EXPECT_EQ(receiver.Feed(1, 90000, false, "\x65\x88\x84\x00"), "");
  // The camera says RTP time 99000 is 22:13:20.500.
  const int64_t wall = kUnixEpochMs + 1700000000000LL + 500;
  std::vector<uint8_t> sr = SenderReport(1700000000u + kNtpUnixOffset, 0x80000000u, 99000);
  uint64_t length = sr.size();
  ASSERT_TRUE(rtcp.ProcessReceived(sr.data(), length, kStartMs));
  const std::string frames = receiver.Feed(2, 93000, true, "\x41\x9A\x02");
  EXPECT_EQ(std::count(frames.begin(), frames.end(), '|'), 1) << "the IDR picture and the P picture";
  ASSERT_EQ(receiver.times.size(), 2u);
  EXPECT_EQ(receiver.times[0], wall - 100);  // 9000 ticks before the report
  EXPECT_EQ(receiver.times[1], wall - 67);   // 6000 ticks before it, rounded down
  receiver.rtp.SetRtcp(nullptr);
}

// A camera that sends no sender report, or sends the first one late: every
// frame is handed on, timed from its RTP timestamp anchored on the first
// packet's arrival once the wait is over, then by the report, never stepping
// back. Packets arrive with a few milliseconds of jitter that the times do
// not show.
TEST_F(RtpSocketTest, WithoutASenderReportFramesAreTimedFromTheFirstArrival) {
  constexpr int64_t kNone = -1;
  struct Case {
    const char* name;
    CodecType codec;
    int32_t clockRate;
    uint32_t ticksPerFrame;
    uint32_t firstTimestamp;
    int64_t reportAtMs;        // stream time of the first sender report; kNone for none
    int64_t cameraAheadMs;     // the report's wall clock against the arrival anchor
    int64_t streamMs;          // how long the camera sends
  } cases[] = {
      {"video 90 kHz, no report", CodecType::H264, 90000, 3000, 1000, kNone, 0, 10000},
      {"audio 8 kHz, no report", CodecType::G711U, 8000, 160, 1000, kNone, 0, 10000},
      {"video, report within the wait", CodecType::H264, 90000, 3000, 1000, 1000, 500, 5000},
      {"video, report at 5 s, camera ahead", CodecType::H264, 90000, 3000, 1000, 5000, 3000, 10000},
      {"video, report at 5 s, camera behind", CodecType::H264, 90000, 3000, 1000, 5000, -3000, 40000},
      {"audio, report at 5 s, camera ahead", CodecType::G711U, 8000, 160, 1000, 5000, 3000, 10000},
      {"audio, report at 5 s, camera behind", CodecType::G711U, 8000, 160, 1000, 5000, -3000, 40000},
      // The timestamp wraps 3 s in, after the wait.
      {"video, timestamp wrap, no report", CodecType::H264, 90000, 3000, 0u - 270000u, kNone, 0, 10000},
      // The timestamp wraps a frame after the report, which is behind.
      {"video, timestamp wrap at the report", CodecType::H264, 90000, 3000, 0u - 453000u, 5000, -3000, 40000},
      {"audio, timestamp wrap during the wait", CodecType::G711U, 8000, 160, 0u - 8000u, kNone, 0, 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clock::Freeze(kStartMs);
    capture.Clear();
    const bool audio = IsAudioCodec(c.codec);
    Receiver receiver(c.codec);
    receiver.rtp.clockRate = c.clockRate;
    RTCPSocket rtcp("10.1.1.5", 1, true);
    rtcp.clockRate = c.clockRate;
    receiver.rtp.SetRtcp(&rtcp);

    // Frame i's stream time, exact in ticks, in (truncated) ms.
    auto streamMs = [&](int64_t i) { return i * c.ticksPerFrame * 1000 / c.clockRate; };
    const int64_t frames = c.streamMs * c.clockRate / 1000 / c.ticksPerFrame;
    int64_t reportFrame = -1;
    for (int64_t i = 0; i < frames; ++i) {
      // Up to 12 ms late, the first packet on time.
      const int64_t jitter = (i * 7) % 13;
      Clock::Advance(kStartMs + streamMs(i) + jitter - Clock::NowMs());
      const uint32_t timestamp = c.firstTimestamp + static_cast<uint32_t>(i) * c.ticksPerFrame;
      if (c.reportAtMs != kNone && reportFrame < 0 && streamMs(i) >= c.reportAtMs) {
        // The report maps this frame's timestamp to the camera's clock.
        reportFrame = i;
        const int64_t unixMs = kStartMs - kUnixEpochMs + streamMs(i) + c.cameraAheadMs;
        const uint32_t fraction = static_cast<uint32_t>(((unixMs % 1000) * 4294967296LL + 999) / 1000);
        std::vector<uint8_t> sr =
            SenderReport(static_cast<uint32_t>(unixMs / 1000) + kNtpUnixOffset, fraction, timestamp);
        uint64_t length = sr.size();
        ASSERT_TRUE(rtcp.ProcessReceived(sr.data(), length, Clock::NowMs()));
      }
      char text[32];
      std::snprintf(text, sizeof text, "%c%06d", i % 30 == 0 ? 'I' : 'P', static_cast<int>(i % 1000000));
      if (audio) {
        receiver.Feed(Packet(static_cast<uint16_t>(i), timestamp, false, std::string(text) + std::string(152, 'a'), 0),
                      Clock::NowMs());
      } else {
        receiver.Feed(Packet(static_cast<uint16_t>(i), timestamp, true, text), Clock::NowMs());
      }
      receiver.Pass();
    }

    // Every frame, in order.
    ASSERT_EQ(receiver.texts.size(), static_cast<size_t>(frames));
    for (int64_t i = 0; i < frames; ++i) {
      ASSERT_EQ(std::atoll(receiver.texts[static_cast<size_t>(i)].substr(1, 6).c_str()), i) << "frame " << i;
    }
    // None before a time is known: the report, or the end of the wait.
    const int64_t firstTimeKnown =
        c.reportAtMs != kNone && c.reportAtMs < RTPSocket::kSenderReportWaitMs ? c.reportAtMs
                                                                               : RTPSocket::kSenderReportWaitMs;
    EXPECT_GE(receiver.deliveredAt.front() - kStartMs, firstTimeKnown);
    EXPECT_LT(receiver.deliveredAt.front() - kStartMs, firstTimeKnown + 40) << "held back only until then";

    const bool lateReport = c.reportAtMs != kNone && c.reportAtMs >= RTPSocket::kSenderReportWaitMs;
    for (int64_t i = 0; i < frames; ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      const double time = static_cast<double>(receiver.times[static_cast<size_t>(i)]);
      if (i > 0) {
        ASSERT_GE(time, static_cast<double>(receiver.times[static_cast<size_t>(i - 1)])) << "a step back";
      }
      const double byArrival = static_cast<double>(kStartMs) + static_cast<double>(i) * c.ticksPerFrame * 1000 / c.clockRate;
      if (reportFrame < 0 || (lateReport && i < reportFrame)) {
        EXPECT_NEAR(time, byArrival, 1.0);
        continue;
      }
      const double byReport = byArrival + static_cast<double>(c.cameraAheadMs);
      if (c.cameraAheadMs >= 0 || !lateReport) {
        EXPECT_NEAR(time, byReport, 1.0);
        continue;
      }
      // Behind: from the arrival timing's time at the report, running at
      // 9/10 pace until the report's mapping is met.
      const double sinceReport = static_cast<double>(i - reportFrame) * c.ticksPerFrame * 1000 / c.clockRate;
      const double pace = 1.0 - RTPSocket::kSlewMsPerSecond / 1000.0;
      const double slewed = std::max(byReport, byArrival - sinceReport + sinceReport * pace);
      EXPECT_NEAR(time, slewed, 1.0);
    }
    if (lateReport && c.cameraAheadMs < 0) {
      // 3 s behind is met 30 s after the report.
      EXPECT_NEAR(static_cast<double>(receiver.times.back()),
                  kStartMs + static_cast<double>(frames - 1) * c.ticksPerFrame * 1000 / c.clockRate + c.cameraAheadMs,
                  1.0);
    }
    EXPECT_EQ(capture.CountLogged("10.1.1.5 No RTCP sender report 2"), c.reportAtMs == kNone || lateReport ? 1u : 0u);
    EXPECT_EQ(capture.CountLogged("ms after the first RTP packet; timing frames from its arrival"),
              c.reportAtMs == kNone || lateReport ? 1u : 0u);
    EXPECT_EQ(capture.CountLogged("10.1.1.5 RTCP sender report arrived; timing frames from sender reports"),
              lateReport ? 1u : 0u);
    receiver.rtp.SetRtcp(nullptr);
  }
}

// Frames held while waiting for a report stay within the list's limits: a
// camera that bursts more packets than the list holds loses the oldest, with
// the list's own line, and the rest come out when the wait ends.
TEST_F(RtpSocketTest, FramesHeldForASenderReportKeepToTheListLimits) {
  Receiver receiver;
  RTCPSocket rtcp("10.1.1.5", 1, true);
  rtcp.clockRate = 90000;
  receiver.rtp.SetRtcp(&rtcp);
  const uint64_t sent = RTPSocket::kPacketListMaxPackets + 10;
  for (uint64_t i = 0; i < sent; ++i) {
    EXPECT_EQ(receiver.Feed(Packet(static_cast<uint16_t>(i), static_cast<uint32_t>(3000 * i), true, "I"),
                            Clock::NowMs()),
              "");
  }
  EXPECT_EQ(capture.CountLogged("10.1.1.5 Throwing away a frame because packet list filled up"), 10u);
  Clock::Advance(RTPSocket::kSenderReportWaitMs - 1);
  EXPECT_EQ(receiver.Pass(), "");
  Clock::Advance(1);
  receiver.Pass();
  ASSERT_EQ(receiver.times.size(), RTPSocket::kPacketListMaxPackets);
  // The first one left is frame 10, 100 ms after the first packet.
  EXPECT_EQ(receiver.times.front(), kStartMs + 333);
  EXPECT_EQ(receiver.times.back(), kStartMs + (sent - 1) * 100 / 3);
  receiver.rtp.SetRtcp(nullptr);
}

TEST_F(RtpSocketTest, ChannelsWithoutDepacketizerNeverProduceFrames) {
  Receiver receiver(CodecType::H263);
  EXPECT_EQ(receiver.rtp.depacketizer, nullptr);
  for (uint16_t i = 0; i < 5; ++i) EXPECT_EQ(receiver.Feed(i, i, true, "I"), "");
  EXPECT_EQ(receiver.rtp.packetCount, 0u);  // consumed all the same
}

TEST_F(RtpSocketTest, AudioTakesOnePacketPerFrameWhateverItsMarker) {
  Receiver receiver(CodecType::G711U);
  ASSERT_NE(receiver.rtp.depacketizer, nullptr);
  std::string payload(160, '\x7f');
  FrameDescriptor frame;
  std::vector<uint8_t> bytes = Packet(5, 160, false, payload, 0);
  receiver.rtp.HandlePayload(bytes.data(), bytes.size(), kStartMs, &frame);
  ASSERT_TRUE(frame.HasFrame());
  EXPECT_EQ(frame.size, 160u);
  EXPECT_EQ(frame.frameType, FrameType::Audio);
  EXPECT_EQ(frame.codec, CodecType::G711U);
  EXPECT_EQ(frame.time, kStartMs);
  receiver.rtp.FrameTaken();
  // An empty payload is no frame.
  EXPECT_EQ(receiver.Feed(Packet(6, 320, false, "", 0)), "");
  EXPECT_EQ(receiver.Feed(Packet(7, 480, false, "ab", 0)), "ab");
}

TEST_F(RtpSocketTest, ConfigureTakesThePayloadTypeOfTheCodec) {
  SDPSession session;
  ASSERT_TRUE(ParseSDP(session, "v=0\nm=video 0 RTP/AVP 97\na=rtpmap:97 H264/90000\n", nullptr));
  RTPSocket rtp("10.1.1.5", 0, true, CodecType::H264, 1024);
  rtp.Configure(session);
  EXPECT_EQ(rtp.videoPayloadType, 97);
}

// UDP mode on loopback: the camera's RTP port sends datagrams to ours.
class RtpLoopbackTest : public RtpSocketTest {
 protected:
  void SetUp() override {
    RtpSocketTest::SetUp();
    camera_ = loopback::BoundSocket(SOCK_DGRAM, "127.0.0.1", 0);
    ASSERT_GE(camera_, 0);
    localPort_ = loopback::FreeUdpPort();
    rtp_.reset(new RTPSocket("127.0.0.1", localPort_, false, CodecType::H264, 1 << 20));
    rtp_->peerPort = loopback::LocalPort(camera_);
    rtp_->videoPayloadType = kPayloadType;
    rtp_->depacketizer.reset(new TestDepacketizer);
    rtp_->Open();
    ASSERT_TRUE(rtp_->IsOpen());
  }
  void TearDown() override {
    rtp_.reset();
    close(camera_);
    RtpSocketTest::TearDown();
  }
  void Send(const std::vector<uint8_t>& bytes, int from = -1) {
    sockaddr_in to = loopback::Address("127.0.0.1", localPort_);
    sendto(from < 0 ? camera_ : from, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // One loop pass with a short wait; the frame's size, 0 for none.
  uint64_t Pass() {
    FdSet r, w, e;
    int fd = rtp_->FillSets(&r, &w, &e);
    if (fd >= 0) SelectSets(fd + 1, &r, &w, &e, 200);
    FrameDescriptor frame;
    rtp_->HandleSetsWithFrame(&r, &w, &e, &frame);
    if (frame.HasFrame()) rtp_->FrameTaken();
    return frame.size;
  }
  int camera_ = -1;
  uint16_t localPort_ = 0;
  std::unique_ptr<RTPSocket> rtp_;
};

TEST_F(RtpLoopbackTest, DatagramsBecomeFramesAndLongOnesAreTruncated) {
  EXPECT_TRUE(capture.Logged("127.0.0.1 RTP socket open"));
  Send(Packet(1, 1, false, "Ia"));
  EXPECT_EQ(Pass(), 0u);
  Send(Packet(2, 1, true, "b"));
  EXPECT_EQ(Pass(), 3u);
  Send(Packet(3, 2, true, "I" + std::string(3000, 'x')));
  EXPECT_EQ(Pass(), 1500u - 12);
}

#ifdef CORVANE_ASAN
// What the kernel wrote into a packet is readable and nothing after it: a
// header that claims more than the datagram held faults under
// AddressSanitizer instead of reading the last datagram's leftovers.
TEST_F(RtpLoopbackTest, StoredDatagramIsReadableOnlyAsFarAsItCame) {
  Send(Packet(1, 1, false, "I" + std::string(1300, 'a')));
  EXPECT_EQ(Pass(), 0u);
  Send(Packet(2, 1, false, "b"));  // shorter, possibly into the same buffer's neighbour
  EXPECT_EQ(Pass(), 0u);
  ASSERT_EQ(rtp_->packets.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const RTPPacket& packet = *rtp_->packets[i].packet;
    EXPECT_EQ(__asan_region_is_poisoned(packet.data, static_cast<size_t>(packet.length)), nullptr) << i;
    EXPECT_NE(__asan_address_is_poisoned(packet.data + packet.length), 0) << i;
  }
  // And the frame is built from exactly those bytes.
  Send(Packet(3, 1, true, "c"));
  EXPECT_EQ(Pass(), 1301u + 2);
}
#endif

TEST_F(RtpLoopbackTest, DatagramsFromElsewhereAreDropped) {
  int stranger = loopback::BoundSocket(SOCK_DGRAM, "127.0.0.1", 0);
  Send(Packet(1, 1, true, "I"), stranger);
  EXPECT_EQ(Pass(), 0u);
  EXPECT_EQ(rtp_->packetCount, 0u);
  Send({}, stranger);  // nor may it close the receiver
  Pass();
  EXPECT_TRUE(rtp_->IsOpen());
  close(stranger);
}

TEST_F(RtpLoopbackTest, ElevenByteDatagramClosesTheReceiver) {
  Send(std::vector<uint8_t>(11, 0x80));
  Pass();
  EXPECT_TRUE(capture.Logged("127.0.0.1 Could not parse RTP packet."));
  EXPECT_FALSE(rtp_->IsOpen());
  EXPECT_TRUE(capture.Logged("127.0.0.1 RTP socket closed"));
}

TEST_F(RtpLoopbackTest, FrameTimeoutThroughTheClock) {
  // Packets keep arriving (so the socket's own 10-second receive timeout
  // stays away), but none completes a frame.
  uint16_t sequence = 1;
  auto quietPass = [&](int64_t advanceMs) {
    Clock::Advance(advanceMs);
    Send(Packet(sequence++, 1, false, "I"));
    Pass();
  };
  quietPass(5000);
  quietPass(5000);
  quietPass(4000);
  EXPECT_TRUE(rtp_->IsOpen());
  rtp_->FrameTaken();  // at 14 s: the count starts again
  quietPass(5000);
  quietPass(5000);
  quietPass(4000);
  EXPECT_TRUE(rtp_->IsOpen());
  EXPECT_FALSE(capture.Logged("Frame receive timeout"));
  quietPass(1000);
  EXPECT_TRUE(capture.Logged("127.0.0.1 Frame receive timeout (15 secs)."));
  EXPECT_FALSE(capture.Logged("Socket receive timeout"));
  EXPECT_FALSE(rtp_->IsOpen());
}

TEST_F(RtpLoopbackTest, ClosingTheReceiverClosesItsRtcpSocket) {
  RTCPSocket rtcp("127.0.0.1", static_cast<uint16_t>(localPort_ + 1), false);
  rtcp.peerPort = static_cast<uint16_t>(rtp_->peerPort + 1);
  rtcp.AllocBuffer(1024);
  rtcp.Open();
  ASSERT_TRUE(rtcp.IsOpen());
  rtp_->SetRtcp(&rtcp);
  rtp_->Close();
  EXPECT_FALSE(rtcp.IsOpen());
  EXPECT_EQ(rtp_->rtcp, nullptr);
}

// The batched read on loopback, each case on ports of its own (the receiver
// binds the wildcard address): the camera at 127.0.42.130, a stranger at
// .131. One pass reads every datagram waiting, however the batches fall,
// and takes each as it came.
class RtpBatchTest : public RtpSocketTest {
 protected:
  void Start(uint16_t localPort, uint16_t cameraPort, CodecType codec = CodecType::H264) {
    camera_ = loopback::BoundSocket(SOCK_DGRAM, "127.0.42.130", cameraPort);
    ASSERT_GE(camera_, 0);
    localPort_ = localPort;
    rtp_.reset(new RTPSocket("127.0.42.130", localPort_, false, codec, 1 << 20));
    rtp_->peerPort = cameraPort;
    rtp_->videoPayloadType = kPayloadType;
    if (codec == CodecType::H264) rtp_->depacketizer.reset(new TestDepacketizer);
    rtp_->Open();
    ASSERT_TRUE(rtp_->IsOpen());
    TakeBurstRestExpected();
  }
  void TearDown() override {
    rtp_.reset();
    if (camera_ >= 0) close(camera_);
    if (stranger_ >= 0) close(stranger_);
    RtpSocketTest::TearDown();
  }
  void Send(const std::vector<uint8_t>& bytes, int from = -1) {
    sockaddr_in to = loopback::Address("127.0.42.130", localPort_);
    ASSERT_EQ(sendto(from < 0 ? camera_ : from, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to),
              static_cast<ssize_t>(bytes.size()));
  }
  int Stranger(uint16_t port) {
    stranger_ = loopback::BoundSocket(SOCK_DGRAM, "127.0.42.131", port);
    return stranger_;
  }
  // One pass that does not wait (everything sent on loopback is queued
  // already); the frames it hands out, joined by "|".
  std::string Pass() {
    FdSet r, w, e;
    int fd = rtp_->FillSets(&r, &w, &e);
    if (fd >= 0) SelectSets(fd + 1, &r, &w, &e, 0);
    FrameDescriptor frame;
    rtp_->HandleSetsWithFrame(&r, &w, &e, &frame);
    std::string text;
    while (frame.HasFrame()) {
      if (!text.empty()) text += "|";
      text.append(reinterpret_cast<const char*>(frame.data), frame.size);
      rtp_->FrameTaken(&frame);
    }
    return text;
  }
  int camera_ = -1;
  int stranger_ = -1;
  uint16_t localPort_ = 0;
  std::unique_ptr<RTPSocket> rtp_;
};

// Bursts just below, at and above the first batch, across its growth and a
// whole pass's worth: each is one frame, read whole in the pass that finds
// it, and the pass after it finds the socket empty without an error.
TEST_F(RtpBatchTest, BurstsOfEverySizeAreReadInOnePass) {
  Start(55500, 45500);
  const int first = RTPSocket::kFirstBatch;
  uint16_t sequence = 1;
  uint32_t timestamp = 1;
  for (int burst : {1, first - 1, first, first + 1, 2 * first + 3, RTPSocket::kMaxDatagramsPerPass - 1,
                    RTPSocket::kMaxDatagramsPerPass}) {
    SCOPED_TRACE("burst of " + std::to_string(burst));
    std::string expected;
    for (int i = 0; i < burst; ++i) {
      const std::string payload = i == 0 ? "I" : std::string(1, static_cast<char>('a' + i % 26));
      expected += payload;
      Send(Packet(sequence++, timestamp, i == burst - 1, payload));
    }
    timestamp += 3000;
    EXPECT_EQ(Pass(), expected);
    EXPECT_EQ(rtp_->packetCount, 0u);
    EXPECT_EQ(Pass(), "");
    EXPECT_TRUE(rtp_->IsOpen());
  }
  EXPECT_FALSE(capture.Logged("recv socket error"));
  EXPECT_EQ(rtp_->datagramsReceived, static_cast<uint64_t>(sequence - 1));
}

// A datagram longer than a packet is cut at 1,500 bytes, and the one read
// after it in the same batch is whole and in its own place.
TEST_F(RtpBatchTest, ATruncatedDatagramLeavesItsNeighboursWhole) {
  Start(55502, 45502);
  Send(Packet(1, 1, false, "Ia"));
  Send(Packet(2, 1, false, std::string(3000, 'x')));
  Send(Packet(3, 1, true, "b"));
  EXPECT_EQ(Pass(), "Ia" + std::string(1500 - 12, 'x') + "b");
  EXPECT_TRUE(rtp_->IsOpen());
}

// A stranger's datagram among the camera's is dropped where it lies; an
// empty one from the stranger closes nothing.
TEST_F(RtpBatchTest, AStrangersDatagramInABatchIsDropped) {
  Start(55504, 45504);
  const int stranger = Stranger(45505);
  ASSERT_GE(stranger, 0);
  Send(Packet(1, 1, false, "I"));
  Send(Packet(2, 1, true, "Z"), stranger);
  Send({}, stranger);
  Send(Packet(2, 1, true, "b"));
  EXPECT_EQ(Pass(), "Ib");
  EXPECT_TRUE(rtp_->IsOpen());
  EXPECT_EQ(rtp_->datagramsReceived, 2u);
}

// An empty datagram from the camera closes the receiver where it lies in
// the batch: what came before it is stored, what came after is not read.
TEST_F(RtpBatchTest, AnEmptyDatagramFromTheCameraClosesMidBatch) {
  Start(55506, 45506);
  Send(Packet(1, 1, false, "I"));
  Send({});
  Send(Packet(2, 1, true, "b"));
  EXPECT_EQ(Pass(), "");
  EXPECT_FALSE(rtp_->IsOpen());
  EXPECT_TRUE(capture.Logged("127.0.42.130 socket closed by peer"));
  EXPECT_EQ(rtp_->packetCount, 1u);
  EXPECT_EQ(rtp_->datagramsReceived, 1u);
}

// A datagram that is not RTP closes the receiver mid-batch too, and the
// packets it read into are given back (no leak under the sanitizers).
TEST_F(RtpBatchTest, ADatagramThatDoesNotParseClosesMidBatch) {
  Start(55508, 45508);
  Send(Packet(1, 1, false, "I"));
  Send(std::vector<uint8_t>(11, 0x80));
  Send(Packet(2, 1, true, "b"));
  EXPECT_EQ(Pass(), "");
  EXPECT_FALSE(rtp_->IsOpen());
  EXPECT_TRUE(capture.Logged("127.0.42.130 Could not parse RTP packet."));
  EXPECT_EQ(rtp_->packetCount, 1u);
}

// A video frame begun and not ended tells the loop that the rest of its
// burst is coming; one ended, or audio (one packet a frame), does not.
TEST_F(RtpBatchTest, AFrameBegunAndNotEndedExpectsTheRestOfItsBurst) {
  Start(55510, 45510);
  Send(Packet(1, 1, false, "I"));
  Pass();
  EXPECT_TRUE(TakeBurstRestExpected());
  EXPECT_FALSE(TakeBurstRestExpected());
  Send(Packet(2, 1, true, "b"));
  EXPECT_EQ(Pass(), "Ib");
  EXPECT_FALSE(TakeBurstRestExpected());
  EXPECT_EQ(Pass(), "");
  EXPECT_FALSE(TakeBurstRestExpected());
}

TEST_F(RtpBatchTest, AudioExpectsNoBurst) {
  Start(55512, 45512, CodecType::G711U);
  rtp_->videoPayloadType = 0;
  Send(Packet(1, 160, false, std::string(160, '\x7f'), 0));
  Pass();
  EXPECT_EQ(rtp_->datagramsReceived, 1u);
  EXPECT_FALSE(TakeBurstRestExpected());
}

// What a paced frame may queue in the kernel while the loop waits for it:
// two thirds of the receive buffer, leaving room for a late wake-up.
TEST(RtpPacing, AFrameIsWaitedForOnlyWhereItFitsTheReceiveBuffer) {
  // Debian's default net.core.rmem_max (212992) gives a buffer of 425,984.
  const uint64_t kDebianBuffer = 425984;
  const uint64_t kLoopbackDatagram = 2304;  // a 1,400-byte datagram's truesize on loopback
  struct Case {
    const char* name;
    uint64_t datagrams;
    uint64_t datagramBytes;
    uint64_t buffer;
    bool fits;
  };
  const Case cases[] = {
      {"1280x960 JPEG frame, default limit", 84, kLoopbackDatagram, kDebianBuffer, true},
      {"the same before a measurement", 84, RTPSocket::kQueuedDatagramBytes, kDebianBuffer, true},
      {"the same with a 4 KB truesize", 84, 4352, kDebianBuffer, false},
      {"a frame of 130 datagrams, default limit", 130, kLoopbackDatagram, kDebianBuffer, false},
      {"the same in the buffer the socket asks for", 130, kLoopbackDatagram, 2 * RTPSocket::kWantedReceiveBuffer, true},
      {"no buffer size known", 1, kLoopbackDatagram, 0, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RTPSocket::FrameFitsReceiveBuffer(c.datagrams * c.datagramBytes, c.buffer), c.fits) << c.name;
}

// The kernel's own count of what queued datagrams take, which the pacing
// measures at each paced wake-up: more than their bytes, and it falls to
// nothing once they are read.
TEST_F(RtpBatchTest, QueuedReceiveBytesCountsWhatTheKernelHolds) {
  Start(55516, 45516);
  EXPECT_EQ(QueuedReceiveBytes(rtp_->fd), 0u);
  for (uint16_t i = 1; i <= 10; ++i) Send(Packet(i, 1, i == 10, std::string(1388, 'I')));
  const uint64_t queued = QueuedReceiveBytes(rtp_->fd);
  EXPECT_GE(queued, 10u * 1400);
  EXPECT_LE(queued, 10u * 8192);
  EXPECT_EQ(Pass().size(), 10u * 1388);
  EXPECT_EQ(QueuedReceiveBytes(rtp_->fd), 0u);
  EXPECT_EQ(QueuedReceiveBytes(-1), 0u);
}

// A frame's burst is read in the pass that wakes for it, not one datagram a
// pass. A frame longer than the pass's limit is read on to its end in the
// same pass (its rest is queued already); a frame that ends at the limit
// ends the pass, and what is queued behind it waits for the next pass,
// which the wait then starts without a nap.
TEST_F(RtpBatchTest, OnePassReadsOnToTheEndOfTheFrameAtItsLimit) {
  Start(55514, 45514);
  const int limit = RTPSocket::kMaxDatagramsPerPass;
  uint16_t sequence = 1;
  uint32_t timestamp = 1;
  auto frame = [&](int datagrams) {
    std::string payload = "I";
    Send(Packet(sequence++, timestamp, datagrams == 1, "I"));
    for (int i = 1; i < datagrams; ++i) {
      payload += "x";
      Send(Packet(sequence++, timestamp, i == datagrams - 1, "x"));
    }
    timestamp += 3000;
    return payload;
  };
  struct Case {
    const char* name;
    std::vector<int> frames;  // datagrams of each frame queued
    size_t firstPassFrames;   // frames the first pass hands out
    // The first pass ended with a full read, so more may be queued (a pass
    // that stops exactly at its limit cannot tell).
    bool mayWait;
  };
  const Case cases[] = {
      {"one frame at the limit", {limit}, 1, true},
      {"one frame a datagram over it", {limit + 1}, 1, false},
      {"a frame ending past the limit after one before it", {limit - 1, 10}, 2, false},
      {"a frame ending at the limit, one behind it", {limit, 10}, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> expected;
    for (int datagrams : c.frames) expected.push_back(frame(datagrams));
    std::string first;
    for (size_t i = 0; i < c.firstPassFrames; ++i) first += (i == 0 ? "" : "|") + expected[i];
    TakeDatagramsWaiting();
    EXPECT_EQ(Pass(), first);
    EXPECT_EQ(TakeDatagramsWaiting(), c.mayWait) << "the next wait starts at once while datagrams wait";
    std::string second;
    for (size_t i = c.firstPassFrames; i < expected.size(); ++i) second += (second.empty() ? "" : "|") + expected[i];
    EXPECT_EQ(Pass(), second);
    EXPECT_FALSE(TakeDatagramsWaiting());
    EXPECT_EQ(rtp_->packetCount, 0u);
  }
  // Beyond the most a pass reads even for one frame: the rest in the next.
  const std::string huge = frame(RTPSocket::kMaxFrameDatagramsPerPass + 5);
  EXPECT_EQ(Pass(), "");
  EXPECT_TRUE(TakeDatagramsWaiting());
  EXPECT_EQ(Pass(), huge);
  EXPECT_EQ(rtp_->datagramsReceived, static_cast<uint64_t>(sequence - 1));
}

}  // namespace

// Streams that GStreamer's payloaders and rtpbin produced (fixtures/): every
// frame the receiver hands out is timed from the sender reports to within a
// millisecond of what the sender's RTP timestamps and its latest SR mapping
// say, and none comes out before the first SR (those that came before it are
// handed on when it arrives).
TEST_F(RtpSocketTest, FramesOfRealStreamsAreTimedFromTheSenderReports) {
  for (const char* name : {"h264_sprop", "h264_inband", "h264_stap", "jpeg_q50", "jpeg_inband", "mpeg4_config",
                           "pcmu"}) {
    SCOPED_TRACE(name);
    capture::Fixture fixture;
    ASSERT_TRUE(capture::Load(name, &fixture));
    SDPSession session;
    std::string error;
    ASSERT_TRUE(ParseSDP(session, fixture.sdp, &error)) << error;
    CodecType codec = FirstVideoCodec(session);
    if (codec == CodecType::Unknown) codec = FirstAudioCodec(session);
    ASSERT_NE(codec, CodecType::Unknown);
    const int32_t clockRate = GetClockRate(session, codec);
    ASSERT_GT(clockRate, 0);

    RTPSocket rtp("127.0.0.1", 0, true, codec, BaseDepacketizer::kFrameBufferSize);
    RTCPSocket rtcp("127.0.0.1", 1, true);
    rtp.Configure(session);
    rtp.clockRate = rtcp.clockRate = clockRate;
    rtp.SetRtcp(&rtcp);

    bool haveReport = false;
    // The RTP timestamps seen, in order: a frame handed on may be an earlier
    // one than that of the packet just fed (held back for the first report).
    std::vector<uint32_t> timestamps;
    size_t nextTimestamp = 0;
    uint32_t reportTimestamp = 0;
    double reportWallMs = 0;
    size_t frames = 0;
    double worstMs = 0;
    for (const capture::Record& record : fixture.records) {
      const int64_t nowMs = kUnixEpochMs + static_cast<int64_t>(record.timeUs / 1000);
      ByteReader reader(record.bytes.data(), record.bytes.size());
      if (record.channel == capture::kRtcp) {
        std::vector<uint8_t> bytes = record.bytes;
        uint64_t length = bytes.size();
        ASSERT_TRUE(rtcp.ProcessReceived(bytes.data(), length, nowMs));
        uint8_t b0 = 0, type = 0;
        uint16_t words = 0;
        uint32_t ssrc = 0, ntpSeconds = 0, ntpFraction = 0;
        if (reader.ReadU8(&b0) && reader.ReadU8(&type) && reader.ReadU16(&words) && type == 200 &&
            reader.ReadU32(&ssrc) && reader.ReadU32(&ntpSeconds) && reader.ReadU32(&ntpFraction) &&
            reader.ReadU32(&reportTimestamp)) {
          haveReport = true;
          reportWallMs = kUnixEpochMs + (static_cast<double>(ntpSeconds) - kNtpUnixOffset) * 1000.0 +
                         static_cast<double>(ntpFraction) * 1000.0 / 4294967296.0;
        }
      } else if (record.channel == capture::kRtp) {
        uint32_t word = 0, timestamp = 0;
        ASSERT_TRUE(reader.ReadU32(&word) && reader.ReadU32(&timestamp));
        if (timestamps.empty() || timestamps.back() != timestamp) timestamps.push_back(timestamp);
        FrameDescriptor frame;
        ASSERT_TRUE(rtp.HandlePayload(record.bytes.data(), record.bytes.size(), nowMs, &frame));
        while (frame.HasFrame()) {
          ASSERT_TRUE(haveReport) << "a frame before the first sender report";
          // The frame is of the first RTP timestamp from the last frame's on
          // (frames may be skipped or share a timestamp, never go back) whose
          // time by the report it matches.
          auto expectedOf = [&](uint32_t ts) {
            return reportWallMs + static_cast<int32_t>(ts - reportTimestamp) * 1000.0 / clockRate;
          };
          size_t at = nextTimestamp;
          while (at < timestamps.size() && std::abs(static_cast<double>(frame.time) - expectedOf(timestamps[at])) > 1.0)
            ++at;
          ASSERT_LT(at, timestamps.size()) << "frame " << frames << " at " << frame.time << " is no timestamp's";
          worstMs = std::max(worstMs, std::abs(static_cast<double>(frame.time) - expectedOf(timestamps[at])));
          nextTimestamp = at;
          ++frames;
          rtp.FrameTaken(&frame);
        }
      }
    }
    EXPECT_GE(frames, 10u);
    std::printf("%s: %zu frames timed, worst %.3f ms from the SR mapping\n", name, frames, worstMs);
    rtp.SetRtcp(nullptr);
  }
}
