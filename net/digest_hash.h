// The two hash functions of HTTP Digest authentication (RFC 7616 section
// 3.5): MD5 (RFC 1321) and SHA-256 (FIPS 180-4), each as lower-case hex text
// of the digest, the form the Digest computations use throughout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t kMd5Size = 16;
constexpr size_t kSha256Size = 32;

void Md5(const uint8_t* data, size_t length, uint8_t out[kMd5Size]);
void Sha256(const uint8_t* data, size_t length, uint8_t out[kSha256Size]);

std::string Md5Hex(const std::string& data);
std::string Sha256Hex(const std::string& data);
// Lower-case hex of bytes.
std::string HexText(const uint8_t* bytes, size_t length);
