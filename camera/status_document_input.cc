// Applying the camera's status to a video input.
#include "camera/status_document_input.h"

#include <optional>
#include <string>

#include "camera/param_tables.h"
#include "device/base_input.h"
#include "plugin/host_interface.h"
#include "stream/media_types.h"

namespace {

constexpr int32_t kJpeg = static_cast<int32_t>(CodecType::JPEG);
constexpr int32_t kMpeg4 = static_cast<int32_t>(CodecType::MPEG4);

void TakeBitRate(BaseInput* input, int32_t bitRate) {
  // The table position as it is, without snapping.
  input->quality.host.value = QualityForBitRate(bitRate);
}

void TakeQFactor(BaseInput* input, int32_t qfactor) {
  FromCamera(&input->quality, qfactor, kCameraQFactorMin, kCameraQFactorMax, 1);
}

// One codec's settings in the status document: its section and keys, and how
// its quality value becomes the host's quality.
struct CodecKeys {
  int32_t standard;
  const char* name;  // in the missing-key line
  const char* section;
  const char* qualityKey;
  const char* resolutionKey;  // in "basic_param"
  const char* skipKey;
  void (*takeQuality)(BaseInput* input, int32_t value);
};

const CodecKeys kMpeg4Keys = {kMpeg4, "mpeg4", "mpeg4_param", "mpeg4_bitrate", "mpeg4_res", "mpeg4_frameskip",
                              TakeBitRate};
const CodecKeys kJpegKeys = {kJpeg, "jpeg", "jpeg_param", "jpeg_qfactor", "jpeg_res", "jpeg_frameskip", TakeQFactor};

// Keys not found, for the one line that names them.
void AddMissing(std::string* missing, const char* key) {
  if (!missing->empty()) *missing += ", ";
  *missing += key;
}

void LogMissing(const std::string& prefix, const char* what, const std::string& missing) {
  if (!missing.empty())
    HostLog(kLogWarning, "%s could not find %s %s; kept as they were", prefix.c_str(), what, missing.c_str());
}

// The enabled codec's quality, frame rate and resolution. A key the status
// lacks (another firmware, a key not yet known to it) leaves its setting as
// it was, with a line; the rest still applies and the stream still starts.
void ApplyCodec(BaseInput* input, double* basicRate, const ResponseMap& map, const CodecKeys& keys,
                const std::string& prefix) {
  std::optional<int32_t> quality = FindIntParam(map, keys.section, keys.qualityKey);
  std::optional<std::string> resolution = FindParam(map, "basic_param", keys.resolutionKey);
  std::optional<double> rate = FindFloatParam(map, "basic_param", "basic_f_rate");
  std::optional<int32_t> skip = FindIntParam(map, keys.section, keys.skipKey);
  std::string missing;
  if (!quality) AddMissing(&missing, keys.qualityKey);
  if (!resolution) AddMissing(&missing, keys.resolutionKey);
  if (!rate) AddMissing(&missing, "basic_f_rate");
  if (!skip) AddMissing(&missing, keys.skipKey);
  LogMissing(prefix, (std::string(keys.name) + " config").c_str(), missing);
  input->standard = keys.standard;
  if (quality) keys.takeQuality(input, *quality);
  if (rate && skip) SetFrameRates(input, basicRate, *skip, *rate, prefix);
  // Without its text the size stays; the codec's choices are set all the same.
  SetResolutionFromText(input, resolution.value_or(std::string()));
}

struct ImageKey {
  const char* key;
  ScaledSetting BaseInput::*setting;
  int32_t cameraMin;
  int32_t cameraMax;
};

const ImageKey kImageKeys[] = {
    {"alc_level", &BaseInput::brightness, kCameraImageMin, kCameraImageMax},
    {"color_gain", &BaseInput::saturation, kCameraImageMin, kCameraImageMax},
    {"color_hue", &BaseInput::hue, kCameraImageMin, kCameraImageMax},
    {"detail", &BaseInput::sharpness, kCameraDetailMin, kCameraDetailMax},
};

}  // namespace

bool ApplyVideoSettings(BaseInput* input, const ResponseMap& map, const std::string& prefix) {
  // Each key on its own: one the status lacks (or that is no number) keeps
  // its setting, with a line, and the status goes on.
  std::string missing;
  for (const ImageKey& image : kImageKeys) {
    std::optional<int32_t> value = FindIntParam(map, "image_q_param", image.key);
    if (!value) {
      AddMissing(&missing, image.key);
      continue;
    }
    FromCamera(&(input->*image.setting), *value, image.cameraMin, image.cameraMax, 1);
  }
  LogMissing(prefix, "video settings", missing);
  return true;
}

bool ApplyCodecSettings(BaseInput* input, double* basicRate, const ResponseMap& map, const std::string& prefix) {
  std::optional<std::string> mpeg4 = FindParam(map, "mpeg4_param", "mpeg4_enable");
  std::optional<std::string> jpeg = FindParam(map, "jpeg_param", "jpeg_enable");
  if (!mpeg4 && !jpeg) {
    HostLog(kLogWarning, "%s mpeg4_enable and jpeg_enable missing", prefix.c_str());
    return false;
  }
  // A codec whose key is missing counts as off (a camera without that
  // codec); MPEG-4 wins when both are on.
  if (mpeg4.value_or("off") == "on") {
    ApplyCodec(input, basicRate, map, kMpeg4Keys, prefix);
    return true;
  }
  if (jpeg.value_or("off") == "on") {
    ApplyCodec(input, basicRate, map, kJpegKeys, prefix);
    return true;
  }
  HostLog(kLogWarning, "%s invalid video standard; enable either MPEG-4 or JPEG in web UI", prefix.c_str());
  return false;
}

bool SetFrameRates(BaseInput* input, double* basicRate, int32_t skipCode, double rate, const std::string& prefix) {
  // Rows are matched by exact comparison: "12.5" finds its row, while 29.97 would find none.
  const FrameRateRow* row = FindFrameRateRow(rate);
  if (row == nullptr) {
    HostLog(kLogWarning, "%s unknown basic_rate", prefix.c_str());
    return false;
  }
  *basicRate = row->basicRate;
  input->AddFramerateOptions(row->rates, static_cast<size_t>(row->count));
  bool known = false;
  double framerate = FrameRateForCode(*row, skipCode, &known);
  if (!known) {
    // Read only inside the table: a code below it stands for the full rate,
    // one beyond it for the lowest.
    HostLog(kLogWarning, "%s frame-skip code %d has no rate at basic rate %g; taking %g", prefix.c_str(), skipCode,
            row->basicRate, framerate);
  }
  // The fraction is cut off: code 1 at basic rate 25 means 12.5 and is stored as 12, which
  // FrameSkipCode accepts again on the way back.
  input->framerate = static_cast<int32_t>(framerate);
  return true;
}

bool SetResolutionFromText(BaseInput* input, const std::string& text) {
  uint32_t width = 0, height = 0;
  // An unrecognised text keeps the present size, yet the offered sizes below are still rebuilt for
  // the current codec.
  if (ResolutionFromText(text, &width, &height)) input->SetResolution(width, height);
  // Cleared first because this runs for each status applied, and the sizes would otherwise be
  // appended again.
  input->ClearResolutionOptions();
  if (input->standard == kMpeg4) {
    input->AddResolutionOption(640, 480, "VGA");
    input->AddResolutionOption(320, 240, "QVGA");
    input->AddResolutionOption(352, 288, "CIF");
    input->AddResolutionOption(176, 144, "QCIF");
  } else if (input->standard == kJpeg) {
    input->AddResolutionOption(640, 480, "VGA");
  }
  return true;
}
