// Alarm outputs: defaults, their element, and the device tick that switches
// and reports them.
#include "device/alarm_output.h"

#include <tinyxml.h>

#include "device/base_device.h"
#include "plugin/reports.h"
#include "ptypes/clock.h"

AlarmOutput::AlarmOutput(uint32_t device, uint32_t outputIndex)
    : deviceNumber(device), index(outputIndex), name("Alarm Output " + std::to_string(outputIndex + 1)) {}

void AlarmOutput::Write(TiXmlElement* triggerElement) const {
  TiXmlElement* output = new TiXmlElement("Output");
  triggerElement->LinkEndChild(output);
  output->SetAttribute("Relay", 0);
  output->SetAttribute("Number", static_cast<int>(index));
  output->SetAttribute("Name", name);
  output->SetAttribute("NormallyLow", normallyLow ? 1 : 0);
}

void BaseDevice::OutputTick(AlarmOutput* output, uint32_t index, int64_t now) {
  output->requests.Expire(now);
  // A request counts from the first tick after it arrived, whatever its start.
  int32_t active = output->requests.Count() != 0 ? 1 : 0;
  if (active == output->lastState) return;
  uint32_t deviceNumber = output->deviceNumber;
  output->lastState = active;
  SetOutput(index, active != 0);
  RestartConfigTimer();
  int64_t sinceEpoch = now - kUnixEpochMs;
  ReportOutput(deviceNumber, index, active != 0, static_cast<int32_t>(sinceEpoch / 1000),
               static_cast<uint32_t>(now % 1000));
}
