// One motion window as a video input keeps it and the host describes it:
// include or exclude, edges in host coordinates 0 to 10000 on both axes, and
// the window's detection percentage and sensitivity. Its host XML form is
// the "Motion" element of a "Channel". The camera's cell grid lives apart.
#pragma once

#include <cstdint>

#include "device/scaled_setting.h"

class TiXmlElement;

// Host coordinates run from 0 to this on both axes.
constexpr uint32_t kMotionCoordinateMax = 10000;

struct MotionWindow {
  bool include = false;  // false: an exclude window
  ScaledSetting percentage = HostScaledSetting(1, 100, 1, 0);   // the camera's detection threshold
  ScaledSetting sensitivity = HostScaledSetting(1, 100, 1, 0);  // the camera's sensitivity threshold
  // Left and top inclusive, right and bottom the far edge.
  uint32_t top = 0;
  uint32_t bottom = 0;
  uint32_t left = 0;
  uint32_t right = 0;
};

// One host "Motion" element. False, and `window` untouched, when "Left",
// "Right", "Top", "Bottom" or "Exclude" is missing or not a number. Edges
// outside 0..10000 are limited to it.
bool ReadMotionWindow(const TiXmlElement* element, MotionWindow* window);
// Appends one "Motion" element to `parent`.
void WriteMotionWindow(const MotionWindow& window, TiXmlElement* parent);
