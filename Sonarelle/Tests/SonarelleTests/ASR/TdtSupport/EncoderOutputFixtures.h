// Encoder outputs made in tests, in the layouts real encoders return: either axis order, rows
// padded beyond their length, or the last two axes stored in the other order (so a [1, W, T]
// array walks its frames contiguously). Elements are read back through the strides only.
#pragma once

#include <functional>
#include <memory>

#include "ModelRuntime/MLMultiArray.h"
#include "TdtFixtureModels.h"

namespace sonarelle::testing {

struct EncoderOutputShape {
  int frames = 188;
  int width = 1024;
  EncoderLayout layout = EncoderLayout::hiddenMajor;
  bool transposedMemory = false;  // the last two axes stored column-major
  int rowPadding = 0;             // unused elements after every innermost row
};

// An array of the shape whose element (frame t, channel c) is value(t, c).
std::shared_ptr<platform::MLMultiArray> makeEncoderOutput(
    const EncoderOutputShape& shape, const std::function<float(int frame, int channel)>& value);

// Channel 0 holds the frame index and channel 1 ten times it; the rest is 0. What ScriptedJoint
// reads a frame from.
std::shared_ptr<platform::MLMultiArray> frameIndexedEncoderOutput(
    const EncoderOutputShape& shape = {});

}  // namespace sonarelle::testing
