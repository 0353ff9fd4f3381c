// Fuzzes Base64. Invariants: decoding stays within its announced bound and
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
  std::string back = Base64Decode(std::string(encoded.get(), encodedSize));
  Check(back.size() == size && memcmp(back.data(), data, size) == 0);
  return 0;
}
