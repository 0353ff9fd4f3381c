// The device-facing part of a video input.
#include "camera/base_input.h"

#include "device/base_device.h"

BaseInput::BaseInput(BaseDevice* owner, uint32_t index)
    : device(owner), channel(index), name("Video Input " + std::to_string(index + 1)) {}

// An input without an owner answers 0, so StreamAddress still builds an address, with 0 in place
// of the device number.
uint32_t BaseInput::DeviceNumber() const { return device != nullptr ? device->number : 0; }

HostAddress BaseInput::StreamAddress() const { return MakeHostAddress(PluginID, DeviceNumber(), channel); }
