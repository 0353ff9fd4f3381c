// A capturing host that also writes the bytes of each media frame record of
// chosen sources to a file, one frame after the other, as the records arrive:
// the delivered stream as the host would store it, for FFmpeg to decode. The
// fields of each recorded frame are kept with its arrival time. Everything is
// still captured by the HostCapture it is.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/host_capture.h"

// The fields of one recorded media record.
struct RecordedFrame {
  uint64_t format = 0;
  uint64_t seconds = 0;
  uint16_t milliseconds = 0;
  uint8_t frameType = 0;
  uint8_t flags = 0;
  uint32_t size = 0;
  int64_t arrivalMs = 0;  // wall clock, Unix milliseconds, when the host got it
  size_t index = 0;       // position among all records the host received
};

class RecordingHost : public HostCapture {
 public:
  RecordingHost();
  ~RecordingHost();

  // From now on, the payload of every record of this kind (kRecordVideo or
  // kRecordAudio) from source is appended to path (created afresh), and its
  // fields are kept.
  bool Record(uint64_t kind, uint32_t source, const std::string& path);
  // Closes every file; records that come later are only captured.
  void StopRecording();
  // The recorded frames of a kind and source since its file was started.
  std::vector<RecordedFrame> Frames(uint64_t kind, uint32_t source) const;
  // Records of a kind and source received so far, recorded or not.
  size_t Count(uint64_t kind, uint32_t source) const;
  // Records of any kind the host has received.
  size_t Received() const;
  // Off: media records are still recorded and counted, but not copied into
  // the capture, so the test's own memory stays flat however long it streams.
  void KeepMediaPayloads(bool keep);

 private:
  struct Sink {
    FILE* file = nullptr;
    std::vector<RecordedFrame> frames;
  };
  static int Callback(HostRecord* record, void* reserved);
  mutable std::mutex mutex_;
  std::map<std::pair<uint64_t, uint32_t>, Sink> sinks_;
  std::map<std::pair<uint64_t, uint32_t>, size_t> counts_;
  size_t received_ = 0;
  bool keepMedia_ = true;
  HostCallbackFn capture_;
};
