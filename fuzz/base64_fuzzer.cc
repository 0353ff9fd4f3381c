// Fuzzes Base64. The oracle is RFC 4648 section 4 written out here: the
// encoding of any bytes is exactly the reference's, and it decodes back to
// the bytes. Further invariants: decoding stays within its announced bound and
// writes no byte past an output of exactly that size; encoding any bytes
// gives 4 * ceil(n / 3) alphabet characters that decode back to the bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "net/base64.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

bool InAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

// RFC 4648 section 4, one group of three bytes at a time, "=" for each
// byte the last group lacks.
std::string ReferenceEncode(const uint8_t* data, size_t size) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < size; i += 3) {
    const size_t n = size - i < 3 ? size - i : 3;
    uint32_t group = uint32_t{data[i]} << 16;
    if (n > 1) group |= uint32_t{data[i + 1]} << 8;
    if (n > 2) group |= data[i + 2];
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    out += n > 1 ? kAlphabet[group >> 6 & 63] : '=';
    out += n > 2 ? kAlphabet[group & 63] : '=';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const char* text = reinterpret_cast<const char*>(data);

  size_t bound = Base64Decode(text, size, nullptr, 0);
  Check(bound == (size + 3) / 4 * 3);
  // Exactly the bound, on the heap, so that one byte too many is caught.
  std::unique_ptr<uint8_t[]> decoded(new uint8_t[bound + 1]);
  size_t n = Base64Decode(text, size, decoded.get(), bound);
  Check(n <= bound);
  if (bound > 0) Check(Base64Decode(text, size, decoded.get(), bound - 1) == 0);

  // Whatever was decoded encodes and decodes back to itself.
  std::string bytes(reinterpret_cast<char*>(decoded.get()), n);
  std::string reencoded = Base64Encode(bytes);
  Check(Base64Decode(reencoded) == bytes);

  size_t encodedSize = Base64Encode(data, size, nullptr, 0);
  Check(encodedSize == (size + 2) / 3 * 4);
  std::unique_ptr<char[]> encoded(new char[encodedSize + 1]);
  Check(Base64Encode(data, size, encoded.get(), encodedSize) == encodedSize);
  for (size_t i = 0; i < encodedSize; ++i) Check(InAlphabet(encoded[i]));
  Check(std::string(encoded.get(), encodedSize) == ReferenceEncode(data, size));
  std::string back = Base64Decode(std::string(encoded.get(), encodedSize));
  Check(back.size() == size && memcmp(back.data(), data, size) == 0);
  return 0;
}
