// Motion windows on the camera's 80 x 60 cell grid: the conversion between
// host coordinates (0..10000 on both axes) and cells both ways, the
// "motion_detection_param" request for a host list of windows, and the
// camera's windows and thresholds read back from its status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "camera/status_document.h"
#include "device/motion_window.h"
#include "net/url.h"

class BaseInput;
class HTTPConfigDevice;

constexpr int32_t kGridColumns = 80;
constexpr int32_t kGridRows = 60;
constexpr uint32_t kCellWidth = 125;   // host units per column
constexpr uint32_t kCellHeight = 166;  // host units per row
// The camera has four include and four exclude windows.
constexpr int kCameraWindowsPerKind = 4;

// Start column and row, end column and row; the end cell is covered.
struct CameraCells {
  int32_t sx = 0;
  int32_t sy = 0;
  int32_t ex = 0;
  int32_t ey = 0;
};

// The cells a window covers. A start edge goes to the cell it lies in; a far
// edge to the last cell it covers, so the edges FromCameraCells gives convert
// back to the same cells (10000 is column 79 and row 59). Each value is kept
// on the grid and the end no lower than the start.
CameraCells ToCameraCells(const MotionWindow& window);
// The edges of the cells: start edges at the start cells, far edges one cell
// past the end cells. Cells off the grid are first limited to it.
void FromCameraCells(const CameraCells& cells, MotionWindow* window);
// The window's edges are inside the picture and not inverted.
bool InPicture(const MotionWindow& window);

// The request for a host list (first four include and first four exclude
// windows, in list order). None, with a log line under prefix, when a window
// to be sent lies outside the picture: nothing of the list is sent.
std::optional<Url> BuildMotionRequest(HTTPConfigDevice& device, const std::vector<MotionWindow>& windows,
                                      const std::string& prefix);

// The camera's windows and thresholds from its status into the input's list.
// A missing threshold keeps the list (false); a window switched on without
// all four coordinates ends the reading there (false), keeping the windows
// read before it.
bool ApplyMotionSettings(BaseInput* input, const ResponseMap& map, const std::string& prefix);
