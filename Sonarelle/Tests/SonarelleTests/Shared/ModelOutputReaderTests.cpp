/*
 * Checks the reader that guards access to model output arrays. It examines rank, element type,
 * dimensions and strides once, when built, and keeps any fault; reads through a faulty reader then
 * throw. A readable array yields single values, runs along one axis or everything in logical
 * order, converted to float. The arrays are filled by storage position, so each value read tells
 * where in storage it came from.
 */
#include "Shared/ModelOutputReader.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "ModelRuntimeTestSupport/ArrayFixtures.h"
#include "Numerics/Float16.h"

namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using sonarelle::ModelOutputReader;

// Element k of the storage holds k, whatever the layout.
std::shared_ptr<MLMultiArray> counting(std::vector<int> shape, MLMultiArrayDataType type,
                                       std::vector<int> strides) {
  auto array = platform::makeStridedArray(std::move(shape), type, std::move(strides));
  // Counts the whole storage, padding included, where the array's count() would cover just the
  // logical elements.
  const std::size_t n = array->byteCount() / platform::elementSize(type);
  for (std::size_t k = 0; k < n; ++k) {
    switch (type) {
      case MLMultiArrayDataType::float16:
        static_cast<std::uint16_t*>(array->dataPointer())[k] = platform::float32ToFloat16(static_cast<float>(k));
        break;
      case MLMultiArrayDataType::float32:
        static_cast<float*>(array->dataPointer())[k] = static_cast<float>(k);
        break;
      case MLMultiArrayDataType::float64:
        static_cast<double*>(array->dataPointer())[k] = static_cast<double>(k);
        break;
      case MLMultiArrayDataType::int32:
        static_cast<std::int32_t*>(array->dataPointer())[k] = static_cast<std::int32_t>(k);
        break;
    }
  }
  return array;
}

TEST(ModelOutputReaderTests, RefusesEveryOutputThatCannotBeReadWithinItsStorage) {
  struct Case {
    const char* name;
    std::shared_ptr<MLMultiArray> array;
    std::size_t minRank, maxRank;
    unsigned types;
    ModelOutputReader::Fault fault;
    const char* refusal;
  };
  using F = ModelOutputReader::Fault;
  constexpr auto any = ModelOutputReader::anyType;
  // The rows set shape against strides. In the first overlapping row, the furthest element lies at
  // 3*3 + 2*3 = 15, although the shape has just 12 elements. The refusal text names the shape, and
  // the strides too when they are the cause; the rank wording follows the bounds: "3 or 4", "2 to
  // 4" or "3 or more".
  const Case cases[] = {
      {"batch 0", counting({0, 188, 21}, MLMultiArrayDataType::float32, {3948, 21, 1}), 3, 3, any,
       F::emptyDimension, "out [0, 188, 21] has a dimension of size 0"},
      {"rank-4 batch 0", counting({0, 21, 1, 188}, MLMultiArrayDataType::float16, {3948, 188, 188, 1}), 3, 4,
       any, F::emptyDimension, "out [0, 21, 1, 188] has a dimension of size 0"},
      {"rows overlapping past the end", counting({1, 4, 3}, MLMultiArrayDataType::float32, {12, 3, 3}), 3, 3,
       any, F::pastStorage, "out [1, 4, 3] with strides [12, 3, 3] reaches past its storage"},
      {"columns overlapping past the end", counting({2, 3}, MLMultiArrayDataType::float16, {1, 1}), 2, 2, any,
       F::pastStorage, "out [2, 3] with strides [1, 1] reaches past its storage"},
      {"wrong element type", counting({1, 4}, MLMultiArrayDataType::int32, {4, 1}), 2, 2,
       ModelOutputReader::floats, F::dataType, "out [1, 4] holds Int32, expected Float16 or Float32"},
      {"rank too low", counting({188, 21}, MLMultiArrayDataType::float32, {21, 1}), 3, 4, any, F::rank,
       "out [188, 21] has rank 2, expected 3 or 4"},
      {"rank too high", counting({1, 1, 1, 2, 3}, MLMultiArrayDataType::float32, {6, 6, 6, 3, 1}), 2, 4,
       any, F::rank, "out [1, 1, 1, 2, 3] has rank 5, expected 2 to 4"},
      {"rank below a floor", counting({4}, MLMultiArrayDataType::float32, {1}), 3, ModelOutputReader::anyRank,
       any, F::rank, "out [4] has rank 1, expected 3 or more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ModelOutputReader reader(*c.array, c.minRank, c.maxRank, c.types);
    EXPECT_EQ(reader.fault(), c.fault);
    EXPECT_EQ(reader.refusal("out"), c.refusal);
    std::vector<float> scratch;
    // One zero per dimension makes the index the right length for the array, so the length is not
    // what causes the throw.
    EXPECT_THROW(reader.line(std::vector<int>(c.array->shape().size(), 0), 0, scratch), std::out_of_range);
    EXPECT_THROW(reader.all(scratch), std::out_of_range);
  }
}

TEST(ModelOutputReaderTests, ReadsLinesThroughTheStridesInEveryType) {
  // [1, 3, 4] with padded frame rows (stride 6) read along both axes.
  for (MLMultiArrayDataType type : {MLMultiArrayDataType::float16, MLMultiArrayDataType::float32,
                                    MLMultiArrayDataType::float64, MLMultiArrayDataType::int32}) {
    SCOPED_TRACE(platform::description(type));
    // With strides {18, 6, 1}, element {0, r, c} holds 6r + c. Row 2 therefore reads 12 to 15, and
    // column 3 reads 3, 9 and 15. Positions 4, 5, 10 and 11 are padding and must not show up.
    const auto array = counting({1, 3, 4}, type, {18, 6, 1});
    const ModelOutputReader reader(*array, 3);
    ASSERT_TRUE(reader.readable());
    std::vector<float> scratch;
    const auto row = reader.line({0, 2, 0}, 2, scratch);
    // Copied out at once, because scratch is passed to the next call too and may be overwritten
    // there.
    EXPECT_EQ(std::vector<float>(row.begin(), row.end()), (std::vector<float>{12, 13, 14, 15}));
    const auto column = reader.line({0, 0, 3}, 1, scratch);
    EXPECT_EQ(std::vector<float>(column.begin(), column.end()), (std::vector<float>{3, 9, 15}));
    float run[2] = {};
    // Starts at 6 + 2 = 8 and takes two elements, the last two of that row.
    reader.copyLine({0, 1, 2}, 2, 2, run);
    EXPECT_EQ(run[0], 8);
    EXPECT_EQ(run[1], 9);
    EXPECT_EQ(reader.value({0, 1, 1}), 7);
    const float* all = reader.all(scratch);
    EXPECT_EQ(std::vector<float>(all, all + 12), (std::vector<float>{0, 1, 2, 3, 6, 7, 8, 9, 12, 13, 14, 15}));
    // Indices are checked against the shape, and a run against the end of its axis.
    EXPECT_THROW(reader.line({0, 3, 0}, 2, scratch), std::out_of_range);
    EXPECT_THROW(reader.value({1, 0, 0}), std::out_of_range);
    EXPECT_THROW(reader.value({0, -1, 0}), std::out_of_range);
    // The run would take storage positions 9 and 10, which exist, but 10 is padding: the limit is
    // the end of the axis, not the end of the storage.
    EXPECT_THROW(reader.copyLine({0, 1, 3}, 2, 2, run), std::out_of_range);
    // Two indices for a rank-3 array are refused, not filled up with zeros.
    EXPECT_THROW(reader.value({0, 0}), std::out_of_range);
  }
  // A Float32 run of stride 1 is read in place.
  const auto dense = counting({1, 2, 3}, MLMultiArrayDataType::float32, {6, 3, 1});
  const ModelOutputReader reader(*dense, 3);
  std::vector<float> scratch;
  // Row 1 starts three elements into the storage, and the equal pointer shows that scratch was not
  // used.
  EXPECT_EQ(reader.line({0, 1, 0}, 2, scratch).data(), static_cast<const float*>(dense->dataPointer()) + 3);
  EXPECT_EQ(reader.all(scratch), dense->dataPointer());
}

}  // namespace
