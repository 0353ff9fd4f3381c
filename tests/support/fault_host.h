// A host for the fault scenarios: log lines and reports are kept with the
// plug-in clock's time they arrived at, video frames are counted and their
// bytes written to the file of the current segment, but no frame's bytes
// stay in memory, so that the process's resident memory shows the plug-in's
// own use over a long run. Installs itself as the host callback for its
// lifetime; one at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "plugin/host_interface.h"

struct FaultHostLine {
  int level = 0;
  std::string text;
  int64_t clockMs = 0;  // Clock::NowMs() when it arrived
};

struct FaultHostFrame {
  uint8_t frameType = 0;
  uint32_t size = 0;
  int64_t clockMs = 0;
  size_t segment = 0;  // the segment file it was written to
};

class FaultHost {
 public:
  explicit FaultHost(uint32_t videoSource);
  ~FaultHost();
  FaultHost(const FaultHost&) = delete;
  FaultHost& operator=(const FaultHost&) = delete;

  // From now on, video frames of the source go to path (created afresh);
  // the previous segment's file is closed. The segment's number, or -1.
  int StartSegment(const std::string& path);
  void CloseSegment();
  std::vector<std::string> SegmentFiles() const;

  // Log lines, without the streams' periodic health lines.
  std::vector<FaultHostLine> Logs() const;
  std::vector<FaultHostLine> HealthLines() const;
  size_t LogsSince(int64_t clockMs, const std::string& fragment = std::string()) const;
  // Report documents that contain fragment.
  size_t Reports(const std::string& fragment) const;
  std::vector<FaultHostLine> ReportLines() const;
  std::vector<FaultHostFrame> Frames() const;
  size_t FrameCount() const;
  // Frames of the source received after the clock time.
  size_t FramesSince(int64_t clockMs) const;
  // The clock time of the first frame received at or after clockMs, or -1.
  int64_t FirstFrameSince(int64_t clockMs) const;
  size_t AudioFrames() const;
  // The last configuration document (the device list) the plug-in sent.
  std::string LastDeviceList() const;

 private:
  static int Callback(HostRecord* record, void* reserved);
  const uint32_t source_;
  mutable std::mutex mutex_;
  std::vector<FaultHostLine> logs_;
  std::vector<FaultHostLine> health_;
  std::vector<FaultHostLine> reports_;
  std::vector<FaultHostFrame> frames_;
  std::vector<std::string> segments_;
  FILE* file_ = nullptr;
  size_t audio_ = 0;
  std::string lastList_;
  HostCallbackFn previous_;
};
