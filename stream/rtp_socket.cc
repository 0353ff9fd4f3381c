// RTP reception (RFC 3550): the extended sequence number of appendix A.1, the
// reorder list, frame finding and assembly with the sequence-gap rule, the
// key-frame wait and the presentation times taken from RTCP sender reports
// (RFC 3550 section 6.4.1) or, from a camera that sends none, from the RTP
// timestamps anchored on the first packet's arrival.
#include "stream/rtp_socket.h"

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "net/fd_sets.h"
#include "plugin/host_interface.h"
#include "ptypes/clock.h"
#include "stream/audio_depacketizer.h"
#include "stream/h264_depacketizer.h"
#include "stream/jpeg_depacketizer.h"
#include "stream/mpeg4_depacketizer.h"
#include "stream/rtcp_socket.h"
#include "stream/sdp.h"

namespace {

// 64-bit words of control-message room for one datagram's receive time.
constexpr size_t kControlWords = (CMSG_SPACE(sizeof(timespec)) + sizeof(uint64_t) - 1) / sizeof(uint64_t);

time_t ElapsedSeconds(time_t now, time_t then) { return now >= then ? now - then : then - now; }

// Division rounded down, with the remainder in [0, divisor): times before a
// base round the same way as times after it, so that frame spacing does not
// change where a stream crosses its base.
int64_t FloorDivide(int64_t value, int64_t divisor, int64_t* remainder) {
  int64_t quotient = value / divisor;
  int64_t rest = value % divisor;
  if (rest < 0) {
    quotient -= 1;
    rest += divisor;
  }
  if (remainder != nullptr) *remainder = rest;
  return quotient;
}

}  // namespace

size_t PacketList::LowerBound(uint64_t key) const {
  // Searched from the back, where nearly every packet belongs; a packet far
  // out of order (a sequence jump held back, say) by halving.
  size_t at = count_;
  for (int step = 0; step < 8 && at > 0; ++step, --at) {
    if ((*this)[at - 1].key < key) return at;
  }
  size_t low = 0;
  size_t high = at;
  while (low < high) {
    size_t middle = low + (high - low) / 2;
    if ((*this)[middle].key < key) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

RTPPacket* PacketList::Find(uint64_t key) const {
  size_t at = LowerBound(key);
  return at < count_ && (*this)[at].key == key ? (*this)[at].packet : nullptr;
}

bool PacketList::InsertSearching(uint64_t key, RTPPacket* packet) {
  size_t at = LowerBound(key);
  if (at < count_ && (*this)[at].key == key) return false;
  if (count_ == ring_.size()) Grow();
  if (at < count_ - at) {
    // Nearer the front: the packets before it move one place forward.
    head_ = (head_ - 1) & mask_;
    for (size_t i = 0; i < at; ++i) At(i) = At(i + 1);
  } else {
    for (size_t i = count_; i > at; --i) At(i) = At(i - 1);
  }
  At(at) = Entry{key, packet};
  count_ += 1;
  return true;
}

void PacketList::Grow() {
  std::vector<Entry> grown(ring_.empty() ? 256 : ring_.size() * 2);
  for (size_t i = 0; i < count_; ++i) grown[i] = (*this)[i];
  ring_.swap(grown);
  mask_ = ring_.size() - 1;
  head_ = 0;
}

std::unique_ptr<BaseDepacketizer> MakeDepacketizer(CodecType codec, uint64_t initialFrameBufferSize) {
  switch (codec) {
    case CodecType::MPEG4:
      return std::unique_ptr<BaseDepacketizer>(new MPEG4Depacketizer(initialFrameBufferSize));
    case CodecType::H264:
      return std::unique_ptr<BaseDepacketizer>(new H264Depacketizer(initialFrameBufferSize));
    case CodecType::JPEG:
      return std::unique_ptr<BaseDepacketizer>(new JPEGDepacketizer(initialFrameBufferSize));
    default:
      if (IsAudioCodec(codec)) {
        return std::unique_ptr<BaseDepacketizer>(new AudioDepacketizer(codec, initialFrameBufferSize));
      }
      return nullptr;
  }
}

RTPSocket::RTPSocket(const std::string& host, uint16_t port, bool useTCP, CodecType codec,
                     uint64_t initialFrameBufferSize)
    : BaseSocket(host, port, useTCP, true, std::string(), std::string(), 10, 300),
      depacketizer(MakeDepacketizer(codec, initialFrameBufferSize)),
      codec(codec),
      lastFrameTime(Clock::UnixSeconds()) {
  Reset();
}

RTPSocket::~RTPSocket() {
  // OnClose must not reach an RTCP socket its channel may already have torn
  // down; the descriptor itself is closed by the base.
  rtcp = nullptr;
  while (!packets.empty()) {
    delete packets.front().packet;
    packets.PopFront();
  }
  for (RTPPacket* packet : spare_) delete packet;
}

std::unique_ptr<RTPPacket> RTPSocket::NewPacket(size_t capacity) {
  // The most recently used spare first: its bytes are likely still cached.
  while (!spare_.empty()) {
    std::unique_ptr<RTPPacket> packet(spare_.back());
    spare_.pop_back();
    if (packet->capacity >= capacity) return packet;
  }
  std::unique_ptr<RTPPacket> packet(new RTPPacket);
  if (!packet->Allocate(capacity)) return nullptr;
  return packet;
}

void RTPSocket::Discard(std::unique_ptr<RTPPacket> packet) {
  // A datagram's buffer takes the next datagram straight away.
  if (!pendingPacket && !stream) {
    pendingPacket = std::move(packet);
  } else {
    Recycle(packet.release());
  }
}

void RTPSocket::Recycle(RTPPacket* packet) {
  // Kept for the next packet instead of going back to the allocator, which
  // cost half the receive path; a datagram-sized buffer is the common case,
  // anything larger is not worth holding on to.
  packet->taken = false;
  if (spare_.size() < kMaxSparePackets && packet->capacity <= RTPPacket::kDatagramCapacity) {
    packet->SetLength(0);  // nothing in a spare may be read until it is filled again
    spare_.push_back(packet);
  } else {
    delete packet;
  }
}

void RTPSocket::Reset() {
  // A frame begun at arrival cannot be judged once the numbering starts
  // over: the packets after it may sort before it.
  DropTakenPackets();
  cycles = 0;
  lastFetchedKey = 0;
  // packetBytes keeps counting what the list still holds: it is what the byte
  // limit and every later removal are measured against.
  lastSequence = maxSequence = badSequence = 0;
  started = false;
  wallClockBase = -1;
  timestampBase = 0;
  timeRemainder_ = 0;
  anchorArrival_ = -1;
  anchorTimestamp_ = 0;
  arrivalTiming_ = false;
  slewMs_ = 0;
  slewFromMs_ = 0;
  fetchedSinceStart_ = false;
  sequenceKnown_ = false;
  inSequence_ = false;
  judgeDue_ = false;
  BaseSocket::Reset();
  keyFrameSeen = false;
  lastMarker = false;
}

void RTPSocket::Open() {
  Reset();
  BaseSocket::Open();
  sending = false;
  if (IsOpen()) HostLog(kLogTrace, "%s RTP socket open", host.c_str());
  if (IsOpen() && !stream) {
    // Each datagram's receive time: what the stream's pace is judged by.
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    // Room for a few whole frames of a high-rate stream (a 1280x960 MJPEG
    // frame is about 80 datagrams, a key frame of H.264 as many), so that
    // a frame may wait in the kernel until it is whole; the system's
    // limit (net.core.rmem_max) may give less, which the pacing respects.
    int wanted = static_cast<int>(kWantedReceiveBuffer);
    if (!IsAudioCodec(codec)) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
    int bytes = 0;
    socklen_t size = sizeof bytes;
    receiveBufferBytes_ =
        getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, &size) == 0 && bytes > 0 ? static_cast<uint64_t>(bytes) : 0;
  }
}

int RTPSocket::FillSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) {
  const int entered = BaseSocket::FillSets(readSet, writeSet, exceptSet);
  if (entered >= 0 && wakeAtNs_ > 0 && !sending) {
    if (Clock::SteadyNs() < wakeAtNs_) {
      readSet->Clear(entered);
      WakeBy(wakeAtNs_);
    } else {
      wakeAtNs_ = 0;
      pacedWake_ = true;
    }
  }
  return entered;
}

void RTPSocket::PlanNextWake() {
  wakeAtNs_ = 0;
  // Only between frames: a frame begun waits for its rest the usual way.
  if (Clock::IsFrozen() || !lastMarker || !IsOpen() || !depacketizer || IsAudioCodec(codec)) return;
  const int64_t due = pacer_.NextFrameDueNs();
  if (due <= 0) return;
  // The frame's datagrams wait in the kernel until then: they must fit.
  if (!FrameFitsReceiveBuffer(largestFrameDatagrams_ * queuedDatagramBytes_, receiveBufferBytes_)) return;
  timespec real{};
  clock_gettime(CLOCK_REALTIME, &real);
  const int64_t ahead = due - (int64_t{real.tv_sec} * 1000000000 + real.tv_nsec);
  if (ahead <= 0 || ahead > kLongestPacedWaitNs) return;
  wakeAtNs_ = Clock::SteadyNs() + ahead;
}

int64_t RTPSocket::ArrivalNs(size_t slot) const {
  const msghdr& header = headers_[slot].msg_hdr;
  for (const cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&header),
                                                                                   const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
      timespec stamp;
      std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
      return int64_t{stamp.tv_sec} * 1000000000 + stamp.tv_nsec;
    }
  }
  return 0;
}

bool RTPSocket::FillSendBuffer(uint8_t*, uint64_t, uint64_t& pendingSend) {
  pendingSend = 0;
  return false;
}

void RTPSocket::OnClose() {
  if (rtcp != nullptr) {
    RTCPSocket* socket = rtcp;
    rtcp = nullptr;
    socket->Close();
  }
  HostLog(kLogTrace, "%s RTP socket closed", host.c_str());
  pendingPacket.reset();
  for (std::unique_ptr<RTPPacket>& packet : batch_) packet.reset();
  batchSize_ = kFirstBatch;
  wakeAtNs_ = 0;
  pacer_.Reset();
  frameDatagrams_ = largestFrameDatagrams_ = 0;
  pacedWake_ = false;
}

RTPPacket* RTPSocket::PendingPacket() {
  if (!pendingPacket) pendingPacket = NewPacket(RTPPacket::kDatagramCapacity);
  if (pendingPacket) pendingPacket->SetLength(0);
  return pendingPacket.get();
}

uint64_t QueuedReceiveBytes(int fd) {
  uint32_t memory[SK_MEMINFO_VARS] = {};
  socklen_t size = sizeof memory;
  if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, memory, &size) != 0 || size <= SK_MEMINFO_RMEM_ALLOC * sizeof(uint32_t))
    return 0;
  return memory[SK_MEMINFO_RMEM_ALLOC];
}

bool RTPSocket::Receive() {
  if (sending || !IsOpen()) return false;
  // After a paced wait the frame waits whole: what it takes of the buffer
  // tells what a datagram really costs there (the pacing's limit). The
  // first paced wake-up measures, then every kMeasureEveryPacedWake-th.
  const bool measure = pacedWake_ && pacedWakes_++ % kMeasureEveryPacedWake == 0;
  const uint64_t queued = measure ? QueuedReceiveBytes(fd) : 0;
  pacedWake_ = false;
  bool result = false;
  int read = 0;
  bool emptied = false;
  // Past the limit only to the end of the frame being read (a 1280x960
  // JPEG frame is 80 to 90 datagrams): its rest is queued already, and a
  // second pass for it would cost a whole loop pass.
  const bool video = depacketizer && !IsAudioCodec(codec);
  while (read < kMaxDatagramsPerPass || (video && !lastMarker && read < kMaxFrameDatagramsPerPass)) {
    const int limit = read < kMaxDatagramsPerPass ? kMaxDatagramsPerPass : kMaxFrameDatagramsPerPass;
    const int want = std::min(batchSize_, limit - read);
    const int got = ReceiveBatch(want);
    if (got <= 0) {  // nothing waited, or the socket closed
      emptied = true;
      break;
    }
    result = true;
    read += got;
    // Short: the socket is empty, and one more call would only meet EAGAIN.
    if (got < want) {
      emptied = true;
      break;
    }
    batchSize_ = std::min(2 * batchSize_, kMaxDatagramsPerPass);
  }
  // (Datagrams that came during the reads make the figure a little low; a
  // pass that did not empty the socket says nothing.)
  if (queued > 0 && emptied && read > 0) {
    queuedDatagramBytes_ = std::max<uint64_t>(queued / static_cast<uint64_t>(read), RTPPacket::kDatagramCapacity);
  }
  if (result) ExpectDatagrams();
  if (result) PlanNextWake();
  // A video frame begun and not ended: its other datagrams are on their way.
  // When the pass stopped at its limit they are already waiting, and the
  // next wait ends at once without a nap.
  if (result && IsOpen()) {
    if (!emptied) {
      ExpectDatagramsWaiting();
    } else if (!lastMarker && video) {
      ExpectBurstRest();
    }
  }
  return result;
}

int RTPSocket::ReceiveBatch(int want) {
  if (headers_.empty()) {
    headers_.resize(kMaxDatagramsPerPass);
    vectors_.resize(kMaxDatagramsPerPass);
    sources_.resize(kMaxDatagramsPerPass);
    batch_.resize(kMaxDatagramsPerPass);
    controls_.resize(kMaxDatagramsPerPass * kControlWords);
    for (size_t i = 0; i < headers_.size(); ++i) {
      headers_[i].msg_hdr.msg_name = &sources_[i];
      headers_[i].msg_hdr.msg_namelen = sizeof sources_[i];
      headers_[i].msg_hdr.msg_iov = &vectors_[i];
      headers_[i].msg_hdr.msg_iovlen = 1;
    }
  }
  // Every slot asked for holds a packet. Only the slots the last call
  // emptied are filled again, so that a wake-up touches no packet it does
  // not read into; without memory the call asks for fewer, and for none at
  // all leaves the datagrams waiting.
  unsigned asked = 0;
  while (asked < static_cast<unsigned>(want)) {
    if (!batch_[asked]) {
      batch_[asked] = NewPacket(RTPPacket::kDatagramCapacity);
      if (!batch_[asked]) break;
      PointAt(asked);
    }
    ++asked;
  }
  if (asked == 0) return 0;
  for (unsigned i = 0; i < asked; ++i) {
    batch_[i]->OpenForWrite();
    headers_[i].msg_hdr.msg_control = &controls_[i * kControlWords];
    headers_[i].msg_hdr.msg_controllen = kControlWords * sizeof(uint64_t);
  }
  // Without MSG_WAITFORONE or a timeout the call returns what is queued, up
  // to asked; a datagram longer than its packet is truncated by the read
  // (MSG_TRUNC in its flags) and taken as far as it was read.
  const int n = recvmmsg(fd, headers_.data(), asked, MSG_DONTWAIT, nullptr);
  // Each packet holds what the kernel wrote into it and nothing beyond.
  for (unsigned i = 0; i < asked; ++i) {
    const size_t written = n > 0 && i < static_cast<unsigned>(n) ? headers_[i].msg_len : 0;
    batch_[i]->SetLength(std::min(written, vectors_[i].iov_len));
  }
  if (n < 0) {
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) return 0;
    HostLog(kLogError, "%s recv socket error %d", host.c_str(), error);
    lastOpenAttempt = 0;
    Close();
    return -1;
  }
  const int64_t nowMs = Clock::NowMs();
  const time_t now = Clock::UnixSeconds();
  for (int i = 0; i < n; ++i) {
    const size_t slot = static_cast<size_t>(i);
    msghdr& header = headers_[slot].msg_hdr;
    // The kernel reports what it copied into the vector; never more than it.
    const ByteView datagram(static_cast<const uint8_t*>(vectors_[slot].iov_base),
                            std::min(static_cast<size_t>(headers_[slot].msg_len), vectors_[slot].iov_len));
    const bool named = header.msg_namelen >= sizeof(sockaddr_in);
    header.msg_namelen = sizeof sources_[slot];
    if (!named) sources_[slot] = sockaddr_in{};
    const uint64_t taken = datagramsReceived;
    if (!TakeDatagram(slot, datagram.size, now, nowMs)) return -1;
    if (datagramsReceived == taken) continue;  // not the camera's
    frameDatagrams_ += 1;
    lastArrivalNs = ArrivalNs(slot);
    if (lastMarker) {
      // The largest recent frame (a key frame comes every second or two),
      // forgotten slowly.
      largestFrameDatagrams_ = std::max(largestFrameDatagrams_ - largestFrameDatagrams_ / 128, frameDatagrams_);
      frameDatagrams_ = 0;
      pacer_.SetClockRate(clockRate);
      if (lastArrivalNs > 0) pacer_.FrameEnded(lastArrivalNs, lastTimestamp_);
    }
  }
  return n;
}

void RTPSocket::PointAt(size_t slot) {
  vectors_[slot].iov_base = batch_[slot]->data;
  vectors_[slot].iov_len = static_cast<size_t>(batch_[slot]->capacity);
}

bool RTPSocket::TakeDatagram(size_t slot, size_t length, time_t now, int64_t nowMs) {
  // Only the camera may feed the receiver (or close it with an empty
  // datagram); the packet stays in its slot for the next read.
  const sockaddr_in& source = sources_[slot];
  if (source.sin_addr.s_addr != peerAddress.sin_addr.s_addr || ntohs(source.sin_port) != peerPort) return true;
  if (length == 0) {
    HostLog(kLogError, "%s socket closed by peer", host.c_str());
    Close();
    return false;
  }
  datagramsReceived += 1;
  lastActivity = now;
  // Stored through the pending packet, as a datagram handed in is: taken
  // into the list (the slot is filled again before the next read), or given
  // back when it is not kept.
  std::unique_ptr<RTPPacket> displaced = std::move(pendingPacket);
  pendingPacket = std::move(batch_[slot]);
  pendingPacket->SetLength(length);
  uint64_t held = length;
  const bool parsed = ProcessReceived(pendingPacket->data, held, nowMs);
  batch_[slot] = std::move(pendingPacket);
  pendingPacket = std::move(displaced);
  if (batch_[slot]) PointAt(slot);
  if (parsed) return true;
  Close();
  return false;
}

bool RTPSocket::ProcessReceived(uint8_t* bytes, uint64_t& length, int64_t nowMs) {
  bool stored = Store(bytes, length, nowMs);
  if (!stream) ResetBuffer();
  return stored;
}

bool RTPSocket::Store(const uint8_t* bytes, uint64_t length, int64_t nowMs) {
  if (packetBytes + length > kPacketListLimit || packetCount >= kPacketListMaxPackets) {
    HostLog(kLogTrace, "%s Throwing away a frame because packet list filled up", host.c_str());
    if (!packets.empty()) CountDroppedFrame();
    DropFirstFrame();
  }

  // The datagram just read is stored as it is. Anything else (an
  // interleaved packet in the connection's buffer) is read where it lies and
  // copied only if it has to wait in the list.
  std::unique_ptr<RTPPacket> packet;
  bool borrowed = false;
  if (pendingPacket && bytes == pendingPacket->data && length == pendingPacket->length) {
    packet = std::move(pendingPacket);
  } else {
    packet = NewPacket(static_cast<size_t>(std::max<uint64_t>(length, RTPPacket::kDatagramCapacity)));
    if (!packet) return true;  // no memory: as if lost
    packet->SetLength(0);
    borrowed = true;
  }
  packet->taken = false;
  if (!(borrowed ? packet->ParseBorrowed(bytes, static_cast<size_t>(length)) : packet->Parse())) {
    HostLog(kLogWarning, "%s Could not parse RTP packet.", host.c_str());
    Discard(std::move(packet));
    return false;
  }
  if (health != nullptr) health->sequence.Count(packet->sequence);

  packet->key = ExtendedSequence(packet->sequence);
  packet->arrivalTime = nowMs;
  packet->presentationTime = -1;
  lastMarker = packet->marker;
  lastTimestamp_ = packet->timestamp;

  // A packet of a frame already judged can no longer be used. Stored, it
  // would sit before the next frame and make it look like a sequence gap.
  // (lastFetchedKey + 1 is 0 when the stream started at key 0.)
  bool late = started && fetchedSinceStart_ && packet->key < lastFetchedKey + 1;
  RTPPacket* raw = packet.get();
  bool inserted = false;
  if (!late) inserted = packets.Insert(raw->key, raw);
  if (!inserted) {
    // Duplicate or late: not stored, not counted.
    Discard(std::move(packet));
    return true;
  }
  packet.release();
  packetCount += 1;
  if (raw->marker) markerCount_ += 1;
  if (!judgeDue_) judgeDue_ = EndsAFrameWithoutMarker(*raw);

  if (!started || !fetchedSinceStart_) {
    // Until a packet has been taken, the list starts wherever its smallest
    // key is, so a packet reordered ahead of the first one still belongs.
    lastFetchedKey = packets.front().key - 1;
  }
  if (!started) {
    // After a sequence gap the stream starts over, but the wall-clock mapping
    // still belongs to the timestamp it was taken at.
    if (wallClockBase < 0) timestampBase = raw->timestamp;
    started = true;
  }
  if (anchorArrival_ < 0 && raw->arrivalTime >= 0) {
    anchorArrival_ = raw->arrivalTime;
    anchorTimestamp_ = raw->timestamp;
  }

  if (rtcp != nullptr) {
    uint32_t srTimestamp = 0;
    int64_t srWallClock = -1;
    uint32_t subMillisecond = 0;
    if (rtcp->TakeTimeMapping(&srTimestamp, &srWallClock, &subMillisecond)) {
      TakeSenderReport(srTimestamp, srWallClock, subMillisecond, raw->timestamp);
    } else {
      FallBackToArrival(nowMs);
    }
    if (wallClockBase >= 0) {
      // Each packet is timed from the one before. The timestamp difference is
      // signed (a B frame or a reordered packet runs backwards), and the part
      // of a millisecond that rounding down leaves is carried to the next packet
      // so that 33 1/3 ms frames do not drift by a third of a millisecond each.
      int64_t ticks = static_cast<int32_t>(raw->timestamp - timestampBase);
      int64_t scaled = ticks * 1000 + timeRemainder_;
      int64_t deltaMs = 0;
      if (clockRate > 0) deltaMs = FloorDivide(scaled, clockRate, &timeRemainder_);
      timestampBase = raw->timestamp;
      wallClockBase += deltaMs;
      raw->presentationTime = Slewed(wallClockBase);
    }
    rtcp->CountPacket(*raw);
  } else {
    raw->presentationTime = raw->arrivalTime;
  }

  if (TakesAtArrival(*raw)) {
    if (raw->payloadType == videoPayloadType) depacketizer->Depacketize(*raw);
    raw->taken = true;
    raw->payload = nullptr;
    raw->payloadLength = 0;
    raw->extensionData = nullptr;
    raw->extensionLength = 0;
    takenCount_ += 1;
  } else if (borrowed) {
    // It waits: its bytes become its own (the packet was made with room
    // for them), and its fields are read again from there.
    raw->Assign(bytes, static_cast<size_t>(length));
    raw->Parse();
  }
  raw->wireLength = length;
  packetBytes += raw->wireLength;
  return true;
}

bool RTPSocket::TakesAtArrival(const RTPPacket& packet) const {
  if (!depacketizer || IsAudioCodec(codec) || AwaitingTime() || packets.back().packet != &packet) {
    return false;
  }
  if (takenCount_ == 0) {
    // The first packet of a frame that follows a frame taken whole.
    return packets.size() == 1 && started && fetchedSinceStart_ && inSequence_ && packet.key == lastFetchedKey + 1 &&
           depacketizer->size() == 0 && !depacketizer->complete();
  }
  const RTPPacket& before = *packets[packets.size() - 2].packet;
  return packets.size() == takenCount_ + 1 && before.taken && !before.marker && packet.key == before.key + 1 &&
         packet.timestamp == before.timestamp;
}

void RTPSocket::DropTakenPackets() {
  if (takenCount_ == 0) return;
  while (!packets.empty() && packets.front().packet->taken) RemoveFirst();
  if (depacketizer) depacketizer->Reset();
}

void RTPSocket::FallBackToArrival(int64_t nowMs) {
  if (!AwaitingTime() || anchorArrival_ < 0) return;
  // Either way: a clock set back does not make the wait last longer.
  const int64_t waited = nowMs >= anchorArrival_ ? nowMs - anchorArrival_ : anchorArrival_ - nowMs;
  if (waited < kSenderReportWaitMs) return;
  // The first packet's timestamp is taken to have been sampled when it
  // arrived; every packet is timed from there by its timestamp, so frame
  // times keep the sender's pace rather than the network's jitter.
  timestampBase = anchorTimestamp_;
  wallClockBase = anchorArrival_;
  timeRemainder_ = 0;
  arrivalTiming_ = true;
  HostLog(kLogTrace, "%s No RTCP sender report %lld ms after the first RTP packet; timing frames from its arrival",
          host.c_str(), static_cast<long long>(waited));
}

void RTPSocket::TakeSenderReport(uint32_t srTimestamp, int64_t srWallClock, uint32_t subMillisecond,
                                 uint32_t timestamp) {
  // What the packet just stored would have been given before the report.
  const int64_t before = arrivalTiming_ ? TimeOf(timestamp) : -1;
  timestampBase = srTimestamp;
  wallClockBase = srWallClock;
  // The report's own fraction of a millisecond starts the carry, so that
  // frame times stay within a millisecond of the sender's mapping.
  timeRemainder_ = clockRate > 0 ? static_cast<int64_t>((uint64_t{subMillisecond} * clockRate) >> 32) : 0;
  if (!arrivalTiming_) return;
  arrivalTiming_ = false;
  // Frames already handed on were timed from their arrival. A camera clock
  // behind that would time the next ones earlier: the difference stays on
  // the times and is slewed out, never stepped back.
  slewMs_ = 0;
  const int64_t after = TimeOf(timestamp);
  if (before >= 0 && after >= 0 && before > after) {
    slewMs_ = before - after;
    slewFromMs_ = after;
  }
  HostLog(kLogTrace, "%s RTCP sender report arrived; timing frames from sender reports (%+lld ms from arrival timing)",
          host.c_str(), static_cast<long long>(before >= 0 && after >= 0 ? after - before : 0));
}

int64_t RTPSocket::Slewed(int64_t mappedMs) const {
  if (slewMs_ <= 0) return mappedMs;
  const int64_t past = mappedMs > slewFromMs_ ? mappedMs - slewFromMs_ : 0;
  const __int128 given = static_cast<__int128>(past) * kSlewMsPerSecond / 1000;
  return given >= slewMs_ ? mappedMs : mappedMs + slewMs_ - static_cast<int64_t>(given);
}

// RFC 3550 appendix A.1, with the keys of a packet from before the last wrap
// taken in the cycle it belongs to. The numbering belongs to the source: a
// stream that starts over after a sequence gap keeps it, or a packet after a
// wrap would be keyed below the packets still waiting from before it.
uint64_t RTPSocket::ExtendedSequence(uint16_t sequence) {
  lastSequence = sequence;
  if (!started && !sequenceKnown_) {
    sequenceKnown_ = true;
    badSequence = static_cast<uint16_t>(sequence - 2);
    maxSequence = sequence;
    return cycles * 65536 + sequence;
  }
  const uint16_t delta = static_cast<uint16_t>(sequence - maxSequence);
  if (delta >= kMaxDropout && delta > 65535 - kMaxMisorder) {
    // Reordered, at most kMaxMisorder behind. Behind a wrap it belongs to the
    // cycle before.
    if (sequence > maxSequence && cycles > 0) return (cycles - 1) * 65536 + sequence;
    return cycles * 65536 + sequence;
  }
  if (delta >= kMaxDropout && sequence != badSequence) {
    // A jump: believed only when the next packet continues from it.
    badSequence = static_cast<uint16_t>(sequence + 1);
    return cycles * 65536 + sequence;
  }
  if (sequence < maxSequence) cycles += 1;
  maxSequence = sequence;
  return cycles * 65536 + sequence;
}

bool RTPSocket::EndsAFrameWithoutMarker(const RTPPacket& packet) const {
  // In order (the usual case) the packet is the last one and only the one
  // before it can be its neighbour.
  const RTPPacket* before = nullptr;
  const RTPPacket* after = nullptr;
  if (packets.back().packet == &packet) {
    if (packets.size() >= 2 && packets[packets.size() - 2].key == packet.key - 1) {
      before = packets[packets.size() - 2].packet;
    }
  } else {
    before = packets.Find(packet.key - 1);
    after = packets.Find(packet.key + 1);
  }
  return (before != nullptr && before->timestamp != packet.timestamp) ||
         (after != nullptr && after->timestamp != packet.timestamp);
}

void RTPSocket::RemoveFirst() {
  RTPPacket* first = packets.front().packet;
  packets.PopFront();
  packetBytes -= first->wireLength;
  packetCount -= 1;
  if (first->marker) markerCount_ -= 1;
  if (first->taken) takenCount_ -= 1;
  Recycle(first);
}

void RTPSocket::DropFirstFrame() {
  if (packets.empty()) return;
  inSequence_ = false;
  // Packets taken at arrival belong to the first frame: its bytes go too.
  if (takenCount_ > 0 && depacketizer) depacketizer->Reset();
  const uint32_t timestamp = packets.front().packet->timestamp;
  RemoveFirst();
  while (!packets.empty() && packets.front().packet->timestamp == timestamp) RemoveFirst();
}

bool RTPSocket::HandleSetsWithFrame(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet, FrameDescriptor* frame) {
  // The wait that ended at the time this socket asked for left it out; its
  // frame waits whole, and is read in this pass rather than after one more
  // wait and pass (an empty socket only answers EAGAIN).
  if (wakeAtNs_ > 0 && !sending && IsOpen() && Clock::SteadyNs() >= wakeAtNs_) {
    wakeAtNs_ = 0;
    pacedWake_ = true;
    readSet->Set(fd);
  }
  bool result = BaseSocket::HandleSets(readSet, writeSet, exceptSet);
  // Only the pass right after the paced wait measures the queue: later the
  // frame's datagrams may still be coming in while they are read.
  pacedWake_ = false;
  // The wait for a sender report also ends in a pass without a packet: by
  // the report itself (the frames held are handed on now, not at the next
  // packet, which may be a frame away), or by the time running out (the
  // clock is read only while it lasts).
  if (AwaitingTime()) {
    TakeWaitingReport();
    FallBackToArrival(Clock::NowMs());
  }
  AssembleFrame(frame);
  if (IsOpen()) {
    time_t elapsed = ElapsedSeconds(Clock::UnixSeconds(), lastFrameTime);
    if (elapsed >= frameTimeout) {
      HostLog(kLogWarning, "%s Frame receive timeout (%d secs).", host.c_str(), static_cast<int>(elapsed));
      Close();
    }
  }
  return result;
}

void RTPSocket::TakeWaitingReport() {
  if (!AwaitingTime()) return;
  uint32_t srTimestamp = 0;
  int64_t srWallClock = -1;
  uint32_t subMillisecond = 0;
  if (rtcp->TakeTimeMapping(&srTimestamp, &srWallClock, &subMillisecond)) {
    TakeSenderReport(srTimestamp, srWallClock, subMillisecond, srTimestamp);
  }
}

void RTPSocket::TakeFirstReport(FrameDescriptor* frame) {
  if (!AwaitingTime()) return;
  TakeWaitingReport();
  if (!AwaitingTime()) AssembleFrame(frame);
}

bool RTPSocket::HandlePayload(const uint8_t* data, uint64_t length, int64_t nowMs, FrameDescriptor* frame) {
  bool result = Store(data, length, nowMs);
  AssembleFrame(frame);
  return result;
}

void RTPSocket::Configure(const SDPSession& session) {
  if (depacketizer) depacketizer->Configure(session);
  const SDPFormat* format = FindFormatByCodec(session, codec);
  if (format != nullptr) videoPayloadType = format->payloadType;
}

void RTPSocket::FrameTaken(FrameDescriptor* next) {
  // What the depacketizer holds is the frame given back, unless a frame
  // begun at arrival is in it (no frame was out then).
  if (depacketizer && takenCount_ == 0) depacketizer->Reset();
  lastFrameTime = Clock::UnixSeconds();
  if (next != nullptr) AssembleFrame(next);
}

void RTPSocket::AssembleFrame(FrameDescriptor* frame) {
  *frame = FrameDescriptor();
  if (IsAudioCodec(codec)) {
    AssembleAudioFrame(frame);
    return;
  }
  // Frames that are judged and not delivered (dropped, incomplete, withheld)
  // make way for the next one at once: waiting for another packet would hold
  // every later frame back by one more.
  while (!frame->HasFrame() && JudgeFirstFrame(frame)) {
  }
}

bool RTPSocket::JudgeFirstFrame(FrameDescriptor* frame) {
  // Until a packet has been stored there is nothing to measure holes
  // against. A frame can be judged once a marker is in the list (its own, or
  // a later frame's, which means its own is lost) or once a packet of
  // another timestamp follows one of its packets in sequence.
  if (packets.empty() || !started) return false;
  if (markerCount_ == 0 && !judgeDue_) return false;
  // Until frames can be timed they stay in the list, whole, for the time
  // that comes.
  if (AwaitingTime()) return false;

  // The first frame of the list: its packets up to its marker, or up to the
  // first packet of another timestamp.
  const uint32_t timestamp = packets.front().packet->timestamp;
  const uint64_t firstKey = packets.front().key;
  uint64_t prev = firstKey;
  uint64_t count = 0;
  uint64_t innerHoles = 0;
  uint64_t endHoles = 0;  // between its last packet here and the next frame's first
  bool judged = false;
  bool endLost = false;
  for (size_t i = 0; i < packets.size(); ++i) {
    const RTPPacket& packet = *packets[i].packet;
    if (packet.timestamp != timestamp) {
      if (packet.key == prev + 1) {
        judged = true;  // cut by the timestamp change; nothing is missing at its end
      } else if (markerCount_ > 0) {
        // A later frame's marker is here while this frame's end is not: its
        // marker packet is lost, and waiting for it would delay every later
        // frame.
        judged = true;
        endLost = true;
        endHoles = packet.key - prev - 1;
      }
      break;
    }
    // Every key in the list lies beyond lastFetchedKey (late packets are not
    // stored) and keys ascend, so no difference runs backwards.
    if (count > 0 && packet.key != prev + 1) innerHoles += packet.key - prev - 1;
    count += 1;
    prev = packet.key;
    if (packet.marker) {
      judged = true;
      break;
    }
  }
  if (!judged) {
    judgeDue_ = false;  // nothing changes until another packet is stored
    return false;
  }

  // The frame follows the last one judged when its first packet comes right
  // after that frame's last; otherwise packets were lost in between, perhaps
  // this frame's own leading ones.
  const uint64_t lastFetchedBefore = lastFetchedKey;
  const bool leadingGap = firstKey != lastFetchedKey + 1;
  const uint64_t holes = (leadingGap ? firstKey - (lastFetchedKey + 1) : 0) + innerHoles + endHoles;
  // Packets may arrive out of order (RFC 3550 section 2.1): one that missed
  // its frame's marker by a place comes next. While the marker is the newest
  // packet stored, a frame with holes waits for one more packet; a later
  // packet instead shows the holes are losses.
  if (holes > 0 && !endLost && packets.back().key == prev) {
    judgeDue_ = false;
    return false;
  }
  if (leadingGap) keyFrameSeen = false;
  if (innerHoles == 0 && !endLost) {
    int64_t time = -1;
    for (uint64_t i = 0; i < count; ++i) {
      RTPPacket* packet = packets.front().packet;
      lastFetchedKey = packet->key;
      if (packet->payloadType == videoPayloadType && depacketizer) {
        if (!packet->taken) depacketizer->Depacketize(*packet);
        time = packet->presentationTime;
      }
      RemoveFirst();
    }
    fetchedSinceStart_ = true;
    if (!depacketizer) {
      inSequence_ = true;
      return true;
    }
    if (inSequence_ && !leadingGap) {
      if (!depacketizer->complete()) {
        // What an unfinished frame left must not lead the next one.
        depacketizer->Reset();
        CountDroppedFrame();
        return true;
      }
      DeliverFrame(time, timestamp, frame);
      return true;
    }
    // Packets lost right after a frame that was taken whole are this frame's
    // own (or a whole frame's). After a frame judged lost, or when the stream
    // was joined, the lost packets may have been all the earlier frame's: this
    // one counts if it began at its own first packet. A key frame that lost
    // its leading slice would otherwise be passed on damaged.
    if (!inSequence_ && depacketizer->complete() && depacketizer->BeganAtStart()) {
      inSequence_ = true;
      DeliverFrame(time, timestamp, frame);
      return true;
    }
    depacketizer->Reset();
    CountDroppedFrame();
  } else {
    // What packets of it were taken at arrival is dropped with it.
    if (takenCount_ > 0 && depacketizer) depacketizer->Reset();
    for (uint64_t i = 0; i < count; ++i) RemoveFirst();
    CountDroppedFrame();
    // The lost end belongs to this frame as far as the next one can tell: a
    // straggler from it arriving now is late, not the start of a frame.
    lastFetchedKey = prev + endHoles;
    fetchedSinceStart_ = true;
  }
  if (holes > 0) {
    char text[512];  // what HostLog passes on at most
    snprintf(text, sizeof text,
             "%s:%u dropping frame due to sequence gap; LastFetchedSequence = %" PRIu64 "; HoleCount = %" PRIu64,
             host.c_str(), static_cast<unsigned>(port), lastFetchedBefore, holes);
    HostLog(kLogTrace, "%s", text);
  }
  inSequence_ = false;
  keyFrameSeen = false;
  return true;
}

void RTPSocket::AssembleAudioFrame(FrameDescriptor* frame) {
  while (!packets.empty() && !frame->HasFrame() && !AwaitingTime()) {
    RTPPacket* packet = packets.front().packet;
    lastFetchedKey = packet->key;
    fetchedSinceStart_ = true;
    const int64_t time = packet->presentationTime;
    const uint32_t timestamp = packet->timestamp;
    if (depacketizer) depacketizer->Depacketize(*packet);
    RemoveFirst();
    if (!depacketizer) return;
    if (!depacketizer->complete()) {
      depacketizer->Reset();
      CountDroppedFrame();
      continue;
    }
    DeliverFrame(time, timestamp, frame);
  }
}

int64_t RTPSocket::TimeOf(uint32_t timestamp) const {
  if (wallClockBase < 0 || clockRate <= 0) return -1;
  // From the last packet timed, with the part of a millisecond it carried.
  const int64_t ticks = static_cast<int32_t>(timestamp - timestampBase);
  return Slewed(wallClockBase + FloorDivide(ticks * 1000 + timeRemainder_, clockRate, nullptr));
}

void RTPSocket::DeliverFrame(int64_t time, uint32_t timestamp, FrameDescriptor* frame) {
  // With RTCP, frames wait for the first sender report to give them a time.
  if (rtcp != nullptr && wallClockBase < 0) {
    depacketizer->Reset();
    CountDroppedFrame();
    return;
  }
  // Packets stored before the first mapping (a sender report, or arrival
  // timing once the wait for one is over) have no time of their own; the
  // mapping that has come since gives the frame one.
  if (time < 0 && rtcp != nullptr) time = TimeOf(timestamp);
  if (time < 0) {
    depacketizer->Reset();
    CountDroppedFrame();
    return;
  }
  if (!IsAudioCodec(codec) && !keyFrameSeen) {
    // Waiting for a key frame.
    if (depacketizer->frameType() != FrameType::IFrame) {
      depacketizer->Reset();
      CountDroppedFrame();
      return;
    }
    keyFrameSeen = true;
  }
  depacketizer->Describe(frame);
  if (IsAudioCodec(codec)) frame->frameType = FrameType::Audio;
  frame->time = time;
}
