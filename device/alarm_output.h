// A camera's alarm output (relay): on while at least one host request for it
// has started and not yet ended.
#pragma once

#include <cstdint>
#include <string>

#include "device/request_set.h"

class TiXmlElement;

class AlarmOutput {
 public:
  AlarmOutput(uint32_t deviceNumber, uint32_t index);

  // "Output" below the device's "Trigger" element.
  void Write(TiXmlElement* triggerElement) const;

  RequestSet requests;
  int32_t lastState = -1;  // -1: never applied
  uint32_t deviceNumber;
  uint32_t index;
  std::string name;
  bool normallyLow = false;
};
