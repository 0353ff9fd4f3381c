// Applying the camera's status to a video input.
#include "camera/status_document_input.h"

#include <optional>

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

// The enabled codec's quality, frame rate and resolution; false, and nothing
// changed, when one of its keys is missing.
bool ApplyCodec(BaseInput* input, double* basicRate, const ResponseMap& map, const CodecKeys& keys,
                const std::string& prefix) {
  std::optional<int32_t> quality = FindIntParam(map, keys.section, keys.qualityKey);
  std::optional<std::string> resolution = FindParam(map, "basic_param", keys.resolutionKey);
  std::optional<double> rate = FindFloatParam(map, "basic_param", "basic_f_rate");
  std::optional<int32_t> skip = FindIntParam(map, keys.section, keys.skipKey);
  if (!quality || !resolution || !rate || !skip) {
    HostLog(kLogWarning, "%s could not find %s config", prefix.c_str(), keys.name);
    return false;
  }
  input->standard = keys.standard;
  keys.takeQuality(input, *quality);
  SetFrameRates(input, basicRate, *skip, *rate, prefix);
  SetResolutionFromText(input, *resolution);
  return true;
}

}  // namespace

bool ApplyVideoSettings(BaseInput* input, const ResponseMap& map, const std::string& prefix) {
  std::optional<int32_t> alc = FindIntParam(map, "image_q_param", "alc_level");
  std::optional<int32_t> gain = FindIntParam(map, "image_q_param", "color_gain");
  std::optional<int32_t> hue = FindIntParam(map, "image_q_param", "color_hue");
  std::optional<int32_t> detail = FindIntParam(map, "image_q_param", "detail");
  if (!alc || !gain || !hue || !detail) {
    HostLog(kLogWarning, "%s could not find video settings", prefix.c_str());
    return false;
  }
  FromCamera(&input->brightness, *alc, kCameraImageMin, kCameraImageMax, 1);
  FromCamera(&input->saturation, *gain, kCameraImageMin, kCameraImageMax, 1);
  FromCamera(&input->hue, *hue, kCameraImageMin, kCameraImageMax, 1);
  FromCamera(&input->sharpness, *detail, kCameraDetailMin, kCameraDetailMax, 1);
  return true;
}

bool ApplyCodecSettings(BaseInput* input, double* basicRate, const ResponseMap& map, const std::string& prefix) {
  std::optional<std::string> mpeg4 = FindParam(map, "mpeg4_param", "mpeg4_enable");
  std::optional<std::string> jpeg = FindParam(map, "jpeg_param", "jpeg_enable");
  if (!mpeg4 || !jpeg) {
    HostLog(kLogWarning, "mpeg4_enable and jpeg_enable missing");
    return false;
  }
  // MPEG-4 wins when both are on.
  if (*mpeg4 == "on") return ApplyCodec(input, basicRate, map, kMpeg4Keys, prefix);
  if (*jpeg == "on") return ApplyCodec(input, basicRate, map, kJpegKeys, prefix);
  HostLog(kLogWarning, "%s invalid video standard; enable either MPEG-4 or JPEG in web UI", prefix.c_str());
  return false;
}

bool SetFrameRates(BaseInput* input, double* basicRate, int32_t skipCode, double rate, const std::string& prefix) {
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
  input->framerate = static_cast<int32_t>(framerate);
  return true;
}

bool SetResolutionFromText(BaseInput* input, const std::string& text) {
  uint32_t width = 0, height = 0;
  if (ResolutionFromText(text, &width, &height)) input->SetResolution(width, height);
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
