// Fuzzes the camera's status document parser and the device applying it.
//
// An input that begins with 0xFF is a document this target writes itself:
// sections of "key : value" lines as the camera writes them (a space on each
// side of the colon, a CR before each LF), with keys and values chosen by the
// fuzzer, and among them lines the camera never writes whose fate the format
// states: a key line with nothing after its colon but the CR, a one-letter
// key with no space before its colon, an empty line, a second value for a
// key (the first stays), a section named again (its keys join it), a "[]"
// header (the lines under it belong to no section). The map parsed must be
// exactly the one written, every value byte for byte.
//
// Any other input is a document as it comes. Invariants: the parser reads only its length (the input is copied to a
// buffer of exactly that size); every section name, key and value is text
// of the input without LF, no section is unnamed, the limits hold, a final
// LF changes nothing; a device applying the map keeps at most 8 trigger
// inputs and outputs, image and quality values in the host's ranges, and
// motion windows inside the picture whose cells survive a round trip, and
// a device list holding the camera's texts that reads back whole.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <tinyxml.h>

#include "fuzz/fuzz_check.h"
#include "camera/corvane_device.h"
#include "camera/corvane_input.h"
#include "camera/motion_grid.h"
#include "camera/status_document.h"

namespace {


bool InText(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool SameCells(const CameraCells& a, const CameraCells& b) {
  return a.sx == b.sx && a.sy == b.sy && a.ex == b.ex && a.ey == b.ey;
}

void CheckHostValue(const ScaledSetting& s) { Check(s.host.value == -1 || (s.host.value >= 1 && s.host.value <= 100)); }

// Text of a key or value: no LF ends the line early and no "[" makes it a
// header; a key holds no colon either.
std::string Piece(FuzzedDataProvider& in, size_t least, size_t most, bool key) {
  std::string out = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(least, most));
  for (char& c : out) {
    if (c == '\n' || c == '[' || (key && c == ':')) c = '_';
  }
  while (out.size() < least) out += 'k';
  return out;
}

// Writes a document from a structure and checks the parser gives it back.
void RoundTrip(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  ResponseMap expected;
  std::string document;
  std::map<std::string, std::string>* section = nullptr;  // null under "[]" or before any header
  std::vector<std::string> names;
  const int lines = in.ConsumeIntegralInRange<int>(0, 200);
  for (int i = 0; i < lines; ++i) {
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
      case 0: {  // a section, new or named again
        std::string name = !names.empty() && in.ConsumeBool() ? names[in.ConsumeIntegralInRange<size_t>(0, names.size() - 1)]
                                                              : Piece(in, 1, 12, true);
        for (char& c : name) {
          if (c == ']' || c == '\r') c = '_';
        }
        names.push_back(name);
        document += "[" + name + "]\r\n";
        section = &expected[name];
        break;
      }
      case 1:  // a header with no name: what follows belongs nowhere
        document += "[]\r\n";
        section = nullptr;
        break;
      case 2:  // the value missing: only the CR after the colon
        document += Piece(in, 1, 8, true) + " :\r\n";
        break;
      case 3:  // a one-letter key written without the space before the colon
        document += Piece(in, 1, 1, true) + ": " + Piece(in, 0, 8, false) + "\r\n";
        break;
      case 4:
        document += "\r\n";
        break;
      default: {  // "key : value"
        const std::string key = Piece(in, 1, 16, true);
        const std::string value = Piece(in, 0, 40, false);
        document += key + " : " + value + "\r\n";
        if (section != nullptr && section->count(key) == 0) (*section)[key] = value;
        break;
      }
    }
  }
  ResponseMap parsed;
  Check(GetCorvaneResponseMap(document.data(), document.size(), &parsed) == !document.empty());
  Check(parsed == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  if (size > 0 && data[0] == 0xFF) {
    RoundTrip(data + 1, size - 1);
    return 0;
  }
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
