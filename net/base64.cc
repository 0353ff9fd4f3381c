// Base64, RFC 4648 section 4, with "=" padding and no line breaks.
#include "net/base64.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of an alphabet character, -1 for padding, -2 for anything else.
int DecodeValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return -1;
  return -2;
}

}  // namespace

size_t Base64Encode(const uint8_t* input, size_t length, char* output, size_t outputSize) {
  size_t groups = length / 3 + (length % 3 != 0 ? 1 : 0);
  if (groups > SIZE_MAX / 4) return 0;
  size_t needed = groups * 4;
  if (output == nullptr) return needed;
  if (outputSize < needed || (input == nullptr && length > 0)) return 0;
  size_t out = 0;
  for (size_t i = 0; i < length; i += 3) {
    size_t left = length - i;
    uint32_t block = uint32_t{input[i]} << 16;
    if (left > 1) block |= uint32_t{input[i + 1]} << 8;
    if (left > 2) block |= input[i + 2];
    output[out++] = kAlphabet[(block >> 18) & 63];
    output[out++] = kAlphabet[(block >> 12) & 63];
    output[out++] = left > 1 ? kAlphabet[(block >> 6) & 63] : '=';
    output[out++] = left > 2 ? kAlphabet[block & 63] : '=';
  }
  return out;
}

size_t Base64Decode(const char* input, size_t length, uint8_t* output, size_t outputSize) {
  size_t bound = (length / 4 + (length % 4 != 0 ? 1 : 0)) * 3;
  if (output == nullptr) return bound;
  if (outputSize < bound || (input == nullptr && length > 0)) return 0;
  size_t out = 0;
  uint32_t block = 0;
  int filled = 0;   // characters of the current group, padding included
  int padding = 0;  // "=" characters in the current group
  for (size_t i = 0; i < length; ++i) {
    int value = DecodeValue(input[i]);
    if (value == -2) continue;
    if (value == -1) {
      ++padding;
      value = 0;
    } else if (padding > 0) {
      // Data after padding inside a group: the group is already cut short,
      // treat the character as more padding so that nothing is invented.
      ++padding;
      value = 0;
    }
    block = block << 6 | static_cast<uint32_t>(value);
    if (++filled < 4) continue;
    // One "=" leaves two bytes, two or more leave one (RFC 4648 section 4).
    int bytes = padding == 0 ? 3 : padding == 1 ? 2 : padding == 2 ? 1 : 0;
    if (bytes > 0) output[out++] = static_cast<uint8_t>(block >> 16);
    if (bytes > 1) output[out++] = static_cast<uint8_t>(block >> 8);
    if (bytes > 2) output[out++] = static_cast<uint8_t>(block);
    if (padding > 0) break;
    block = 0;
    filled = 0;
  }
  return out;
}

std::string Base64Encode(const std::string& input) {
  std::string out(Base64Encode(nullptr, input.size(), nullptr, 0), '\0');
  size_t n = Base64Encode(reinterpret_cast<const uint8_t*>(input.data()), input.size(), &out[0], out.size());
  out.resize(n);
  return out;
}

std::string Base64Decode(const std::string& input) {
  std::string out(Base64Decode(nullptr, input.size(), nullptr, 0), '\0');
  size_t n = Base64Decode(input.data(), input.size(), reinterpret_cast<uint8_t*>(&out[0]), out.size());
  out.resize(n);
  return out;
}
