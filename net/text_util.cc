// Small text helpers shared by the protocol parsers and the camera driver.
#include "net/text_util.h"

#include <cstdio>

#include "ptypes/ptypes.h"

namespace {

bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Unlike IsTrimmed, takes vertical tab and form feed too.
bool IsStreamSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

void Trim(std::string& text) {
  size_t end = text.size();
  while (end > 0 && IsTrimmed(text[end - 1])) --end;
  size_t begin = 0;
  while (begin < end && IsTrimmed(text[begin])) ++begin;
  // The tail goes first, while end still counts from the original start.
  text.erase(end);
  text.erase(0, begin);
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Text after the last delimiter is not returned: "a,b" gives "a" and position 2, then an empty
// string with position still 2. An empty token also returns empty, but moves position past its
// delimiter.
std::string NextToken(const std::string& text, size_t& position, const std::string& delimiter) {
  if (position > text.size()) return std::string();
  size_t found = text.find(delimiter, position);
  if (found == std::string::npos) return std::string();
  std::string token = text.substr(position, found - position);
  position = found + delimiter.size();
  return token;
}

// Each character of delimiters separates, and runs count as one, so no token is empty. With
// maxCount 2, "a,,b;c" split at ",;" gives "a" and "b"; the rest is dropped.
std::vector<std::string> Split(const std::string& text, const std::string& delimiters, int maxCount) {
  std::vector<std::string> tokens;
  size_t pos = 0;
  while (maxCount < 0 || tokens.size() < static_cast<size_t>(maxCount)) {
    size_t begin = text.find_first_not_of(delimiters, pos);
    if (begin == std::string::npos) break;
    size_t end = text.find_first_of(delimiters, begin);
    if (end == std::string::npos) end = text.size();
    tokens.push_back(text.substr(begin, end - begin));
    pos = end;
  }
  return tokens;
}

namespace {

// Upper-cased digit value; a character that is no digit counts as its code.
unsigned HexValue(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 'a' && u <= 'z') u = static_cast<unsigned char>(u - 'a' + 'A');
  if (u >= '0' && u <= '9') return u - '0';
  if (u >= 'A' && u <= 'F') return u - 'A' + 10;
  return u;
}

}  // namespace

bool HexToBytes(const std::string& text, std::vector<uint8_t>* out) {
  if (out == nullptr) return true;
  out->clear();
  out->reserve(text.size() / 2);
  // An odd last character is dropped.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    // The mask keeps the low byte when a non-digit overflows it: "G1" gives 71 * 16 + 1 = 1137,
    // stored as 113.
    out->push_back(static_cast<uint8_t>((HexValue(text[i]) * 16 + HexValue(text[i + 1])) & 0xff));
  }
  return true;
}

// Index of the last entry not above value, given an ascending table: for 10, 20, 30, value 20
// gives 1 and 99 gives 2. Below the first entry it is 0, as for a null or empty table.
int FindRange(int32_t value, const int32_t* table, int count) {
  if (table == nullptr || count <= 0) return 0;
  if (value <= table[0]) return 0;
  if (count < 2) return count - 1;
  for (int i = 0; i + 1 < count; ++i) {
    if (table[i] <= value && value < table[i + 1]) return i;
  }
  return count - 1;
}

bool MapGet(const std::map<std::string, std::string>& map, const std::string& key, std::string* value) {
  auto it = map.find(key);
  // An absent key leaves value untouched.
  if (it == map.end()) return false;
  if (value != nullptr) *value = it->second;
  return true;
}

std::string FormatDateTime(int64_t time) {
  if (!pt::isvalid(time)) return "invdatetime";
  std::string text = pt::dttostring(time, "%m/%d/%Y %I:%M:%S");
  char ms[8];
  snprintf(ms, sizeof(ms), ".%03d", static_cast<int>(time % 1000));
  return text + ms;
}

bool ReadUnsignedDecimal(const std::string& text, uint64_t max, uint64_t* value) {
  size_t i = 0;
  while (i < text.size() && IsStreamSpace(text[i])) ++i;
  if (i >= text.size() || text[i] < '0' || text[i] > '9') {
    *value = 0;
    return false;
  }
  uint64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    unsigned digit = static_cast<unsigned>(text[i] - '0');
    // Tested before multiplying, so v cannot wrap: with max 255, v 25 and digit 6 is refused and
    // value becomes 255.
    if (v > max / 10 || (v == max / 10 && digit > max % 10)) {
      *value = max;
      return false;
    }
    v = v * 10 + digit;
  }
  *value = v;
  // Text after the digits is ignored: "12ab" gives 12.
  return true;
}

size_t EscapeControls(const char* text, char* out, size_t size) {
  static const char kHex[] = "0123456789abcdef";
  size_t length = 0;
  for (; *text != '\0'; ++text) {
    const unsigned char byte = static_cast<unsigned char>(*text);
    const bool control = byte < 0x20 || byte == 0x7F;
    const size_t need = control ? 4 : 1;
    if (length + need > size - 1) break;
    if (control) {
      out[length++] = '\\';
      out[length++] = 'x';
      out[length++] = kHex[byte >> 4];
      out[length++] = kHex[byte & 0x0F];
    } else {
      out[length++] = *text;
    }
  }
  out[length] = '\0';
  return length;
}
