// The recording host callback, chained in front of HostCapture's.
#include "support/recording_host.h"

#include <atomic>

namespace {
std::atomic<RecordingHost*> g_recorder{nullptr};
}

RecordingHost::RecordingHost() : capture_(GetHostCallback()) {
  g_recorder.store(this);
  SetHostCallback(&RecordingHost::Callback);
}

RecordingHost::~RecordingHost() {
  SetHostCallback(capture_);
  g_recorder.store(nullptr);
  StopRecording();
}

bool RecordingHost::Record(uint64_t kind, uint32_t source, const std::string& path) {
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  std::lock_guard<std::mutex> guard(mutex_);
  FILE*& slot = files_[{kind, source}];
  if (slot != nullptr) fclose(slot);
  slot = file;
  return true;
}

void RecordingHost::StopRecording() {
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto& entry : files_) fclose(entry.second);
  files_.clear();
}

int RecordingHost::Callback(HostRecord* record, void* reserved) {
  RecordingHost* self = g_recorder.load();
  if (self == nullptr || record == nullptr) return 0;
  if ((record->kind == kRecordVideo || record->kind == kRecordAudio) && record->payload != 0) {
    std::lock_guard<std::mutex> guard(self->mutex_);
    auto it = self->files_.find({record->kind, static_cast<uint32_t>(record->source)});
    if (it != self->files_.end()) {
      const void* bytes = reinterpret_cast<const void*>(static_cast<uintptr_t>(record->payload));
      fwrite(bytes, 1, record->payloadLength, it->second);
      fflush(it->second);
    }
  }
  return self->capture_(record, reserved);
}
