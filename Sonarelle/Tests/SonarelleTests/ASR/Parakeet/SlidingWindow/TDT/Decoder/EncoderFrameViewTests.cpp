/*
 * Checks that one frame of an encoder output comes out as the same run of floats whatever the axis
 * order, row padding or memory order of the array. Outputs are filled with values that name their
 * own frame and channel, wrapped in a view and read back through a small helper. The remaining
 * tests cover the bounds on the frame index and the arrays a view refuses, comparing the full
 * error text, so a reworded message fails here too.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ASR/Parakeet/AsrTypes.h"
#include "ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.h"
#include "EncoderOutputFixtures.h"
#include "ModelRuntime/MLMultiArray.h"
#include "ModelRuntimeTestSupport/ArrayFixtures.h"
#include "ThrownError.h"

namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using sonarelle::ASRError;
using sonarelle::EncoderFrameView;
using namespace sonarelle::testing;

// Frame 5, channel 7 gives 5007, so swapped axes or a wrong stride show up as a different number.
// Values stay unique while there are at most 1,000 channels.
float distinctValue(int frame, int channel) { return static_cast<float>(frame * 1000 + channel); }

// Sizes the buffer from the view's own hidden size and copies with stride 1. The index goes
// through unchecked, so the range errors tested below come from copyFrame.
std::vector<float> frameOf(const EncoderFrameView& view, int index) {
  std::vector<float> values(static_cast<std::size_t>(view.hiddenSize));
  view.copyFrame(index, values.data(), 1);
  return values;
}

TEST(EncoderFrameViewTests, EveryLayoutGivesTheSameFrames) {
  struct Case {
    const char* name;
    EncoderOutputShape shape;
    int timeAxis;
  };
  const Case cases[] = {
      {"[1, W, T]", {.frames = 6, .width = 8, .layout = EncoderLayout::hiddenMajor}, 2},
      {"[1, T, W]", {.frames = 6, .width = 8, .layout = EncoderLayout::timeMajor}, 1},
      {"[1, W, T] padded",
       {.frames = 6, .width = 8, .layout = EncoderLayout::hiddenMajor, .rowPadding = 5},
       2},
      {"[1, T, W] padded",
       {.frames = 6, .width = 8, .layout = EncoderLayout::timeMajor, .rowPadding = 3},
       1},
      {"[1, W, T] stored by frame",
       {.frames = 6, .width = 8, .layout = EncoderLayout::hiddenMajor, .transposedMemory = true},
       2},
      {"[1, T, W] stored by channel",
       {.frames = 6,
        .width = 8,
        .layout = EncoderLayout::timeMajor,
        .transposedMemory = true,
        .rowPadding = 2},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Six frames and a width of 8 differ, so the width alone tells the view which axis is hidden.
    const EncoderFrameView view(makeEncoderOutput(c.shape, distinctValue), 6, 8);
    EXPECT_EQ(view.timeAxis, c.timeAxis);
    // Axis 0 is the batch, so the other two are 1 and 2 and add up to 3.
    EXPECT_EQ(view.hiddenAxis, 3 - c.timeAxis);
    EXPECT_EQ(view.count, 6);
    for (int t = 0; t < 6; ++t) {
      std::vector<float> expected;
      for (int k = 0; k < 8; ++k) expected.push_back(distinctValue(t, k));
      EXPECT_EQ(frameOf(view, t), expected) << "frame " << t;
    }
    // A strided destination, as the aligned encoder step has.
    std::vector<float> strided(8 * 16, -1.0f);
    // Stride 16 puts channel k at index 16k; the last write lands on 112, inside the 128 slots.
    view.copyFrame(5, strided.data(), 16);
    for (int k = 0; k < 8; ++k)
      EXPECT_EQ(strided[static_cast<std::size_t>(16 * k)], distinctValue(5, k));
    // Slot 1 lies between channels 0 and 1 and must keep its filler.
    EXPECT_EQ(strided[1], -1.0f);
  }
}

// With 4 frames and a width of 4 the size cannot decide, and axis 1 is taken as hidden. Reading
// the other way would give 2, 1002, 2002, 3002 for frame 2.
TEST(EncoderFrameViewTests, SquareOutputsReadTheHiddenAxisFirst) {
  const auto square = makeEncoderOutput(
      {.frames = 4, .width = 4, .layout = EncoderLayout::hiddenMajor}, distinctValue);
  const EncoderFrameView view(square, 4, 4);
  EXPECT_EQ(view.hiddenAxis, 1);
  EXPECT_EQ(frameOf(view, 2), (std::vector<float>{2000, 2001, 2002, 2003}));
}

TEST(EncoderFrameViewTests, ValidLengthBoundsTheFramesRead) {
  const auto output = makeEncoderOutput({.frames = 5, .width = 8}, distinctValue);
  // A valid length beyond the array is cut to the 5 frames it holds.
  EXPECT_EQ(EncoderFrameView(output, 500, 8).count, 5);
  const EncoderFrameView view(output, 3, 8);
  EXPECT_EQ(view.count, 3);
  EXPECT_NO_THROW(frameOf(view, 2));
  // Frame 3 exists in memory but lies past the valid length of 3, so it is refused.
  EXPECT_EQ(thrownDescription([&] { frameOf(view, 3); }),
            "ASR processing failed: Encoder frame index out of range: 3");
  EXPECT_EQ(thrownDescription([&] { frameOf(view, -1); }),
            "ASR processing failed: Encoder frame index out of range: -1");
  EXPECT_EQ(thrownDescription([&] { EncoderFrameView(output, 0, 8); }),
            "ASR processing failed: Encoder output has no frames");
}

TEST(EncoderFrameViewTests, RefusesOutputsItCannotRead) {
  struct Case {
    const char* name;
    std::shared_ptr<MLMultiArray> array;
    int width;
    std::string message;
  };
  const Case cases[] = {
      {"rank 2", MLMultiArray::make({1024, 188}, MLMultiArrayDataType::float32), 1024,
       "Invalid encoder output shape: [1024, 188]"},
      {"batch 2", MLMultiArray::make({2, 1024, 188}, MLMultiArrayDataType::float32), 1024,
       "Unsupported batch dimension: 2"},
      {"width 1000", MLMultiArray::make({1, 1000, 188}, MLMultiArrayDataType::float32), 1024,
       "Encoder hidden size mismatch: [1, 1000, 188], expected 1024"},
      {"no frames", MLMultiArray::make({1, 1024, 0}, MLMultiArrayDataType::float32), 1024,
       "Encoder output has no frames"},
      {"Float16", MLMultiArray::make({1, 1024, 188}, MLMultiArrayDataType::float16), 1024,
       "Unsupported encoder output type: Float16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(thrownDescription([&] { EncoderFrameView(c.array, 188, c.width); }),
              "ASR processing failed: " + c.message);
  }
  // A hidden stride of 0 would repeat one value across the frame.
  const auto broadcast =
      platform::makeStridedArray({1, 8, 4}, MLMultiArrayDataType::float32, {4, 0, 1});
  // Construction accepts the zero stride; the error comes only when a frame is copied.
  const EncoderFrameView view(broadcast, 4, 8);
  EXPECT_EQ(thrownDescription([&] { frameOf(view, 0); }),
            "ASR processing failed: Invalid hidden stride: 0");
}

}  // namespace
