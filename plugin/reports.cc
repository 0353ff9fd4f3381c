// Status and event reports: the envelope and the four leaves.
#include "plugin/reports.h"

#include <tinyxml.h>

#include "plugin/host_interface.h"
#include "plugin/plugin_instance.h"

namespace {

// Wraps `branch` (owned) into a Device element and sends it.
void SendDeviceBranch(uint32_t deviceNumber, TiXmlElement* branch) {
  // This stack element owns the linked branch and frees the whole tree on return, so callers must
  // not touch their leaf or wrapper afterwards.
  TiXmlElement device("Device");
  device.SetAttribute("Number", static_cast<int>(deviceNumber));
  device.LinkEndChild(branch);
  SendReport(device);
}

// Takes ownership of child and returns a heap element that the caller must link onward or delete;
// trees are therefore built from the leaf outwards.
TiXmlElement* Wrap(const char* name, TiXmlElement* child) {
  TiXmlElement* parent = new TiXmlElement(name);
  parent->LinkEndChild(child);
  return parent;
}

// Trigger inputs and outputs share this path and differ only in the leaf's name: Device > Trigger
// > Input or Output.
void ReportTrigger(uint32_t deviceNumber, bool output, uint32_t index, bool alarm, int32_t seconds,
                   uint32_t milliseconds) {
  TiXmlElement* leaf = new TiXmlElement(output ? "Output" : "Input");
  leaf->SetAttribute("Number", static_cast<int>(index));
  leaf->SetAttribute("Alarm", alarm ? 1 : 0);
  leaf->SetAttribute("Time", seconds);
  leaf->SetAttribute("Milliseconds", static_cast<int>(milliseconds));
  SendDeviceBranch(deviceNumber, Wrap("Trigger", leaf));
}

}  // namespace

// The document owns each node linked below it and frees them on return, so nothing here is deleted
// by hand.
void SendReport(const TiXmlElement& deviceElement) {
  TiXmlDocument document;
  document.LinkEndChild(new TiXmlDeclaration("", "", ""));
  TiXmlElement* root = new TiXmlElement("Nexo");
  document.LinkEndChild(root);
  TiXmlElement* devices = new TiXmlElement("Devices");
  root->LinkEndChild(devices);
  // The attribute is written as a decimal int: an ID of 0x00290000 goes out as 2686976.
  devices->SetAttribute("ID", static_cast<int>(GetPluginInstance()->GetID()));
  // InsertEndChild clones, where LinkEndChild would take ownership and later delete the caller's
  // element, which SendDeviceBranch keeps on its stack.
  devices->InsertEndChild(deviceElement);
  SendDocument(document, kRecordReport);
}

// Sends Device > Video > Input; the flag goes out as 1 or 0, so the end of motion is a report of
// its own.
void ReportMotion(uint32_t deviceNumber, uint32_t inputIndex, bool motion, int32_t seconds,
                  uint32_t milliseconds) {
  TiXmlElement* leaf = new TiXmlElement("Input");
  leaf->SetAttribute("Number", static_cast<int>(inputIndex));
  leaf->SetAttribute("Motion", motion ? 1 : 0);
  leaf->SetAttribute("Time", seconds);
  leaf->SetAttribute("Milliseconds", static_cast<int>(milliseconds));
  leaf->SetAttribute("Context", 0);
  SendDeviceBranch(deviceNumber, Wrap("Video", leaf));
}

void ReportChannelConnected(uint32_t deviceNumber, uint32_t inputIndex, bool connected, int32_t seconds,
                            uint32_t milliseconds) {
  TiXmlElement* leaf = new TiXmlElement("Channel");
  leaf->SetAttribute("Number", static_cast<int>(inputIndex));
  leaf->SetAttribute("Connected", connected ? 1 : 0);
  leaf->SetAttribute("Time", seconds);
  leaf->SetAttribute("Milliseconds", static_cast<int>(milliseconds));
  TiXmlElement* encoder = Wrap("Encoder", leaf);
  // The encoder number is fixed at 0; the input is told apart by the Channel leaf's Number, in
  // Device > Codec > Encoder > Channel.
  encoder->SetAttribute("Number", 0);
  SendDeviceBranch(deviceNumber, Wrap("Codec", encoder));
}

void ReportTriggerInput(uint32_t deviceNumber, uint32_t triggerIndex, bool alarm, int32_t seconds,
                        uint32_t milliseconds) {
  ReportTrigger(deviceNumber, false, triggerIndex, alarm, seconds, milliseconds);
}

void ReportOutput(uint32_t deviceNumber, uint32_t outputIndex, bool alarm, int32_t seconds,
                  uint32_t milliseconds) {
  // true selects the Output leaf; the trigger input report passes false.
  ReportTrigger(deviceNumber, true, outputIndex, alarm, seconds, milliseconds);
}
