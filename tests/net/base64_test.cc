// Base64 against the RFC 4648 section 10 vectors and the decoder's tolerance
// of characters outside the alphabet.
#include <gtest/gtest.h>

#include <cstring>

#include "net/base64.h"

namespace {

struct Vector {
  const char* plain;
  const char* encoded;
};
// RFC 4648 section 10, plus the credentials of a Basic authorization.
const Vector kVectors[] = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"},
    {"ab", "YWI="},   {"admin:secret", "YWRtaW46c2VjcmV0"},
};

TEST(Base64, Rfc4648Vectors) {
  for (const Vector& v : kVectors) {
    EXPECT_EQ(Base64Encode(std::string(v.plain)), v.encoded) << v.plain;
    EXPECT_EQ(Base64Decode(std::string(v.encoded)), v.plain) << v.encoded;
  }
}

TEST(Base64, DecodeSkipsForeignCharactersAndStopsAtPadding) {
  struct Case {
    const char* encoded;
    std::string plain;
  } cases[] = {
      {"YW I=", "ab"},
      {"Zm9v\r\nYmFy", "foobar"},
      {"\tZ m 9 v ", "foo"},
      {"Zm9v*YmFy!", "foobar"},
      {"YQ==YWJj", "a"},        // decoding ends with the padded group
      {"YWI=YWJj", "ab"},
      {"Zm9vYg", "foo"},        // an incomplete last group yields nothing
      {"Zm9vY", "foo"},
      {"====", ""},
      {"=", ""},
      {"AA==", std::string("\0", 1)},
      {"//8=", "\xff\xff"},
      {"-_-_", ""},             // the URL-safe alphabet is not this one
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Decode(std::string(c.encoded)), c.plain) << c.encoded;
  }
}

TEST(Base64, OutputSizes) {
  const uint8_t in[] = {'f', 'o', 'o', 'b'};
  // Null output: the size that would be written (encode) or the bound (decode).
  EXPECT_EQ(Base64Encode(in, 4, nullptr, 0), 8u);
  EXPECT_EQ(Base64Encode(in, 3, nullptr, 0), 4u);
  EXPECT_EQ(Base64Encode(in, 0, nullptr, 0), 0u);
  EXPECT_EQ(Base64Decode("Zm9vYg==", 8, nullptr, 0), 6u);
  EXPECT_EQ(Base64Decode("Zm9vY", 5, nullptr, 0), 6u);

  // Too small an output gets nothing at all.
  char text[8];
  memset(text, '#', sizeof(text));
  EXPECT_EQ(Base64Encode(in, 4, text, 7), 0u);
  EXPECT_EQ(std::string(text, 8), "########");
  EXPECT_EQ(Base64Encode(in, 4, text, 8), 8u);
  EXPECT_EQ(std::string(text, 8), "Zm9vYg==");

  uint8_t bytes[6];
  memset(bytes, 0xee, sizeof(bytes));
  EXPECT_EQ(Base64Decode("Zm9vYg==", 8, bytes, 5), 0u);
  EXPECT_EQ(bytes[0], 0xee);
  EXPECT_EQ(Base64Decode("Zm9vYg==", 8, bytes, 6), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 4), "foob");
  EXPECT_EQ(bytes[4], 0xee);
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (size_t n = 0; n <= all.size(); n += 37) {
    std::string part = all.substr(0, n);
    std::string encoded = Base64Encode(part);
    EXPECT_EQ(encoded.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(Base64Decode(encoded), part) << n;
  }
}

}  // namespace
