// Reading the module's documents: an element's attributes and children, where
// the element itself may be missing.
#pragma once

#include <tinyxml.h>

#include <string>

namespace refhost_xml {

// The attribute as a whole number; fallback when the element or attribute is
// missing or not a number.
inline int IntAttr(const TiXmlElement* element, const char* name, int fallback) {
  int value = fallback;
  if (element == nullptr || element->QueryIntAttribute(name, &value) != TIXML_SUCCESS) return fallback;
  return value;
}

inline std::string TextAttr(const TiXmlElement* element, const char* name) {
  const char* value = element != nullptr ? element->Attribute(name) : nullptr;
  return value != nullptr ? value : "";
}

inline const TiXmlElement* Child(const TiXmlElement* element, const char* name) {
  return element != nullptr ? element->FirstChildElement(name) : nullptr;
}

}  // namespace refhost_xml
