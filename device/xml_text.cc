// Attribute reading and UTF-8 checks on document text.
#include "device/xml_text.h"

#include <tinyxml.h>

#include <cstdint>
#include <cstring>

namespace {

// The length of the valid UTF-8 sequence at p (RFC 3629 section 4), reading
// at most `available` bytes; 0 when none begins there.
size_t SequenceLength(const unsigned char* p, size_t available) {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t extra = 0;
  uint32_t min = 0;
  uint32_t code = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    extra = 1, min = 0x80, code = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    extra = 2, min = 0x800, code = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    extra = 3, min = 0x10000, code = c & 0x07;
  } else {
    return 0;  // continuation byte without a lead, C0/C1, F5..FF
  }
  // A sequence takes extra + 1 bytes, so this stops a cut-off one before the loop reads past the
  // end: E2 82 with available 2 has extra 2 and gives 0.
  if (extra >= available) return 0;
  for (size_t i = 1; i <= extra; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    code = (code << 6) | (p[i] & 0x3F);
  }
  // The lead byte alone can't rule these out: E0 80 80 decodes to 0, below its min of 0x800, and
  // F4 90 80 80 to 0x110000.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return extra + 1;
}

}  // namespace

bool IsValidUtf8(const char* text) {
  if (text == nullptr) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  // Checking ends at the first NUL; bytes behind it in a longer string are not seen here.
  size_t left = strlen(text);
  while (left > 0) {
    size_t n = SequenceLength(p, left);
    if (n == 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

std::string ValidUtf8Text(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t left = text.size();
  while (left > 0) {
    size_t n = SequenceLength(p, left);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD REPLACEMENT CHARACTER
      // Skipping just the one byte keeps a valid character right behind a broken lead: E2 41
      // becomes U+FFFD and "A".
      n = 1;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
    }
    p += n;
    left -= n;
  }
  return out;
}

bool IsValidUtf8Tree(const TiXmlElement& element) {
  if (!IsValidUtf8(element.Value())) return false;
  for (const TiXmlAttribute* a = element.FirstAttribute(); a != nullptr; a = a->Next())
    if (!IsValidUtf8(a->Name()) || !IsValidUtf8(a->Value())) return false;
  for (const TiXmlNode* child = element.FirstChild(); child != nullptr; child = child->NextSibling()) {
    // Text, comments and other nodes that are not elements have no attributes to check, so their
    // value is enough.
    if (const TiXmlElement* e = child->ToElement()) {
      if (!IsValidUtf8Tree(*e)) return false;
    } else if (!IsValidUtf8(child->Value())) {
      return false;
    }
  }
  return true;
}

// The returned pointer is into the element's own storage, so it must not outlive the element or a
// change to that attribute.
const char* TextAttribute(const TiXmlElement* element, const char* name) {
  const char* text = element != nullptr ? element->Attribute(name) : nullptr;
  return text != nullptr && IsValidUtf8(text) ? text : nullptr;
}

bool AttributeHoldsNul(const TiXmlElement* element, const char* name) {
  if (element == nullptr) return false;
  // ValueStr keeps the full length, so a NUL inside the value can still be found.
  for (const TiXmlAttribute* a = element->FirstAttribute(); a != nullptr; a = a->Next())
    if (a->NameTStr() == name) return a->ValueStr().find('\0') != std::string::npos;
  return false;
}

// The element must not be null. On false, *value keeps what the caller put there.
bool IntAttribute(const TiXmlElement* element, const char* name, int* value) {
  return element->QueryIntAttribute(name, value) == TIXML_SUCCESS;
}

std::unique_ptr<TiXmlElement> WeekSchedule(bool record) {
  std::unique_ptr<TiXmlElement> schedule(new TiXmlElement("Schedule"));
  TiXmlElement* entry = new TiXmlElement("Entry");
  entry->SetAttribute("FirstHour", 0);
  // Hours count from 0, so a week of 7 * 24 = 168 ends at 167.
  entry->SetAttribute("LastHour", 167);
  entry->SetAttribute("Record", record ? 1 : 0);
  // The schedule takes ownership of the entry and deletes it with itself.
  schedule->LinkEndChild(entry);
  return schedule;
}
