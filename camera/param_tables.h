// The camera's fixed value tables and ranges: resolution names, frame-skip
// codes by basic frame rate, MPEG-4 bit rates, and the camera's value ranges.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The camera's ranges (min, max; step 1).
constexpr int32_t kCameraImageMin = -20;  // "alc_level", "color_gain", "color_hue"
constexpr int32_t kCameraImageMax = 20;
constexpr int32_t kCameraDetailMin = 0;  // "detail"
constexpr int32_t kCameraDetailMax = 5;
constexpr int32_t kCameraQFactorMin = 1;  // "jpeg_qfactor"
constexpr int32_t kCameraQFactorMax = 99;
constexpr int32_t kCameraThresholdMin = 1;  // detection and sensitivity thresholds
constexpr int32_t kCameraThresholdMax = 100;

// Resolutions: the name sent in "jpeg_res"/"mpeg4_res" for a size (null for
// a size the camera does not have), and the size of a value read back: the
// name as the camera writes it, with one trailing space, or "WxH".
const char* ResolutionName(uint32_t width, uint32_t height);
bool ResolutionFromText(const std::string& text, uint32_t* width, uint32_t* height);

// Frame-skip codes. A basic rate is one of 30, 25, 15 and 12.5 frames per
// second; each has its list of rates by code (0 the full rate).
constexpr int kMaxFrameSkipCodes = 7;
struct FrameRateRow {
  double basicRate;
  int count;
  double rates[kMaxFrameSkipCodes];
};
// The row of a basic rate; null for any other rate.
const FrameRateRow* FindFrameRateRow(double basicRate);
// The code whose rate, in whole frames per second (12.5 counts as 12), is
// rate; none when the row has no such rate.
std::optional<int32_t> FrameSkipCode(const FrameRateRow& row, int32_t rate);
// The rate of a code read from the camera. A code outside the row has no
// entry: the last entry (the lowest rate) stands for it and *known is false.
double FrameRateForCode(const FrameRateRow& row, int32_t code, bool* known);

// MPEG-4 bit rates in kbit/s, by host quality 1..10.
constexpr int kBitRateCount = 10;
extern const int32_t kMpeg4BitRates[kBitRateCount];
// The bit rate of a host quality, snapped to 1..10 first.
int32_t BitRateForQuality(int32_t quality);
// The host quality of a bit rate: 1 + the last position whose entry is at
// most the rate (1 at or below 64, 10 at or above 2048).
int32_t QualityForBitRate(int32_t bitRate);
