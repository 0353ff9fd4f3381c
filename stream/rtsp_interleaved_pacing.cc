// Pacing of a video stream played interleaved on the RTSP connection (RFC
// 2326 section 10.12): once its frames come steadily, the connection waits
// outside the loop's sets until the next frame is due whole, so that one
// wake-up and one recv take a frame's bytes instead of a wake-up for every
// few segments. Part of RTSPSocket; the session itself is in rtsp_socket.cc.
#include <sys/socket.h>

#include <algorithm>
#include <ctime>

#include "net/fd_sets.h"
#include "ptypes/clock.h"
#include "stream/rtsp_socket.h"

namespace {

// RTP fixed header (RFC 3550 section 5.1), the part read here:
//  |V=2|P|X|  CC   |M|     PT      |       sequence number         |
//  |                           timestamp                           |
constexpr uint8_t kRtpVersion = 2;
constexpr uint8_t kMarkerBit = 0x80;
// '$', the channel and the length in front of each interleaved frame (RFC
// 2326 section 10.12).
constexpr uint64_t kInterleavedHeaderBytes = 4;

// Planned wakes between two looks at the connection's receive buffer size,
// which the kernel changes only as the stream's rate does.
constexpr int kReceiveBufferLookFrames = 64;

// A kernel receive time older than this, or ahead of the clock, comes from a
// stepped wall clock: the read's own time is taken instead.
constexpr int64_t kLongestReceiveAgeNs = 1000000000;

}  // namespace

int64_t RTSPSocket::ReadArrivalNs() const {
  const int64_t now = Clock::SteadyNs();
  // The first read of the pass, when this is the one after it: a camera
  // whose TCP holds a frame's rest back until its start is acknowledged
  // (Nagle's algorithm, RFC 896, against the delayed ACK of RFC 1122 section
  // 4.2.3.2) sends it while that read acknowledges the start, and the frame
  // was there when the start was.
  const int64_t stamp = passFirstReceiveNs_ > 0 ? passFirstReceiveNs_ : lastReceiveNs;
  // The tests' frozen clock is the time of everything read under it.
  if (stamp <= 0 || Clock::IsFrozen()) return now;
  timespec real{};
  clock_gettime(CLOCK_REALTIME, &real);
  const int64_t age = int64_t{real.tv_sec} * 1000000000 + real.tv_nsec - stamp;
  return age > 0 && age < kLongestReceiveAgeNs ? now - age : now;
}

void RTSPSocket::CountInterleaved(uint8_t channelNumber, ByteView payload) {
  frameBytes_ += payload.size + kInterleavedHeaderBytes;
  if (!videoChannel || channelNumber != videoChannel->RtpPort()) return;
  ByteReader reader(payload.data, payload.size);
  uint8_t first = 0;
  uint8_t second = 0;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  // What is not RTP is the receiver's to refuse; it paces nothing.
  if (!reader.ReadU8(&first) || !reader.ReadU8(&second) || !reader.ReadU16(&sequence) ||
      !reader.ReadU32(&timestamp) || first >> 6 != kRtpVersion)
    return;
  videoFrameOpen_ = (second & kMarkerBit) == 0;
  if (videoFrameOpen_) return;
  largestFrameBytes_ = std::max(largestFrameBytes_ - largestFrameBytes_ / 128, frameBytes_);
  frameBytes_ = 0;
  pacer_.SetClockRate(videoChannel->rtp.clockRate);
  pacer_.FrameEnded(ReadArrivalNs(), timestamp);
}

bool RTSPSocket::pacesOnFrozenClock = false;

void RTSPSocket::PlanInterleavedWake(uint64_t heldLength) {
  pacedWakeNs_ = 0;
  if (!info.useTCP || state != RTSPState::Playing || !IsOpen() || !videoChannel || audioChannel) return;
  if (Clock::IsFrozen() && !pacesOnFrozenClock) return;
  // Only between frames, with nothing on its way that the next bytes would
  // complete, and no reply the session waits for.
  if (videoFrameOpen_ || heldLength != 0 || KeepAliveInFlight() || teardownCseq_ != 0) return;
  const int64_t due = pacer_.NextFrameDueNs();
  if (due <= 0) return;
  // What arrives meanwhile waits in the kernel: the next frame must fit the
  // window the connection offers, about half the receive buffer (the kernel
  // counts its own overhead in it, and grows it as the stream needs), or the
  // camera's sending would stall until the read.
  // Its size is looked up every kReceiveBufferLookFrames planned wakes, and
  // at each while it seems too small.
  if (receiveBufferBytes_ == 0 || --receiveBufferLooks_ <= 0 || largestFrameBytes_ > receiveBufferBytes_ / 2) {
    int bytes = 0;
    socklen_t size = sizeof bytes;
    receiveBufferBytes_ =
        getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, &size) == 0 && bytes > 0 ? static_cast<uint64_t>(bytes) : 0;
    receiveBufferLooks_ = kReceiveBufferLookFrames;
  }
  if (receiveBufferBytes_ == 0 || largestFrameBytes_ > receiveBufferBytes_ / 2) return;
  const int64_t ahead = due - Clock::SteadyNs();
  if (ahead <= 0 || ahead > kLongestPacedWaitNs) return;
  pacedWakeNs_ = due;
}

void RTSPSocket::PaceInterleaved(FdSet* readSet, int entered) {
  pacedOut_ = false;
  // A request or report to send needs the write set, a reply awaited the
  // read set at once.
  if (entered < 0 || pacedWakeNs_ == 0 || sending || KeepAliveInFlight()) return;
  // Further ahead than any wait is planned: the clock was set back (the
  // tests' clock, frozen at a reading of its own), and the time asked for
  // may never come.
  const int64_t ahead = pacedWakeNs_ - Clock::SteadyNs();
  if (ahead <= 0 || ahead > kLongestPacedWaitNs) {
    pacedWakeNs_ = 0;
    return;
  }
  readSet->Clear(entered);
  WakeBy(pacedWakeNs_);
  pacedOut_ = true;
}

void RTSPSocket::ReadIfPacedWakeDue(FdSet* readSet) {
  if (!pacedOut_) return;
  pacedOut_ = false;
  // Before its time the wait ended for another socket: this one stays out.
  if (readSet == nullptr || !IsOpen() || Clock::SteadyNs() < pacedWakeNs_) return;
  // The wait ended when this connection asked: its frame is due, and the
  // recv finds it (or, late, finds less and the connection is in every wait
  // until the frame ends), without a pass and a wait more to learn so.
  pacedWakeNs_ = 0;
  readSet->Set(fd);
}

bool RTSPSocket::Receive() {
  passFirstReceiveNs_ = 0;
  bool received = BaseSocket::Receive();
  // Playing over TCP, a read that ended inside a frame is followed by one
  // more: a camera that held the rest back until the read acknowledged the
  // start (see ReadArrivalNs) has sent it by now, and a pass and a wait
  // more would only find it there.
  if (received && IsOpen() && !sending && state == RTSPState::Playing && info.useTCP &&
      (bufferPos != 0 || videoFrameOpen_)) {
    passFirstReceiveNs_ = lastReceiveNs;
    received = BaseSocket::Receive() || received;
    passFirstReceiveNs_ = 0;
  }
  return received;
}

void RTSPSocket::ResetInterleavedPacing() {
  pacer_.Reset();
  pacedWakeNs_ = 0;
  pacedOut_ = false;
  passFirstReceiveNs_ = 0;
  videoFrameOpen_ = true;
  frameBytes_ = 0;
  largestFrameBytes_ = 0;
  receiveBufferBytes_ = 0;
  receiveBufferLooks_ = 0;
}
