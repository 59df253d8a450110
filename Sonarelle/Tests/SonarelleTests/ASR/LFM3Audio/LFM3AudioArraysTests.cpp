/*
 * Checks how tensors are created, collected and handed to a model, and how weight tables are
 * mapped from disk. Arrays come from fill helpers or from a model description, are looked up by
 * name, and reach a prediction through LFM3AudioInputs, which holds the arrays themselves, so a
 * write into one shows up in the next run. One test builds a small model and runs it twice to show
 * that path end to end. The table tests put files in a temporary directory and compare sizes,
 * bytes and error messages exactly.
 */
#include "ASR/LFM3Audio/LFM3AudioArrays.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "ASR/LFM3Audio/LFM3AudioError.h"
#include "ASR/LFM3Audio/LFM3AudioInputs.h"
#include "ASR/LFM3Audio/LFM3AudioTables.h"
#include "Foundation/FileError.h"
#include "LFM3AudioErrorMessage.h"
#include "LFM3AudioFixtures.h"
#include "LFM3AudioModelFixtures.h"
#include "ModelRuntime/Builder/ModelBuilder.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLModelDescription.h"
#include "ModelRuntime/MLModelError.h"
#include "ModelRuntime/MLMultiArray.h"
#include "ModelRuntime/MLPredictionOptions.h"
#include "ModelRuntimeTestSupport/ArrayFixtures.h"
#include "Numerics/Float16.h"
#include "TemporaryDirectory.h"

namespace sonarelle {
namespace {

using platform::MLFeatureDescription;
using platform::MLFeatureType;
using platform::MLModelDescription;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

using testing::arrayFeature;

// A state describes its shape in stateConstraint, not as a multi-array, which gives zeroInputs an
// entry it has to leave out.
MLFeatureDescription stateFeature(const std::string& name) {
  MLFeatureDescription feature;
  feature.name = name;
  feature.type = MLFeatureType::state;
  feature.stateConstraint = platform::MLStateConstraint{{1, 8}, MLMultiArrayDataType::float16};
  return feature;
}

using testing::lfm3Message;

// The fill byte 0x3c is not zero, so reading it back later proves that the mapping shows the
// file's contents and not blank memory.
void writeBytes(const std::filesystem::path& file, std::size_t count) {
  testing::writeTextFile(file, std::string(count, '\x3c'));
}

TEST(LFM3AudioInputsTests, SetSwapsOnlyAnotherArrayAndKeepsTheNames) {
  // Both arrays hold 1.0, so the checks below can tell them apart by pointer alone.
  auto a = LFM3AudioArrays::float16({2}, platform::float32ToFloat16(1.0f));
  auto b = LFM3AudioArrays::float16({2}, platform::float32ToFloat16(1.0f));
  LFM3AudioInputs inputs({{"x", a}, {"y", b}});
  EXPECT_EQ(inputs.featureNames(), (std::set<std::string>{"x", "y"}));

  // Setting the array that is already there must leave the same pointer in place.
  inputs.set(a, "x");
  EXPECT_EQ(inputs.featureValue("x")->multiArrayValue(), a);
  // Equal contents are not the same array: the copy replaces the original.
  inputs.set(b, "x");
  EXPECT_EQ(inputs.featureValue("x")->multiArrayValue(), b);

  // A name that was not given at construction can be set and read back, yet featureNames still
  // reports x and y: the set of names stays as it was built.
  inputs.set(a, "extra");
  EXPECT_EQ(inputs.featureValue("extra")->multiArrayValue(), a);
  EXPECT_EQ(inputs.featureNames(), (std::set<std::string>{"x", "y"}));
  EXPECT_FALSE(inputs.featureValue("absent"));
}

TEST(LFM3AudioArraysTests, FilledArraysHoldTheirValueEverywhere) {
  // -0.5 has an exact half-precision form, so the values read back can be compared without a
  // tolerance.
  const std::uint16_t half = platform::float32ToFloat16(-0.5f);
  auto halves = LFM3AudioArrays::float16({2, 3}, half);
  EXPECT_EQ(halves->dataType(), MLMultiArrayDataType::float16);
  EXPECT_EQ(halves->shape(), (std::vector<int>{2, 3}));
  EXPECT_EQ(platform::valuesOf(*halves), std::vector<double>(6, -0.5));
  auto ints = LFM3AudioArrays::int32({4}, -7);
  EXPECT_EQ(ints->dataType(), MLMultiArrayDataType::int32);
  EXPECT_EQ(platform::valuesOf(*ints), std::vector<double>(4, -7));
  // No elements: nothing to write.
  EXPECT_EQ(LFM3AudioArrays::float16({3, 0}, half)->count(), 0);
  EXPECT_EQ(LFM3AudioArrays::int32({0}, 1)->count(), 0);
  // The runtime's allocation errors pass through.
  EXPECT_THROW(LFM3AudioArrays::float16({}, half), platform::MLModelError);
  // A shape without dimensions and a negative dimension are both refused, while a dimension of 0,
  // as above, gives a valid empty array.
  EXPECT_THROW(LFM3AudioArrays::int32({-1}, 0), platform::MLModelError);
}

TEST(LFM3AudioArraysTests, ZeroInputsSkipStatesAndUseInt32OnlyWhereDeclared) {
  MLModelDescription description;
  description.inputDescriptionsByName = {
      {"x", arrayFeature("x", MLMultiArrayDataType::float32, {1, 3})},
      {"write_pos", arrayFeature("write_pos", MLMultiArrayDataType::int32, {1})},
      {"kv", stateFeature("kv")},
  };
  // x is declared float32 but comes back as float16; write_pos keeps int32 because its description
  // asks for it. The state kv gets no array, so two entries remain.
  const LFM3AudioArrays::Arrays inputs = LFM3AudioArrays::zeroInputs(description);
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs.at("x")->dataType(), MLMultiArrayDataType::float16);
  EXPECT_EQ(inputs.at("x")->shape(), (std::vector<int>{1, 3}));
  EXPECT_EQ(platform::valuesOf(*inputs.at("x")), std::vector<double>(3, 0));
  EXPECT_EQ(inputs.at("write_pos")->dataType(), MLMultiArrayDataType::int32);
  EXPECT_EQ(platform::valuesOf(*inputs.at("write_pos")), std::vector<double>{0});
  // require returns the very array held in the map, not a copy, and names the absent key in its
  // error.
  EXPECT_EQ(LFM3AudioArrays::require(inputs, "x"), inputs.at("x"));
  EXPECT_EQ(lfm3Message([&] { LFM3AudioArrays::require(inputs, "h"); },
                        LFM3AudioError::Kind::invalidModel),
            "missing tensor h");
}

TEST(LFM3AudioArraysTests, OutputBackingsNeedStaticShapes) {
  MLModelDescription description;
  description.outputDescriptionsByName = {
      {"topk_v", arrayFeature("topk_v", MLMultiArrayDataType::float16, {1, 2, 8})},
      {"topk_i", arrayFeature("topk_i", MLMultiArrayDataType::int32, {1, 2, 8})},
  };
  // Backings take their type and shape from the output descriptions: 1 x 2 x 8 gives 16 elements.
  const LFM3AudioArrays::Arrays backings = LFM3AudioArrays::outputBackings(description);
  EXPECT_EQ(backings.at("topk_v")->dataType(), MLMultiArrayDataType::float16);
  EXPECT_EQ(backings.at("topk_i")->dataType(), MLMultiArrayDataType::int32);
  EXPECT_EQ(backings.at("topk_i")->count(), 16);

  // An empty shape stands for an output whose size is not known in advance, so no buffer can be
  // allocated for it.
  description.outputDescriptionsByName.emplace("h", arrayFeature("h", MLMultiArrayDataType::float16, {}));
  EXPECT_EQ(lfm3Message([&] { LFM3AudioArrays::outputBackings(description); },
                        LFM3AudioError::Kind::invalidModel),
            "output h has no static shape");
}

// A real model, y = 2x + pos, fed through LFM3AudioInputs with its outputs written into backings:
// the runtime sees an array swapped in between two predictions.
TEST(LFM3AudioArraysTests, AModelReadsTheArraySwappedIn) {
  using namespace platform::mil;
  // Declared before the model, so it is destroyed after it and the files stay on disk while the
  // model is in use.
  platform::testing::TemporaryDirectory directory;
  ModelBuilder builder;
  auto& f = builder.function();
  auto x = f.input("x", DataType::fp16, {1, 4});
  auto pos = f.input("pos", DataType::int32, {1});
  // pos is int32 while the sum is computed in fp16, so it is cast before the add.
  auto shift = f.op("cast", {{"x", pos}, {"dtype", f.text("fp16")}});
  auto doubled = f.op("mul", {{"x", x}, {"y", f.scalar(2.0f, DataType::fp16)}});
  f.output(f.op("add", {{"x", doubled}, {"y", shift}}), "y");
  auto model = platform::MLModel::load(builder.write((directory / "Twice.mlmodelc").string()));

  LFM3AudioArrays::Arrays arrays = LFM3AudioArrays::zeroInputs(model->modelDescription());
  EXPECT_EQ(arrays.at("x")->dataType(), MLMultiArrayDataType::float16);
  EXPECT_EQ(arrays.at("pos")->dataType(), MLMultiArrayDataType::int32);
  platform::MLPredictionOptions options;
  options.outputBackings = LFM3AudioArrays::outputBackings(model->modelDescription());
  // y is the backing itself. Results are read from it after each run and the return value of
  // prediction is ignored, which shows that the runtime wrote into the supplied buffer.
  const auto y = LFM3AudioArrays::require(options.outputBackings, "y");
  LFM3AudioInputs inputs(arrays);

  (*arrays.at("pos"))[0] = 1;
  // pos was changed through the map after inputs was built. With x all zeros the result is 2 * 0 +
  // 1 = 1 in four places.
  model->prediction(inputs, options);
  EXPECT_EQ(platform::valuesOf(*y), std::vector<double>(4, 1));

  auto other = LFM3AudioArrays::float16({1, 4}, platform::float32ToFloat16(3.0f));
  inputs.set(other, "x");
  model->prediction(inputs, options);
  // pos still holds 1 and the backing is reused, so 2 * 3 + 1 = 7 replaces the earlier values.
  EXPECT_EQ(platform::valuesOf(*y), std::vector<double>(4, 7));
}

TEST(LFM3AudioTablesTests, MapsExactlySizedTablesAndNamesTheFileOnFailure) {
  platform::testing::TemporaryDirectory directory;
  const auto table = directory / "assets" / "embed_tokens.f16.bin";
  writeBytes(table, 64);
  const platform::Data data = LFM3AudioTables::mapped(table, 64);
  EXPECT_TRUE(data.isMapped());
  EXPECT_EQ(data.size(), 64u);
  EXPECT_EQ(data.data()[63], 0x3c);

  // The message carries the file name without its directory.
  EXPECT_EQ(lfm3Message([&] { LFM3AudioTables::mapped(directory / "assets" / "absent.bin", 4); },
                        LFM3AudioError::Kind::modelNotFound),
            "absent.bin");
  // The size must match exactly: a file one byte short of the expected 65 is refused, with both
  // sizes in the message.
  EXPECT_EQ(lfm3Message([&] { LFM3AudioTables::mapped(table, 65); }, LFM3AudioError::Kind::invalidModel),
            "embed_tokens.f16.bin is 64 bytes, expected 65");
  // A directory exists but cannot be read as a table: the platform's error.
  EXPECT_THROW(LFM3AudioTables::mapped(directory / "assets", 0), platform::FileError);
}

TEST(LFM3AudioTablesTests, SparseTablesMapAsZeros) {
  platform::testing::TemporaryDirectory directory;
  const auto table = directory / "sparse.bin";
  // An embedding-sized table (125,015 rows of 2,048 halves) that takes no disk space.
  const std::int64_t bytes = std::int64_t{125015} * 2048 * 2;
  const int descriptor = ::open(table.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(descriptor, 0);
  // ftruncate extends the empty file to 512,061,440 bytes without writing them, and the added
  // range reads as zeros.
  ASSERT_EQ(::ftruncate(descriptor, bytes), 0);
  ::close(descriptor);
  const platform::Data data = LFM3AudioTables::mapped(table, bytes);
  EXPECT_TRUE(data.isMapped());
  EXPECT_EQ(static_cast<std::int64_t>(data.size()), bytes);
  EXPECT_EQ(data.data()[0], 0);
  // Reading the last byte shows that the mapping reaches the end of the table.
  EXPECT_EQ(data.data()[bytes - 1], 0);
}

}  // namespace
}  // namespace sonarelle
