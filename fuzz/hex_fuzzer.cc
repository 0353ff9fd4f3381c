// Fuzzes HexToBytes. Invariants: one byte per pair of characters (a final
// lone character is dropped); text made of hexadecimal digits converts back
// to the same digits.
#include <cstdint>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/text_util.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<uint8_t> bytes;
  Check(HexToBytes(text, &bytes));
  Check(bytes.size() == size / 2);
  Check(HexToBytes(text, nullptr));

  std::string digits;
  for (char c : text) {
    if (isxdigit(static_cast<unsigned char>(c))) digits += static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  if (digits.size() != size) return 0;
  std::string back;
  char pair[3];
  for (uint8_t b : bytes) {
    snprintf(pair, sizeof(pair), "%02x", b);
    back += pair;
  }
  Check(back == digits.substr(0, size / 2 * 2));
  return 0;
}
