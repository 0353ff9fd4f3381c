// Pacing of a video stream played interleaved on the RTSP connection: once
// its frames come steadily the connection waits outside the loop's sets until
// the next frame is due and asks the wait to end then; the pass that ends
// that wait reads the frame whole. It stays in every wait while a frame is
// under way, a keep-alive reply is awaited, audio shares the connection, the
// receive buffer could not hold a frame, or the clock was set back; a frame
// later than predicted is read as it comes. The session plays on one end of
// a socket pair, the camera writes on the other, and time moves only through
// the frozen clock.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "net/fd_sets.h"
#include "net/loopback_peer.h"
#include "rtsp_peer.h"
#include "stream/frame_pacer.h"
#include "stream/rtsp_socket.h"
#include "support/host_capture.h"

namespace {

using namespace rtsp_test;

const char* const kHost = "127.0.70.1";
// 25 frames a second at the 90 kHz video clock: whole milliseconds, as the
// frozen clock moves.
constexpr int64_t kFrameMs = 40;
constexpr uint32_t kFrameTicks = 3600;
// With frames exactly on time the pacer's margin is its smallest.
constexpr int64_t kMarginNs = FramePacer::kMinMarginNs;

// An H.264 IDR slice of `bytes` bytes (RFC 6184 5.6, single NAL unit), the
// picture's first or a later one.
std::vector<uint8_t> Slice(size_t bytes, bool first) {
  std::vector<uint8_t> nal(bytes, 0x5A);
  nal[0] = 0x65;  // F=0, NRI=3, type 5 (IDR slice)
  // first_mb_in_slice, ue(v): 0 ("1"), or 2 ("011")
  nal[1] = first ? 0x88 : 0x5A;
  return nal;
}

// The IDR slices of a delivered frame: start codes followed by type 5.
size_t IdrSlices(const std::vector<uint8_t>& frame) {
  size_t count = 0;
  for (size_t i = 0; i + 4 < frame.size(); ++i)
    if (frame[i] == 0 && frame[i + 1] == 0 && frame[i + 2] == 0 && frame[i + 3] == 1 && frame[i + 4] == 0x65) ++count;
  return count;
}

// Moves the frozen clock to a steady reading ahead: whole milliseconds on
// every reading (the keep-alive's timer counts wall-clock seconds), the rest
// on the steady one.
void AdvanceTo(int64_t steadyNs) {
  const int64_t ahead = steadyNs - Clock::SteadyNs();
  Clock::Advance(ahead / 1000000);
  Clock::AdvanceNs(ahead % 1000000);
}

// What one loop pass saw at FillSets: whether the connection was in the read
// set and the time the wait was asked to end by (0: none).
struct Seen {
  bool inReadSet;
  bool inWriteSet;
  int64_t wakeBy;
};

class PacedSession : public RecordingSession {
 public:
  PacedSession() : RecordingSession(kHost) {
    int ends[2];
    // Nonblocking, as the session's own connection is.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends) == 0) {
      fd = ends[0];
      camera_ = ends[1];
    }
  }
  ~PacedSession() override {
    if (camera_ >= 0) close(camera_);
  }

  // Plays the video track (and the audio one, when asked) over the
  // connection, RTCP off, so that frames are timed from their arrival.
  // session is the Session header of the SETUP reply.
  void Play(bool withAudio = false, const std::string& session = "12345678;timeout=60") {
    RTSPConnectionInfo connection;
    connection.videoCodec = CodecType::H264;
    connection.audioCodec = withAudio ? CodecType::G711U : CodecType::Unknown;
    connection.streamPath = "/live";
    connection.useRTCP = false;
    info = connection;
    Reset();
    Driver d(*this);
    std::vector<std::string> replies = {Reply(1), DescribeReply(2, CameraSdp()),
                                        SetupReply(3, "RTP/AVP/TCP;unicast;interleaved=0-1", session)};
    if (withAudio) replies.push_back(SetupReply(4, "RTP/AVP/TCP;unicast;interleaved=2-3", session));
    replies.push_back(Reply(withAudio ? 5 : 4, "Session: 12345678\r\n"));
    for (const std::string& reply : replies) {
      ASSERT_FALSE(d.Request().empty());
      ASSERT_TRUE(d.Receive(reply));
    }
    ASSERT_EQ(state, RTSPState::Playing);
    nextFrameNs_ = Clock::SteadyNs();
  }

  // The camera's bytes on the connection.
  bool Write(const std::string& bytes) {
    return send(camera_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // The next frame of slices packets, the last with the marker.
  std::string Frame(int slices = 1, size_t sliceBytes = 6) {
    std::string bytes;
    for (int i = 0; i < slices; ++i)
      bytes += Interleaved(0, RtpPacket(sequence_++, timestamp_, i + 1 == slices, 96, Slice(sliceBytes, i == 0)));
    timestamp_ += kFrameTicks;
    return bytes;
  }

  // One loop pass as the manager runs it, the wait not waiting (the test
  // moves the clock to where the wait would have ended).
  Seen Pass() {
    FdSet readSet, writeSet, exceptSet;
    TakeWakeBy();
    const int entered = FillSets(&readSet, &writeSet, &exceptSet);
    const Seen seen{readSet.IsSet(entered), writeSet.IsSet(entered), TakeWakeBy()};
    if (entered >= 0) SelectSets(entered + 1, &readSet, &writeSet, &exceptSet, 0);
    HandleSets(&readSet, &writeSet, &exceptSet);
    return seen;
  }

  // The next frame arrives on time, a frame after the last one, and the
  // loop runs as it would: a pass at its arrival and, when that pass found
  // the connection waiting outside the sets, the pass whose wait ends at
  // the time asked for (its sets found nothing ready). What the pass at
  // the arrival saw.
  Seen Step(const std::string& bytes) {
    nextFrameNs_ += kFrameMs * 1000000;
    AdvanceTo(nextFrameNs_);
    Seen seen{false, false, 0};
    if (!Write(bytes)) return seen;
    FdSet readSet, writeSet, exceptSet;
    TakeWakeBy();
    const int entered = FillSets(&readSet, &writeSet, &exceptSet);
    seen = Seen{readSet.IsSet(entered), writeSet.IsSet(entered), TakeWakeBy()};
    if (seen.wakeBy > 0) {
      AdvanceTo(seen.wakeBy);
      readSet.Zero();
    } else if (entered >= 0) {
      SelectSets(entered + 1, &readSet, &writeSet, &exceptSet, 0);
    }
    HandleSets(&readSet, &writeSet, &exceptSet);
    return seen;
  }

  // Steady frames until the pass at a frame's arrival finds the connection
  // paced, at most `frames`; whether it did.
  bool PlaySteadily(int frames) {
    for (int i = 0; i < frames; ++i) {
      const Seen seen = Step(Frame());
      if (!seen.inReadSet && seen.wakeBy > 0) return true;
    }
    return false;
  }

  int64_t nextFrameNs_ = 0;  // when the last frame arrived, on the steady clock

 private:
  int camera_ = -1;
  uint16_t sequence_ = 100;
  uint32_t timestamp_ = 9000;
};

class RtspInterleavedPacingTest : public ::testing::Test {
 protected:
  // These tests move the frozen clock themselves, frame by frame.
  RtspInterleavedPacingTest() : clock_(kStartMs) { RTSPSocket::pacesOnFrozenClock = true; }
  ~RtspInterleavedPacingTest() override { RTSPSocket::pacesOnFrozenClock = false; }
  loopback::FrozenClockAndPace clock_;
  HostCapture capture_;
};

TEST_F(RtspInterleavedPacingTest, SteadyStreamWaitsOutsideTheSetsAndTheTimedWakeReadsTheFrame) {
  PacedSession s;
  s.Play();
  // Four steady frames after the first one make the stream steady; until
  // then the connection is in every wait.
  for (int i = 0; i < 1 + FramePacer::kScoreToPace; ++i) {
    const Seen seen = s.Step(s.Frame());
    EXPECT_TRUE(seen.inReadSet) << "frame " << i;
    EXPECT_EQ(seen.wakeBy, 0) << "frame " << i;
    ASSERT_EQ(s.videoFrames.size(), static_cast<size_t>(i + 1));
  }
  // The last frame ended now: the next one is due a frame later, with the
  // margin.
  EXPECT_EQ(s.PacedWakeNs(), Clock::SteadyNs() + kFrameMs * 1000000 + kMarginNs);
  for (int frame = 0; frame < 3; ++frame) {
    SCOPED_TRACE(frame);
    const int64_t due = s.PacedWakeNs();
    ASSERT_GT(due, 0);
    // The frame arrives in two writes, 5 ms apart and on time, while the
    // connection waits outside the sets.
    const std::string bytes = s.Frame(2, 700);
    AdvanceTo(due - kMarginNs - 5000000);
    ASSERT_TRUE(s.Write(bytes.substr(0, 300)));
    Seen seen = s.Pass();
    EXPECT_FALSE(seen.inReadSet);
    EXPECT_EQ(seen.wakeBy, due);
    Clock::Advance(5);
    ASSERT_TRUE(s.Write(bytes.substr(300)));
    const size_t before = s.videoFrames.size();
    FdSet readSet, writeSet, exceptSet;
    const int entered = s.FillSets(&readSet, &writeSet, &exceptSet);
    EXPECT_FALSE(readSet.IsSet(entered));
    EXPECT_EQ(TakeWakeBy(), due);
    // The wait ends at the time asked for, nothing ready in its sets: that
    // pass reads the whole frame.
    Clock::AdvanceNs(kMarginNs);
    readSet.Zero();
    s.HandleSets(&readSet, &writeSet, &exceptSet);
    ASSERT_EQ(s.videoFrames.size(), before + 1);
    EXPECT_EQ(IdrSlices(s.videoFrames.back()), 2u) << "both slices, each behind a start code";
    EXPECT_EQ(s.bufferPos, 0u);
    // The next one is due a frame after this one (read, on the frozen
    // clock, at the wake-up: a little late, within the margin).
    EXPECT_GE(s.PacedWakeNs(), due + kFrameMs * 1000000);
    EXPECT_LE(s.PacedWakeNs(), due + kFrameMs * 1000000 + FramePacer::kMaxMarginNs);
  }
}

TEST_F(RtspInterleavedPacingTest, FrameLaterThanPredictedIsReadAsItComesAndPacingGoesOn) {
  PacedSession s;
  s.Play();
  ASSERT_TRUE(s.PlaySteadily(10));
  for (int i = 0; i < 10; ++i) s.Step(s.Frame());  // the pacer's score at its top
  const int64_t due = s.PacedWakeNs();
  ASSERT_GT(due, 0);
  // At the time asked for only the first slice has come.
  AdvanceTo(due);
  const std::string bytes = s.Frame(2, 700);
  ASSERT_TRUE(s.Write(bytes.substr(0, 720)));
  const size_t before = s.videoFrames.size();
  s.Pass();
  EXPECT_EQ(s.videoFrames.size(), before);
  // The frame under way keeps the connection in every wait: its end is read
  // when it comes, not a frame later.
  Clock::Advance(3);
  Seen seen = s.Pass();
  EXPECT_TRUE(seen.inReadSet);
  EXPECT_EQ(seen.wakeBy, 0);
  ASSERT_TRUE(s.Write(bytes.substr(720)));
  seen = s.Pass();
  EXPECT_TRUE(seen.inReadSet);
  ASSERT_EQ(s.videoFrames.size(), before + 1);
  // One late frame does not end the pacing.
  EXPECT_GT(s.PacedWakeNs(), Clock::SteadyNs());
}

TEST_F(RtspInterleavedPacingTest, NeverPacedWithAudioOnTheConnectionOrAReceiveBufferTooSmallForAFrame) {
  struct Case {
    const char* name;
    bool withAudio;
    int receiveBuffer;  // asked of the kernel; 0: its own
    size_t sliceBytes;
    bool paced;
  } cases[] = {
      {"video alone, the kernel's buffer", false, 0, 5000, true},
      {"audio on the connection", true, 0, 6, false},
      // The kernel doubles what is asked and gives a couple of kilobytes at
      // least: well under twice a 5000-byte frame.
      {"a receive buffer under twice a frame", false, 1024, 5000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacedSession s;
    if (c.receiveBuffer > 0) {
      ASSERT_EQ(setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &c.receiveBuffer, sizeof c.receiveBuffer), 0);
    }
    s.Play(c.withAudio);
    bool paced = false;
    for (int i = 0; i < 12; ++i) {
      const Seen seen = s.Step(s.Frame(1, c.sliceBytes));
      if (!seen.inReadSet && seen.wakeBy > 0) paced = true;
    }
    EXPECT_EQ(paced, c.paced);
    EXPECT_EQ(s.videoFrames.size(), 12u) << "every frame read when it came";
  }
}

TEST_F(RtspInterleavedPacingTest, FramePartlyHeldKeepsTheConnectionInTheWait) {
  PacedSession s;
  s.Play();
  ASSERT_TRUE(s.PlaySteadily(10));
  // A frame whose second packet is cut short: the paced read ends inside it.
  const std::string bytes = s.Frame(2, 700);
  AdvanceTo(s.PacedWakeNs());
  ASSERT_TRUE(s.Write(bytes.substr(0, bytes.size() - 10)));
  s.Pass();
  ASSERT_NE(s.bufferPos, 0u);
  const Seen seen = s.Pass();
  EXPECT_TRUE(seen.inReadSet);
  EXPECT_EQ(seen.wakeBy, 0);
  ASSERT_TRUE(s.Write(bytes.substr(bytes.size() - 10)));
  const size_t before = s.videoFrames.size();
  s.Pass();
  EXPECT_EQ(s.videoFrames.size(), before + 1);
}

// A keep-alive goes out through the write set however steady the frames, and
// its reply is read as soon as it comes: until it has come the connection is
// in every wait. Then the frames pace it again.
TEST_F(RtspInterleavedPacingTest, KeepAliveGoesOutAndItsReplyIsAwaitedInEveryWait) {
  PacedSession s;
  s.Play(false, "12345678;timeout=2");  // a keep-alive every second
  ASSERT_TRUE(s.PlaySteadily(10));
  bool sent = false;
  for (int i = 0; i < 2 * 25 && !sent; ++i) sent = s.Step(s.Frame()).inWriteSet;
  ASSERT_TRUE(sent);
  ASSERT_FALSE(s.sending);
  for (int i = 0; i < 3; ++i) {
    const Seen seen = s.Step(s.Frame());
    EXPECT_TRUE(seen.inReadSet) << i;
    EXPECT_EQ(seen.wakeBy, 0) << i;
  }
  ASSERT_TRUE(s.Write(Reply(5)));
  s.Pass();
  EXPECT_FALSE(capture_.Logged("answers no request"));
  EXPECT_TRUE(s.PlaySteadily(3)) << "paced again from the next frame";
}

// A keep-alive sent in a pass between two frames (the loop woke for
// another socket) is not held behind the wait the connection asked for: its
// reply is read when it comes.
TEST_F(RtspInterleavedPacingTest, KeepAliveSentBetweenFramesHasItsReplyAwaitedAtOnce) {
  PacedSession s;
  s.Play(false, "12345678;timeout=2");
  ASSERT_TRUE(s.PlaySteadily(10));
  bool checked = false;
  for (int i = 0; i < 100 && !checked; ++i) {
    s.Step(s.Frame());
    if (s.PacedWakeNs() == 0) continue;
    AdvanceTo(s.nextFrameNs_ + kFrameMs * 1000000 / 2);
    if (!s.Pass().inWriteSet) continue;
    // The request went out half a frame before the next one is due.
    ASSERT_FALSE(s.sending);
    const Seen seen = s.Pass();
    EXPECT_TRUE(seen.inReadSet);
    EXPECT_EQ(seen.wakeBy, 0);
    checked = true;
  }
  EXPECT_TRUE(checked);
}

// The tests' clock frozen at a reading of its own steps the steady clock
// back: a time asked for before it may then never come, and the connection
// must not wait for it.
TEST_F(RtspInterleavedPacingTest, ClockSetBackPutsTheConnectionBackInTheWait) {
  PacedSession s;
  s.Play();
  ASSERT_TRUE(s.PlaySteadily(10));
  for (int i = 0; i < 10; ++i) s.Step(s.Frame());
  Clock::Freeze(Clock::NowMs());  // the steady reading starts over, lower
  ASSERT_GT(s.PacedWakeNs() - Clock::SteadyNs(), RTSPSocket::kLongestPacedWaitNs);
  const Seen seen = s.Pass();
  EXPECT_TRUE(seen.inReadSet);
  EXPECT_EQ(seen.wakeBy, 0);
}

// A test that freezes the clock and lets it stand (a fault test, say) gets
// no pacing: a time planned on the standing clock would never come, and the
// connection, out of every wait, would miss the camera going away.
TEST_F(RtspInterleavedPacingTest, OnAStandingFrozenClockTheConnectionStaysInEveryWait) {
  RTSPSocket::pacesOnFrozenClock = false;
  PacedSession s;
  s.Play();
  for (int i = 0; i < 20; ++i) {
    s.Step(s.Frame());
    EXPECT_EQ(s.PacedWakeNs(), 0);
    EXPECT_TRUE(s.Pass().inReadSet);
  }
}

}  // namespace
