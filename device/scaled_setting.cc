// Conversions between a setting's camera range and its host range, in single
// precision as the host's own drivers compute them, rounded half up.
#include "device/scaled_setting.h"

#include <algorithm>
#include <cmath>

namespace {

int64_t Clamp(int64_t v, int64_t lo, int64_t hi) { return std::max(lo, std::min(v, hi)); }

// Maps v, already inside [fromMin, fromMax], onto [toMin, toMax] and rounds
// half up. The result lies within the target range up to float rounding, so
// it fits 64 bits whatever the 32-bit ranges are; Snap bounds it afterwards.
int64_t Scale(int64_t v, int64_t fromMin, int64_t fromMax, int64_t toMin, int64_t toMax) {
  if (fromMax == fromMin) return toMin;  // a one-value range: nothing to divide by
  float x = static_cast<float>(toMax - toMin) * static_cast<float>(v - fromMin) /
                static_cast<float>(fromMax - fromMin) +
            static_cast<float>(toMin);
  return static_cast<int64_t>(std::floor(x + 0.5f));
}

}  // namespace

ScaledSetting HostScaledSetting(int32_t min, int32_t max, int32_t step, int32_t value) {
  ScaledSetting s;
  s.host.min = min;
  s.host.max = max;
  s.host.step = step;
  s.host.value = value;
  return s;
}

int32_t Snap(const SettingRange& range, int64_t v) {
  if (v < range.min) return range.min;
  v = std::min<int64_t>(v, range.max);
  // A range whose max lies below its min has only min to offer.
  if (v < range.min) return range.min;
  if (range.step > 0) v -= (v - range.min) % range.step;
  return static_cast<int32_t>(v);
}

int32_t ToCamera(ScaledSetting* s, int32_t hostValue) {
  const SettingRange& host = s->host;
  SettingRange& camera = s->camera;
  int64_t hostMax = std::max(host.min, host.max);
  int64_t v = Clamp(hostValue, host.min, hostMax);
  // Measured from the end the camera starts at.
  int64_t d = s->inverted ? hostMax - v : v - host.min;
  int64_t x = Scale(host.min + d, host.min, hostMax, camera.min, camera.max);
  camera.value = Snap(camera, x);
  return camera.value;
}

int32_t FromCamera(ScaledSetting* s, int32_t cameraValue, int32_t min, int32_t max, int32_t step) {
  SettingRange& camera = s->camera;
  camera.min = min;
  camera.max = max;
  camera.step = step;
  int64_t cameraMax = std::max(min, max);
  int64_t v = Clamp(cameraValue, min, cameraMax);
  if (s->inverted) v = cameraMax - v + min;
  camera.value = Snap(camera, v);
  int64_t y = Scale(v, min, cameraMax, s->host.min, s->host.max);
  s->host.value = Snap(s->host, y);
  return s->host.value;
}
