// The camera's value tables.
#include "camera/param_tables.h"

#include <algorithm>
#include <cmath>

#include "net/text_util.h"

namespace {

struct Resolution {
  uint32_t width;
  uint32_t height;
  const char* name;      // as sent
  const char* readName;  // as the status document writes it
  const char* readSize;
};

const Resolution kResolutions[] = {
    {1280, 960, "quadvga", "quadvga ", "1280x960"}, {640, 480, "vga", "vga ", "640x480"},
    {320, 240, "qvga", "qvga ", "320x240"},         {352, 288, "cif", "cif ", "352x288"},
    {176, 144, "qcif", "qcif ", "176x144"},
};

const FrameRateRow kFrameRateRows[] = {
    {30, 7, {30, 15, 10, 5, 3, 2, 1}},
    {25, 7, {25, 12.5, 10, 5, 3, 2, 1}},
    {15, 6, {15, 10, 5, 3, 2, 1}},
    {12.5, 6, {12.5, 10, 5, 3, 2, 1}},
};

}  // namespace

const int32_t kMpeg4BitRates[kBitRateCount] = {64, 128, 256, 384, 512, 768, 1024, 1536, 1792, 2048};

const char* ResolutionName(uint32_t width, uint32_t height) {
  for (const Resolution& r : kResolutions)
    if (r.width == width && r.height == height) return r.name;
  return nullptr;
}

bool ResolutionFromText(const std::string& text, uint32_t* width, uint32_t* height) {
  for (const Resolution& r : kResolutions) {
    if (text == r.readName || text == r.readSize) {
      *width = r.width;
      *height = r.height;
      return true;
    }
  }
  return false;
}

const FrameRateRow* FindFrameRateRow(double basicRate) {
  for (const FrameRateRow& row : kFrameRateRows)
    if (row.basicRate == basicRate) return &row;
  return nullptr;
}

std::optional<int32_t> FrameSkipCode(const FrameRateRow& row, int32_t rate) {
  // A rate with a fraction (12.5) is read back as its whole part (12) but
  // offered to the host rounded up (13): either names it.
  for (int i = 0; i < row.count; ++i)
    if (static_cast<int32_t>(row.rates[i]) == rate || static_cast<int32_t>(std::ceil(row.rates[i])) == rate) return i;
  return std::nullopt;
}

double FrameRateForCode(const FrameRateRow& row, int32_t code, bool* known) {
  if (known != nullptr) *known = code >= 0 && code < row.count;
  // Codes run 0 to 6; a row of six has no entry for 6, and its lowest rate
  // stands for it.
  int32_t index = std::min(std::max(code, 0), kMaxFrameSkipCodes - 1);
  return row.rates[std::min(index, row.count - 1)];
}

int32_t BitRateForQuality(int32_t quality) { return kMpeg4BitRates[std::min(std::max(quality, 1), kBitRateCount) - 1]; }

int32_t QualityForBitRate(int32_t bitRate) { return FindRange(bitRate, kMpeg4BitRates, kBitRateCount) + 1; }
