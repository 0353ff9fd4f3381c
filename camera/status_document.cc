// Reading the camera's status document and looking values up in it.
#include "camera/status_document.h"

#include <cmath>
#include <limits>

namespace {

typedef std::map<std::string, std::string> Section;

// One line, without its LF; nothing is trimmed (a CR stays at the end).
// Returns the section the following key lines go to: the named one, or null
// for a header whose name is empty or for a map already at its limit.
Section* ReadHeader(const std::string& line, size_t bracket, ResponseMap* map) {
  size_t begin = line.find_first_not_of(']', bracket + 1);
  if (begin == std::string::npos) return nullptr;  // "[]", "[]]": no name
  size_t end = line.find(']', begin);
  std::string name = line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  // "[]" as the camera ends its lines: the name would be the CR alone.
  if (name == "\r") return nullptr;
  auto found = map->find(name);
  if (found != map->end()) return &found->second;
  if (map->size() >= kMaxStatusSections) return nullptr;
  return &(*map)[name];
}

void ReadKeyLine(const std::string& line, Section* section) {
  size_t start = line.find_first_not_of(':');
  if (start == std::string::npos) return;
  size_t colon = line.find(':', start);
  if (colon == std::string::npos) return;
  // The camera writes "key : value" and a CR: the key text keeps the space
  // before the colon, the value text the space after it and the CR.
  size_t keyLength = colon - start;
  size_t valueLength = line.size() - colon - 1;
  if (keyLength < 2 || valueLength < 2) return;
  if (section == nullptr) return;
  std::string key = line.substr(start, keyLength - 1);
  if (section->count(key) != 0 || section->size() >= kMaxStatusKeysPerSection) return;
  (*section)[key] = line.substr(colon + 2, valueLength - 2);
}

// Leading white space as a formatted stream read skips it.
size_t SkipSpace(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                             text[i] == '\v' || text[i] == '\f'))
    ++i;
  return i;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool GetCorvaneResponseMap(const char* text, size_t length, ResponseMap* map) {
  if (length == 0 || map == nullptr) return false;
  map->clear();
  if (text == nullptr) return true;
  Section* current = nullptr;
  size_t pos = 0;
  while (pos < length) {
    size_t end = pos;
    while (end < length && text[end] != '\n') ++end;
    if (end > pos) {
      std::string line(text + pos, end - pos);
      size_t bracket = line.find('[');
      if (bracket != std::string::npos && line.size() - bracket > 2)
        current = ReadHeader(line, bracket, map);
      else
        ReadKeyLine(line, current);
    }
    pos = end + 1;
  }
  return true;
}

std::optional<std::string> FindParam(const ResponseMap& map, const std::string& section, const std::string& key) {
  auto s = map.find(section);
  if (s == map.end()) return std::nullopt;
  auto k = s->second.find(key);
  if (k == s->second.end()) return std::nullopt;
  return k->second;
}

std::optional<int32_t> ParseStatusInt(const std::string& text) {
  size_t i = SkipSpace(text);
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || !IsDigit(text[i])) return std::nullopt;
  int64_t value = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  return static_cast<int32_t>(value);
}

std::optional<double> ParseStatusFloat(const std::string& text) {
  // Read by hand: strtod follows the host process's locale, where the
  // decimal mark may be a comma, and also takes "inf", "nan" and hex.
  constexpr int kMaxDigits = 18;  // beyond this a camera value is not a rate
  size_t i = SkipSpace(text);
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  double value = 0;
  int digits = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    if (++digits > kMaxDigits) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  if (i < text.size() && text[i] == '.') {
    double scale = 0.1;
    for (++i; i < text.size() && IsDigit(text[i]); ++i) {
      if (++digits > kMaxDigits) return std::nullopt;
      value += (text[i] - '0') * scale;
      scale /= 10;
    }
  }
  if (digits == 0) return std::nullopt;
  return negative ? -value : value;
}

std::optional<int32_t> FindIntParam(const ResponseMap& map, const std::string& section, const std::string& key) {
  std::optional<std::string> text = FindParam(map, section, key);
  if (!text) return std::nullopt;
  return ParseStatusInt(*text);
}

std::optional<double> FindFloatParam(const ResponseMap& map, const std::string& section, const std::string& key) {
  std::optional<std::string> text = FindParam(map, section, key);
  if (!text) return std::nullopt;
  return ParseStatusFloat(*text);
}
