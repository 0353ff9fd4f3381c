// Applying the camera's status to a video input.
#include "camera/status_document_input.h"

#include <optional>

#include "camera/base_input.h"
#include "camera/param_tables.h"
#include "plugin/host_interface.h"
#include "stream/media_types.h"

namespace {

constexpr int32_t kJpeg = static_cast<int32_t>(CodecType::JPEG);
constexpr int32_t kMpeg4 = static_cast<int32_t>(CodecType::MPEG4);

}  // namespace

bool ApplyVideoSettings(BaseInput* input, const ResponseMap& map, const std::string& prefix) {
  std::optional<int32_t> alc = FindIntParam(map, "image_q_param", "alc_level");
  std::optional<int32_t> gain = FindIntParam(map, "image_q_param", "color_gain");
  std::optional<int32_t> hue = FindIntParam(map, "image_q_param", "color_hue");
  std::optional<int32_t> detail = FindIntParam(map, "image_q_param", "detail");
  // The four lookups come before the first FromCamera, so a document lacking one of them cannot
  // leave the input half updated.
  if (!alc || !gain || !hue || !detail) {
    HostLog(kLogWarning, "%s could not find video settings", prefix.c_str());
    return false;
  }
  // FromCamera also records the camera's range in the setting, which ToCamera needs later to
  // convert the other way. For a setting that is not inverted and has a host range of 0 to 100, a
  // camera value of 0 in -20 to 20 becomes 100 * 20 / 40 = 50.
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
  // The exact match relies on how the document was read: from "mpeg4_enable : on" and its CR,
  // ReadKeyLine drops the space after the colon and the CR, leaving "on".
  if (*mpeg4 == "on") {
    std::optional<int32_t> bitRate = FindIntParam(map, "mpeg4_param", "mpeg4_bitrate");
    std::optional<std::string> resolution = FindParam(map, "basic_param", "mpeg4_res");
    std::optional<double> rate = FindFloatParam(map, "basic_param", "basic_f_rate");
    std::optional<int32_t> skip = FindIntParam(map, "mpeg4_param", "mpeg4_frameskip");
    // Everything the codec needs is looked up before anything is set, so a missing entry leaves
    // both the input and *basicRate as they were.
    if (!bitRate || !resolution || !rate || !skip) {
      HostLog(kLogWarning, "%s could not find mpeg4 config", prefix.c_str());
      return false;
    }
    // The standard must be set before SetResolutionFromText, which picks the offered sizes by it.
    input->standard = kMpeg4;
    // The bit rate goes through a table, not a linear scale, so the host value is set directly and
    // the camera side of quality is left alone. 1000 kbit/s lies between 768 (sixth entry) and
    // 1024, giving quality 6.
    input->quality.host.value = QualityForBitRate(*bitRate);
    // The result is not looked at: with an unknown basic rate the old frame rates stay, the
    // resolution is still taken and the call returns true.
    SetFrameRates(input, basicRate, *skip, *rate, prefix);
    SetResolutionFromText(input, *resolution);
    return true;
  }
  if (*jpeg == "on") {
    std::optional<int32_t> qfactor = FindIntParam(map, "jpeg_param", "jpeg_qfactor");
    std::optional<std::string> resolution = FindParam(map, "basic_param", "jpeg_res");
    std::optional<double> rate = FindFloatParam(map, "basic_param", "basic_f_rate");
    std::optional<int32_t> skip = FindIntParam(map, "jpeg_param", "jpeg_frameskip");
    if (!qfactor || !resolution || !rate || !skip) {
      HostLog(kLogWarning, "%s could not find jpeg config", prefix.c_str());
      return false;
    }
    input->standard = kJpeg;
    // Unlike the MPEG-4 bit rate, the q-factor is a plain range, so it is scaled and both sides of
    // quality are stored.
    FromCamera(&input->quality, *qfactor, kCameraQFactorMin, kCameraQFactorMax, 1);
    SetFrameRates(input, basicRate, *skip, *rate, prefix);
    SetResolutionFromText(input, *resolution);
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
    // Read only inside the table: a code the row lacks stands for its
    // lowest rate.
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
