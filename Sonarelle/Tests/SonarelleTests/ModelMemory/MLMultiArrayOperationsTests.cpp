/*
 * Checks filling and copying of arrays by logical element, and a prediction wrapper that goes
 * through the asynchronous call. Layouts are told apart by padding: paddedRows plants -9 between
 * the rows and paddingAt reads it back, so a block operation that ran over the gaps would show up.
 * Dense arrays go through the same calls, so both layouts must give the same elements. The
 * prediction test uses a model double whose handler decides the output or the failure.
 */
#include "Shared/MLMultiArrayOperations.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntimeTestSupport/MLModelDouble.h"
#include "ModelRuntimeTestSupport/ArrayFixtures.h"
#include "Shared/MLModelOperations.h"

namespace {

using namespace sonarelle;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

// A [2, 3] array whose rows are padded to 16 elements, padding marked with -9.
std::shared_ptr<MLMultiArray> paddedRows(MLMultiArrayDataType type) {
  auto array = platform::makeStridedArray({2, 3}, type, {16, 1});
  auto* raw = static_cast<std::byte*>(array->dataPointer());
  const std::size_t size = platform::elementSize(type);
  // Row 0 occupies offsets 0 to 2 and row 1 offsets 16 to 18. The markers go into the first and
  // last gap slot after row 0 and the first slot after row 1.
  for (int offset : {3, 15, 16 + 3}) {
    // A one-element array laid over the raw address lets the array class encode -9 in whichever
    // data type is being tested.
    auto marker = MLMultiArray::make(raw + offset * size, {1}, type, {1}, nullptr);
    (*marker)[0] = -9;
  }
  return array;
}

// `offset` counts elements in memory, not logical indices. The const_cast only satisfies make,
// which takes a mutable pointer; nothing is written.
double paddingAt(const MLMultiArray& array, int offset) {
  auto* raw = static_cast<const std::byte*>(array.dataPointer());
  auto marker = MLMultiArray::make(const_cast<std::byte*>(raw) + offset * platform::elementSize(array.dataType()),
                                   {1}, array.dataType(), {1}, nullptr);
  return (*marker)[0];
}

TEST(MLMultiArrayOperationsTests, ResetDataFillsEveryElementOfAnyLayout) {
  struct Case {
    MLMultiArrayDataType type;
    double value;
    double expected;
  };
  // The value is converted to the array's type: 0.1 becomes the nearest Float32, and 2.9 is cut to
  // 2 for Int32, not rounded to 3.
  const Case cases[] = {
      {MLMultiArrayDataType::float16, 0, 0},      {MLMultiArrayDataType::float16, 1, 1},
      {MLMultiArrayDataType::float32, 0.1, 0.1f}, {MLMultiArrayDataType::float64, 0.1, 0.1},
      {MLMultiArrayDataType::int32, 2.9, 2},      {MLMultiArrayDataType::int32, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << platform::description(c.type) << " " << c.value);
    auto dense = MLMultiArray::make({2, 3}, c.type);
    // Starting from 7 makes a fill with 0 visible, which a newly made array might hide.
    for (int i = 0; i < dense->count(); ++i) (*dense)[i] = 7;
    resetData(*dense, c.value);
    EXPECT_EQ(valuesOf(*dense), std::vector<double>(6, c.expected));

    // A padded array is not densely packed: only its elements change, never the padding.
    auto padded = paddedRows(c.type);
    resetData(*padded, c.value);
    EXPECT_EQ(valuesOf(*padded), std::vector<double>(6, c.expected));
    EXPECT_EQ(paddingAt(*padded, 3), -9.0);
    EXPECT_EQ(paddingAt(*padded, 15), -9.0);
  }
  const std::uint16_t* halves = nullptr;
  auto ones = MLMultiArray::make({4}, MLMultiArrayDataType::float16);
  resetData(*ones, 1);
  halves = static_cast<const std::uint16_t*>(ones->dataPointer());
  // 0x3c00 is 1.0 in half precision. Reading raw bits from the last element catches a fill that
  // wrote another format or stopped early.
  EXPECT_EQ(halves[3], 0x3c00);
}

TEST(MLMultiArrayOperationsTests, CopyDataCopiesElementsAcrossLayoutsAndTypes) {
  auto padded = paddedRows(MLMultiArrayDataType::float32);
  // Halves such as 5.5 are exact in Float16 too, so the later conversion can be compared without a
  // tolerance.
  for (int i = 0; i < 6; ++i) (*padded)[i] = i + 0.5;
  const std::vector<double> expected = {0.5, 1.5, 2.5, 3.5, 4.5, 5.5};

  auto dense = MLMultiArray::make({2, 3}, MLMultiArrayDataType::float32);
  // The destination comes first here, the reverse of strideAwareCopy.
  copyData(*dense, *padded);
  EXPECT_EQ(valuesOf(*dense), expected);

  auto denseTwin = MLMultiArray::make({2, 3}, MLMultiArrayDataType::float32);
  copyData(*denseTwin, *dense);
  EXPECT_EQ(valuesOf(*denseTwin), expected);

  // Same padded layout on both sides: not dense, so the destination's padding survives.
  auto paddedTwin = paddedRows(MLMultiArrayDataType::float32);
  // Puts 42 in the source's padding. A block copy would carry it over the destination's -9, as
  // strideAwareCopy does for equal layouts; copyData must not.
  static_cast<float*>(padded->dataPointer())[3] = 42;
  copyData(*paddedTwin, *padded);
  EXPECT_EQ(valuesOf(*paddedTwin), expected);
  EXPECT_EQ(paddingAt(*paddedTwin, 3), -9.0);

  auto halves = MLMultiArray::make({2, 3}, MLMultiArrayDataType::float16);
  copyData(*halves, *dense);
  EXPECT_EQ(valuesOf(*halves), expected);

  // A longer source gives its first elements in row-major order.
  auto longer = MLMultiArray::make({8}, MLMultiArrayDataType::int32);
  for (int i = 0; i < 8; ++i) (*longer)[i] = i;
  auto shorter = MLMultiArray::make({2, 2}, MLMultiArrayDataType::int32);
  // The destination's count decides how much is copied: 4 of the 8 elements, although the shapes
  // differ.
  copyData(*shorter, *longer);
  EXPECT_EQ(valuesOf(*shorter), (std::vector<double>{0, 1, 2, 3}));
}

TEST(MLMultiArrayOperationsTests, CompatPredictionAwaitsTheAsynchronousPrediction) {
  platform::MLModelDouble model;
  auto backing = MLMultiArray::make({1}, MLMultiArrayDataType::float32);
  model.setHandler([](const platform::MLModelDouble::Call& call) {
    // Makes a synchronous call fail the test, since the wrapper must use the asynchronous path.
    if (!call.asynchronous) throw std::logic_error("synchronous call");
    auto y = MLMultiArray::make({1}, MLMultiArrayDataType::float32);
    (*y)[0] = 3;
    return std::map<std::string, platform::MLFeatureValue>{{"y", platform::MLFeatureValue(y)}};
  });
  platform::MLPredictionOptions options;
  options.outputBackings["y"] = backing;
  auto result = compatPrediction(model, platform::MLDictionaryFeatureProvider({}), options);
  // The handler returned an array of its own, yet the result must be the caller's backing with the
  // 3 written into it.
  EXPECT_EQ(result->featureValue("y")->multiArrayValue(), backing);
  EXPECT_EQ((*backing)[0], 3.0);

  model.setHandler([](const platform::MLModelDouble::Call&) -> std::map<std::string, platform::MLFeatureValue> {
    throw std::runtime_error("model failed");
  });
  // The exception has to cross from the asynchronous prediction to the caller with its type
  // intact.
  EXPECT_THROW(compatPrediction(model, platform::MLDictionaryFeatureProvider({}), {}),
               std::runtime_error);
}

}  // namespace
