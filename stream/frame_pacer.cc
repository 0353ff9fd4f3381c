// Frame arrival prediction for a steady video stream.
#include "stream/frame_pacer.h"

#include <algorithm>

void FramePacer::Reset() {
  started_ = false;
  lastTimestamp_ = 0;
  scheduleNs_ = 0;
  intervalNs_ = 0;
  jitterNs_ = 0;
  latePeakNs_ = 0;
  score_ = 0;
  spacingKept_ = false;
}

int64_t FramePacer::MarginNs() const {
  return std::min(kMaxMarginNs, std::max(kMinMarginNs, latePeakNs_ + kMarginSlackNs));
}

void FramePacer::FrameEnded(int64_t arrivalNs, uint32_t timestamp) {
  if (clockRate_ <= 0) return;
  if (!started_) {
    started_ = true;
    lastTimestamp_ = timestamp;
    scheduleNs_ = arrivalNs;
    return;
  }
  // Signed: a timestamp that runs back (B frames, a restarted sender) is no
  // spacing to pace by.
  const int64_t ticks = static_cast<int32_t>(timestamp - lastTimestamp_);
  lastTimestamp_ = timestamp;
  const int64_t spacingNs = ticks * 1000000000 / clockRate_;
  if (spacingNs < kMinIntervalNs || spacingNs > kMaxIntervalNs) {
    // Not a spacing a steady stream has: start over from this frame.
    scheduleNs_ = arrivalNs;
    intervalNs_ = 0;
    score_ = 0;
    spacingKept_ = false;
    return;
  }
  const int64_t dueNs = scheduleNs_ + spacingNs;
  const int64_t lateNs = arrivalNs - dueNs;
  if (lateNs <= 0) {
    scheduleNs_ = arrivalNs;
  } else {
    scheduleNs_ = dueNs + lateNs / 8;
  }
  const int64_t deviation = lateNs < 0 ? -lateNs : lateNs;
  jitterNs_ += (deviation - jitterNs_) / 8;
  // A prediction is a frame's spacing ahead: a frame that came later than
  // the margin would have been read in parts, and one whose spacing
  // changed would have been predicted wrong.
  // (Timestamps of 29.97 frames/s alternate by a tick.)
  const int64_t change = intervalNs_ > spacingNs ? intervalNs_ - spacingNs : spacingNs - intervalNs_;
  const bool kept = intervalNs_ == 0 || change <= intervalNs_ / 16;
  // A frame more than half its spacing early was not sent on the schedule
  // but read out of a backlog at once (a sender catching up after a stall,
  // frames that queued behind a slow read): it shows no pace to wait for.
  const bool backlog = lateNs < -spacingNs / 2;
  // A sporadic miss (a key frame's longer encoding) costs that frame a few
  // wake-ups and keeps the pacing; misses more often than one frame in
  // missCost + 1 (one in four at the default cost) end it until the stream
  // is steady again.
  if (lateNs <= MarginNs() && kept && !backlog) {
    score_ = std::min(score_ + 1, kMaxScore);
  } else {
    score_ = std::max(score_ - missCost_, 0);
  }
  // Judged by the margin it was predicted with; then the margin learns.
  latePeakNs_ -= latePeakNs_ / 16;
  if (lateNs > latePeakNs_ && lateNs <= kMaxMarginNs) latePeakNs_ = lateNs;
  intervalNs_ = spacingNs;
  // A spacing just changed (a frame skipped, a new rate) says nothing yet
  // about the next one: waiting one spacing ahead could hold an early frame
  // back by a whole frame.
  spacingKept_ = kept;
}

int64_t FramePacer::NextFrameDueNs() const {
  if (!started_ || intervalNs_ == 0 || !spacingKept_ || score_ < kScoreToPace) return -1;
  return scheduleNs_ + intervalNs_ + MarginNs();
}
