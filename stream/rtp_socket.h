// The RTP receiver (RFC 3550) of one media channel: packets from its own UDP
// socket or, interleaved, from the RTSP connection are put in sequence order,
// cut into frames by marker bit or timestamp change, checked for sequence
// gaps, handed to the channel's depacketizer and timed from the sender
// reports of the channel's RTCP socket, or from the arrival of the first
// packet when the camera sends no sender report.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "net/base_socket.h"
#include "stream/depacketizer.h"
#include "stream/frame_pacer.h"
#include "stream/media_types.h"
#include "stream/rtp_packet.h"
#include "stream/stream_health.h"

class RTCPSocket;
struct SDPSession;

// The reorder list: packets by ascending extended sequence number, one per
// key, in a ring that grows by doubling and is never given back. Packets come
// almost in order, so a new one is appended at the back in O(1), a reordered
// one is found a few places from the back, and a frame is taken off the front.
class PacketList {
 public:
  struct Entry {
    uint64_t key;
    RTPPacket* packet;
  };

  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  // The i-th packet in key order (0 is the first).
  const Entry& operator[](size_t i) const { return ring_[(head_ + i) & mask_]; }
  const Entry& front() const { return ring_[head_]; }
  const Entry& back() const { return (*this)[count_ - 1]; }
  // The packet stored under key, or null.
  RTPPacket* Find(uint64_t key) const;
  // Stores packet under key in order; false (nothing stored) when the key is
  // already there.
  bool Insert(uint64_t key, RTPPacket* packet) {
    if (count_ != 0 && back().key < key && count_ < ring_.size()) {
      ring_[(head_ + count_) & mask_] = Entry{key, packet};  // the usual, in-order case
      count_ += 1;
      return true;
    }
    return InsertSearching(key, packet);
  }
  void PopFront() {
    head_ = (head_ + 1) & mask_;
    count_ -= 1;
  }

 private:
  Entry& At(size_t i) { return ring_[(head_ + i) & mask_]; }
  // The place of the first packet whose key is not below key.
  size_t LowerBound(uint64_t key) const;
  bool InsertSearching(uint64_t key, RTPPacket* packet);
  void Grow();

  std::vector<Entry> ring_;  // a power of two long, or empty
  size_t mask_ = 0;
  size_t head_ = 0;
  size_t count_ = 0;
};

class RTPSocket : public BaseSocket {
 public:
  // Most bytes the packets waiting in the list may hold together.
  static constexpr uint64_t kPacketListLimit = 4194303;
  // Most packets the list may hold. Every packet occupies a datagram buffer
  // whatever its length, so the byte limit alone would let a camera that
  // sends tiny packets without markers pin hundreds of megabytes; this keeps
  // the list below about 12 MB while a real stream's largest frame (about
  // 3,000 full packets) stays far from it.
  static constexpr uint64_t kPacketListMaxPackets = 8192;
  // Seconds without a frame taken before an open receiver gives up.
  static constexpr int32_t kFrameTimeoutSeconds = 15;
  // RFC 3550 A.1: a jump of this many or more is not taken as loss.
  static constexpr uint16_t kMaxDropout = 3000;
  // RFC 3550 A.1: a packet at most this many behind counts as reordered.
  static constexpr uint16_t kMaxMisorder = 100;
  // Consumed packets kept for reuse, at most: as many datagram buffers as
  // the list may hold at once (about 4 MB), so that even the largest frame's
  // packets come back without a trip to the allocator. Only packets the list
  // really held become spares.
  static constexpr size_t kMaxSparePackets = kPacketListLimit / RTPPacket::kDatagramCapacity + 1;
  // With RTCP, frames wait this long (clock milliseconds from the first
  // packet) for the camera's first sender report. Without one by then they
  // are timed from their RTP timestamps, anchored on the first packet's
  // arrival, and the frames held back meanwhile are handed on with those
  // times. (What the packet list cannot hold for that long is thrown away
  // the usual way, with its log line.)
  static constexpr int64_t kSenderReportWaitMs = 2000;
  // When a sender report arrives after that and its mapping would put frames
  // earlier than arrival timing did, the difference is kept on the times and
  // given up at this many milliseconds per second of stream time, so that
  // frame times never step back (they run at 9/10 of the sender's pace until
  // they meet the report's mapping). A mapping ahead is taken at once: times
  // step forward.
  static constexpr int64_t kSlewMsPerSecond = 100;

  RTPSocket(const std::string& host, uint16_t port, bool useTCP, CodecType codec, uint64_t initialFrameBufferSize);
  ~RTPSocket() override;

  void Reset() override;
  void Open() override;
  // Datagrams read in one pass at most: a frame's burst of packets is taken
  // in one wake-up instead of one wait and one pass per packet, while no
  // other socket of the loop waits behind more than this many reads.
  static constexpr int kMaxDatagramsPerPass = 64;
  // A video frame not ended at that limit is read on to its end in the same
  // pass, up to this many datagrams in all.
  static constexpr int kMaxFrameDatagramsPerPass = 256;
  // Datagrams the first recvmmsg(2) of a receiver asks for. A call that
  // comes back full doubles the next one, up to kMaxDatagramsPerPass, so a
  // receiver holds as many empty packets as its bursts have needed: an audio
  // channel a few, a video channel one pass's worth.
  static constexpr int kFirstBatch = 4;

  // A steady video stream's socket stays out of the loop's wait until its
  // next frame is due whole (FramePacer, from the kernel's receive times of
  // the frames' last datagrams), and asks the wait to end then: one wake-up
  // reads the frame's burst. Otherwise, and over TCP, it is in every wait.
  int FillSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) override;
  // Kernel memory a queued datagram of up to 1,500 bytes takes from the
  // socket's receive buffer (its truesize) until one has been measured:
  // 2,304 bytes on loopback, more with some network drivers. The socket
  // measures it at each paced wake-up, where the frame waits whole.
  static constexpr uint64_t kQueuedDatagramBytes = 2560;
  // Whether a frame that queues frameBytes may be waited for in a receive
  // buffer of bufferBytes (as the kernel counts both): in two thirds of it,
  // so that a wake-up that comes late finds room for the start of the next
  // frame too. With Debian's default limit (net.core.rmem_max 212992, a
  // buffer of 425,984 bytes) that is a frame of about 110 full datagrams
  // (a 1280x960 JPEG frame is 80 to 90); a recorder with larger frames
  // raises the limit.
  static bool FrameFitsReceiveBuffer(uint64_t frameBytes, uint64_t bufferBytes) {
    return bufferBytes > 0 && frameBytes <= bufferBytes / 3 * 2;
  }
  // Receive buffer a video socket asks for (the kernel counts twice what
  // is set, and gives at most net.core.rmem_max).
  static constexpr uint64_t kWantedReceiveBuffer = 1 << 20;
  // Furthest ahead a wait is timed from the stream.
  static constexpr int64_t kLongestPacedWaitNs = 250000000;

  // Reads the datagrams waiting, up to kMaxDatagramsPerPass, with as few
  // recvmmsg(2) calls as it takes, each datagram into a 1,500-byte packet (a
  // spare one when it can). A batch that comes back short has emptied the
  // socket: the pass reads no further.
  bool Receive() override;
  bool FillSendBuffer(uint8_t* buffer, uint64_t bufferSize, uint64_t& pendingSend) override;
  // Stores one RTP packet of length bytes (a copy of them in TCP mode; the
  // pending datagram in UDP mode). False when it does not parse.
  bool ProcessReceived(uint8_t* bytes, uint64_t& length, int64_t nowMs) override;
  void OnClose() override;

  // The loop's HandleSets, then the first complete frame into *frame, then
  // the frame receive timeout. Further complete frames come from FrameTaken.
  virtual bool HandleSetsWithFrame(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet, FrameDescriptor* frame);
  // While frames wait for the first sender report and the channel's RTCP
  // socket has just read it: the first of them into *frame.
  void TakeFirstReport(FrameDescriptor* frame);
  // TCP mode: one interleaved RTP payload, then the first complete frame.
  virtual bool HandlePayload(const uint8_t* data, uint64_t length, int64_t nowMs, FrameDescriptor* frame);

  // The depacketizer's codec parameters and the payload type of our codec,
  // from the session description.
  void Configure(const SDPSession& session);
  // The owner has used the frame: its bytes may be overwritten. With next,
  // the following complete frame, if one is waiting, goes into *next, so
  // that an owner taking frames until none is left hands on every complete
  // frame in the same pass:
  //   while (frame.HasFrame()) { use(frame); rtp.FrameTaken(&frame); }
  // Without, it waits for the next HandleSetsWithFrame or HandlePayload.
  void FrameTaken(FrameDescriptor* next = nullptr);
  // The packet a datagram handed to ProcessReceived is stored as (a spare
  // one when there is one); null when it cannot be allocated.
  RTPPacket* PendingPacket();
  // The channel's RTCP socket, or null without RTCP.
  void SetRtcp(RTCPSocket* socket) { rtcp = socket; }

  int32_t clockRate = 0;
  uint32_t timestampBase = 0;
  int64_t wallClockBase = -1;
  bool started = false;
  PacketList packets;
  uint64_t packetCount = 0;
  // Datagrams taken from the camera since the socket was made (UDP only).
  uint64_t datagramsReceived = 0;
  // The kernel's receive time (CLOCK_REALTIME ns) of the last of them; 0
  // when it gave none.
  int64_t lastArrivalNs = 0;
  uint64_t packetBytes = 0;
  uint64_t lastFetchedKey = 0;
  uint64_t cycles = 0;
  uint16_t lastSequence = 0;
  uint16_t maxSequence = 0;
  uint16_t badSequence = 0;
  std::unique_ptr<BaseDepacketizer> depacketizer;
  CodecType codec;
  int32_t videoPayloadType = -1;
  int32_t frameTimeout = kFrameTimeoutSeconds;
  time_t lastFrameTime = 0;
  bool keyFrameSeen = false;
  RTCPSocket* rtcp = nullptr;
  bool lastMarker = false;
  std::unique_ptr<RTPPacket> pendingPacket;
  // The stream's counters, kept by the session across its channels; none
  // when nobody counts.
  StreamHealth* health = nullptr;

 private:
  void CountDroppedFrame() {
    if (health != nullptr) health->framesDropped += 1;
  }
  // A packet with room for capacity bytes, a spare one when there is one.
  std::unique_ptr<RTPPacket> NewPacket(size_t capacity);
  void Recycle(RTPPacket* packet);
  // One recvmmsg(2) of at most want datagrams, each taken as it came; the
  // number read (0 when none waits), -1 when the socket was closed.
  int ReceiveBatch(int want);
  // The datagram of length bytes read into batch_[slot]: the sender check,
  // the empty datagram, then stored. False when it closed the socket.
  bool TakeDatagram(size_t slot, size_t length, time_t now, int64_t nowMs);
  // Points the slot's read vector at its packet.
  void PointAt(size_t slot);
  // The kernel's receive time (CLOCK_REALTIME ns) of the datagram in a slot;
  // 0 when it gave none.
  int64_t ArrivalNs(size_t slot) const;
  // After a pass's reads: when the stream's next frame is due whole, or 0.
  void PlanNextWake();
  // A packet that is not stored: back to the pending slot or the spares.
  void Discard(std::unique_ptr<RTPPacket> packet);
  // Takes the channel's first sender report, once it is there, while
  // frames wait for it.
  void TakeWaitingReport();
  // Parses and stores one packet; false when it is not RTP.
  bool Store(const uint8_t* bytes, uint64_t length, int64_t nowMs);
  // Whether the packet just stored, at the back of the list, continues the
  // frame being built at the front of it so closely that its payload can go
  // to the depacketizer at once: the frames before it are judged and the
  // last one given back (the depacketizer is empty), the packets before it
  // in the list were taken the same way, it follows the last of them in
  // sequence with the same timestamp, and times are known.
  // The frame is judged by the usual rules when it ends; its bytes are then
  // already in place. (Over TCP this saves copying the packet out of the
  // connection's buffer; over UDP its datagram buffer is free sooner.)
  bool TakesAtArrival(const RTPPacket& packet) const;
  // Forgets packets taken at arrival along with the frame they began.
  void DropTakenPackets();
  uint64_t ExtendedSequence(uint16_t sequence);
  void DropFirstFrame();
  void RemoveFirst();
  // Judges frames off the front of the list until one is delivered or the
  // first one cannot be judged yet.
  void AssembleFrame(FrameDescriptor* frame);
  // Judges the first frame of the list: delivered into *frame, or dropped,
  // or held back. False when it cannot be judged yet.
  bool JudgeFirstFrame(FrameDescriptor* frame);
  void AssembleAudioFrame(FrameDescriptor* frame);
  // Whether the stored packet sits in sequence next to a packet of another
  // timestamp, which ends a frame as a marker would.
  bool EndsAFrameWithoutMarker(const RTPPacket& packet) const;
  // The wall-clock time of an RTP timestamp by the current mapping; -1
  // without one.
  int64_t TimeOf(uint32_t timestamp) const;
  // The time of the current mapping's wall-clock time mapped, with what is
  // left of a backward step being slewed out.
  int64_t Slewed(int64_t mappedMs) const;
  // With RTCP and no sender report yet, frames are held in the list.
  bool AwaitingTime() const { return rtcp != nullptr && wallClockBase < 0; }
  // Ends the wait for a sender report once it has lasted long enough:
  // frames are timed from the first packet's arrival from then on.
  void FallBackToArrival(int64_t nowMs);
  // Takes over a sender report's mapping (and, after arrival timing, the
  // step back to slew out).
  void TakeSenderReport(uint32_t srTimestamp, int64_t srWallClock, uint32_t subMillisecond, uint32_t timestamp);
  // Common tail of both: the sender-report, time and key-frame rules, then
  // the descriptor.
  void DeliverFrame(int64_t time, uint32_t timestamp, FrameDescriptor* frame);

  // The part of a millisecond, in 1/clockRate ms, that wallClockBase leaves
  // out of the exact time of timestampBase.
  int64_t timeRemainder_ = 0;
  // Arrival time and RTP timestamp of the first packet since the reset; -1
  // before it.
  int64_t anchorArrival_ = -1;
  uint32_t anchorTimestamp_ = 0;
  // Frames are timed from the arrival anchor: no sender report came in time.
  bool arrivalTiming_ = false;
  // A backward step to slew out: slewMs_ at mapped time slewFromMs_, given
  // up from there at kSlewMsPerSecond. 0 when none.
  int64_t slewMs_ = 0;
  int64_t slewFromMs_ = 0;
  // A packet has been taken into a frame since the stream (re)started.
  bool fetchedSinceStart_ = false;
  // The sequence state has been initialised from a packet since the reset.
  bool sequenceKnown_ = false;
  // The last frame judged was taken whole, so the next one is whole when its
  // first packet follows it in sequence. False at the start and after a
  // frame was dropped.
  bool inSequence_ = false;
  // Packets with the marker bit in the list.
  uint64_t markerCount_ = 0;
  // Packets at the front of the list whose payload is already in the
  // depacketizer (RTPPacket::taken).
  uint64_t takenCount_ = 0;

  // A packet stored since the last attempt may end a frame without a marker.
  bool judgeDue_ = false;
  std::vector<RTPPacket*> spare_;
  // What the next recvmmsg(2) reads into, slot by slot: the packet, its
  // read vector, the sender's address, the message header over them. Made
  // at the first read (an interleaved receiver never needs them); a slot
  // whose packet was stored is empty until the next read fills it, and
  // those a call leaves unfilled keep theirs.
  std::vector<std::unique_ptr<RTPPacket>> batch_;
  std::vector<mmsghdr> headers_;
  std::vector<iovec> vectors_;
  std::vector<sockaddr_in> sources_;
  // Control-message room per slot for the receive time (SO_TIMESTAMPNS).
  std::vector<uint64_t> controls_;
  int batchSize_ = kFirstBatch;
  FramePacer pacer_;
  // Steady-clock time until which the socket stays out of the wait; 0 when
  // it is in every wait.
  int64_t wakeAtNs_ = 0;
  // RTP timestamp of the last packet stored.
  uint32_t lastTimestamp_ = 0;
  // Datagrams of the frame being received, and of the largest recent one.
  uint64_t frameDatagrams_ = 0;
  uint64_t largestFrameDatagrams_ = 0;
  // The socket's receive buffer, as the kernel counts it.
  uint64_t receiveBufferBytes_ = 0;
  // Kernel memory one queued datagram takes, as last measured.
  uint64_t queuedDatagramBytes_ = kQueuedDatagramBytes;
  // This pass follows a paced wait: the frame waits whole in the kernel.
  bool pacedWake_ = false;
  uint64_t pacedWakes_ = 0;
  static constexpr uint64_t kMeasureEveryPacedWake = 16;
};

// Kernel memory the datagrams queued on a socket take from its receive
// buffer (SO_MEMINFO), 0 when it cannot be read.
uint64_t QueuedReceiveBytes(int fd);

// The depacketizer for a codec: none for H.263, data and unknown codecs, whose
// channels store packets but never produce frames.
std::unique_ptr<BaseDepacketizer> MakeDepacketizer(CodecType codec, uint64_t initialFrameBufferSize);
