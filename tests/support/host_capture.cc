// The capturing host callback.
#include "support/host_capture.h"

#include <atomic>
#include <cstring>

namespace {
// The callback is a static function, so it finds the live capture through this pointer; that is
// why only one can exist at a time.
std::atomic<HostCapture*> g_current{nullptr};
}

std::string CapturedRecord::text() const {
  std::string s(payload.begin(), payload.end());
  // Only a log record loses its final NUL, and only one; other payloads are returned byte for
  // byte.
  if (raw.kind == kRecordLog && !s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

HostCapture::HostCapture() : previous_(GetHostCallback()) {
  // The pointer is set before the callback is installed, so the first record already finds its
  // capture.
  g_current.store(this);
  SetHostCallback(&HostCapture::Callback);
}

HostCapture::~HostCapture() {
  SetHostCallback(previous_);
  g_current.store(nullptr);
}

int HostCapture::Callback(HostRecord* record, void*) {
  HostCapture* self = g_current.load();
  if (self == nullptr || record == nullptr) return 0;
  CapturedRecord captured;
  memcpy(&captured.raw, record, sizeof(HostRecord));
  // The bytes must be copied during the call, since the pointer is not valid afterwards. A release
  // record's payload is never read. The copy is made before locking, which keeps the lock short.
  if (record->kind != kRecordRelease && record->payload != 0 && record->payloadLength != 0) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(record->payload));
    captured.payload.assign(p, p + record->payloadLength);
  }
  std::lock_guard<std::mutex> guard(self->mutex_);
  self->records_.push_back(std::move(captured));
  return 0;
}

std::vector<CapturedRecord> HostCapture::Records() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return records_;
}

std::vector<CapturedRecord> HostCapture::OfKind(uint64_t kind) const {
  std::vector<CapturedRecord> out;
  std::lock_guard<std::mutex> guard(mutex_);
  for (const auto& r : records_)
    if (r.kind() == kind) out.push_back(r);
  return out;
}

std::vector<std::string> HostCapture::Logs(int level) const {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> guard(mutex_);
  for (const auto& r : records_)
    if (r.kind() == kRecordLog && (level < 0 || r.level() == static_cast<uint64_t>(level))) out.push_back(r.text());
  return out;
}

bool HostCapture::Logged(const std::string& fragment) const { return CountLogged(fragment) > 0; }

size_t HostCapture::CountLogged(const std::string& fragment) const {
  size_t n = 0;
  // Logs() locks mutex_ itself and returns a copy, so this method must not hold the mutex when
  // calling it.
  for (const auto& line : Logs())
    if (line.find(fragment) != std::string::npos) ++n;
  return n;
}

void HostCapture::Clear() {
  std::lock_guard<std::mutex> guard(mutex_);
  records_.clear();
}
