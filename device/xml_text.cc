// Attribute reading and UTF-8 checks on host document text.
#include "device/xml_text.h"

#include <tinyxml.h>

#include <cstdint>

bool IsValidUtf8(const char* text) {
  if (text == nullptr) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0) {
    unsigned char c = *p;
    int extra = 0;
    uint32_t min = 0;
    uint32_t code = 0;
    if (c < 0x80) {
      ++p;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1, min = 0x80, code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2, min = 0x800, code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3, min = 0x10000, code = c & 0x07;
    } else {
      return false;  // continuation byte without a lead, C0/C1, F5..FF
    }
    ++p;
    for (int i = 0; i < extra; ++i, ++p) {
      if ((*p & 0xC0) != 0x80) return false;  // also stops at the terminating NUL
      code = (code << 6) | (*p & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
  }
  return true;
}

bool IsValidUtf8Tree(const TiXmlElement& element) {
  if (!IsValidUtf8(element.Value())) return false;
  for (const TiXmlAttribute* a = element.FirstAttribute(); a != nullptr; a = a->Next())
    if (!IsValidUtf8(a->Name()) || !IsValidUtf8(a->Value())) return false;
  for (const TiXmlNode* child = element.FirstChild(); child != nullptr; child = child->NextSibling()) {
    if (const TiXmlElement* e = child->ToElement()) {
      if (!IsValidUtf8Tree(*e)) return false;
    } else if (!IsValidUtf8(child->Value())) {
      return false;
    }
  }
  return true;
}

const char* TextAttribute(const TiXmlElement* element, const char* name) {
  const char* text = element != nullptr ? element->Attribute(name) : nullptr;
  return text != nullptr && IsValidUtf8(text) ? text : nullptr;
}

bool IntAttribute(const TiXmlElement* element, const char* name, int* value) {
  return element->QueryIntAttribute(name, value) == TIXML_SUCCESS;
}
