/*
 * Checks the free functions beneath the optimizer: stride calculation, aligned allocation, copying
 * between layouts, views and Float16 conversion. Strides come first, since allocation and default
 * views both lay out their rows by them. A logical index therefore often differs from the position
 * in memory, and the tests reach padding through raw pointers and elements through the array's own
 * indexing. Failures surface either as ANEMemoryError with a kind or as the platform's own
 * MLModelError, and the tests fix which one applies.
 */
#include "Shared/ANEMemoryUtils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "ModelRuntime/MLModelError.h"
#include "ModelRuntimeTestSupport/ArrayFixtures.h"
#include "Numerics/Float16.h"

namespace {

using namespace sonarelle::ANEMemoryUtils;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

// Values start at 1 so that no element can be mistaken for cleared padding. The index is logical,
// so padding is skipped.
void fillWithIndices(MLMultiArray& array) {
  for (int i = 0; i < array.count(); ++i) array[i] = i + 1;
}

TEST(ANEMemoryUtilsTests, PadsTheInnermostRowToSixteenElements) {
  struct Case {
    std::vector<int> shape;
    std::vector<int> strides;
  };
  // Only the innermost length is rounded up to a multiple of 16; outer strides are products of
  // what lies inside them. For {4, 2, 17}, 17 becomes 32 and the outermost stride is 2 * 32 = 64.
  // A single dimension has no outer stride to pad and keeps stride 1.
  const Case cases[] = {
      {{2, 10}, {16, 1}},   {{2, 16}, {16, 1}},         {{3}, {1}},
      {{4, 2, 17}, {64, 32, 1}}, {{1, 3, 10}, {48, 16, 1}}, {{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.shape));
    EXPECT_EQ(calculateOptimalStrides(c.shape), c.strides);
  }
}

TEST(ANEMemoryUtilsTests, AllocatesAlignedStorageRoundedToSixtyFourBytes) {
  struct Case {
    std::vector<int> shape;
    MLMultiArrayDataType type;
    std::size_t storageBytes;  // what the allocation must cover
    std::size_t lentBytes;     // the strided extent the array lends
  };
  // {1, 17} of Float32 takes 32 * 4 = 128 bytes, and {1, 3, 10} of Float64 takes 48 * 8 = 384. {3}
  // of Float16 lends only 6 bytes but its storage is rounded up to 64. An array without elements
  // still gets 64 bytes of storage while lending none.
  const Case cases[] = {
      {{1, 10}, MLMultiArrayDataType::float32, 64, 64},
      {{1, 17}, MLMultiArrayDataType::float32, 128, 128},
      {{2, 0}, MLMultiArrayDataType::float32, 64, 0},
      {{3}, MLMultiArrayDataType::float16, 64, 6},
      {{1, 3, 10}, MLMultiArrayDataType::float64, 384, 384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.shape));
    auto array = createAlignedArray(c.shape, c.type, true);
    EXPECT_EQ(array->shape(), c.shape);
    EXPECT_EQ(array->strides(), calculateOptimalStrides(c.shape));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array->dataPointer()) % aneAlignment, 0u);
    EXPECT_EQ(array->byteCount(), c.lentBytes);
    // Every byte of the storage, padding included, is cleared (the sanitizer build also checks
    // that the storage is this large).
    const auto* bytes = static_cast<const unsigned char*>(array->dataPointer());
    std::size_t nonZero = 0;
    // The loop runs over the storage and not byteCount(), so it also reads the rounding bytes
    // behind the 6 or 0 bytes lent by the small cases.
    for (std::size_t i = 0; i < c.storageBytes; ++i) nonZero += bytes[i] != 0;
    EXPECT_EQ(nonZero, 0u);
  }
}

// A negative dimension and an empty shape leave here as MLModelError. ANEMemoryOptimizer turns the
// same kind of refusal into allocationFailed, so callers of the two layers catch different types.
TEST(ANEMemoryUtilsTests, PassesOnThePlatformsRefusal) {
  EXPECT_THROW(createAlignedArray({2, -3}, MLMultiArrayDataType::float32, true),
               platform::MLModelError);
  EXPECT_THROW(createAlignedArray({}, MLMultiArrayDataType::float32, false),
               platform::MLModelError);
}

// The product is 171,798,691,840, a multiple of 2^32. Held in 32 bits it would wrap to 0 and pass
// for an empty array, so the size has to be checked before it is used.
TEST(ANEMemoryUtilsTests, RefusesAnArrayTooLargeToCountBeforeReservingMemory) {
  // 2^28 × 640 elements: reserving and clearing that much would take the machine down.
  try {
    createAlignedArray({1 << 28, 1, 640}, MLMultiArrayDataType::float32, true);
    ADD_FAILURE() << "no error";
  } catch (const ANEMemoryError& error) {
    EXPECT_EQ(error.kind(), ANEMemoryError::Kind::allocationFailed);
  }
}

TEST(ANEMemoryUtilsTests, StrideAwareCopyMovesEveryElementBetweenLayouts) {
  const std::vector<int> shape = {2, 3, 10};
  auto padded = createAlignedArray(shape, MLMultiArrayDataType::float32, true);
  auto dense = MLMultiArray::make(shape, MLMultiArrayDataType::float32);

  fillWithIndices(*padded);
  // The arguments are source, then destination. Logical element 10, the first of the second row,
  // lies at offset 16 in the padded array and at offset 10 in the dense one, so a plain block copy
  // would misplace it.
  strideAwareCopy(*padded, *dense);
  EXPECT_EQ(valuesOf(*dense), valuesOf(*padded));

  auto back = createAlignedArray(shape, MLMultiArrayDataType::float32, true);
  strideAwareCopy(*dense, *back);
  EXPECT_EQ(valuesOf(*back), valuesOf(*padded));
  // Between different layouts only the data moves: the padding stays clear.
  EXPECT_EQ(static_cast<const float*>(back->dataPointer())[10], 0.0f);

  // Equal layouts move in one block, padding and all.
  static_cast<float*>(padded->dataPointer())[10] = -7;
  auto twin = createAlignedArray(shape, MLMultiArrayDataType::float32, true);
  strideAwareCopy(*padded, *twin);
  // Offset 10 is the first padding slot after a row of 10. Callers cannot count on the
  // destination's padding staying clear when both layouts match.
  EXPECT_EQ(static_cast<const float*>(twin->dataPointer())[10], -7.0f);
  EXPECT_EQ(valuesOf(*twin), valuesOf(*padded));
}

TEST(ANEMemoryUtilsTests, StrideAwareCopyOfAnEmptyOuterDimensionCopiesNothing) {
  auto from = createAlignedArray({0, 3}, MLMultiArrayDataType::int32, true);
  std::vector<std::int32_t> storage(4, 9);
  // The strides {4, 1} differ from the source's {16, 1}, which rules out the equal-layout block
  // copy. The storage has room for one row, so a copy that overlooked the zero dimension would
  // overwrite the nines.
  auto to = MLMultiArray::make(storage.data(), {0, 3}, MLMultiArrayDataType::int32, {4, 1},
                               nullptr);
  strideAwareCopy(*from, *to);
  EXPECT_EQ(storage, std::vector<std::int32_t>(4, 9));
}

TEST(ANEMemoryUtilsTests, ZeroCopyViewSharesTheSourceWithinItsBounds) {
  auto source = createAlignedArray({100}, MLMultiArrayDataType::float32, true);
  fillWithIndices(*source);

  auto view = createZeroCopyView(source, 90, {10});
  EXPECT_EQ(view->dataType(), MLMultiArrayDataType::float32);
  // fillWithIndices put 91 at source index 90, where the view begins.
  EXPECT_EQ((*view)[0], 91.0);
  (*view)[9] = -1;
  EXPECT_EQ((*source)[99], -1.0);
  try {
    createZeroCopyView(source, 91, {10});
    ADD_FAILURE() << "view past the end";
  } catch (const ANEMemoryError& error) {
    // The same overrun, 91 + 10 = 101 > 100, is reported as invalidArrayBounds by
    // ANEMemoryOptimizer::createZeroCopyView, which also takes the shape before the offset.
    EXPECT_EQ(error.kind(), ANEMemoryError::Kind::invalidShape);
  }

  // Given strides are used as they are; the default ones are aligned.
  auto columns = createZeroCopyView(source, 0, {2, 5}, std::vector<int>{1, 2});
  EXPECT_EQ(columns->strides(), (std::vector<int>{1, 2}));
  // Logical index 1 is row 0, column 1. With strides {1, 2} that is offset 2, which holds 3.
  EXPECT_EQ((*columns)[1], 3.0);
  EXPECT_EQ(createZeroCopyView(source, 0, {2, 5})->strides(), (std::vector<int>{16, 1}));

  // The view keeps its source's memory alive.
  source.reset();
  EXPECT_EQ((*view)[0], 91.0);
}

TEST(ANEMemoryUtilsTests, ConvertsFloat32ToFloat16ElementForElement) {
  auto source = createAlignedArray({2, 3}, MLMultiArrayDataType::float32, true);
  // The values cover rounding (0.1), the largest finite half (65504), overflow (1e6) and a number
  // just above half the smallest subnormal half, 2^-24 (3.0e-8).
  const std::vector<double> values = {0.1, -2, 65504, 1e6, 3.0e-8, 0.5};
  for (int i = 0; i < 6; ++i) (*source)[i] = values[static_cast<std::size_t>(i)];

  auto half = convertToFloat16(*source);
  EXPECT_EQ(half->dataType(), MLMultiArrayDataType::float16);
  EXPECT_EQ(half->shape(), source->shape());
  EXPECT_EQ(half->strides(), (std::vector<int>{16, 1}));
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    // The expected bits start from the value read back as Float32, so the rounding from double to
    // Float32 is already included.
    const auto expected = platform::float32ToFloat16((*source)[i].floatValue());
    // elementOffset turns the logical index into a memory position: index 3 starts the second row
    // and lies at offset 16.
    EXPECT_EQ(static_cast<const std::uint16_t*>(half->dataPointer())[half->elementOffset(i)],
              expected);
  }

  try {
    convertToFloat16(*MLMultiArray::make({2}, MLMultiArrayDataType::float64));
    ADD_FAILURE() << "converted a Float64 array";
  } catch (const ANEMemoryError& error) {
    EXPECT_EQ(error.kind(), ANEMemoryError::Kind::unsupportedDataType);
  }
}

TEST(ANEMemoryUtilsTests, ErrorsDescribeThemselvesAndCompareByKind) {
  struct Case {
    ANEMemoryError::Kind kind;
    const char* description;
  };
  const Case cases[] = {
      {ANEMemoryError::Kind::allocationFailed, "Failed to allocate ANE-aligned memory."},
      {ANEMemoryError::Kind::invalidShape, "Invalid shape for ANE-aligned array."},
      {ANEMemoryError::Kind::unsupportedDataType,
       "Unsupported MLMultiArray data type for ANE memory operation."},
      {ANEMemoryError::Kind::invalidArrayBounds, "Array bounds exceeded for zero-copy view."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(ANEMemoryError(c.kind).errorDescription(), c.description);
    // Two separate objects are equal as soon as their kinds are.
    EXPECT_EQ(ANEMemoryError(c.kind), ANEMemoryError(c.kind));
  }
  EXPECT_FALSE(ANEMemoryError(ANEMemoryError::Kind::invalidShape) ==
               ANEMemoryError(ANEMemoryError::Kind::invalidArrayBounds));
}

}  // namespace
