// The status-fed camera input.
#include "camera/corvane_device_input.h"

#include "camera/motion_grid.h"
#include "camera/status_document_input.h"
#include "device/base_device.h"

// Sets the fixed limits of the camera's video input and passes each part of a parsed status to a
// free function that fills this object, using the owner's host as log prefix.
CorvaneStatusInput::CorvaneStatusInput(BaseDevice* owner, uint32_t index) : BaseInput(owner, index) {
  // Four include and four exclude windows on the camera.
  SetMotionWindowMode(false, 2 * kCameraWindowsPerKind);
  SetMaxResolution(640, 480);
  name = "Corvane";
  minStandard = 0;
  maxStandard = 4;
}

std::string CorvaneStatusInput::Prefix() const { return device != nullptr ? device->GetHost() : std::string(); }

bool CorvaneStatusInput::ApplyVideoSettings(const ResponseMap& map) {
  // The leading :: is needed: inside the class, the member of the same name hides the free
  // function.
  return ::ApplyVideoSettings(this, map, Prefix());
}

bool CorvaneStatusInput::ApplyCodecSettings(const ResponseMap& map) {
  return ::ApplyCodecSettings(this, &basicFrameRate, map, Prefix());
}

bool CorvaneStatusInput::ApplyMotionSettings(const ResponseMap& map) {
  return ::ApplyMotionSettings(this, map, Prefix());
}
