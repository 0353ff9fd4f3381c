// A camera's status document for the camera tests, as sections of key and
// value that a test edits before writing it out in the camera's line form
// ("key : value" and CR LF under "[section]" headers).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "camera/status_document.h"

struct StatusSection {
  std::string name;
  std::vector<std::pair<std::string, std::string>> keys;
};
typedef std::vector<StatusSection> StatusFixture;

// A camera answering MPEG-4 at CIF with basic rate 25 and skip code 1, one
// sensor, one alarm output, one include and one exclude window.
inline StatusFixture CameraStatus() {
  return {
      {"model_serial_param", {{"model", "X100"}}},
      {"soft_version_param", {{"soft_version", "2.1.0"}}},
      {"macadd_param", {{"macadd", "00:11:22:33:44:55"}}},
      {"model_info_param", {{"total_sensor", "1"}, {"total_alarm", "1"}}},
      {"sensor1_param", {{"event", "on"}, {"active", "open"}}},
      {"alarm1_param", {{"alarm", "off"}, {"active", "short"}}},
      {"image_q_param", {{"alc_level", "0"}, {"color_gain", "-20"}, {"color_hue", "20"}, {"detail", "3"}}},
      {"jpeg_param", {{"jpeg_enable", "off"}, {"jpeg_qfactor", "50"}, {"jpeg_frameskip", "0"}}},
      {"mpeg4_param", {{"mpeg4_enable", "on"}, {"mpeg4_bitrate", "1000"}, {"mpeg4_frameskip", "1"}}},
      {"basic_param", {{"jpeg_res", "vga "}, {"mpeg4_res", "cif "}, {"basic_f_rate", "25"}}},
      {"motion_detection_param",
       {{"detection_threshold_value", "40"},
        {"sensitivity_threshold_value", "60"},
        {"det_1", "on"},
        {"det_1_sx", "10"},
        {"det_1_sy", "5"},
        {"det_1_ex", "19"},
        {"det_1_ey", "14"},
        {"ndet_1", "on"},
        {"ndet_1_sx", "0"},
        {"ndet_1_sy", "0"},
        {"ndet_1_ex", "79"},
        {"ndet_1_ey", "59"},
        {"det_2", "off"},
        {"ndet_2", "off"}}},
  };
}

// Sets section/key to value (added when missing); a null value removes it.
inline void SetStatus(StatusFixture* status, const std::string& section, const std::string& key,
                      const char* value) {
  for (StatusSection& s : *status) {
    if (s.name != section) continue;
    for (auto it = s.keys.begin(); it != s.keys.end(); ++it) {
      if (it->first != key) continue;
      if (value == nullptr)
        s.keys.erase(it);
      else
        it->second = value;
      return;
    }
    if (value != nullptr) s.keys.emplace_back(key, value);
    return;
  }
  if (value != nullptr) status->push_back({section, {{key, value}}});
}

inline std::string StatusText(const StatusFixture& status) {
  std::string text;
  for (const StatusSection& s : status) {
    text += "[" + s.name + "]\r\n";
    for (const auto& kv : s.keys) text += kv.first + " : " + kv.second + "\r\n";
  }
  return text;
}

inline ResponseMap StatusMap(const StatusFixture& status) {
  const std::string text = StatusText(status);
  ResponseMap map;
  GetCorvaneResponseMap(text.data(), text.size(), &map);
  return map;
}
