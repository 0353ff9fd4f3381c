// The camera's status document ("get_status" of param_set.cgi): bracketed
// section headers and "key : value" lines, read into a section -> key ->
// value map, and the lookups the device and its input read it with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

// Section name -> (key -> value), compared byte by byte. A section name and a
// key within a section are held once: the first occurrence wins.
typedef std::map<std::string, std::map<std::string, std::string>> ResponseMap;

// Bounds of one document. The configuration connection's buffer already
// limits a body to 64 KiB; these keep a hostile document from growing the
// map past what a camera writes (about 60 sections of 20 keys).
constexpr size_t kMaxStatusSections = 512;
constexpr size_t kMaxStatusKeysPerSection = 512;

// Parses length bytes of text (no terminating NUL needed; the bytes are not
// modified). False for length 0; a null text with a length gives an empty
// map. Lines are cut at LF; a header is a line whose text from its first "["
// on is longer than 2 characters; other lines split at their first ":" (after
// any leading colons) into key (without its last character) and value
// (without its first and last), both at least 2 characters before trimming.
// A header whose name is empty (or only the line's CR) opens a section no
// lookup finds; key lines before the first header are dropped.
bool GetCorvaneResponseMap(const char* text, size_t length, ResponseMap* map);

// Exact lookup of section, then key.
std::optional<std::string> FindParam(const ResponseMap& map, const std::string& section, const std::string& key);
// The value as a decimal integer: leading white space and a sign accepted,
// reading stops at the first non-digit; no digit or a value outside 32 bits
// counts as missing.
std::optional<int32_t> FindIntParam(const ResponseMap& map, const std::string& section, const std::string& key);
// The value as a decimal number with an optional fraction ("12.5"), read
// the same way and independent of the process locale.
std::optional<double> FindFloatParam(const ResponseMap& map, const std::string& section, const std::string& key);

// The readers behind the two numeric lookups, for the fuzzer and the tests.
std::optional<int32_t> ParseStatusInt(const std::string& text);
std::optional<double> ParseStatusFloat(const std::string& text);
