// Reads of model outputs that the streaming decoders share: one frame of a [1, channels, frames]
// output through its strides, in Float32 or Float16, into a new dense Float32 [1, channels, 1].
#pragma once

#include <memory>
#include <string>

#include "ModelRuntime/MLMultiArray.h"

namespace sonarelle::StreamingArrayReads {

// Throws ASRError::processingFailed naming `name` for a rank other than 3, a dimension of size 0,
// a frame outside the array, elements that are neither Float32 nor Float16, or strides that
// reach past the array's storage.
std::shared_ptr<platform::MLMultiArray> frameColumn(const platform::MLMultiArray& source, int frame,
                                                    const std::string& name);

}  // namespace sonarelle::StreamingArrayReads
