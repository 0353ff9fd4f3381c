// A video input's values read from the camera's status document: the image
// settings, the enabled codec with its quality, frame rate and resolution.
// Every value is bounded to its range or looked up in its table before the
// input takes it. Log lines begin with prefix (the input's connection host).
#pragma once

#include <cstdint>
#include <string>

#include "camera/status_document.h"

class BaseInput;

// "image_q_param": brightness, saturation, hue and sharpness. A key missing
// (or not a number) keeps its setting, with a line naming it; always true.
bool ApplyVideoSettings(BaseInput* input, const ResponseMap& map, const std::string& prefix);
// The enabled codec (MPEG-4 when both are on; a missing enable key counts as
// off): standard, quality, frame rates and resolution, each key missing
// keeping its setting, with a line; *basicRate takes the camera's basic frame
// rate. False when no codec is on.
bool ApplyCodecSettings(BaseInput* input, double* basicRate, const ResponseMap& map, const std::string& prefix);
// The rates of a basic rate offered, and the rate of skipCode taken. False
// (nothing changed) for a basic rate the camera does not have.
bool SetFrameRates(BaseInput* input, double* basicRate, int32_t skipCode, double rate, const std::string& prefix);
// The size of a resolution value, if known, and the sizes offered by codec.
bool SetResolutionFromText(BaseInput* input, const std::string& text);
