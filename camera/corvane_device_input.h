// The camera's video input as far as the device needs it before streaming
// joins: it holds the values read from the camera's status (through
// status_document_input and motion_grid) and offers them to the host, but
// opens no stream. The streaming camera input takes its place.
#pragma once

#include <cstdint>
#include <string>

#include "camera/base_input.h"
#include "camera/status_document.h"

class CorvaneStatusInput : public BaseInput {
 public:
  CorvaneStatusInput(BaseDevice* device, uint32_t channel);

  // No stream: never open, never due.
  int32_t FillSets(FdSet*, FdSet*, FdSet*) override { return -1; }
  bool HandleSets(FdSet*, FdSet*, FdSet*) override { return false; }
  void Open() override {}
  void Close() override {}
  bool IsEnabled() override { return enabled_; }
  void SetEnabled(bool enabled) override { enabled_ = enabled; }
  bool IsOpen() override { return false; }
  bool ReconnectDue() override { return false; }
  void ResetReconnectTimer() override {}

  // The status document's parts, in the order the device applies them.
  bool ApplyVideoSettings(const ResponseMap& map);
  bool ApplyCodecSettings(const ResponseMap& map);
  bool ApplyMotionSettings(const ResponseMap& map);

  // The camera's basic frame rate (30, 25, 15 or 12.5); 0 until read.
  double basicFrameRate = 0;

 private:
  // The log prefix: the camera's address.
  std::string Prefix() const;
  bool enabled_ = true;
};
