// Trigger inputs: defaults, their element, state reports, and the device's
// reading of the "Trigger" subtree.
#include "device/trigger_input.h"

#include <tinyxml.h>

#include "device/alarm_output.h"
#include "device/base_device.h"
#include "device/xml_text.h"
#include "plugin/reports.h"
#include "ptypes/clock.h"

// Carries trigger settings and states between host and camera. ReadTriggers takes the host's
// subtree and renames inputs and outputs directly, but hands polarity changes to the device's
// setters and merges their results into its own. Write produces the element for one input, and
// SetTriggerState passes only a changed state on to the host. Default names count from one, so
// index 0 becomes "Trigger Input 1".
TriggerInput::TriggerInput(uint32_t device, uint32_t inputIndex)
    : deviceNumber(device), index(inputIndex), name("Trigger Input " + std::to_string(inputIndex + 1)) {}

void TriggerInput::Write(TiXmlElement* triggerElement) const {
  TiXmlElement* input = new TiXmlElement("Input");
  triggerElement->LinkEndChild(input);
  input->SetAttribute("Number", static_cast<int>(index));
  input->SetAttribute("Name", name);
  input->SetAttribute("NormallyClosed", normallyClosed ? 1 : 0);
}

void SetTriggerState(TriggerInput* input, int32_t state, int64_t time) {
  // The initial -1 differs from 0, so a first reading of 0 is reported too.
  if (input == nullptr || state == input->lastState) return;
  input->lastState = state;
  // Only the seconds are rebased; the milliseconds come from `time` itself, which agrees while
  // kUnixEpochMs is a whole number of seconds.
  int64_t sinceEpoch = time - kUnixEpochMs;
  ReportTriggerInput(input->deviceNumber, input->index, state != 0, static_cast<int32_t>(sinceEpoch / 1000),
                     static_cast<uint32_t>(time % 1000));
}

namespace {

// A host name replaces the current one unless it is empty.
bool TakeName(const TiXmlElement* element, std::string* name) {
  // Text that is not valid UTF-8 also arrives as null, so such a name leaves the old one in place.
  const char* text = TextAttribute(element, "Name");
  if (text == nullptr || *text == '\0' || *name == text) return false;
  *name = text;
  return true;
}

}  // namespace

SettingResult BaseDevice::ReadTriggers(TiXmlElement* element, bool initial) {
  TiXmlElement* trigger = element->FirstChildElement("Trigger");
  if (trigger == nullptr) return kNoChange;
  int count = 0;
  // The counts are the camera's; a running device keeps them.
  if (initial) {
    // Counts are applied before the loops, which look inputs and outputs up by number.
    if (IntAttribute(trigger, "Inputs", &count)) SetTriggerInputCount(count);
    if (IntAttribute(trigger, "Outputs", &count)) SetOutputCount(count);
  }
  SettingResult r = kNoChange;
  for (TiXmlElement* child = trigger->FirstChildElement("Input"); child != nullptr;
       child = child->NextSiblingElement("Input")) {
    int index = 0;
    TriggerInput* input = IntAttribute(child, "Number", &index) ? GetTriggerInput(index) : nullptr;
    if (input == nullptr) continue;
    if (TakeName(child, &input->name)) r |= kRepublish;
    // Only 1 means closed. A missing attribute or an unchanged polarity calls no setter.
    int value = 0;
    // The field follows when the camera's settings are read back.
    if (!initial && IntAttribute(child, "NormallyClosed", &value) && (value == 1) != input->normallyClosed)
      r |= SetInputNormallyClosed(input->index, value == 1);
  }
  for (TiXmlElement* child = trigger->FirstChildElement("Output"); child != nullptr;
       child = child->NextSiblingElement("Output")) {
    int index = 0;
    AlarmOutput* output = IntAttribute(child, "Number", &index) ? GetOutput(index) : nullptr;
    if (output == nullptr) continue;
    if (TakeName(child, &output->name)) r |= kRepublish;
    int value = 0;
    if (!initial && IntAttribute(child, "NormallyLow", &value) && (value == 1) != output->normallyLow)
      r |= SetOutputNormallyLow(output->index, value == 1);
  }
  return r;
}
