// A small scripted device for the manager and document tests: it records what
// the manager asks of it and answers as the test sets up. Installed through the
// instance's device factory.
#pragma once

#include <tinyxml.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "device/ip_device.h"
#include "net/fd_sets.h"
#include "plugin/plugin_instance.h"

struct FakeDevice;

// What every fake device does; tests set it before devices are made.
struct FakeScript {
  int fd = -1;                  // entered into the read set when >= 0
  int fdCount = 1;              // descriptors fd .. fd + fdCount - 1 are entered
  bool changedOnHandle = false;  // HandleSets answer
  std::vector<uint32_t> changing;  // numbers whose HandleSets reports a change as well
  bool readConfigAnswer = true;  // ReadConfig answer
  bool readAnalyticsAnswer = true;  // ReadAnalytics answer
  // Called from HandleSets and Tick (after counting), when set.
  std::function<void(FakeDevice&)> onHandle;
  std::function<void(FakeDevice&)> onTick;
  std::function<void(FakeDevice&)> onReadConfig;
  std::function<void(FakeDevice&)> onFill;         // FillSets, before entering fd
  std::function<void(FakeDevice&)> onWriteConfig;  // each device's part of a list
};

struct FakeLog {
  std::vector<FakeDevice*> live;
  std::vector<uint32_t> created;    // numbers, in creation order
  std::vector<uint32_t> destroyed;  // numbers, in destruction order
  FakeScript script;
};

inline FakeLog& Fakes() {
  static FakeLog log;
  return log;
}

struct FakeDevice : ipDevice {
  explicit FakeDevice(uint32_t n) : ipDevice(n) {
    Fakes().live.push_back(this);
    Fakes().created.push_back(n);
  }
  ~FakeDevice() override {
    auto& live = Fakes().live;
    for (auto it = live.begin(); it != live.end(); ++it)
      if (*it == this) {
        live.erase(it);
        break;
      }
    Fakes().destroyed.push_back(number);
  }
  int32_t FillSets(FdSet* r, FdSet*, FdSet*) override {
    ++fills;
    const FakeScript& script = Fakes().script;
    if (script.onFill) script.onFill(*this);
    if (script.fd < 0) return -1;
    for (int i = 0; i < script.fdCount; ++i) r->Set(script.fd + i);
    return script.fd + script.fdCount - 1;
  }
  bool HandleSets(FdSet* r, FdSet*, FdSet*) override {
    ++handles;
    sawReadable = Fakes().script.fd >= 0 && r->IsSet(Fakes().script.fd);
    const FakeScript& script = Fakes().script;
    readable.clear();
    for (int i = 0; script.fd >= 0 && i < script.fdCount; ++i)
      if (r->IsSet(script.fd + i)) readable.push_back(script.fd + i);
    if (script.onHandle) script.onHandle(*this);
    return script.changedOnHandle ||
           std::find(script.changing.begin(), script.changing.end(), number) != script.changing.end();
  }
  void Tick(uint32_t s, uint16_t ms) override {
    ++ticks;
    tickSeconds = s;
    tickMilliseconds = ms;
    if (Fakes().script.onTick) Fakes().script.onTick(*this);
  }
  void WriteConfig(TiXmlElement* devices) override {
    if (Fakes().script.onWriteConfig) Fakes().script.onWriteConfig(*this);
    TiXmlElement* e = devices->LinkEndChild(new TiXmlElement("Device"))->ToElement();
    e->SetAttribute("Number", static_cast<int>(number));
    e->SetAttribute("ipAddress", address);
  }
  bool ReadConfig(TiXmlElement* element, bool initial) override {
    readInitial.push_back(initial);
    if (Fakes().script.onReadConfig) Fakes().script.onReadConfig(*this);
    if (const char* a = element->Attribute("ipAddress")) address = a;
    return Fakes().script.readConfigAnswer;
  }
  void HandleWrite(TiXmlElement* element) override { writes.push_back(Tag(element)); }
  void HandleWebServices(TiXmlElement* element) override { webServices.push_back(Tag(element)); }
  bool ReadAnalytics(TiXmlElement* element, bool initial) override {
    analytics.push_back(Tag(element));
    analyticsInitial.push_back(initial);
    return Fakes().script.readAnalyticsAnswer;
  }
  static std::string Tag(const TiXmlElement* element) {
    return element->Attribute("Tag") != nullptr ? element->Attribute("Tag") : "";
  }
  void HandleData(const void* data, int32_t length, uint32_t channel) override {
    data_.emplace_back(static_cast<const char*>(data), static_cast<size_t>(length));
    channels.push_back(channel);
  }
  void NtpAddressChanged() override { ++ntpChanges; }

  int fills = 0, handles = 0, ticks = 0, ntpChanges = 0;
  bool sawReadable = false;
  std::vector<int> readable;  // the script's descriptors in the read set at the last HandleSets
  uint32_t tickSeconds = 0;
  uint16_t tickMilliseconds = 0;
  std::string address;
  std::vector<bool> readInitial;
  std::vector<std::string> writes, webServices, analytics;
  std::vector<bool> analyticsInitial;
  std::vector<std::string> data_;
  std::vector<uint32_t> channels;
};

inline ipDevice* MakeFakeDevice(uint32_t n) { return new FakeDevice(n); }

inline FakeDevice* FakeNumber(uint32_t n) {
  for (FakeDevice* d : Fakes().live)
    if (d->number == n) return d;
  return nullptr;
}

// Resets the fakes and installs their factory; the destructor removes it.
class FakeDevices {
 public:
  FakeDevices() {
    Fakes() = FakeLog();
    GetPluginInstance()->SetDeviceFactory(&MakeFakeDevice);
  }
  ~FakeDevices() { GetPluginInstance()->SetDeviceFactory(nullptr); }
};
