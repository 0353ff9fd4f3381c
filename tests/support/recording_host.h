// A capturing host that also writes the bytes of each media frame record of
// chosen sources to a file, one frame after the other, as the records arrive:
// the delivered stream as the host would store it, for FFmpeg to decode.
// Everything is still captured by the HostCapture it is.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "support/host_capture.h"

class RecordingHost : public HostCapture {
 public:
  RecordingHost();
  ~RecordingHost();

  // From now on, the payload of every record of this kind (kRecordVideo or
  // kRecordAudio) from source is appended to path (created afresh).
  bool Record(uint64_t kind, uint32_t source, const std::string& path);
  // Closes every file; records that come later are only captured.
  void StopRecording();

 private:
  static int Callback(HostRecord* record, void* reserved);
  std::mutex mutex_;
  std::map<std::pair<uint64_t, uint32_t>, FILE*> files_;
  HostCallbackFn capture_;
};
