// Fuzzes the camera's status document parser and the device applying it.
// Invariants: the parser reads only its length (the input is copied to a
// buffer of exactly that size); every section name, key and value is text
// of the input without LF, no section is unnamed, the limits hold, a final
// LF changes nothing; a device applying the map keeps at most 8 trigger
// inputs and outputs, image and quality values in the host's ranges, and
// motion windows inside the picture whose cells survive a round trip, and
// a device list holding the camera's texts that reads back whole.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <tinyxml.h>

#include "camera/corvane_device.h"
#include "camera/corvane_input.h"
#include "camera/motion_grid.h"
#include "camera/status_document.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

bool InText(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool SameCells(const CameraCells& a, const CameraCells& b) {
  return a.sx == b.sx && a.sy == b.sy && a.ex == b.ex && a.ey == b.ey;
}

void CheckHostValue(const ScaledSetting& s) { Check(s.host.value == -1 || (s.host.value >= 1 && s.host.value <= 100)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  std::unique_ptr<char[]> buffer(new char[size == 0 ? 1 : size]);
  if (size > 0) memcpy(buffer.get(), data, size);
  const std::string text(reinterpret_cast<const char*>(data), size);

  ResponseMap map;
  bool ok = GetCorvaneResponseMap(buffer.get(), size, &map);
  Check(ok == (size != 0));
  Check(map.size() <= kMaxStatusSections);
  for (const auto& section : map) {
    Check(!section.first.empty() && section.first != "\r");
    Check(section.first.find('\n') == std::string::npos && section.first.find(']') == std::string::npos);
    Check(InText(text, "[" ) && InText(text, section.first));
    Check(section.second.size() <= kMaxStatusKeysPerSection);
    for (const auto& kv : section.second) {
      Check(!kv.first.empty() && kv.first[0] != ':');
      Check(kv.first.find('\n') == std::string::npos && kv.second.find('\n') == std::string::npos);
      Check(InText(text, kv.first) && InText(text, kv.second));
    }
  }
  // The buffer is left as it was.
  Check(size == 0 || memcmp(buffer.get(), data, size) == 0);
  if (ok) {
    const std::string more = text + "\n";
    ResponseMap again;
    Check(GetCorvaneResponseMap(more.data(), more.size(), &again));
    Check(again == map);
  }

  CorvaneDevice device(1);
  device.SetEnabled(false);  // nothing queued, nothing sent
  bool applied = device.ApplyStatus(map);
  Check(device.GetTriggerInputCount() >= 0 && device.GetTriggerInputCount() <= 8);
  Check(device.GetOutputCount() >= 0 && device.GetOutputCount() <= 8);
  CorvaneInput* input = dynamic_cast<CorvaneInput*>(device.GetVideoInput(0));
  if (applied) Check(input != nullptr);
  if (input == nullptr) return 0;
  CheckHostValue(input->brightness);
  CheckHostValue(input->saturation);
  CheckHostValue(input->hue);
  CheckHostValue(input->sharpness);
  Check(input->quality.host.value == -1 || (input->quality.host.value >= 1 && input->quality.host.value <= 10));
  Check(input->framerate >= 0 && input->framerate <= 30);
  Check(input->motionWindows.size() <= 8);
  for (const MotionWindow& window : input->motionWindows) {
    Check(InPicture(window));
    CameraCells cells = ToCameraCells(window);
    MotionWindow back;
    FromCameraCells(cells, &back);
    Check(SameCells(ToCameraCells(back), cells));
    Check(window.percentage.host.value >= 1 && window.percentage.host.value <= 100);
  }
  Check(BuildMotionRequest(device, input->motionWindows, "fuzz").has_value());

  // Printed with its declaration, as the settings file and the host get it.
  TiXmlDocument document;
  document.LinkEndChild(new TiXmlDeclaration("1.0", "", ""));
  TiXmlElement* devices = new TiXmlElement("Devices");
  document.LinkEndChild(devices);
  device.WriteConfig(devices);
  TiXmlPrinter printer;
  document.Accept(&printer);
  TiXmlDocument back;
  back.Parse(printer.CStr());
  Check(!back.Error());
  return 0;
}
