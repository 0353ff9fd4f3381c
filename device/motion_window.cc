// The host XML form of a motion window.
#include "device/motion_window.h"

#include <tinyxml.h>

#include <algorithm>

#include "device/xml_text.h"

namespace {

uint32_t Edge(int value) {
  return static_cast<uint32_t>(std::min<int64_t>(std::max(value, 0), kMotionCoordinateMax));
}

}  // namespace

bool ReadMotionWindow(const TiXmlElement* element, MotionWindow* window) {
  if (element == nullptr) return false;
  int left = 0, right = 0, top = 0, bottom = 0, exclude = 0;
  if (!IntAttribute(element, "Left", &left) || !IntAttribute(element, "Right", &right) ||
      !IntAttribute(element, "Top", &top) || !IntAttribute(element, "Bottom", &bottom) ||
      !IntAttribute(element, "Exclude", &exclude))
    return false;
  MotionWindow read;
  // A negative edge would wrap to a far edge as an unsigned value.
  read.left = Edge(left);
  read.right = Edge(right);
  read.top = Edge(top);
  read.bottom = Edge(bottom);
  read.include = exclude != 1;
  if (read.include) {
    int value = 0;
    if (IntAttribute(element, "Percentage", &value)) read.percentage.host.value = Snap(read.percentage.host, value);
    if (IntAttribute(element, "Sensitivity", &value))
      read.sensitivity.host.value = Snap(read.sensitivity.host, value);
  }
  *window = read;
  return true;
}

void WriteMotionWindow(const MotionWindow& window, TiXmlElement* parent) {
  TiXmlElement* element = new TiXmlElement("Motion");
  parent->LinkEndChild(element);
  element->SetAttribute("Left", static_cast<int>(window.left));
  element->SetAttribute("Top", static_cast<int>(window.top));
  element->SetAttribute("Right", static_cast<int>(window.right));
  element->SetAttribute("Bottom", static_cast<int>(window.bottom));
  element->SetAttribute("Exclude", window.include ? 0 : 1);
  if (window.include) {
    element->SetAttribute("Percentage", window.percentage.host.value);
    element->SetAttribute("Sensitivity", window.sensitivity.host.value);
  }
}
