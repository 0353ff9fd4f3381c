// Feeds arbitrary values to the range conversions and arbitrary host
// "Input" and "Channel" elements to a video input, and checks that whatever
// reaches the camera lies in the range the input offers, that the camera's
// values held by the input stay as they were, and that the input's elements
// still print as a document that parses.
//
// Input: 25 bytes of conversion (camera min, camera max, step, host min, host
// max and a value as little-endian signed 32-bit words, then a byte whose
// bit 0 inverts the setting and bit 1 marks the settings as initial), then
// the text of one or more elements.
#include <tinyxml.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device/base_input.h"
#include "device/motion_window.h"
#include "device/scaled_setting.h"
#include "plugin/host_interface.h"
#include "support/test_device.h"

namespace {

[[noreturn]] void Fail(const char* what, long long value) {
  fprintf(stderr, "invariant broken: %s (%lld)\n", what, value);
  abort();
}

void InRange(const char* what, int64_t v, int64_t lo, int64_t hi) {
  if (v < lo || v > hi) Fail(what, v);
}

// A device that checks every value the input pushes to the camera.
class CheckingDevice : public TestDevice {
 public:
  CheckingDevice() : TestDevice(3) {}
  SettingResult SetBrightness(BaseInput*, int32_t v) override { return Image("Brightness", v); }
  SettingResult SetContrast(BaseInput*, int32_t v) override { return Image("Contrast", v); }
  SettingResult SetSharpness(BaseInput*, int32_t v) override { return Image("Sharpness", v); }
  SettingResult SetSaturation(BaseInput*, int32_t v) override { return Image("Saturation", v); }
  SettingResult SetHue(BaseInput*, int32_t v) override { return Image("Hue", v); }
  SettingResult SetStandard(BaseInput* input, int32_t v) override {
    InRange("Standard", v, input->minStandard, input->maxStandard);
    if (!IsVideoCodec(static_cast<CodecType>(v))) Fail("Standard names no video codec", v);
    return kNoChange;
  }
  SettingResult InitStandard(BaseInput* input, int32_t v) override { return SetStandard(input, v); }
  SettingResult SetResolution(BaseInput* input, uint32_t width, uint32_t height) override {
    if (!input->OffersResolution(width, height)) Fail("resolution not offered", width);
    return kNoChange;
  }
  SettingResult SetFramerate(BaseInput* input, int32_t v) override {
    if (!input->OffersFramerate(v)) Fail("frame rate not offered", v);
    return kNoChange;
  }
  SettingResult SetQuality(BaseInput*, int32_t v) override {
    InRange("Quality", v, 1, 10);
    return kNoChange;
  }
  SettingResult SetMotionWindows(BaseInput*, const std::vector<MotionWindow>& windows) override {
    if (windows.empty() || windows.size() > kMaxHostMotionWindows) Fail("window count", windows.size());
    for (const MotionWindow& w : windows) {
      InRange("window left", w.left, 0, kMotionCoordinateMax);
      InRange("window right", w.right, 0, kMotionCoordinateMax);
      InRange("window top", w.top, 0, kMotionCoordinateMax);
      InRange("window bottom", w.bottom, 0, kMotionCoordinateMax);
      InRange("window percentage", w.percentage.host.value, 0, 100);
      InRange("window sensitivity", w.sensitivity.host.value, 0, 100);
    }
    return kNoChange;
  }

 private:
  SettingResult Image(const char* what, int32_t v) {
    InRange(what, v, 1, 100);
    return kNoChange;
  }
};

int32_t Word(const uint8_t* p) {
  uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
               static_cast<uint32_t>(p[3]) << 24;
  int32_t out;
  memcpy(&out, &v, sizeof out);
  return out;
}

void CheckConversions(const uint8_t* p, bool inverted) {
  int32_t cameraMin = Word(p), cameraMax = Word(p + 4), step = Word(p + 8);
  int32_t hostMin = Word(p + 12), hostMax = Word(p + 16), value = Word(p + 20);
  // Every result lies in its range; a range upside down has only its min.
  auto check = [](const char* what, int32_t v, int32_t lo, int32_t hi) {
    if (hi < lo) {
      if (v != lo) Fail(what, v);
    } else {
      InRange(what, v, lo, hi);
    }
  };
  ScaledSetting s = HostScaledSetting(hostMin, hostMax, 1, -1);
  s.inverted = inverted;
  int32_t host = FromCamera(&s, value, cameraMin, cameraMax, step);
  check("FromCamera host value", host, hostMin, hostMax);
  check("FromCamera camera value", s.camera.value, cameraMin, cameraMax);
  int32_t camera = ToCamera(&s, value);
  check("ToCamera camera value", camera, cameraMin, cameraMax);
  if (s.host.value != host) Fail("ToCamera changed the host value", s.host.value);
  SettingRange range = s.camera;
  check("Snap", Snap(range, static_cast<int64_t>(value) * 3), cameraMin, cameraMax);

  // Against the rule stated here, for ranges the right way up: a value is
  // limited to its range, mapped linearly (from the other end when
  // inverted) and lowered onto the step grid, so it lies on the grid and
  // within one step (one unit without a step) of the exact image, give or
  // take the single precision the conversion is computed in.
  if (cameraMin >= cameraMax || hostMin >= hostMax || step < 0) return;
  auto reference = [](double v, double fromMin, double fromMax, double toMin, double toMax) {
    return toMin + (v - fromMin) * (toMax - toMin) / (fromMax - fromMin);
  };
  auto onGrid = [&](int64_t v) { return step == 0 || (v - cameraMin) % step == 0; };
  const double grid = step > 0 ? step : 1;
  const int64_t h = std::min<int64_t>(std::max<int64_t>(value, hostMin), hostMax);
  const double hostImage = inverted ? hostMax - (h - hostMin) : h;
  const double exactCamera = reference(hostImage, hostMin, hostMax, cameraMin, cameraMax);
  const double precision = 1e-6 * (std::fabs(static_cast<double>(cameraMin)) + std::fabs(static_cast<double>(cameraMax)));
  if (!onGrid(camera) || std::fabs(camera - exactCamera) > grid + 1 + precision) Fail("ToCamera off the linear map", camera);
  // Snap: the largest grid point at or below the limited value.
  const int64_t big = static_cast<int64_t>(value) * 3;
  const int64_t limited = std::min<int64_t>(std::max<int64_t>(big, cameraMin), cameraMax);
  const int64_t snapped = step > 0 ? cameraMin + (limited - cameraMin) / step * step : limited;
  if (Snap(range, big) != snapped) Fail("Snap", Snap(range, big));
}

bool Parses(const TiXmlElement& element) {
  TiXmlPrinter printer;
  printer.SetStreamPrinting();
  element.Accept(&printer);
  TiXmlDocument document;
  document.Parse(printer.CStr());
  return !document.Error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetHostCallback(nullptr);
  if (size < 25) return 0;
  CheckConversions(data, (data[24] & 1) != 0);
  const bool initial = (data[24] & 2) != 0;

  CheckingDevice device;
  device.SetVideoInputCount(1);
  TestInput* input = device.Input(0);
  input->standIns = false;
  input->minStandard = 0;
  input->maxStandard = 4;
  input->standard = 4;
  const double rates[] = {25, 12.5, 10, 5, 3, 2, 1};
  input->AddFramerateOptions(rates, 7);
  input->framerate = 25;
  input->SetResolution(640, 480);
  input->AddResolutionOption(640, 480, "VGA");
  input->AddResolutionOption(176, 144, "");
  input->quality.host.value = 5;
  input->SetMotionWindowMode(false, 8);

  std::string text(reinterpret_cast<const char*>(data + 25), size - 25);
  TiXmlDocument document;
  document.Parse(text.c_str());
  for (TiXmlElement* element = document.FirstChildElement(); element != nullptr;
       element = element->NextSiblingElement()) {
    if (std::string(element->Value()) == "Channel")
      input->ReadChannelElement(element, initial);
    else
      input->ReadInputElement(element, initial);
  }

  // Camera values change only when the camera's status is read back.
  if (input->standard != 4 || input->framerate != 25 || input->quality.host.value != 5 ||
      input->brightness.host.value != -1 || input->currentResolution.width != 640 || !input->motionWindows.empty())
    Fail("a camera value changed", 0);
  for (const SettingRange* r : {&input->preMotion, &input->postMotion}) {
    InRange("motion time", r->value, 0, 10000);
    if (r->value % 1000 != 0) Fail("motion time off its step", r->value);
  }

  TiXmlElement parent("Parent");
  input->WriteInputElement(&parent);
  input->WriteCodecCapabilities(&parent);
  input->WriteChannelElement(&parent);
  if (!Parses(parent)) Fail("the input's elements do not parse", 0);
  return 0;
}
