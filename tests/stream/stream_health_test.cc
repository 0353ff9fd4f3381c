// Stream health: the sequence accounting (loss, reorder, duplicates, wraps
// and restarts), the frames a session hands out and drops under loss and
// reorder, a captured stream replayed with losses, duplicates and swaps, and
// the health line through a whole session against a scripted camera: its
// interval on the clock seam, its text, the jitter, a reconnect and a last
// error that never carries the password.
#include "stream/stream_health.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "net/base64.h"
#include "net/loopback_peer.h"
#include "rtp_capture.h"
#include "rtsp_peer.h"
#include "support/host_capture.h"
#include "support/rtsp_test_device.h"

namespace {

using namespace rtsp_test;

// ---- Sequence accounting --------------------------------------------------------

constexpr int kNewRun = -1;  // in a case's arrivals: the session starts again

TEST(SequenceAccounting, CountsLossReorderAndDuplicates) {
  struct Case {
    const char* name;
    std::vector<int> arrivals;  // sequence numbers, or kNewRun
    uint64_t received, lost, duplicates;
  } cases[] = {
      {"in order", {10, 11, 12, 13}, 4, 0, 0},
      {"one lost", {10, 11, 13, 14}, 4, 1, 0},
      {"a lost one arrives late", {10, 11, 13, 12}, 4, 0, 0},
      {"reordered", {10, 12, 11, 14, 13}, 5, 0, 0},
      {"duplicates, in order and behind", {10, 11, 11, 12, 10}, 3, 0, 2},
      {"wrap", {65534, 65535, 0, 1}, 4, 0, 0},
      {"reordered across the wrap", {65534, 0, 65535, 1}, 4, 0, 0},
      {"duplicate across the wrap", {65535, 0, 65535}, 2, 0, 1},
      {"before the first packet", {100, 101, 98, 99}, 4, 0, 0},
      {"a lone jump is not believed", {10, 11, 5000, 12, 13}, 4, 0, 0},
      {"the source restarts", {10, 11, 12, 40000, 40001, 40002}, 5, 0, 0},
      {"loss on both sides of a restart", {10, 12, 40000, 40001, 40003}, 4, 2, 0},
      {"a new session numbers anew", {100, 101, 103, kNewRun, 7, 8, 9}, 6, 1, 0},
      {"loss of the last run counts too", {100, 101, kNewRun, 7, 9}, 4, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SequenceAccounting accounting;
    for (int sequence : c.arrivals) {
      if (sequence == kNewRun) {
        accounting.StartRun();
      } else {
        accounting.Count(static_cast<uint16_t>(sequence));
      }
    }
    EXPECT_EQ(accounting.Received(), c.received);
    EXPECT_EQ(accounting.Lost(), c.lost);
    EXPECT_EQ(accounting.Duplicates(), c.duplicates);
  }
}

// The window that tells duplicates moves with the highest number: a number
// seen once, far behind, is not taken for a duplicate of a new one.
TEST(SequenceAccounting, DuplicateWindowForgetsWhatItPassed) {
  SequenceAccounting accounting;
  for (int sequence = 0; sequence < 1000; ++sequence) accounting.Count(static_cast<uint16_t>(sequence));
  // A jump of 129: 1000 to 1127 are lost. 1100 then sits on the bit of the
  // window that 972 took, long passed.
  EXPECT_EQ(accounting.Count(1128), SequenceAccounting::Outcome::kCounted);
  EXPECT_EQ(accounting.Count(1100), SequenceAccounting::Outcome::kCounted);
  EXPECT_EQ(accounting.Count(1100), SequenceAccounting::Outcome::kDuplicate);
  EXPECT_EQ(accounting.Received(), 1002u);
  EXPECT_EQ(accounting.Lost(), 127u);
}

// ---- The cause of a failure -----------------------------------------------------------

TEST(LastError, CauseIsShortOneLineAndWithoutCredentials) {
  const std::string host = "127.0.43.1";
  const std::string user = "admin";
  const std::string password = "Pa55word!";
  const std::string basic = Base64Encode(user + ":" + password);
  struct Case {
    const char* name;
    std::string line;
    std::string cause;
  } cases[] = {
      {"host text taken off", "127.0.43.1 RTSPSocket closed by peer", "RTSPSocket closed by peer"},
      {"other hosts stay", "127.0.43.10 no RTP", "127.0.43.10 no RTP"},
      {"URL login", "127.0.43.1 bad rtsp://admin:secret@127.0.43.1:554/live here",
       "bad rtsp://127.0.43.1:554/live here"},
      {"URL login without a path", "127.0.43.1 see http://u:p@cam", "see http://cam"},
      {"password alone", "127.0.43.1 status 401 " + password, "status 401 (hidden)"},
      {"Basic credentials", "127.0.43.1 Authorization: Basic " + basic, "Authorization: Basic (hidden)"},
      {"control and 8-bit bytes", "127.0.43.1 a\r\nb\t\xC3\xA9", "a  b ??"},
      {"cut", "127.0.43.1 " + std::string(200, 'x'), std::string(77, 'x') + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShortCause(c.line, host, user, password), c.cause);
    LastError last(&host, &user, &password);
    EXPECT_STREQ(last.Text(), "none");
    last.OnFailureLine(kLogWarning, c.line.c_str());
    EXPECT_EQ(std::string(last.Text()), c.cause);
  }
}

// ---- Frames handed out and dropped by a session -------------------------------------

// One FU-A fragment (RFC 6184 5.8) of an IDR (key) or non-IDR slice.
std::vector<uint8_t> Fragment(uint16_t sequence, uint32_t timestamp, bool key, bool start, bool end) {
  const uint8_t type = key ? 5 : 1;
  const uint8_t header = static_cast<uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | type);
  return RtpPacket(sequence, timestamp, end, 96, {0x7C, header, 0x88, 0x84, 0x00, 0x33});
}

// A session playing the video track interleaved, without RTCP: frames are
// timed by their arrival and handed out at once.
struct PlayingSession {
  PlayingSession() : session("127.0.43.1"), driver(session) {
    RTSPConnectionInfo info;
    info.videoCodec = CodecType::H264;
    info.streamPath = "/live";
    info.useTCP = true;
    info.useRTCP = false;
    session.info = info;
    EXPECT_TRUE(driver.PlayVideo());
  }
  void Rtp(const std::vector<uint8_t>& packet) { EXPECT_TRUE(driver.Receive(Interleaved(0, packet))); }

  RecordingSession session;
  Driver driver;
};

// Frames of two fragments each: I I I, or I P P I. The arrivals name
// fragments by number (frame f's are 2f + 1 and 2f + 2).
TEST(StreamHealthCounters, FramesAndPacketsUnderLossReorderAndDuplicates) {
  struct Case {
    const char* name;
    const char* frames;  // 'I' or 'P' per frame
    std::vector<int> arrivals;
    uint64_t packets, lost, duplicates, delivered, dropped;
  } cases[] = {
      {"in order", "III", {1, 2, 3, 4, 5, 6}, 6, 0, 0, 3, 0},
      {"the end of a frame lost", "III", {1, 2, 3, 5, 6}, 5, 1, 0, 2, 1},
      {"the start of a frame lost", "III", {1, 2, 4, 5, 6}, 5, 1, 0, 2, 1},
      {"a frame's packets swapped: its marker waits for the one before", "III", {1, 2, 4, 3, 5, 6}, 6, 0, 0, 3, 0},
      {"a frame's packets swapped at the end of the stream", "II", {1, 2, 4, 3}, 4, 0, 0, 2, 0},
      {"the next frame's start ahead of this one's end", "III", {1, 3, 2, 4, 5, 6}, 6, 0, 0, 3, 0},
      {"duplicates of taken packets", "III", {1, 2, 2, 3, 4, 3, 5, 6, 1}, 6, 0, 3, 3, 0},
      {"a duplicate of a waiting packet", "III", {1, 1, 2, 3, 4, 5, 6}, 6, 0, 1, 3, 0},
      {"after a loss predicted frames wait for a key frame", "IPPI", {1, 2, 4, 5, 6, 7, 8}, 7, 1, 0, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlayingSession s;
    for (int n : c.arrivals) {
      const int frame = (n - 1) / 2;
      const bool start = (n - 1) % 2 == 0;
      s.Rtp(Fragment(static_cast<uint16_t>(1000 + n), 90000u + 3000u * static_cast<uint32_t>(frame),
                     c.frames[frame] == 'I', start, !start));
    }
    const StreamHealth& health = s.session.Health(true);
    EXPECT_EQ(health.sequence.Received(), c.packets);
    EXPECT_EQ(health.sequence.Lost(), c.lost);
    EXPECT_EQ(health.sequence.Duplicates(), c.duplicates);
    EXPECT_EQ(health.framesDelivered, c.delivered);
    EXPECT_EQ(health.framesDelivered, s.session.videoFrames.size());
    EXPECT_EQ(health.framesDropped, c.dropped);
  }
}

// A captured H.264 stream of several slices per picture, replayed with
// packets lost, duplicated and swapped: the packet counts follow what was
// done to it, every frame is either delivered or dropped, and the frames
// delivered are those the session handed out.
TEST(StreamHealthCounters, CapturedStreamWithLossDuplicatesAndSwaps) {
  capture::Fixture fixture;
  ASSERT_TRUE(capture::Load("h264_slices", &fixture));
  std::vector<std::vector<uint8_t>> packets;
  for (const capture::Record* r : fixture.Channel(capture::kRtp)) packets.push_back(r->bytes);
  ASSERT_GT(packets.size(), 200u);

  std::vector<std::vector<uint8_t>> arrivals;
  uint64_t lost = 0, duplicates = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    if (i % 37 == 20) {
      ++lost;
      continue;
    }
    if (i % 53 == 30 && i + 1 < packets.size()) {  // swapped with the next one
      arrivals.push_back(packets[i + 1]);
      arrivals.push_back(packets[i]);
      ++i;
      continue;
    }
    arrivals.push_back(packets[i]);
    if (i % 41 == 10) {
      arrivals.push_back(packets[i]);
      ++duplicates;
    }
  }
  // One packet of a later picture (the last one's, so it ends its picture
  // too): a picture whose marker came while a packet before it was missing
  // waits for one more packet to be judged.
  std::vector<uint8_t> next = packets.back();
  uint32_t nextTimestamp = 0;
  {
    RTPPacket last;
    ASSERT_TRUE(last.Assign(next.data(), next.size()) && last.Parse());
    const uint16_t seq = static_cast<uint16_t>(last.sequence + 1);
    const uint32_t ts = last.timestamp + 3000;
    nextTimestamp = ts;
    next[2] = static_cast<uint8_t>(seq >> 8);
    next[3] = static_cast<uint8_t>(seq);
    for (int b = 0; b < 4; ++b) next[4 + b] = static_cast<uint8_t>(ts >> (24 - 8 * b));
  }
  std::set<uint32_t> timestamps;
  for (const auto& bytes : arrivals) {
    RTPPacket packet;
    ASSERT_TRUE(packet.Assign(bytes.data(), bytes.size()) && packet.Parse());
    timestamps.insert(packet.timestamp);
  }
  timestamps.insert(nextTimestamp);

  RecordingSession session("127.0.43.2");
  RTSPConnectionInfo info;
  info.videoCodec = CodecType::H264;
  info.useTCP = true;
  info.useRTCP = false;
  session.info = info;
  Driver driver(session);
  ASSERT_TRUE(driver.Describe(fixture.sdp));
  ASSERT_FALSE(driver.Request().empty());
  ASSERT_TRUE(driver.Receive(SetupReply(3, "RTP/AVP/TCP;unicast;interleaved=0-1")));
  ASSERT_FALSE(driver.Request().empty());
  ASSERT_TRUE(driver.Receive(Reply(4, "Session: 12345678\r\n")));
  ASSERT_EQ(session.state, RTSPState::Playing);
  for (const auto& bytes : arrivals) ASSERT_TRUE(driver.Receive(Interleaved(0, bytes)));
  ASSERT_TRUE(driver.Receive(Interleaved(0, next)));

  const StreamHealth& health = session.Health(true);
  EXPECT_EQ(health.sequence.Received(), packets.size() - lost + 1);
  EXPECT_EQ(health.sequence.Lost(), lost);
  EXPECT_EQ(health.sequence.Duplicates(), duplicates);
  EXPECT_EQ(health.framesDelivered, session.videoFrames.size());
  EXPECT_GT(health.framesDropped, 0u);
  EXPECT_EQ(health.framesDelivered + health.framesDropped, timestamps.size());
}

// ---- The line through a session -----------------------------------------------------------

const char* const kPassword = "Pa55word!";

class StreamHealthLine : public ::testing::Test {
 protected:
  StreamHealthLine() : clock_(kStartMs) {}

  // OPTIONS to PLAY answered; the session timeout is long, so no keep-alive
  // comes between the packets.
  static void Play(RTSPTestDevice& device, Peer& peer, uint32_t firstCseq = 1) {
    ASSERT_EQ(NextDeviceRequest(device, peer).substr(0, 8), "OPTIONS ");
    peer.Write(Reply(firstCseq));
    ASSERT_EQ(NextDeviceRequest(device, peer).substr(0, 9), "DESCRIBE ");
    peer.Write(DescribeReply(firstCseq + 1, CameraSdp()));
    ASSERT_EQ(NextDeviceRequest(device, peer).substr(0, 6), "SETUP ");
    peer.Write(SetupReply(firstCseq + 2, "RTP/AVP/TCP;unicast;interleaved=0-1", "12345678;timeout=3600"));
    ASSERT_EQ(NextDeviceRequest(device, peer).substr(0, 5), "PLAY ");
    peer.Write(Reply(firstCseq + 3, "Session: 12345678\r\n"));
    ASSERT_TRUE(device.PassUntil([&] { return device.RtspInput()->state == RTSPState::Playing; }));
  }
  // One key frame from the camera, taken by the input.
  static void KeyFrame(RTSPTestDevice& device, Peer& peer, uint16_t sequence, uint32_t timestamp) {
    RTSPTestInput* input = device.RtspInput();
    const uint64_t before = input->videoFrameCount;
    peer.Write(Interleaved(0, KeyFramePacket(sequence, timestamp)));
    ASSERT_TRUE(device.PassUntil([&] { return input->videoFrameCount == before + 1; }));
  }
  std::vector<std::string> HealthLines() const {
    std::vector<std::string> lines;
    for (const CapturedRecord& r : capture_.OfKind(kRecordLog)) {
      if (r.text().find(" health") == std::string::npos) continue;
      EXPECT_EQ(r.level(), kLogTrace) << r.text();
      lines.push_back(r.text());
    }
    return lines;
  }

  loopback::FrozenClockAndPace clock_;
  HostCapture capture_;
  ScopedPortRange range_{56000, 20};
};

// Every 60 s of the clock while the stream plays, and when the session ends;
// a reconnect is counted; the last failure is named without the password.
TEST_F(StreamHealthLine, EveryMinuteWhilePlayingAndAtEachEnd) {
  const char* const ip = "127.0.43.10";
  Peer peer(ip);
  ASSERT_TRUE(peer.Listening());
  RTSPTestDevice device(6, ip, LiveH264(true, false), "admin", kPassword);
  RTSPTestInput* input = device.RtspInput();
  input->deliverToHost = true;
  Play(device, peer);
  uint16_t sequence = 100;
  uint32_t timestamp = 9000;
  KeyFrame(device, peer, sequence++, timestamp);

  // Every 5 s a frame keeps the connection from its receive timeout.
  for (int second = 5; second < 60; second += 5) {
    Clock::Advance(5000);
    KeyFrame(device, peer, sequence++, timestamp += 450000);
  }
  // The minute is up by the clock, not by what arrives.
  Clock::Advance(4999);
  device.Pass(5);
  EXPECT_TRUE(HealthLines().empty());
  Clock::Advance(1);
  device.Pass(5);
  ASSERT_EQ(HealthLines().size(), 1u);
  KeyFrame(device, peer, sequence++, timestamp += 450000);
  EXPECT_EQ(HealthLines()[0],
            "127.0.43.10 stream 0x290600 video health: packets 12 lost 0 duplicates 0, frames 12 dropped 0, "
            "jitter 0.0 ms, reconnects 0, last error none");

  // The camera echoes the login in a reply to nothing, loses a packet (the
  // frame after it is dropped: its start is not known) and repeats one; the
  // next minute's line tells it.
  const std::string basic = Base64Encode(std::string("admin:") + kPassword);
  peer.Write(std::string("RTSP/1.0 200 OK\r\nCSeq: rtsp://admin:") + kPassword + "@" + ip + "/live " + kPassword +
             " " + basic + "\r\n\r\n");
  sequence += 1;
  peer.Write(Interleaved(0, KeyFramePacket(sequence, timestamp += 450000)));
  peer.Write(Interleaved(0, KeyFramePacket(sequence++, timestamp)));
  for (int second = 5; second < 60; second += 5) {
    Clock::Advance(5000);
    KeyFrame(device, peer, sequence++, timestamp += 450000);
  }
  ASSERT_EQ(HealthLines().size(), 1u);
  Clock::Advance(5000);
  KeyFrame(device, peer, sequence++, timestamp += 450000);
  ASSERT_EQ(HealthLines().size(), 2u);
  const std::string second = HealthLines()[1];
  EXPECT_EQ(second.find("127.0.43.10 stream 0x290600 video health: packets 25 lost 1 duplicates 1, frames 24 "
                        "dropped 1, jitter 0.0 ms, reconnects 0, last error RTSP reply with CSeq rtsp://127.0.43.10/"
                        "live (hidden)"),
            0u)
      << second;

  // The camera hangs up: the line at close, then the input starts again.
  peer.CloseClient();
  ASSERT_TRUE(device.PassUntil([&] { return input->state != RTSPState::Playing; }));
  ASSERT_EQ(HealthLines().size(), 3u);
  EXPECT_EQ(HealthLines()[2],
            "127.0.43.10 stream 0x290600 video health at close: packets 26 lost 1 duplicates 1, frames 25 dropped 1, "
            "jitter 0.0 ms, reconnects 0, last error RTSPSocket closed by peer");
  Play(device, peer);
  EXPECT_EQ(input->Reconnects(), 1u);
  KeyFrame(device, peer, 7, 1000);
  // A new session numbers its packets anew: no loss from 126 down to 7.
  peer.CloseClient();
  ASSERT_TRUE(device.PassUntil([&] { return input->state != RTSPState::Playing; }));
  ASSERT_EQ(HealthLines().size(), 4u);
  EXPECT_EQ(HealthLines()[3],
            "127.0.43.10 stream 0x290600 video health at close: packets 27 lost 1 duplicates 1, frames 26 dropped 1, "
            "jitter 0.0 ms, reconnects 1, last error RTSPSocket closed by peer");

  for (const std::string& line : HealthLines()) {
    EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    EXPECT_EQ(line.find(basic), std::string::npos) << line;
    EXPECT_EQ(line.find("admin"), std::string::npos) << line;
  }
}

// The jitter of the receiver reports, in milliseconds: a packet 16 ms later
// than its timestamp says makes |D| 1440 units at 90 kHz, and the first step
// of RFC 3550 A.8 takes a sixteenth of it, 1 ms.
TEST_F(StreamHealthLine, JitterOfTheReceiverReportsInMilliseconds) {
  const char* const ip = "127.0.43.11";
  Peer peer(ip);
  ASSERT_TRUE(peer.Listening());
  RTSPTestDevice device(7, ip, LiveH264(true, true));
  RTSPTestInput* input = device.RtspInput();
  Play(device, peer);
  peer.Write(Interleaved(1, SenderReport(NtpSeconds(kStartMs), 9000)));
  peer.Write(Interleaved(0, KeyFramePacket(100, 9000)));
  ASSERT_TRUE(device.PassUntil([&] { return input->videoFrameCount == 1; }));
  Clock::Advance(1016);
  peer.Write(Interleaved(0, KeyFramePacket(101, 9000 + 90000)));
  ASSERT_TRUE(device.PassUntil([&] { return input->videoFrameCount == 2; }));
  peer.CloseClient();
  ASSERT_TRUE(device.PassUntil([&] { return input->state != RTSPState::Playing; }));
  ASSERT_EQ(HealthLines().size(), 1u);
  EXPECT_NE(HealthLines()[0].find("127.0.43.11 stream 0x290700 video health at close: packets 2 lost 0 duplicates 0, "
                                  "frames 2 dropped 0, jitter 1.0 ms, reconnects 0, "),
            std::string::npos)
      << HealthLines()[0];
}


// A frame the input cannot hand to the host counts as dropped, not
// delivered: here audio, for a device with or without an audio input.
TEST(StreamHealthDelivery, FramesTheHostDidNotGetAreDropped) {
  struct Case {
    const char* ip;
    int audioInputs;
    uint64_t delivered, dropped;
  } cases[] = {
      {"127.0.43.12", 1, 3, 0},
      {"127.0.43.13", 0, 0, 3},
  };
  loopback::FrozenClockAndPace clock(kStartMs);
  ScopedPortRange range(56020, 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    HostCapture capture;
    Peer peer(c.ip);
    ASSERT_TRUE(peer.Listening());
    RTSPConnectionInfo info = LiveH264(true, false);
    info.audioCodec = CodecType::AnyAudio;
    RTSPTestDevice device(8, c.ip, info);
    device.SetAudioInputCount(c.audioInputs);
    RTSPTestInput* input = device.RtspInput();
    input->deliverToHost = true;
    ASSERT_EQ(NextDeviceRequest(device, peer).substr(0, 8), "OPTIONS ");
    peer.Write(Reply(1));
    ASSERT_EQ(NextDeviceRequest(device, peer).substr(0, 9), "DESCRIBE ");
    peer.Write(DescribeReply(2, CameraSdp()));
    ASSERT_EQ(NextDeviceRequest(device, peer).substr(0, 6), "SETUP ");
    peer.Write(SetupReply(3, "RTP/AVP/TCP;unicast;interleaved=0-1"));
    ASSERT_EQ(NextDeviceRequest(device, peer).substr(0, 6), "SETUP ");
    peer.Write(SetupReply(4, "RTP/AVP/TCP;unicast;interleaved=2-3"));
    ASSERT_EQ(NextDeviceRequest(device, peer).substr(0, 5), "PLAY ");
    peer.Write(Reply(5, "Session: 12345678\r\n"));
    ASSERT_TRUE(device.PassUntil([&] { return input->state == RTSPState::Playing; }));
    for (uint16_t i = 0; i < 3; ++i) peer.Write(Interleaved(2, AudioPacket(500 + i, 160u * i)));
    ASSERT_TRUE(device.PassUntil([&] { return input->audioFrameCount == 3; }));
    const StreamHealth& audio = input->Health(false);
    EXPECT_EQ(audio.sequence.Received(), 3u);
    EXPECT_EQ(audio.framesDelivered, c.delivered);
    EXPECT_EQ(audio.framesDropped, c.dropped);
    EXPECT_EQ(capture.OfKind(kRecordAudio).size(), c.delivered);
  }
}

}  // namespace
