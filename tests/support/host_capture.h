// Captures what the plug-in sends to the host callback, for tests that drive
// the plug-in's classes directly (without loading the module).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "plugin/host_interface.h"

struct CapturedRecord {
  HostRecord raw;                // the record as sent; its payload pointer is stale
  std::vector<uint8_t> payload;  // a copy of the payload bytes (not for kind 512)
  uint64_t kind() const { return raw.kind; }
  uint64_t level() const { return raw.u.log.level; }
  // The payload as text: a log line without its NUL, or a document.
  std::string text() const;
};

// Installs itself as the host callback for its lifetime. One at a time.
class HostCapture {
 public:
  HostCapture();
  ~HostCapture();
  HostCapture(const HostCapture&) = delete;
  HostCapture& operator=(const HostCapture&) = delete;

  std::vector<CapturedRecord> Records() const;
  std::vector<CapturedRecord> OfKind(uint64_t kind) const;
  // Log texts, of one level or (level < 0) of all.
  std::vector<std::string> Logs(int level = -1) const;
  // True when a log line contains `fragment`.
  bool Logged(const std::string& fragment) const;
  size_t CountLogged(const std::string& fragment) const;
  void Clear();

 private:
  static int Callback(HostRecord* record, void* reserved);
  mutable std::mutex mutex_;
  std::vector<CapturedRecord> records_;
  HostCallbackFn previous_;
};
