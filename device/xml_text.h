// Reading attributes of host documents, and the checks on text taken from
// them before it is kept and echoed. The plug-in prints its documents with a
// declaration, so TinyXML reads them back as UTF-8: a byte sequence that is
// not UTF-8 (a lead byte without its continuation bytes) swallows the closing
// quote on that read and breaks the device list and the settings file it is
// saved as. Such text counts as a value that does not parse. Also the
// default schedule element the video and audio inputs start with.
#pragma once

#include <memory>
#include <string>

class TiXmlElement;

// Strict UTF-8 (RFC 3629 section 4): no overlong forms, no surrogates,
// nothing above U+10FFFF. Null is not valid.
bool IsValidUtf8(const char* text);
// Text from elsewhere (a camera's identity) as it may stand in a document:
// each byte that begins no valid sequence becomes U+FFFD.
std::string ValidUtf8Text(const std::string& text);
// Every element name, attribute name and value and text in the subtree.
bool IsValidUtf8Tree(const TiXmlElement& element);
// The attribute's text when present and valid UTF-8, else null.
const char* TextAttribute(const TiXmlElement* element, const char* name);
// True when the attribute's value holds a NUL, which a character reference
// ("&#0;", "&#x0;") puts there: read as C text it would end at that point.
bool AttributeHoldsNul(const TiXmlElement* element, const char* name);
// TinyXML's integer query: false when the attribute is missing or does not
// parse, which the device documents treat alike.
bool IntAttribute(const TiXmlElement* element, const char* name, int* value);
// A default "Schedule": one "Entry" over the whole week (FirstHour 0,
// LastHour 167) with "Record" 1 or 0.
std::unique_ptr<TiXmlElement> WeekSchedule(bool record);
