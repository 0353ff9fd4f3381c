// When the next video frame of a steady stream will have arrived whole, from
// the arrival times of past frames' last datagrams (the marker, RFC 3550
// section 5.1) and the RTP timestamp spacing (RFC 3550 section 5.1,
// timestamp). A receiver that knows it can stay out of the loop's wait until
// then and read the frame's whole burst in one wake-up, instead of waking at
// its first datagram and again for the rest.
#pragma once

#include <cstdint>

class FramePacer {
 public:
  // Frames closer together or further apart than this are not paced.
  static constexpr int64_t kMinIntervalNs = 2000000;
  static constexpr int64_t kMaxIntervalNs = 250000000;
  // Each frame that arrives by its predicted time scores one, up to
  // kMaxScore; each that does not (or comes more than half a spacing
  // early, out of a backlog) costs kMissCost. Predictions are made
  // from kScoreToPace on: after four steady frames, and through a sporadic
  // late one.
  static constexpr int kScoreToPace = 4;
  static constexpr int kMaxScore = 8;
  static constexpr int kMissCost = 3;
  // The time given after the predicted arrival: how late the last frames'
  // ends really came (a peak that gives up a sixteenth a frame, so that it
  // covers all but the rarest lateness), plus kMarginSlackNs, within
  // bounds: the lower one covers a sender's scheduling jitter, the upper one
  // keeps the latency a paced frame adds well under a millisecond. A frame
  // later than that is a miss, and does not raise the margin.
  static constexpr int64_t kMinMarginNs = 60000;
  static constexpr int64_t kMaxMarginNs = 500000;
  static constexpr int64_t kMarginSlackNs = 25000;

  // missCost: what a frame that missed its prediction costs the score, for
  // a receiver that pays more or less than kMissCost's reads for a miss.
  explicit FramePacer(int32_t clockRate = 0, int missCost = kMissCost) : clockRate_(clockRate), missCost_(missCost) {}

  void SetClockRate(int32_t clockRate) { clockRate_ = clockRate; }
  // The last datagram of a frame (its marker) arrived at arrivalNs (on any
  // one clock) carrying RTP timestamp timestamp.
  void FrameEnded(int64_t arrivalNs, uint32_t timestamp);
  // When the next frame should have arrived whole, on the arrivals' clock;
  // -1 while the stream has not shown itself steady.
  int64_t NextFrameDueNs() const;
  // Forgets the stream (a new one starts, or frames were lost).
  void Reset();

  int64_t jitterNs() const { return jitterNs_; }
  int64_t latePeakNs() const { return latePeakNs_; }
  int64_t MarginNs() const;

 private:
  int32_t clockRate_;
  int missCost_;
  bool started_ = false;
  uint32_t lastTimestamp_ = 0;
  // When the last frame was due: the earliest its arrival and the ones
  // before it allow (a frame that comes early moves it at once, one that
  // comes late only by an eighth of its lateness, since lateness is mostly
  // the sender's passing cost, such as a key frame's longer encoding).
  int64_t scheduleNs_ = 0;
  // The RTP timestamp spacing of the last two frames, in ns.
  int64_t intervalNs_ = 0;
  // Mean deviation of arrivals from the schedule (RFC 3550 A.8 style).
  int64_t jitterNs_ = 0;
  // The recent peak of how late frames came after the schedule.
  int64_t latePeakNs_ = 0;
  int score_ = 0;
  // The last frame kept the spacing of the one before.
  bool spacingKept_ = false;
};
