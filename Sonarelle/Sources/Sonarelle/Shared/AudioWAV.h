// AudioWAV writes samples as the bytes of a 16-bit PCM mono WAV file, for recognisers and tools
// that hand audio on as a file image.
#pragma once

#include <vector>

#include "Foundation/Data.h"

namespace sonarelle::AudioWAV {

// A 44-byte header ("RIFF", "WAVE", a 16-byte "fmt " chunk, "data") and the samples as signed
// 16-bit little-endian values: s × 32767 truncated toward zero, s clamped to [-1, 1] (NaN writes
// 32767). With `normalize` the samples are first divided by their peak, when it is above 0.
// Throws platform::Error when the rate (doubled) or the data does not fit the header's 32-bit
// fields.
platform::Data data(const std::vector<float>& samples, double sampleRate, bool normalize);

}  // namespace sonarelle::AudioWAV
