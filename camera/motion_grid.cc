// Motion windows between host coordinates and the camera's cell grid.
#include "camera/motion_grid.h"

#include <algorithm>

#include "camera/param_request.h"
#include "camera/param_tables.h"
#include "device/base_input.h"
#include "plugin/host_interface.h"

namespace {

// Clamps to 0..cells - 1; with 12 cells, -3 gives 0 and 12 gives 11. The 64-bit parameter takes
// both unsigned quotients and signed camera values without a sign change.
int32_t Limit(int64_t value, int32_t cells) {
  return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(value, 0), cells - 1));
}

// The cell holding a start edge.
int32_t StartCell(uint32_t edge, uint32_t cellSize, int32_t cells) { return Limit(edge / cellSize, cells); }

// The last cell a far edge covers: the cell holding edge - 1.
int32_t EndCell(uint32_t edge, uint32_t cellSize, int32_t cells) {
  // Far edges are exclusive: with cells 100 units wide, edge 200 still ends in cell 1 and 201
  // reaches cell 2. Edge 0 is handled apart because the unsigned edge - 1 would wrap round and
  // land in the last cell.
  return edge == 0 ? 0 : Limit((edge - 1) / cellSize, cells);
}

void AddCells(Url* url, const std::string& name, const CameraCells& cells) {
  url->AddParam(name + "_sx", cells.sx);
  url->AddParam(name + "_sy", cells.sy);
  url->AddParam(name + "_ex", cells.ex);
  url->AddParam(name + "_ey", cells.ey);
}

// One camera window k of one kind ("det_" or "ndet_"): none when it is off,
// false when it is on without all four coordinates.
bool ReadCameraWindow(const ResponseMap& map, const std::string& name, std::optional<CameraCells>* cells) {
  // Cleared first, so a true return with no value means the window is off, and a failed read
  // leaves no earlier cells behind.
  cells->reset();
  std::optional<std::string> on = FindParam(map, "motion_detection_param", name);
  // A missing parameter counts as off, as does any text other than exactly "on".
  if (!on || *on != "on") return true;
  std::optional<int32_t> sx = FindIntParam(map, "motion_detection_param", name + "_sx");
  std::optional<int32_t> sy = FindIntParam(map, "motion_detection_param", name + "_sy");
  std::optional<int32_t> ex = FindIntParam(map, "motion_detection_param", name + "_ex");
  std::optional<int32_t> ey = FindIntParam(map, "motion_detection_param", name + "_ey");
  if (!sx || !sy || !ex || !ey) return false;
  CameraCells read;
  read.sx = *sx;
  read.sy = *sy;
  read.ex = *ex;
  read.ey = *ey;
  *cells = read;
  return true;
}

}  // namespace

// Windows grow outward to whole cells: with cells 100 units wide, 150 to 250 becomes cells 1 to 2.
// The end cell is never before the start cell, so an empty window from 200 to 200 still covers
// cell 2.
CameraCells ToCameraCells(const MotionWindow& window) {
  CameraCells cells;
  cells.sx = StartCell(window.left, kCellWidth, kGridColumns);
  cells.sy = StartCell(window.top, kCellHeight, kGridRows);
  cells.ex = std::max(cells.sx, EndCell(window.right, kCellWidth, kGridColumns));
  cells.ey = std::max(cells.sy, EndCell(window.bottom, kCellHeight, kGridRows));
  return cells;
}

// The end cell is inclusive and the window's far edge exclusive, hence the + 1: with cells 100
// units wide, cells 2 to 4 become 200 to 500, which ToCameraCells turns back into 2 to 4. Cells
// outside the grid are clamped, and an end before its start gives a single cell.
void FromCameraCells(const CameraCells& cells, MotionWindow* window) {
  int32_t sx = Limit(cells.sx, kGridColumns);
  int32_t sy = Limit(cells.sy, kGridRows);
  int32_t ex = std::max(sx, Limit(cells.ex, kGridColumns));
  int32_t ey = std::max(sy, Limit(cells.ey, kGridRows));
  window->left = static_cast<uint32_t>(sx) * kCellWidth;
  window->top = static_cast<uint32_t>(sy) * kCellHeight;
  window->right = static_cast<uint32_t>(ex + 1) * kCellWidth;
  window->bottom = static_cast<uint32_t>(ey + 1) * kCellHeight;
}

// Left and top need no maximum of their own, being bounded by right and bottom. Equal edges pass.
bool InPicture(const MotionWindow& window) {
  return window.right <= kMotionCoordinateMax && window.bottom <= kMotionCoordinateMax &&
         window.left <= window.right && window.top <= window.bottom;
}

std::optional<Url> BuildMotionRequest(HTTPConfigDevice& device, const std::vector<MotionWindow>& windows,
                                      const std::string& prefix) {
  std::vector<MotionWindow> include, exclude;
  for (const MotionWindow& window : windows) {
    std::vector<MotionWindow>& list = window.include ? include : exclude;
    // Windows beyond the camera's limit are dropped before the picture check, so a surplus window
    // cannot make the request fail.
    if (list.size() >= static_cast<size_t>(kCameraWindowsPerKind)) continue;
    if (!InPicture(window)) {
      HostLog(kLogWarning, "%s motion window outside the picture (left %u, top %u, right %u, bottom %u); not sent",
              prefix.c_str(), window.left, window.top, window.right, window.bottom);
      // One bad window gives up the whole request, so the camera is not sent a partial set.
      return std::nullopt;
    }
    list.push_back(window);
  }
  // The camera has one pair of thresholds: the most demanding window's.
  int32_t detection = kCameraThresholdMin;
  int32_t sensitivity = kCameraThresholdMin;
  // Taken by value, because the camera ranges are set on the window for the conversion and the
  // caller's windows must stay as they are. Exclude windows have no say: if two include windows
  // convert to 30 and 60, 60 is sent.
  for (MotionWindow window : include) {
    window.percentage.camera = SettingRange{kCameraThresholdMin, kCameraThresholdMax, 1, 0};
    window.sensitivity.camera = SettingRange{kCameraThresholdMin, kCameraThresholdMax, 1, 0};
    detection = std::max(detection, ToCamera(&window.percentage, window.percentage.host.value));
    sensitivity = std::max(sensitivity, ToCamera(&window.sensitivity, window.sensitivity.host.value));
  }

  Url url = BuildParamRequest(device, "motion_detection_param");
  AddParamText(&url, "event", "on");
  AddParamText(&url, "effective_time", "always");
  // Every window number is sent, on or off, so that windows left on the camera from an earlier
  // setting are switched off: two include windows give det_1 and det_2 on and the remaining det_
  // numbers off.
  for (int k = 1; k <= kCameraWindowsPerKind; ++k) {
    const std::string det = "det_" + std::to_string(k);
    if (k > static_cast<int>(include.size())) {
      AddParamText(&url, det, "off");
    } else {
      // The thresholds go out once, with the first include window; without include windows they
      // are not sent.
      if (k == 1) {
        url.AddParam("detection_threshold_value", detection);
        url.AddParam("sensitivity_threshold_value", sensitivity);
      }
      AddParamText(&url, det, "on");
      AddCells(&url, det, ToCameraCells(include[k - 1]));
    }
    const std::string ndet = "ndet_" + std::to_string(k);
    if (k > static_cast<int>(exclude.size())) {
      AddParamText(&url, ndet, "off");
    } else {
      AddParamText(&url, ndet, "on");
      AddCells(&url, ndet, ToCameraCells(exclude[k - 1]));
    }
  }
  return url;
}

bool ApplyMotionSettings(BaseInput* input, const ResponseMap& map, const std::string& prefix) {
  std::optional<int32_t> detection = FindIntParam(map, "motion_detection_param", "detection_threshold_value");
  std::optional<int32_t> sensitivity = FindIntParam(map, "motion_detection_param", "sensitivity_threshold_value");
  // Checked before the windows are cleared, so a response without both thresholds leaves the
  // input's windows as they were.
  if (!detection || !sensitivity) {
    HostLog(kLogWarning, "%s could not find detection and sensitivity values", prefix.c_str());
    return false;
  }
  input->ClearMotionWindows();
  for (int k = 1; k <= kCameraWindowsPerKind; ++k) {
    // Numbers are not kept with the windows: if only det_3 is on, it is read as the first include
    // window, and BuildMotionRequest would send it as det_1.
    for (bool include : {false, true}) {
      const std::string name = (include ? "det_" : "ndet_") + std::to_string(k);
      const char* kind = include ? "include" : "exclude";
      std::optional<CameraCells> cells;
      if (!ReadCameraWindow(map, name, &cells)) {
        HostLog(kLogWarning, "%s could not find window coordinates for %s window #%i", prefix.c_str(), kind, k);
        return false;
      }
      if (!cells) continue;
      MotionWindow window;
      FromCameraCells(*cells, &window);
      // The camera's single pair of thresholds is copied to each window, exclude windows too.
      FromCamera(&window.percentage, *detection, kCameraThresholdMin, kCameraThresholdMax, 1);
      FromCamera(&window.sensitivity, *sensitivity, kCameraThresholdMin, kCameraThresholdMax, 1);
      window.include = include;
      input->AddMotionWindow(window);
      HostLog(kLogTrace, "%s added motion %s window #%d", prefix.c_str(), kind, k);
    }
  }
  return true;
}
