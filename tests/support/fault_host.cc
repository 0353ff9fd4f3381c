// The fault scenarios' host callback.
#include "support/fault_host.h"

#include <atomic>

#include "ptypes/clock.h"

namespace {
// The callback is a static function and gets no object from its caller, so it finds the current
// host here. While this is null, records are dropped.
std::atomic<FaultHost*> g_host{nullptr};
}  // namespace

// The callback in place before is saved first, for the destructor to put back. g_host is set ahead
// of the installation, so that the first record already finds its host.
FaultHost::FaultHost(uint32_t videoSource) : source_(videoSource), previous_(GetHostCallback()) {
  g_host.store(this);
  SetHostCallback(&FaultHost::Callback);
}

FaultHost::~FaultHost() {
  // Undoes the constructor in reverse: new records go to the previous callback before g_host is
  // cleared, and the file is closed last.
  SetHostCallback(previous_);
  g_host.store(nullptr);
  CloseSegment();
}

int FaultHost::StartSegment(const std::string& path) {
  // Opened before the current segment is touched: on failure the old file stays in use and no
  // number is spent. Numbers count from 0, so the second successful call returns 1.
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) return -1;
  std::lock_guard<std::mutex> guard(mutex_);
  if (file_ != nullptr) fclose(file_);
  file_ = file;
  segments_.push_back(path);
  return static_cast<int>(segments_.size() - 1);
}

void FaultHost::CloseSegment() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (file_ != nullptr) fclose(file_);
  // Null marks that no segment is open, which makes a second close harmless. Frames arriving now
  // are still recorded, under the last segment's number, but their bytes are not written.
  file_ = nullptr;
}

std::vector<std::string> FaultHost::SegmentFiles() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return segments_;
}

std::vector<FaultHostLine> FaultHost::Logs() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return logs_;
}

std::vector<FaultHostLine> FaultHost::HealthLines() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return health_;
}

size_t FaultHost::LogsSince(int64_t clockMs, const std::string& fragment) const {
  std::lock_guard<std::mutex> guard(mutex_);
  size_t n = 0;
  // The bound is inclusive, and an empty fragment is found in every text, so the default counts
  // all log lines from clockMs on. Health lines are kept elsewhere and do not count.
  for (const FaultHostLine& line : logs_)
    if (line.clockMs >= clockMs && line.text.find(fragment) != std::string::npos) ++n;
  return n;
}

size_t FaultHost::Reports(const std::string& fragment) const {
  std::lock_guard<std::mutex> guard(mutex_);
  size_t n = 0;
  for (const FaultHostLine& line : reports_)
    if (line.text.find(fragment) != std::string::npos) ++n;
  return n;
}

std::vector<FaultHostLine> FaultHost::ReportLines() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return reports_;
}

std::vector<FaultHostFrame> FaultHost::Frames() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return frames_;
}

size_t FaultHost::FrameCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return frames_.size();
}

size_t FaultHost::FramesSince(int64_t clockMs) const {
  std::lock_guard<std::mutex> guard(mutex_);
  size_t n = 0;
  for (const FaultHostFrame& frame : frames_)
    if (frame.clockMs >= clockMs) ++n;
  return n;
}

int64_t FaultHost::FirstFrameSince(int64_t clockMs) const {
  std::lock_guard<std::mutex> guard(mutex_);
  for (const FaultHostFrame& frame : frames_)
    if (frame.clockMs >= clockMs) return frame.clockMs;
  return -1;
}

size_t FaultHost::AudioFrames() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return audio_;
}

std::string FaultHost::LastDeviceList() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return lastList_;
}

int FaultHost::Callback(HostRecord* record, void* reserved) {
  (void)reserved;
  FaultHost* self = g_host.load();
  if (self == nullptr || record == nullptr) return 0;
  // Taken before the lock, so that waiting for a reader of the lists does not make a record look
  // later than it was.
  const int64_t now = Clock::NowMs();
  const void* bytes = reinterpret_cast<const void*>(static_cast<uintptr_t>(record->payload));
  // Held through the file write as well, so StartSegment() and CloseSegment() cannot close the
  // file between the null check and fwrite.
  std::lock_guard<std::mutex> guard(self->mutex_);
  switch (record->kind) {
    case kRecordLog:
    case kRecordReport: {
      FaultHostLine line;
      line.level = static_cast<int>(record->u.log.level);
      // The text is copied by its length, not up to a terminator, and trailing zero bytes are then
      // dropped: "ok" followed by two of them has length 4 and becomes "ok".
      if (bytes != nullptr && record->payloadLength != 0) {
        line.text.assign(static_cast<const char*>(bytes), record->payloadLength);
        while (!line.text.empty() && line.text.back() == '\0') line.text.pop_back();
      }
      line.clockMs = now;
      // A stream's health line repeats the last failure's text: kept apart,
      // so that counting a failure line counts each failure once.
      const bool health = record->kind == kRecordLog && (line.text.find(" health: ") != std::string::npos ||
                                                        line.text.find(" health at close: ") != std::string::npos);
      (record->kind == kRecordReport ? self->reports_ : health ? self->health_ : self->logs_)
          .push_back(std::move(line));
      break;
    }
    case kRecordVideo:
      // Video from other sources is ignored entirely, neither counted nor written.
      if (record->source == self->source_) {
        FaultHostFrame frame;
        frame.frameType = record->u.media.frameType;
        frame.size = record->payloadLength;
        frame.clockMs = now;
        // The index of the newest segment: 1 once two were started. Before the first start it is
        // 0, the same as for the first segment.
        frame.segment = self->segments_.empty() ? 0 : self->segments_.size() - 1;
        if (self->file_ != nullptr && bytes != nullptr && record->payloadLength != 0) {
          fwrite(bytes, 1, record->payloadLength, self->file_);
          // Flushed after each frame, so that the file can be read up to the latest frame while
          // its segment is still open.
          fflush(self->file_);
        }
        self->frames_.push_back(frame);
      }
      break;
    case kRecordAudio:
      // Audio is counted whatever its source, unlike video.
      ++self->audio_;
      break;
    case kRecordConfig:
      // An empty configuration record leaves the last device list as it was.
      if (bytes != nullptr && record->payloadLength != 0) {
        self->lastList_.assign(static_cast<const char*>(bytes), record->payloadLength);
        while (!self->lastList_.empty() && self->lastList_.back() == '\0') self->lastList_.pop_back();
      }
      break;
    default:
      break;
  }
  return 0;
}
