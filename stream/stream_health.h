// Per-stream health of an RTSP input for an operator: RTP packets received,
// lost (RFC 3550 appendices A.1 and A.3) and duplicated, frames delivered and
// dropped, the receiver-report jitter, and the cause of the last failure;
// and the log line that reports them. The session keeps and logs them
// (RTSPSocket::LogHealth, stream/rtsp_socket.cc: every minute while playing,
// at each session's end); the failure lines reach LastError through the
// listener of plugin/host_interface.h; a stream still playing when the loop
// ends logs through RTSPInput::OnLoopEnd (stream/rtsp_input.cc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "plugin/host_interface.h"

// Reception accounting of one stream over all its sessions. Each session is
// a run of its own (a camera starts its numbering anew); a run's loss is its
// expected count (highest extended sequence number − first + 1) less the
// packets received, never below 0, and the runs' losses add up. A reordered
// packet is received, not lost; a duplicate is counted apart and not
// received.
class SequenceAccounting {
 public:
  // RFC 3550 A.1: a jump of this many or more is believed only when the next
  // packet continues from it; a packet at most kMaxMisorder behind the
  // highest is reordered (or a duplicate).
  static constexpr uint16_t kMaxDropout = 3000;
  static constexpr uint16_t kMaxMisorder = 100;
  // Extended sequence numbers behind the highest whose arrival is
  // remembered, for telling duplicates: more than kMaxMisorder.
  static constexpr uint64_t kDuplicateWindow = 128;

  enum class Outcome {
    kCounted,    // received
    kDuplicate,  // seen before
    kIgnored,    // a jump not yet believed (RFC 3550 A.1): in no count
  };

  Outcome Count(uint16_t sequence);
  // The numbering starts again (a new session): the next packet begins a run.
  void StartRun();

  uint64_t Received() const { return foldedReceived_ + received_; }
  uint64_t Lost() const { return foldedLost_ + RunLost(); }
  uint64_t Duplicates() const { return duplicates_; }

 private:
  // Extended numbers start one cycle up, so that a packet reordered from
  // before the first wrap has one too.
  static constexpr uint64_t kSequenceModulus = 65536;

  void StartAt(uint16_t sequence);
  void Fold();
  uint64_t RunLost() const;
  bool Seen(uint64_t extended) const;
  void Mark(uint64_t extended);
  // The highest moves up to extended: the numbers passed over are unseen.
  void MoveHighest(uint64_t extended);

  bool started_ = false;
  uint16_t maxSequence_ = 0;
  uint16_t badSequence_ = 0;
  uint64_t cycles_ = kSequenceModulus;  // a multiple of 65536
  uint64_t base_ = 0;                   // lowest extended number of the run
  uint64_t highest_ = 0;                // highest extended number of the run
  uint64_t received_ = 0;               // in this run
  uint64_t foldedReceived_ = 0;         // in the runs before
  uint64_t foldedLost_ = 0;
  uint64_t duplicates_ = 0;
  uint64_t seen_[kDuplicateWindow / 64] = {0, 0};  // bit n: extended n mod window arrived
};

// The counters of one stream (a video or audio track of an input), plain
// integers touched on the loop thread only. The RTP receiver counts packets
// and the frames it drops; the session counts the frames it hands out.
struct StreamHealth {
  SequenceAccounting sequence;
  uint64_t framesDelivered = 0;
  uint64_t framesDropped = 0;
  // Interarrival jitter of the receiver reports (RFC 3550 A.8), in ms, as
  // last read from the stream's RTCP socket; 0 without RTCP.
  double jitterMs = 0;
};

// The cause of a stream's last failure: the last failure line logged while
// the stream's session works, without the host text it begins with, on one
// line, at most kMaxLength characters, with no password or URL credentials.
class LastError : public FailureListener {
 public:
  static constexpr size_t kMaxLength = 80;

  // The owner's host text and login, read at each line: they must outlive
  // this.
  LastError(const std::string* host, const std::string* user, const std::string* password);

  void OnFailureLine(int level, const char* text) override;
  // "none" before the first failure.
  const char* Text() const { return text_[0] != '\0' ? text_ : "none"; }

 private:
  const std::string* host_;
  const std::string* user_;
  const std::string* password_;
  char text_[kMaxLength + 1] = {};
};

// The text of a cause as it is kept: host prefix and credentials gone,
// control and non-ASCII bytes replaced, cut to kMaxLength.
std::string ShortCause(const std::string& line, const std::string& host, const std::string& user,
                       const std::string& password);

// Time between two health lines of an open stream (clock seam milliseconds).
constexpr int64_t kHealthIntervalMs = 60000;

// One health line at the lowest level:
//   <host> stream 0x<address> <video|audio> health: packets N lost N duplicates N,
//   frames N dropped N, jitter N.N ms, reconnects N, last error <cause>
// with "health at close:" in place of "health:" for the line of a session's end.
void LogStreamHealth(const std::string& host, HostAddress address, bool video, const StreamHealth& health,
                     uint64_t reconnects, const char* lastError, bool atClose);
