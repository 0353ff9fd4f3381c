// What a device list costs: every change the loop sees republishes the whole
// list, so building and printing it for a full table of 256 devices, and
// applying one device's element, are on the loop thread's path.
#include <benchmark/benchmark.h>
#include <tinyxml.h>

#include <memory>
#include <string>
#include <vector>

#include "device/base_device.h"
#include "device/base_input.h"
#include "plugin/host_interface.h"

namespace {

// An input with no connection behind it: the fd-set, open, close and timer hooks do nothing, so
// work done on it is BaseInput's own. It reports itself enabled whatever SetEnabled is given.
class BenchInput : public BaseInput {
 public:
  BenchInput(BaseDevice* device, uint32_t channel) : BaseInput(device, channel) {}
  int32_t FillSets(FdSet*, FdSet*, FdSet*) override { return -1; }
  bool HandleSets(FdSet*, FdSet*, FdSet*) override { return false; }
  void Open() override {}
  void Close() override {}
  bool IsEnabled() override { return true; }
  void SetEnabled(bool) override {}
  bool IsOpen() override { return false; }
  bool ReconnectDue() override { return false; }
  void ResetReconnectTimer() override {}
};

// Setters for host, credentials, port and enabled flag store into plain members that the getters
// return, so applied settings can be read back. The local address is the exception: it is dropped
// and reads back empty.
class BenchDevice : public BaseDevice {
 public:
  explicit BenchDevice(uint32_t n) : BaseDevice(n) {}
  void NtpAddressChanged() override {}
  int32_t FillConnectionSets(FdSet*, FdSet*, FdSet*) override { return -1; }
  bool HandleConnectionSets(FdSet*, FdSet*, FdSet*) override { return false; }
  void QueryCamera() override {}
  bool ConfigBusy() override { return false; }
  bool ConfigReady() override { return true; }
  void RestartConfigTimer() override {}
  std::string GetHost() override { return host_; }
  void SetHost(const std::string& h) override { host_ = h; }
  std::string GetLocalAddress() override { return std::string(); }
  void SetLocalAddress(const std::string&) override {}
  bool IsEnabled() override { return enabled_; }
  void SetEnabled(bool e) override { enabled_ = e; }
  std::string GetUsername() override { return user_; }
  void SetUsername(const std::string& u) override { user_ = u; }
  std::string GetPassword() override { return password_; }
  void SetPassword(const std::string& p) override { password_ = p; }
  uint16_t GetPort() override { return port_; }
  void SetPort(uint16_t p, bool) override { port_ = p; }
  // This class keeps no pointer to the new input, so its lifetime is the caller's concern.
  BaseInput* CreateVideoInput(uint32_t index) override { return new BenchInput(this, index); }

 private:
  std::string host_, user_, password_;
  bool enabled_ = false;
  uint16_t port_ = 0;
};

// A device element with 8 of everything; `presetsInput` >= 0 adds that input's
// 16 presets, each on its own tour position. A device reads only the first
// Presets element of a document, so each input takes a document of its own.
std::string DeviceElement(int number, int presetsInput) {
  std::string presets;
  // A negative presetsInput leaves the string empty, and the element then carries no PTZ part at
  // all.
  if (presetsInput >= 0) {
    presets = "<PTZ Enabled=\"1\"><Presets Input=\"" + std::to_string(presetsInput) +
              "\" MaxPresets=\"16\" TourEnabled=\"1\" TourDwell=\"10\" TourIdle=\"30\">";
    for (int p = 1; p <= 16; ++p)
      presets += "<Preset Number=\"" + std::to_string(p) + "\" Name=\"Preset " + std::to_string(p) +
                 "\"><Tour Position=\"" + std::to_string(p) + "\"/></Preset>";
    presets += "</Presets></PTZ>";
  }
  // Plain concatenation without XML escaping works because only integers and fixed literals go in;
  // a value containing a quote or an ampersand would need escaping first.
  return "<Device Number=\"" + std::to_string(number) +
         "\" ipAddress=\"10.1.1.5\" Port=\"80\" username=\"op\" password=\"pw\" Enabled=\"1\">"
         "<Video Inputs=\"8\"/><Audio Inputs=\"8\"/><Trigger Inputs=\"8\" Outputs=\"8\"/>" +
         presets + "</Device>";
}

// The parsed tree is destroyed on return, so the device must not hold pointers into it after
// ReadConfig.
void Apply(BaseDevice* device, const std::string& element, bool initial) {
  TiXmlDocument document;
  document.Parse(element.c_str());
  device->ReadConfig(document.RootElement(), initial);
}

// A device as the settings file brings it back: every input with its presets.
std::unique_ptr<BenchDevice> FullDevice(int number) {
  std::unique_ptr<BenchDevice> device(new BenchDevice(static_cast<uint32_t>(number)));
  // The eight documents repeat the same number, address and login and differ only in the Presets
  // input, 0 to 7, giving 8 x 16 = 128 presets per device.
  for (int input = 0; input < 8; ++input) Apply(device.get(), DeviceElement(number, input), true);
  return device;
}

void BM_WriteConfigFullTable(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<BenchDevice>> table;
  // Filling the table stays outside the timed loop: 256 devices mean 256 x 8 = 2048 documents
  // parsed first.
  for (int n = 1; n <= devices; ++n) table.push_back(FullDevice(n));
  size_t bytes = 0;
  for (auto _ : state) {
    TiXmlDocument document;
    TiXmlElement* root = new TiXmlElement("Nexo");
    // LinkEndChild hands the element to its parent, so root and list are freed with the document
    // at the end of each pass, and that cleanup is timed too.
    document.LinkEndChild(root);
    TiXmlElement* list = new TiXmlElement("Devices");
    root->LinkEndChild(list);
    for (auto& device : table) device->WriteConfig(list);
    TiXmlPrinter printer;
    // Stream printing leaves out indentation and line breaks, so list_bytes counts the compact
    // form.
    printer.SetStreamPrinting();
    document.Accept(&printer);
    bytes = printer.Size();
    benchmark::DoNotOptimize(printer.CStr());
  }
  state.counters["list_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteConfigFullTable)->Arg(1)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);

void BM_ReadConfigFullDevice(benchmark::State& state) {
  // Comes before FullDevice, so setup and timed reads both run with a null callback.
  SetHostCallback(nullptr);
  std::unique_ptr<BenchDevice> device = FullDevice(1);
  TiXmlDocument document;
  document.Parse(DeviceElement(1, 0).c_str());
  // Parsing is already done, so only ReadConfig is timed. Each pass applies the same element
  // again, with initial false where the setup passed true.
  for (auto _ : state) benchmark::DoNotOptimize(device->ReadConfig(document.RootElement(), false));
}
BENCHMARK(BM_ReadConfigFullDevice)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
