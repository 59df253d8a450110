/*
 * Builds encoder output arrays from a callback over frame and channel, for either axis order,
 * padding or stride order. The strides are worked out once and each write goes through logical
 * indices, so callbacks such as the one in frameIndexedEncoderOutput need not know the layout.
 */
#include "EncoderOutputFixtures.h"

#include "ModelRuntimeTestSupport/ArrayFixtures.h"

namespace sonarelle::testing {

std::shared_ptr<platform::MLMultiArray> makeEncoderOutput(
    const EncoderOutputShape& shape, const std::function<float(int frame, int channel)>& value) {
  // Padding goes into the strides alone: hiddenMajor with width 4, 3 frames and padding 2 has
  // shape [1, 4, 3] and strides {20, 5, 1}, or {18, 1, 6} when transposed.
  const bool hiddenMajor = shape.layout == EncoderLayout::hiddenMajor;
  const int axis1 = hiddenMajor ? shape.width : shape.frames;
  const int axis2 = hiddenMajor ? shape.frames : shape.width;
  // Row-major: axis 2 is contiguous; transposed: axis 1 is.
  const std::vector<int> strides =
      shape.transposedMemory
          ? std::vector<int>{(axis1 + shape.rowPadding) * axis2, 1, axis1 + shape.rowPadding}
          : std::vector<int>{axis1 * (axis2 + shape.rowPadding), axis2 + shape.rowPadding, 1};
  auto array = platform::makeStridedArray({1, axis1, axis2},
                                          platform::MLMultiArrayDataType::float32, strides);
  for (int t = 0; t < shape.frames; ++t) {
    for (int c = 0; c < shape.width; ++c) {
      const float v = value(t, c);
      // Skipped elements keep what makeStridedArray left in them.
      if (v == 0) continue;
      if (hiddenMajor) {
        (*array)[{0, c, t}] = v;
      } else {
        (*array)[{0, t, c}] = v;
      }
    }
  }
  return array;
}

std::shared_ptr<platform::MLMultiArray> frameIndexedEncoderOutput(const EncoderOutputShape& shape) {
  return makeEncoderOutput(shape, [](int t, int c) {
    if (c == 0) return static_cast<float>(t);
    if (c == 1) return 10.0f * static_cast<float>(t);
    return 0.0f;
  });
}

}  // namespace sonarelle::testing
