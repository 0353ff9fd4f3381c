// The recording host callback, chained in front of HostCapture's.
#include "support/recording_host.h"

#include <atomic>
#include <chrono>

namespace {
std::atomic<RecordingHost*> g_recorder{nullptr};

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// The HostCapture base is constructed first and has installed its own callback, so capture_ holds
// that one and records can be passed on to it.
RecordingHost::RecordingHost() : capture_(GetHostCallback()) {
  g_recorder.store(this);
  SetHostCallback(&RecordingHost::Callback);
}

RecordingHost::~RecordingHost() {
  // This puts HostCapture's callback back; the base destructor, which runs afterwards, then
  // restores the one before it. The files are closed after new records have stopped coming here.
  SetHostCallback(capture_);
  g_recorder.store(nullptr);
  StopRecording();
}

bool RecordingHost::Record(uint64_t kind, uint32_t source, const std::string& path) {
  // The file is opened before the old sink is touched, so a failed open leaves a running recording
  // as it was.
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  std::lock_guard<std::mutex> guard(mutex_);
  // Recording the same kind and source again closes the old file and forgets its frames, but the
  // totals in counts_ go on.
  Sink& sink = sinks_[{kind, source}];
  if (sink.file != nullptr) fclose(sink.file);
  sink.file = file;
  sink.frames.clear();
  return true;
}

void RecordingHost::StopRecording() {
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto& entry : sinks_) {
    if (entry.second.file != nullptr) fclose(entry.second.file);
    // A null file stops the recording while the kept frames stay readable through Frames(). It
    // also makes a second call harmless.
    entry.second.file = nullptr;
  }
}

std::vector<RecordedFrame> RecordingHost::Frames(uint64_t kind, uint32_t source) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = sinks_.find({kind, source});
  return it != sinks_.end() ? it->second.frames : std::vector<RecordedFrame>();
}

size_t RecordingHost::Count(uint64_t kind, uint32_t source) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = counts_.find({kind, source});
  return it != counts_.end() ? it->second : 0;
}

size_t RecordingHost::Received() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return received_;
}

void RecordingHost::KeepMediaPayloads(bool keep) {
  std::lock_guard<std::mutex> guard(mutex_);
  keepMedia_ = keep;
}

int RecordingHost::Callback(HostRecord* record, void* reserved) {
  RecordingHost* self = g_recorder.load();
  if (self == nullptr || record == nullptr) return 0;
  bool skipCapture = false;
  {
    std::lock_guard<std::mutex> guard(self->mutex_);
    // The index is the count before this record, so the first gets 0. Records of every kind
    // advance it, which lets a frame be placed among the others.
    const size_t index = self->received_++;
    if (record->kind == kRecordVideo || record->kind == kRecordAudio) {
      if (!self->keepMedia_) skipCapture = true;
      ++self->counts_[{record->kind, static_cast<uint32_t>(record->source)}];
      auto it = self->sinks_.find({record->kind, static_cast<uint32_t>(record->source)});
      if (it != self->sinks_.end() && it->second.file != nullptr) {
        if (record->payload != 0 && record->payloadLength != 0) {
          const void* bytes = reinterpret_cast<const void*>(static_cast<uintptr_t>(record->payload));
          fwrite(bytes, 1, record->payloadLength, it->second.file);
          // Flushing after each frame lets the file be decoded while the recording is still
          // running.
          fflush(it->second.file);
        }
        // A record with an empty payload adds nothing to the file but still gets its entry here.
        RecordedFrame frame;
        frame.format = record->format;
        frame.seconds = record->u.media.seconds;
        frame.milliseconds = record->u.media.milliseconds;
        frame.frameType = record->u.media.frameType;
        frame.flags = record->u.media.flags;
        frame.size = record->payloadLength;
        frame.arrivalMs = WallMs();
        frame.index = index;
        it->second.frames.push_back(frame);
      }
    }
  }
  // The call is made after the lock is released, so this mutex is never held while HostCapture
  // takes its own. With keepMedia_ off, only video and audio records stop here; logs and the rest
  // are still captured.
  return skipCapture ? 0 : self->capture_(record, reserved);
}
