// A camera's dry-contact trigger input (sensor): its host-visible name and
// polarity, and the rule that reports each state change once.
#pragma once

#include <cstdint>
#include <string>

class TiXmlElement;

class TriggerInput {
 public:
  TriggerInput(uint32_t deviceNumber, uint32_t index);

  // "Input" below the device's "Trigger" element.
  void Write(TiXmlElement* triggerElement) const;

  uint32_t deviceNumber;
  uint32_t index;
  std::string name;
  bool normallyClosed = false;
  int32_t lastState = -1;  // -1: nothing reported yet
};

// Reports `state` when it differs from the last one reported; `time` is on
// the PTypes date-time scale.
void SetTriggerState(TriggerInput* input, int32_t state, int64_t time);
