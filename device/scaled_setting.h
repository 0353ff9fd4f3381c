// A camera setting that has one range on the camera and another towards the
// host, and the conversions between the two. Values from either side are
// bounded to their range before they are scaled, so no conversion from
// floating point to an integer can overflow.
#pragma once

#include <cstdint>

struct SettingRange {
  int32_t min = 0;
  int32_t max = 0;
  int32_t step = 0;  // 0: any value in the range
  int32_t value = 0;
};

struct ScaledSetting {
  SettingRange camera;  // the camera's range and the value last sent to or read from it
  SettingRange host;    // the host's range and the value the host sees
  bool inverted = false;  // the camera runs the other way
};

// A setting with the given host range and host value; the camera range is
// filled when the camera is read.
ScaledSetting HostScaledSetting(int32_t min, int32_t max, int32_t step, int32_t value);

// v limited to the range: below min gives min; above max gives max; then,
// with a step, lowered to the nearest min + k * step at or below it.
int32_t Snap(const SettingRange& range, int64_t v);

// Converts a host value to the camera's range and stores it as the camera
// value; the host side is not changed. Returns the camera value.
int32_t ToCamera(ScaledSetting* setting, int32_t hostValue);

// Takes a value read from the camera with the camera's range, stores it as the
// camera value and its conversion as the host value. Returns the host value.
int32_t FromCamera(ScaledSetting* setting, int32_t cameraValue, int32_t min, int32_t max, int32_t step);
