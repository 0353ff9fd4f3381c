// PTZ opcode names and routing, the PTZ subtree of a "Device" element, the
// alarm presets and the tour run by the device tick.
#include "device/ptz.h"

#include <tinyxml.h>

#include "device/base_device.h"
#include "device/base_input.h"
#include "device/xml_text.h"
#include "plugin/host_interface.h"
#include "ptypes/ptypes.h"

namespace {

// Turns PTZ opcodes into camera moves and keeps presets and tours. Commands from the host and
// steps made by PtzTick meet in PtzCommand, which picks one of four camera operations through
// PtzRouteFor. ReadPtz and WritePtz carry an input's PtzState from and to the PTZ element. PtzTick
// runs per input on each device tick and lets a recent operator command win over an alarm, and an
// alarm over the tour.
const char* const kOpcodeNames[] = {
    "PTZ_UNLOAD_CMD", "PTZ_DELETE_CMD", "PTZ_ON_CMD", "PTZ_OFF_CMD", "PTZ_STOP_CMD", "PTZ_SET_ZERO_CMD",
    "PTZ_RESET_ALL_CMD", "PTZ_SET_ADDRESS_CMD", "PTZ_GET_LAST_ERROR_CMD", "PTZ_IRIS_AUTO_CMD",
    "PTZ_IRIS_OPEN_CMD", "PTZ_IRIS_CLOSE_CMD", "PTZ_FOCUS_NEAR_CMD", "PTZ_FOCUS_FAR_CMD",
    "PTZ_FOCUS_AUTO_ON_CMD", "PTZ_FOCUS_AUTO_OFF_CMD", "PTZ_FOCUS_SET_SPEED_CMD", "PTZ_ZOOM_IN_CMD",
    "PTZ_ZOOM_OUT_CMD", "PTZ_ZOOM_ALL_IN_CMD", "PTZ_ZOOM_ALL_OUT_CMD", "PTZ_ZOOM_SET_POSITION_CMD",
    "PTZ_ZOOM_SET_STEP_CMD", "PTZ_ZOOM_INC_CMD", "PTZ_ZOOM_DEC_CMD", "PTZ_ZOOM_INC_SPEED_CMD",
    "PTZ_ZOOM_DEC_SPEED_CMD", "PTZ_ZOOM_INC_STEP_SIZE_CMD", "PTZ_ZOOM_DEC_STEP_SIZE_CMD",
    "PTZ_ZOOM_GET_SPEED_CMD", "PTZ_ZOOM_SET_SPEED_CMD", "PTZ_ZOOM_STOP_CMD", "PTZ_PAN_STOP_CMD",
    "PTZ_PAN_LEFT_CMD", "PTZ_PAN_RIGHT_CMD", "PTZ_PAN_LEFT_SPEED_CMD", "PTZ_PAN_RIGHT_SPEED_CMD",
    "PTZ_PAN_CHANGE_DELTA_CMD", "PTZ_PAN_GET_SPEED_CMD", "PTZ_PAN_SET_SPEED_CMD",
    "PTZ_PAN_SET_SPEED_PERCENT_CMD", "PTZ_PAN_GET_MAX_SPEED_CMD", "PTZ_PAN_GET_SPEED_PERCENT_CMD",
    "PTZ_PAN_INC_SPEED_CMD", "PTZ_PAN_DEC_SPEED_CMD", "PTZ_TILT_GET_SPEED_CMD", "PTZ_TILT_SET_SPEED_CMD",
    "PTZ_TILT_GET_MAX_SPEED_CMD", "PTZ_TILT_SET_SPEED_PERCENT_CMD", "PTZ_TILT_GET_SPEED_PERCENT_CMD",
    "PTZ_TILT_INC_SPEED_CMD", "PTZ_TILT_DEC_SPEED_CMD", "PTZ_TILT_DOWN_CMD", "PTZ_TILT_UP_CMD",
    "PTZ_TILT_STOP_CMD", "PTZ_TILT_DOWN_SPEED_CMD", "PTZ_TILT_UP_SPEED_CMD", "PTZ_TILT_CHANGE_DELTA_CMD",
    "PTZ_PRESET_SET_CMD", "PTZ_PRESET_CLEAR_CMD", "PTZ_PRESET_GOTO_CMD", "PTZ_PRESET_SET_NUM_CMD",
    "PTZ_IRIS_STOP_CMD", "PTZ_FOCUS_STOP_CMD", "PTZ_ARB_CMD", "PTZ_MENU_OPEN_CMD", "PTZ_MENU_CLOSE_CMD",
    "PTZ_FLIP_CMD", "PTZ_APPLE_PEEL", "PTZ_PATTERN_RUN", "PTZ_PATTERN_RECORD_START",
    "PTZ_PATTERN_RECORD_STOP", "PTZ_PATTERN_RECORD_SAVE"};
constexpr int32_t kNamedOpcodes = sizeof(kOpcodeNames) / sizeof(kOpcodeNames[0]);
// A name's place in the table is its opcode, so an entry inserted or dropped in the middle would
// shift the later names. This check catches a changed length but not a swapped order.
static_assert(kNamedOpcodes == 73, "opcodes 0..72 carry names");

// An invalid since means no event is on record and counts as long past. Datetimes are in
// milliseconds: with 5 seconds, a difference of 4999 is too early and 5000 is enough. The 64-bit
// multiplication keeps large host values from overflowing.
bool Elapsed(int64_t since, int64_t now, int32_t seconds) {
  return !pt::isvalid(since) || now - since >= static_cast<int64_t>(seconds) * 1000;
}

}  // namespace

const char* PtzOpcodeName(int32_t opcode) {
  if (opcode >= 0 && opcode < kNamedOpcodes) return kOpcodeNames[opcode];
  if (opcode == kPtzOpcodeLast) return "PTZ_OPCODE_LAST";
  return "";
}

PtzRoute PtzRouteFor(int32_t opcode) {
  switch (opcode) {
    case kPtzZoomIn:
    case kPtzZoomOut:
    case kPtzZoomStop:
      return PtzRoute::kZoom;
    case kPtzPanStop:
    case kPtzPanLeft:
    case kPtzPanRight:
      return PtzRoute::kPan;
    case kPtzTiltDown:
    case kPtzTiltUp:
    case kPtzTiltStop:
      return PtzRoute::kTilt;
    case kPtzPresetSet:
    case kPtzPresetClear:
    case kPtzPresetGoto:
      return PtzRoute::kPreset;
    default:
      return PtzRoute::kNone;
  }
}

// Moves to the next position that holds a preset and wraps at the end. With four positions holding
// 5, 0, 0, 7, a step from 0 passes 1 and 2 and stops at 3; the next one wraps to 0. The loop ends
// at the start position at the latest, so an empty tour stays put instead of spinning. A position
// outside the range counts as 0.
void AdvanceTour(PtzState* state) {
  int32_t current = state->tourPosition;
  if (current < 0 || current >= kTourPositions) current = 0;
  int32_t k = (current + 1) % kTourPositions;
  while (k != current && state->tour[k] == 0) k = (k + 1) % kTourPositions;
  state->tourPosition = k;
}

void AdvanceTour(BaseInput* input) { AdvanceTour(&input->ptz); }

void BaseDevice::PtzCommand(uint32_t inputIndex, int32_t opcode, int32_t parameter) {
  BaseInput* input = GetVideoInput(inputIndex);
  // Commands for an unknown input, or for one that is not receiving, are dropped before they are
  // logged.
  if (input == nullptr || !input->IsReceiving()) return;
  HostLog(kLogTrace, "%s Received PTZ command %s; param = %d", GetHost().c_str(), PtzOpcodeName(opcode),
          parameter);
  switch (PtzRouteFor(opcode)) {
    case PtzRoute::kZoom:
      PtzZoom(inputIndex, opcode, parameter);
      break;
    case PtzRoute::kPan:
      PtzPan(inputIndex, opcode, parameter);
      break;
    case PtzRoute::kTilt:
      PtzTilt(inputIndex, opcode, parameter);
      break;
    case PtzRoute::kPreset:
      PtzPreset(inputIndex, opcode, parameter);
      break;
    case PtzRoute::kNone:
      break;
  }
  RestartConfigTimer();
}

SettingResult BaseDevice::ReadPtz(TiXmlElement* element, bool initial) {
  TiXmlElement* ptzElement = element->FirstChildElement("PTZ");
  if (ptzElement == nullptr) return kNoChange;
  bool changed = false;
  int value = 0;
  // Presence alone counts as a change, here and for the tour values below, even if the value is
  // the same.
  if (IntAttribute(ptzElement, "Enabled", &value)) {
    ptzEnabled = value != 0;
    changed = true;
  }
  // Only the first Presets element is read.
  TiXmlElement* presets = ptzElement->FirstChildElement("Presets");
  if (presets == nullptr) return MakeSettingResult(changed, false);
  int index = 0;
  // Without an Input attribute the presets belong to input 0. A negative number passes the count
  // test below and gets null from GetVideoInput.
  if (!IntAttribute(presets, "Input", &index)) index = 0;
  BaseInput* input = index < videoInputCount ? GetVideoInput(index) : nullptr;
  if (input == nullptr) return MakeSettingResult(changed, false);
  PtzState& state = input->ptz;
  // A running device keeps its limit.
  if (initial && IntAttribute(presets, "MaxPresets", &value)) state.maxPresets = value;
  if (IntAttribute(presets, "TourEnabled", &value)) {
    state.tourEnabled = value != 0;
    changed = true;
  }
  if (IntAttribute(presets, "TourDwell", &value)) {
    state.tourDwell = value;
    changed = true;
  }
  if (IntAttribute(presets, "TourIdle", &value)) {
    state.tourIdle = value;
    changed = true;
  }
  // The element replaces presets and tour completely.
  for (int32_t& position : state.tour) position = 0;
  state.presets.clear();
  for (TiXmlElement* preset = presets->FirstChildElement("Preset"); preset != nullptr;
       preset = preset->NextSiblingElement("Preset")) {
    const char* presetName = TextAttribute(preset, "Name");
    int presetNumber = 0;
    if (presetName == nullptr || !IntAttribute(preset, "Number", &presetNumber) || presetNumber < 1 ||
        presetNumber > state.maxPresets)
      continue;
    // A repeated Number keeps the last Name, while its Tour positions add up.
    state.presets[presetNumber] = presetName;
    for (TiXmlElement* tour = preset->FirstChildElement("Tour"); tour != nullptr;
         tour = tour->NextSiblingElement("Tour")) {
      int position = 0;
      if (!IntAttribute(tour, "Position", &position) || position < 1 || position > kTourPositions) continue;
      // Positions count from 1 in the document and from 0 in the array: Position 1 fills tour[0].
      // A 0 in the array marks a free position, so it cannot serve as a preset number. When two
      // presets claim one position, the later one gets it.
      state.tour[position - 1] = presetNumber;
      changed = true;
    }
  }
  return MakeSettingResult(changed, false);
}

void BaseDevice::WritePtz(TiXmlElement* element) {
  TiXmlElement* ptzElement = new TiXmlElement("PTZ");
  element->LinkEndChild(ptzElement);
  int supported = 0;
  for (int32_t i = 0; i < videoInputCount; ++i) {
    BaseInput* input = GetVideoInput(i);
    // One bit per input: support on inputs 0 and 2 gives 1 + 4 = 5.
    if (input != nullptr && input->ptz.ptzSupported) supported |= 1 << i;
  }
  ptzElement->SetAttribute("Supported", supported);
  ptzElement->SetAttribute("Enabled", ptzEnabled ? 1 : 0);
  for (int32_t i = 0; i < videoInputCount; ++i) {
    BaseInput* input = GetVideoInput(i);
    if (input == nullptr) continue;
    const PtzState& state = input->ptz;
    TiXmlElement* presets = new TiXmlElement("Presets");
    ptzElement->LinkEndChild(presets);
    presets->SetAttribute("Input", i);
    presets->SetAttribute("MaxPresets", state.maxPresets);
    presets->SetAttribute("TourEnabled", state.tourEnabled ? 1 : 0);
    presets->SetAttribute("TourDwell", state.tourDwell);
    presets->SetAttribute("TourIdle", state.tourIdle);
    presets->SetAttribute("TourMax", kTourPositions);
    for (const auto& entry : state.presets) {
      TiXmlElement* preset = new TiXmlElement("Preset");
      presets->LinkEndChild(preset);
      preset->SetAttribute("Number", entry.first);
      preset->SetAttribute("Name", entry.second);
      // The tour is stored by position but written under its presets, so the array is searched
      // once for each preset. One preset may yield several Tour elements, and Position goes back
      // to counting from 1.
      for (int32_t k = 0; k < kTourPositions; ++k) {
        if (state.tour[k] != entry.first) continue;
        TiXmlElement* tour = new TiXmlElement("Tour");
        preset->LinkEndChild(tour);
        tour->SetAttribute("Position", k + 1);
      }
    }
  }
}

void BaseDevice::PtzTick(BaseInput* input, uint32_t inputIndex, int64_t now) {
  PtzState& state = input->ptz;
  // A host command keeps the camera where the operator put it for a while.
  if (!Elapsed(state.lastPtzCommand, now, state.tourIdle)) return;
  // The operator moved the camera: once the quiet time is over, an alarm
  // that still lasts takes it back to its preset.
  if (pt::isvalid(state.lastPtzCommand)) state.alarmPresetSent = -1;
  state.lastPtzCommand = pt::invdatetime;
  if (!state.alarmRequests.Empty()) {
    // The tour waits while an alarm holds a preset. The camera is sent there
    // once per alarm edge (an alarm begins, or a later one names another
    // preset), not on every pass while it lasts.
    int32_t preset = state.alarmRequests.LatestParameter();
    if (state.presets.count(preset) != 0 && preset != state.alarmPresetSent) {
      PtzCommand(inputIndex, kPtzPresetGoto, preset);
      // The command may have changed the inputs.
      if (BaseInput* still = GetVideoInput(static_cast<int64_t>(inputIndex))) still->ptz.alarmPresetSent = preset;
    }
    return;
  }
  state.alarmPresetSent = -1;
  if (!state.tourEnabled || !Elapsed(state.lastTourStep, now, state.tourDwell)) return;
  AdvanceTour(&state);
  int32_t preset = state.tour[state.tourPosition];
  if (state.presets.count(preset) != 0) {
    PtzCommand(inputIndex, kPtzPresetGoto, preset);
    state.lastTourStep = now;
  }
}
