/*
 * Checks that a dense Float32 array is handed out as a pointer to its own storage, while padded,
 * transposed or differently typed arrays are copied into the caller's scratch vector in logical
 * order.
 */
#include "Shared/DenseFloatValues.h"

#include <vector>

#include <gtest/gtest.h>

#include "ModelRuntimeTestSupport/ArrayFixtures.h"

namespace {

using platform::MLMultiArrayDataType;

std::shared_ptr<platform::MLMultiArray> filled(std::vector<int> shape, MLMultiArrayDataType type,
                                               std::vector<int> strides) {
  auto array = platform::makeStridedArray(std::move(shape), type, std::move(strides));
  // Indexing is logical, so padding is skipped. An Int32 array cannot hold the halves, which is
  // why expected values are later read back from the array.
  for (int i = 0; i < array->count(); ++i) (*array)[i] = 0.5 * i;
  return array;
}

TEST(DenseFloatValuesTests, DenseFloat32IsReadInPlaceAndEveryOtherLayoutIsGathered) {
  struct Row {
    const char* name;
    std::shared_ptr<platform::MLMultiArray> array;
    bool inPlace;
  };
  const Row rows[] = {
      {"dense [1,2,3]", filled({1, 2, 3}, MLMultiArrayDataType::float32, {6, 3, 1}), true},
      {"padded rows", filled({1, 2, 3}, MLMultiArrayDataType::float32, {16, 8, 1}), false},
      {"transposed", filled({2, 3}, MLMultiArrayDataType::float32, {1, 2}), false},
      {"float16", filled({2, 3}, MLMultiArrayDataType::float16, {3, 1}), false},
      {"int32", filled({6}, MLMultiArrayDataType::int32, {1}), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<float> scratch;
    const float* values = sonarelle::denseFloatValues(*row.array, scratch);
    // Pointer identity tells reading in place from copying; the values alone would look the same.
    EXPECT_EQ(static_cast<const void*>(values) == row.array->dataPointer(), row.inPlace);
    std::vector<double> expected = platform::valuesOf(*row.array);
    ASSERT_EQ(expected.size(), 6u);
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(values[i], static_cast<float>(expected[i]));
  }
}

}  // namespace
