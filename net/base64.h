// Base64 with the standard alphabet of RFC 4648 section 4, "=" padding and no
// line breaks: Basic authentication for HTTP and RTSP, and H.264 parameter
// sets in SDP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Encodes length bytes into output. The encoded size is 4 * ceil(length / 3);
// a null output returns that size without writing; an output smaller than it
// gets nothing and 0 is returned. Otherwise returns the characters written.
size_t Base64Encode(const uint8_t* input, size_t length, char* output, size_t outputSize);
// Decodes, skipping every character outside the alphabet. "=" completes the
// current group with zeros; a completed group with padding ends the decoding.
// An incomplete trailing group yields nothing. The bound 3 * ceil(length / 4)
// is returned for a null output; an output smaller than the bound gets
// nothing and 0 is returned. Otherwise returns the bytes written.
size_t Base64Decode(const char* input, size_t length, uint8_t* output, size_t outputSize);

// Convenience forms over strings.
std::string Base64Encode(const std::string& input);
std::string Base64Decode(const std::string& input);
