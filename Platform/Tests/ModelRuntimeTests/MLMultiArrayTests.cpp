/*
 * Tests the multi-dimensional array over memory it allocates and over memory lent by the caller.
 * Strides count elements, not bytes, and a flat index walks the shape in row-major order whatever
 * the strides are. The tests read the raw buffer next to the subscripts, so they check where each
 * value lands as well as what it is. Ownership is followed by counting calls to the deallocator.
 */
#include "ModelRuntime/MLMultiArray.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "ModelRuntime/MLModelError.h"

namespace {

using platform::MLModelError;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

// Wraps caller memory without a deallocator, so the buffer must outlive the array.
std::shared_ptr<MLMultiArray> view(void* data, std::vector<int> shape, MLMultiArrayDataType type,
                                   std::vector<int> strides) {
  return MLMultiArray::make(data, std::move(shape), type, std::move(strides), nullptr);
}

TEST(MLMultiArrayTests, MakesDenseZeroFilledRowMajorArrays) {
  struct Case {
    std::vector<int> shape;
    std::vector<int> strides;
    int count;
  };
  // Each stride is the product of the sizes after it, with a zero size counted as 1: {2, 0, 3}
  // gives {3, 3, 1} and not {0, 3, 1}.
  const Case cases[] = {
      {{3}, {1}, 3},
      {{2, 3}, {3, 1}, 6},
      {{2, 3, 4}, {12, 4, 1}, 24},
      {{2, 0, 3}, {3, 3, 1}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.shape));
    auto array = MLMultiArray::make(c.shape, MLMultiArrayDataType::float32);
    EXPECT_EQ(array->shape(), c.shape);
    EXPECT_EQ(array->strides(), c.strides);
    EXPECT_EQ(array->count(), c.count);
    EXPECT_EQ(array->byteCount(), static_cast<std::size_t>(c.count) * 4);
    for (int i = 0; i < array->count(); ++i) EXPECT_EQ((*array)[i], 0.0);
  }
}

// Each case breaks one rule of the geometry. Since construction fails, ownership never passes to
// the array and the deallocator must not run.
TEST(MLMultiArrayTests, RefusesInvalidGeometryAndLeavesTheMemoryToTheCaller) {
  float storage[16] = {};
  int deallocations = 0;
  struct Case {
    const char* name;
    void* data;
    std::vector<int> shape;
    MLMultiArrayDataType type;
    std::vector<int> strides;
  };
  const auto unknownType = static_cast<MLMultiArrayDataType>(7);
  const Case cases[] = {
      {"empty shape", storage, {}, MLMultiArrayDataType::float32, {}},
      {"negative size", storage, {2, -1}, MLMultiArrayDataType::float32, {1, 1}},
      {"unknown type", storage, {2}, unknownType, {1}},
      {"strides per dimension", storage, {2, 2}, MLMultiArrayDataType::float32, {1}},
      {"negative stride", storage, {2, 2}, MLMultiArrayDataType::float32, {-2, 1}},
      {"null data", nullptr, {2}, MLMultiArrayDataType::float32, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      MLMultiArray::make(c.data, c.shape, c.type, c.strides, [&](void*) { ++deallocations; });
      ADD_FAILURE() << "accepted";
    } catch (const MLModelError& error) {
      EXPECT_EQ(error.kind(), MLModelError::Kind::generic);
      EXPECT_EQ(error.domain(), platform::kMLModelErrorDomain);
    }
  }
  EXPECT_EQ(deallocations, 0);
  EXPECT_THROW(MLMultiArray::make({}, MLMultiArrayDataType::int32), MLModelError);
  // Each size fits an int, but 65536 * 65536 = 2^32 does not, so the element count would overflow.
  EXPECT_THROW(MLMultiArray::make({1 << 16, 1 << 16}, MLMultiArrayDataType::int32), MLModelError);
  // An empty array needs no memory.
  EXPECT_EQ(MLMultiArray::make(nullptr, {0, 4}, MLMultiArrayDataType::float32, {4, 1}, nullptr)
                ->count(),
            0);
}

TEST(MLMultiArrayTests, HandsCallerMemoryBackToTheDeallocatorOnce) {
  float storage[4] = {};
  std::vector<void*> released;
  {
    auto array = MLMultiArray::make(storage, {4}, MLMultiArrayDataType::float32, {1},
                                    [&](void* bytes) { released.push_back(bytes); });
    EXPECT_EQ(array->dataPointer(), storage);
    EXPECT_TRUE(released.empty());
  }
  // Leaving the scope drops the last reference. One entry with the original pointer means released
  // once, and with the right address.
  EXPECT_EQ(released, std::vector<void*>{storage});
}

TEST(MLMultiArrayTests, SubscriptsWalkRowMajorAndHonourStrides) {
  // [2, 3] with rows padded to 4 elements; the padding must never be touched.
  std::vector<float> padded(8, -1);
  // The elements sit at offsets 0 to 2 and 4 to 6, while 3 and 7 are padding.
  auto rows = view(padded.data(), {2, 3}, MLMultiArrayDataType::float32, {4, 1});
  for (int i = 0; i < rows->count(); ++i) (*rows)[i] = i * 10;
  EXPECT_EQ(padded, (std::vector<float>{0, 10, 20, -1, 30, 40, 50, -1}));
  // Offset 1 * 4 + 2 = 6 holds 50. The outer parentheses keep the macro from splitting its
  // arguments at the comma in the braces.
  EXPECT_EQ(((*rows)[{1, 2}]), 50.0);
  const std::vector<int> index = {1, 0};
  EXPECT_EQ((*rows)[index], 30.0);

  // The same shape stored column by column.
  std::vector<std::int32_t> columns = {1, 4, 2, 5, 3, 6};
  // Element [r, c] lies at r + 2 * c, so [0, 1] is found at offset 2, which holds 2.
  auto transposed = view(columns.data(), {2, 3}, MLMultiArrayDataType::int32, {1, 2});
  std::vector<int> rowMajor;
  for (int i = 0; i < transposed->count(); ++i) rowMajor.push_back((*transposed)[i].intValue());
  EXPECT_EQ(rowMajor, (std::vector<int>{1, 2, 3, 4, 5, 6}));

  // Assigning an element copies the value.
  (*rows)[0] = (*rows)[5];
  // Flat index 5 is [1, 2], which held 50.
  EXPECT_EQ(padded[0], 50.0f);
}

TEST(MLMultiArrayTests, WritesNumbersInEachDataTypesOwnRounding) {
  const double nan = std::nan("");
  struct Case {
    MLMultiArrayDataType type;
    double written;
    double read;
  };
  // Floats round to the nearest value of the type, and 1e6 goes to infinity because half precision
  // ends at 65504. Integers drop the fraction towards zero, so -2.7 gives -2, clamp at the range's
  // end, and turn NaN into 0.
  const Case cases[] = {
      {MLMultiArrayDataType::float16, 0.1, 0.0999755859375},
      {MLMultiArrayDataType::float16, 1e6, std::numeric_limits<double>::infinity()},
      {MLMultiArrayDataType::float32, 0.1, static_cast<double>(0.1f)},
      {MLMultiArrayDataType::float64, 0.1, 0.1},
      {MLMultiArrayDataType::int32, 2.7, 2},
      {MLMultiArrayDataType::int32, -2.7, -2},
      {MLMultiArrayDataType::int32, 1e12, std::numeric_limits<std::int32_t>::max()},
      {MLMultiArrayDataType::int32, nan, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << platform::description(c.type) << " " << c.written);
    auto array = MLMultiArray::make({1}, c.type);
    (*array)[0] = c.written;
    EXPECT_EQ((*array)[0].doubleValue(), c.read);
  }
  auto halves = MLMultiArray::make({2}, MLMultiArrayDataType::float16);
  (*halves)[1] = -2.0;
  // As a half, -2 is the sign bit plus a biased exponent of 16 and no fraction, which is 0xc000.
  // Reading index 1 also shows that elements are 2 bytes apart.
  EXPECT_EQ(static_cast<const std::uint16_t*>(halves->dataPointer())[1], 0xc000);
}

TEST(MLMultiArrayTests, LendsBytesOverTheStridedExtent) {
  std::vector<float> storage(32);
  struct Case {
    const char* name;
    std::vector<int> shape;
    std::vector<int> strides;
    std::size_t bytes;
  };
  // The extent is the largest size * stride, times 4 bytes. Padded {2, 3} has max(2 * 4, 3 * 1) =
  // 8 elements, so 32 bytes including the last row's padding. A zero dimension gives 0 whatever
  // the strides.
  const Case cases[] = {
      {"padded [1, 10]", {1, 10}, {16, 1}, 64},
      {"dense [1, 10]", {1, 10}, {10, 1}, 40},
      {"padded [2, 3]", {2, 3}, {4, 1}, 32},
      {"columns [2, 3]", {2, 3}, {1, 2}, 24},
      {"zero dimension", {2, 0}, {16, 1}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto array = view(storage.data(), c.shape, MLMultiArrayDataType::float32, c.strides);
    EXPECT_EQ(array->withUnsafeBytes([](std::span<const std::byte> bytes) { return bytes.size(); }),
              c.bytes);
    array->withUnsafeMutableBytes([&](std::span<std::byte> bytes, const std::vector<int>& strides) {
      EXPECT_EQ(bytes.size(), c.bytes);
      // The lent bytes are the caller's own memory, not a copy.
      EXPECT_EQ(static_cast<void*>(bytes.data()), storage.data());
      EXPECT_EQ(strides, c.strides);
    });
  }
}

TEST(MLMultiArrayTests, DataTypesHaveFixedCodesNamesAndSizes) {
  struct Case {
    MLMultiArrayDataType type;
    int raw;
    const char* name;
    std::size_t size;
  };
  // The last row is a code outside the supported set: it still gets a printable name with its
  // number, but size 0, and it counts as unsupported.
  const Case cases[] = {
      {MLMultiArrayDataType::float16, 65552, "Float16", 2},
      {MLMultiArrayDataType::float32, 65568, "Float32", 4},
      {MLMultiArrayDataType::float64, 65600, "Double", 8},
      {MLMultiArrayDataType::int32, 131104, "Int32", 4},
      {static_cast<MLMultiArrayDataType>(131080), 131080, "MLMultiArrayDataType(131080)", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::rawValue(c.type), c.raw);
    EXPECT_EQ(platform::description(c.type), c.name);
    EXPECT_EQ(platform::elementSize(c.type), c.size);
    EXPECT_EQ(platform::isSupported(c.type), c.size != 0);
  }
}

}  // namespace
