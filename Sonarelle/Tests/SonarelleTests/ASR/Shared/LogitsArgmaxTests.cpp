/*
 * Checks the per-frame argmax and the copying of leading rows against answers worked out from
 * plain nested vectors. Most tests lay such rows into an array with a chosen element type and
 * stride, call LogitsArgmax and compare the results exactly. That exactness rests on values that
 * half precision can hold, or on rounding the expected values the same way first. The cases cover
 * padding, ties, NaN, out-of-range counts, unusual layouts and a buffer that ends right after the
 * last value.
 */
#include "ASR/Shared/LogitsArgmax.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "ModelRuntime/MLMultiArray.h"
#include "ModelRuntimeTestSupport/ArrayFixtures.h"
#include "Numerics/Float16.h"

namespace sonarelle {
namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

// Half precision holds 10000 exactly, so the trap works for both element types.
constexpr float kPadding = 1.0e4f;  // larger than every logit: taken only if padding is read

// Logits [1, T, V] as nested rows, and the same as an array with frame stride S whose padding
// holds kPadding.
struct Logits {
  std::vector<std::vector<float>> rows;
  std::shared_ptr<MLMultiArray> array;
};

// Values run from -10 to 10. With just 81 possible steps a row can hold equal maxima, so the tie
// rule may come into play here too.
std::vector<std::vector<float>> randomRows(int frames, int width, unsigned seed) {
  std::mt19937 engine(seed);
  std::uniform_int_distribution<int> steps(-40, 40);  // quarter steps: exact in half precision
  std::vector<std::vector<float>> rows(frames, std::vector<float>(width));
  for (auto& row : rows) {
    for (float& value : row) value = static_cast<float>(steps(engine)) * 0.25f;
  }
  return rows;
}

// Needs stride >= width; when they are equal there is no padding at all.
Logits padded(std::vector<std::vector<float>> rows, int width, int stride, MLMultiArrayDataType type) {
  const int frames = static_cast<int>(rows.size());
  auto array = platform::makeStridedArray({1, frames, width}, type, {frames * stride, stride, 1});
  for (int t = 0; t < frames; ++t) {
    for (int s = 0; s < stride; ++s) {
      const float value = s < width ? rows[t][s] : kPadding;
      // With stride 16, frame 2, column 3 is element 2 * 16 + 3 = 35.
      const std::size_t at = static_cast<std::size_t>(t) * stride + s;
      if (type == MLMultiArrayDataType::float16) {
        static_cast<std::uint16_t*>(array->dataPointer())[at] = platform::float32ToFloat16(value);
      } else {
        static_cast<float*>(array->dataPointer())[at] = value;
      }
    }
  }
  return {std::move(rows), array};
}

// The plain reference: the first strictly greatest value of each row.
std::vector<int> referenceArgmax(const std::vector<std::vector<float>>& rows, int frames) {
  std::vector<int> ids;
  for (int t = 0; t < frames; ++t) {
    int best = 0;
    for (int v = 1; v < static_cast<int>(rows[t].size()); ++v) {
      // The strict comparison keeps the earlier index on a tie. A NaN in column 0 would stay best,
      // since comparisons with NaN are false, so the NaN test spells out its ids instead of using
      // this reference.
      if (rows[t][v] > rows[t][best]) best = v;
    }
    ids.push_back(best);
  }
  return ids;
}

TEST(LogitsArgmaxTests, PaddedRowsMatchThePlainReferenceInBothPrecisions) {
  // Five padding elements follow each row of 11. A reader that took the stride for the width would
  // return an id of 11 or more.
  const int frames = 7, width = 11, stride = 16;
  const auto rows = randomRows(frames, width, 5);
  for (MLMultiArrayDataType type : {MLMultiArrayDataType::float32, MLMultiArrayDataType::float16}) {
    SCOPED_TRACE(type == MLMultiArrayDataType::float16 ? "Float16" : "Float32");
    const Logits logits = padded(rows, width, stride, type);
    EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*logits.array, frames), referenceArgmax(rows, frames));
    // Fewer frames than the array has: the result must stop after the third.
    EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*logits.array, 3), referenceArgmax(rows, 3));
    const auto leading = LogitsArgmax::leadingRows(*logits.array, 4);
    EXPECT_EQ(leading, std::vector<std::vector<float>>(rows.begin(), rows.begin() + 4));
  }
}

TEST(LogitsArgmaxTests, Float16GivesTheFloat32ResultsOfItsRoundedValues) {
  const int frames = 5, width = 9;
  std::mt19937 engine(9);
  std::normal_distribution<float> normal(0.0f, 3.0f);
  std::vector<std::vector<float>> rows(frames, std::vector<float>(width));
  for (auto& row : rows) {
    // These values are mostly not representable in half precision, unlike those of randomRows.
    for (float& value : row) value = normal(engine);
  }
  auto rounded = rows;
  for (auto& row : rounded) {
    // The round trip gives the exact floats that the half array stores. Rounding may change which
    // column is largest or create a tie, so the unrounded rows would be the wrong reference.
    for (float& value : row) value = platform::float16ToFloat32(platform::float32ToFloat16(value));
  }
  const Logits half = padded(rows, width, width, MLMultiArrayDataType::float16);
  const Logits single = padded(rounded, width, width, MLMultiArrayDataType::float32);
  EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*half.array, frames),
            LogitsArgmax::argmaxPerFrame(*single.array, frames));
  EXPECT_EQ(LogitsArgmax::leadingRows(*half.array, frames), rounded);
}

TEST(LogitsArgmaxTests, EqualMaximaGiveTheLowerIndexAndNaNNeverWins) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Row 0 ties at columns 1 and 2 and gives 1. Row 1 skips the leading NaN and ties at 1 and 3,
  // giving 1. Row 2 has no number at all and falls back to 0.
  const Logits logits = padded({{1, 3, 3, 2}, {nan, 0, -1, 0}, {nan, nan, nan, nan}}, 4, 6,
                               MLMultiArrayDataType::float32);
  EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*logits.array, 3), (std::vector<int>{1, 1, 0}));
}

TEST(LogitsArgmaxTests, CountsOutsideTheFramesAreClamped) {
  const Logits logits = padded(randomRows(3, 5, 2), 5, 8, MLMultiArrayDataType::float32);
  struct Case {
    int count;
    std::size_t expected;
  };
  // The array has 3 frames, so -2 becomes 0 and 10 becomes 3.
  for (const Case& c : {Case{0, 0}, Case{-2, 0}, Case{3, 3}, Case{10, 3}}) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*logits.array, c.count).size(), c.expected);
    EXPECT_EQ(LogitsArgmax::leadingRows(*logits.array, c.count).size(), c.expected);
  }
  // With no frames, even a positive count has to give an empty result.
  auto none = MLMultiArray::make({1, 0, 5}, MLMultiArrayDataType::float32);
  EXPECT_TRUE(LogitsArgmax::argmaxPerFrame(*none, 4).empty());
  EXPECT_TRUE(LogitsArgmax::leadingRows(*none, 4).empty());
}

TEST(LogitsArgmaxTests, ArraysOutsideTheLayoutAreReadSafely) {
  // Rank 2: nothing.
  auto flat = MLMultiArray::make({3, 4}, MLMultiArrayDataType::float32);
  EXPECT_TRUE(LogitsArgmax::argmaxPerFrame(*flat, 3).empty());
  EXPECT_TRUE(LogitsArgmax::leadingRows(*flat, 3).empty());

  // Double elements through the number accessor.
  const auto rows = randomRows(4, 6, 3);
  auto doubles = MLMultiArray::make({1, 4, 6}, MLMultiArrayDataType::float64);
  for (int t = 0; t < 4; ++t) {
    // The quarter steps survive the trip from float to double and back, so comparing with == below
    // is sound.
    for (int v = 0; v < 6; ++v) (*doubles)[{0, t, v}] = rows[t][v];
  }
  EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*doubles, 4), referenceArgmax(rows, 4));
  EXPECT_EQ(LogitsArgmax::leadingRows(*doubles, 2), std::vector<std::vector<float>>(rows.begin(), rows.begin() + 2));

  // A vocabulary axis that is not contiguous (frames innermost in memory), in both precisions.
  for (MLMultiArrayDataType type : {MLMultiArrayDataType::float32, MLMultiArrayDataType::float16}) {
    // Element [0, t, v] sits at t + 4 * v, for example frame 1, column 2 at 9. Code that assumes
    // neighbouring columns are adjacent would mix values of different frames.
    auto transposed = platform::makeStridedArray({1, 4, 6}, type, {24, 1, 4});
    for (int t = 0; t < 4; ++t) {
      for (int v = 0; v < 6; ++v) (*transposed)[{0, t, v}] = rows[t][v];
    }
    EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*transposed, 4), referenceArgmax(rows, 4));
    EXPECT_EQ(LogitsArgmax::leadingRows(*transposed, 4), rows);
  }
}

TEST(LogitsArgmaxTests, Float16ReadsNothingPastTheLastRow) {
  // Memory exactly (T − 1) × S + V halves long: the padding of the last row is not there.
  const int frames = 3, width = 5, stride = 8;
  const auto rows = randomRows(frames, width, 4);
  // (3 - 1) * 8 + 5 = 21 elements, where full strides would take 24. Row 2 fills 16 … 20, so
  // reading a whole stride there leaves the vector; a memory checker would report that even if the
  // results still match.
  auto memory = std::make_shared<std::vector<std::uint16_t>>((frames - 1) * stride + width,
                                                            platform::float32ToFloat16(kPadding));
  for (int t = 0; t < frames; ++t) {
    for (int v = 0; v < width; ++v) (*memory)[t * stride + v] = platform::float32ToFloat16(rows[t][v]);
  }
  // The deleter frees nothing; its captured pointer keeps the vector alive for as long as the
  // array holds the deleter.
  auto array = MLMultiArray::make(memory->data(), {1, frames, width}, MLMultiArrayDataType::float16,
                                  {frames * stride, stride, 1}, [memory](void*) {});
  EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*array, frames), referenceArgmax(rows, frames));
  EXPECT_EQ(LogitsArgmax::leadingRows(*array, frames), rows);
}

}  // namespace
}  // namespace sonarelle
