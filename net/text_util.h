// Small text helpers shared by the HTTP and RTSP clients, the SDP parser, the
// depacketizers and the camera driver. Their edge behaviour is relied on by
// the callers: none of them logs, throws on bad input or keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Removes space, tab, CR and LF from both ends, in place.
void Trim(std::string& text);
// True when text begins with prefix (exact bytes); an empty prefix matches.
bool StartsWith(const std::string& text, const std::string& prefix);
// Finds delimiter from position on. Found: returns the text from position up
// to it and moves position past the delimiter. Not found (or position beyond
// the text): returns empty and leaves position unchanged.
std::string NextToken(const std::string& text, size_t& position, const std::string& delimiter);
// Tokens separated by any character of delimiters; runs of delimiters and
// delimiters at either end give no empty tokens. At most maxCount tokens are
// returned, the rest of the text being dropped; maxCount -1 means no limit.
std::vector<std::string> Split(const std::string& text, const std::string& delimiters, int maxCount = -1);
// Pairs of hexadecimal digits (either case), first digit high, to bytes.
// Characters that are not digits are not rejected: they count as their
// upper-case character code. A final unpaired digit is dropped. out may be
// null; it is replaced, not appended to. Always true.
bool HexToBytes(const std::string& text, std::vector<uint8_t>* out);
// Index of the range of an ascending table of bounds that value falls in:
// 0 when value <= table[0]; count - 1 when count < 2; the first i with
// table[i] <= value < table[i + 1]; count - 1 when value >= table[count - 1].
// An empty table (count <= 0 or null) gives 0 and is not read.
int FindRange(int32_t value, const int32_t* table, int count);
// Copies the value of key into *value when present.
bool MapGet(const std::map<std::string, std::string>& map, const std::string& key, std::string* value);
// "MM/DD/YYYY hh:mm:ss.mmm" on a 12-hour clock without AM/PM marker, from a
// PTypes date-time in milliseconds; "invdatetime" for a value that is not a
// valid date-time.
std::string FormatDateTime(int64_t time);

// Reads an unsigned decimal number of digits alone: leading white space is
// skipped and reading stops at the first non-digit. Unlike a formatted stream
// read, a sign is refused ("+1", "-1"): every caller reads a field that the
// protocol defines as digits only. False when no digit starts the text
// (*value = 0) or the value exceeds max (*value = max).
bool ReadUnsignedDecimal(const std::string& text, uint64_t max, uint64_t* value);

// Text as it may stand in a log line: each control character (below 0x20,
// and DEL) becomes "\xNN" in lower-case hexadecimal, so that text from a
// camera or the host (a reason phrase, a header, an address) can neither
// split a log record nor reach a terminal as an escape sequence. Writes at
// most size - 1 bytes and a NUL into out (size > 0), never half an escape;
// returns the length written.
size_t EscapeControls(const char* text, char* out, size_t size);
