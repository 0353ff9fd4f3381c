// PTZ bookkeeping kept per video input: the host's opcode names and where each
// opcode is routed, presets, the tour and the host's time-bounded requests.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "device/request_set.h"

class BaseInput;

constexpr int kTourPositions = 16;

// Opcodes the device itself issues or routes (the host's numbering).
enum PtzOpcode : int32_t {
  kPtzZoomIn = 17,
  kPtzZoomOut = 18,
  kPtzZoomStop = 31,
  kPtzPanStop = 32,
  kPtzPanLeft = 33,
  kPtzPanRight = 34,
  kPtzTiltDown = 52,
  kPtzTiltUp = 53,
  kPtzTiltStop = 54,
  kPtzPresetSet = 58,
  kPtzPresetClear = 59,
  kPtzPresetGoto = 60,
  kPtzOpcodeLast = 74,
};

// The camera operation an opcode reaches.
enum class PtzRoute { kNone, kZoom, kPan, kTilt, kPreset };

// The opcode's name for log lines; empty for a code without one.
const char* PtzOpcodeName(int32_t opcode);
PtzRoute PtzRouteFor(int32_t opcode);

// The PTZ state one video input carries. Times are PTypes date-time
// milliseconds, -1 when not set.
struct PtzState {
  bool tourEnabled = false;
  int32_t tourDwell = 0;  // seconds between two tour steps, at least
  int32_t tourIdle = 0;   // seconds of quiet after a host command
  int32_t tour[kTourPositions] = {};  // preset at each position; 0 = empty
  int32_t tourPosition = 0;           // index 0..15
  int64_t lastTourStep = -1;
  std::map<int32_t, std::string> presets;
  RequestSet recordingRequests;
  RequestSet alarmRequests;  // parameter: the preset to hold while active
  bool ptzSupported = false;
  int32_t maxPresets = 0;
  int64_t lastPtzCommand = -1;
  // The alarm preset the camera was last sent to while an alarm lasts; -1
  // when none (no alarm, or a host command has moved the camera since).
  int32_t alarmPresetSent = -1;
};

// Moves tourPosition to the next filled position, wrapping; stays put when
// every position is empty.
void AdvanceTour(PtzState* state);
void AdvanceTour(BaseInput* input);
