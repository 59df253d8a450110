/*
 * Tests how a loaded Nemotron3Models record packs its inputs, reads its outputs and refuses bad
 * states. Inputs make one speaker slot loud in each encoder frame and cached row, so speakingSlot
 * and slotProbability predict the fixture model's answer for each packed row. Monolithic records
 * go through run and split records through runSplit, whose results are compared with the
 * monolithic ones for the same state. Packed rows are ordered cache, FIFO, chunk. Model doubles
 * step in where a test needs refused output backings, missing outputs or malformed arrays.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/ModelRuntimeSwitches.h"
#include "ModelRuntimeTestSupport/ArrayFixtures.h"
#include "ModelRuntimeTestSupport/MLModelDouble.h"
#include "Nemotron3TestCase.h"
#include "Numerics/Float16.h"

namespace sonarelle::testing {
namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

constexpr int S = Nemotron3Config::numSpeakers;
constexpr int D = Nemotron3Config::preEncoderDims;
constexpr int kMel = Nemotron3Config::melFeatures;
constexpr float kSilentBand = -16.635532f;  // ln(2^-24)
constexpr float kSpeakingBand = -5.0f;

// The probability expected from the fixture model: a logistic curve over the distance between a
// band group's mean and the threshold. A mean equal to the threshold gives 0.5, and the gain sets
// how steeply the value changes around it.
float slotProbability(float groupMean) {
  return 1.0f / (1.0f + std::exp(-kNemotron3FixtureGain * (groupMean - kNemotron3FixtureThreshold)));
}

// Chunk features in which encoder frame j has band group j mod 8 speaking.
std::vector<float> speakingChunk(const Nemotron3Config& config) {
  std::vector<float> chunk(static_cast<std::size_t>(config.chunkMelFrames()) * kMel, kSilentBand);
  for (int frame = 0; frame < config.chunkMelFrames(); ++frame) {
    // Eight mel frames make one encoder frame. Mel frame 20 belongs to encoder frame 2, so group
    // 2, bands 32 to 47, gets the speaking level.
    const int group = (frame / 8) % S;
    for (int b = 0; b < 16; ++b) chunk[static_cast<std::size_t>(frame) * kMel + group * 16 + b] = kSpeakingBand;
  }
  return chunk;
}

// A state with m cache rows and f FIFO rows; cache row r speaks in slot r mod 8, FIFO row r in
// slot 7 − r.
Nemotron3StreamingState speakingState(const Nemotron3Config& config, int m, int f) {
  Nemotron3StreamingState state(config);
  std::fill(state.spkcache.begin(), state.spkcache.end(), kSilentBand);
  std::fill(state.fifo.begin(), state.fifo.end(), kSilentBand);
  for (int r = 0; r < m; ++r) state.spkcache[static_cast<std::size_t>(r) * D + r % S] = kSpeakingBand;
  // Slots run the opposite way to the cache, so swapped or misplaced parts show up in the
  // predictions. The index stays inside row r for r up to 7, so f must not exceed 8.
  for (int r = 0; r < f; ++r) state.fifo[static_cast<std::size_t>(r) * D + 7 - r] = kSpeakingBand;
  // Rows past these lengths hold the silent level, not zero, so copying them into unused packed
  // rows would be noticed.
  state.spkcacheLength = m;
  state.fifoLength = f;
  return state;
}

// The slot that speaks in packed row r of speakingState + speakingChunk.
int speakingSlot(int r, int m, int f) {
  if (r < m) return r % S;
  if (r < m + f) return 7 - (r - m);
  return (r - m - f) % S;
}

// Leaves the shape empty, so a double declares the data type of an output without its size.
platform::MLFeatureDescription arrayFeature(const std::string& name) {
  platform::MLFeatureDescription description;
  description.name = name;
  description.type = platform::MLFeatureType::multiArray;
  description.multiArrayConstraint = platform::MLMultiArrayConstraint{{}, MLMultiArrayDataType::float32, {}};
  return description;
}

// A double with the given Float32 outputs whose handler answers with `outputs`.
std::shared_ptr<platform::MLModelDouble> doubleModel(
    const std::vector<std::string>& outputNames,
    std::function<std::map<std::string, platform::MLFeatureValue>(const platform::MLModelDouble::Call&)> outputs) {
  // Only outputs are described here; the inputs stay undeclared.
  platform::MLModelDescription description;
  for (const auto& name : outputNames) description.outputDescriptionsByName[name] = arrayFeature(name);
  auto model = std::make_shared<platform::MLModelDouble>(description);
  model->setHandler(std::move(outputs));
  return model;
}

class Nemotron3ModelsTests : public Nemotron3TestCase {};

TEST_F(Nemotron3ModelsTests, MonolithicRunReadsEveryOutput) {
  const Nemotron3Config config = nemotron3FixtureConfig();  // packed 34: cache 24, FIFO 4, chunk 6
  Nemotron3Models record = fixtureRecord(config);
  const int m = 3, f = 2;
  const Nemotron3StreamingState state = speakingState(config, m, f);
  const Nemotron3Models::Output output = record.run(speakingChunk(config), 48, state, config);

  ASSERT_EQ(output.predictions.size(), 34u * S);
  ASSERT_EQ(output.highResPredictions.size(), 34u * 8 * S);
  ASSERT_EQ(output.chunkEmbeddings.size(), 6u * D);
  EXPECT_EQ(output.chunkLength, 6);
  // Stops after the 3 + 2 + 6 = 11 used rows; what the model puts in the remaining 23 is not
  // checked here.
  for (int r = 0; r < m + f + 6; ++r) {
    for (int s = 0; s < S; ++s) {
      const float expected = slotProbability(s == speakingSlot(r, m, f) ? kSpeakingBand : kSilentBand);
      ASSERT_NEAR(output.predictions[static_cast<std::size_t>(r) * S + s], expected, 1e-6) << r << "," << s;
      // Each packed row has eight high-resolution steps, and the fixture raises step u by u times
      // a fixed amount, so steps read in the wrong order would not match.
      for (int u = 0; u < 8; ++u) {
        ASSERT_NEAR(output.highResPredictions[(static_cast<std::size_t>(r) * 8 + u) * S + s],
                    expected + u * kNemotron3HighResStep, 1e-6);
      }
    }
  }
  // The first eight embedding columns carry the levels of the eight band groups, so column j is
  // loud in row j and the next column is silent. Column 8 lies just past them and must be zero.
  for (int j = 0; j < 6; ++j) {
    EXPECT_NEAR(output.chunkEmbeddings[static_cast<std::size_t>(j) * D + j % S], kSpeakingBand, 1e-4);
    EXPECT_NEAR(output.chunkEmbeddings[static_cast<std::size_t>(j) * D + (j + 1) % S], kSilentBand, 1e-4);
    EXPECT_EQ(output.chunkEmbeddings[static_cast<std::size_t>(j) * D + S], 0.0f);
  }
  EXPECT_GE(output.predictSeconds, 0.0);
}

TEST_F(Nemotron3ModelsTests, ValidEncoderFramesRoundUp) {
  const Nemotron3Config config = nemotron3FixtureConfig();
  Nemotron3Models record = fixtureRecord(config);
  const Nemotron3StreamingState state(config);
  // Mel frames divided by 8, rounded up: 9 frames fill one encoder frame and start a second, so
  // the length is 2.
  const std::vector<std::pair<int, int>> rows{{0, 0}, {1, 1}, {8, 1}, {9, 2}, {48, 6}};
  for (const auto& [melFrames, encoderFrames] : rows) {
    SCOPED_TRACE(melFrames);
    EXPECT_EQ(record.run(speakingChunk(config), melFrames, state, config).chunkLength, encoderFrames);
  }
}

TEST_F(Nemotron3ModelsTests, OutputTypesFollowTheModelsDeclaration) {
  const Nemotron3Config config = nemotron3FixtureConfig();
  const Nemotron3StreamingState state = speakingState(config, 2, 1);
  const std::vector<float> chunk = speakingChunk(config);
  // The fixture with its default output type is the reference for both rows.
  const Nemotron3Models::Output reference = fixtureRecord(config).run(chunk, 40, state, config);
  struct Row {
    std::string name;
    std::shared_ptr<platform::MLModel> model;
    MLMultiArrayDataType backing;
  };
  const Row rows[] = {
      {"Float16", fixtureModel(config, Nemotron3FixtureOutputType::float16), MLMultiArrayDataType::float16},
      {"undeclared", withUndeclaredOutputTypes(fixtureModel(config)), MLMultiArrayDataType::float16},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Nemotron3Models record(config, row.model, nemotron3FixtureSilenceEmbedding(), std::nullopt, 0);
    // The backings are allocated before any run. A model that declares no output type gets
    // Float16, like one that declares Float16.
    for (const auto& [name, backing] : record.predictionOptions()->outputBackings) {
      EXPECT_EQ(backing->dataType(), row.backing) << name;
    }
    const Nemotron3Models::Output output = record.run(chunk, 40, state, config);
    EXPECT_LT(maxDifference(output.predictions, reference.predictions), 2e-3f);
    EXPECT_LT(maxDifference(output.highResPredictions, reference.highResPredictions), 2e-3f);
    // The embeddings need the wider tolerance: Float16 values between 16 and 32 are 0.015625
    // apart, so rounding can move the silent level of about -16.64 by up to 0.0078.
    EXPECT_LT(maxDifference(output.chunkEmbeddings, reference.chunkEmbeddings), 1e-2f);
    // Three backings left after the run mean that none was refused and dropped.
    EXPECT_EQ(record.predictionOptions()->outputBackings.size(), 3u);
  }
  EXPECT_TRUE(warnings().empty());
}

TEST_F(Nemotron3ModelsTests, SplitGraphPacksMasksAndProjects) {
  const Nemotron3Config split = nemotron3FixtureConfig(true);
  const Nemotron3Config monolithic = nemotron3FixtureConfig();
  Nemotron3Models record = fixtureRecord(split);
  Nemotron3Models reference = fixtureRecord(monolithic);
  const std::vector<float> chunk = speakingChunk(split);
  struct Row {
    int m, f, chunkLength, valid;
  };
  // Whole encoder frames: the monolithic fixture takes mel frames past the length as silence,
  // which a projection cannot know.
  for (const Row row : {Row{0, 0, 24, 3}, Row{2, 1, 24, 3}, Row{24, 4, 48, 6}}) {
    SCOPED_TRACE("cache " + std::to_string(row.m) + ", FIFO " + std::to_string(row.f));
    const Nemotron3StreamingState state = speakingState(split, row.m, row.f);
    const Nemotron3Models::Output output = record.runSplit(chunk, row.chunkLength, state, split);
    const Nemotron3Models::Output expected = reference.run(chunk, row.chunkLength, state, monolithic);
    // For cache 2, FIFO 1 and 24 mel frames this is 2 + 1 + 3 = 6, which leaves 28 rows masked.
    // The last case uses 24 + 4 + 6 = 34 rows and masks none.
    const int used = row.m + row.f + row.valid;
    EXPECT_EQ(output.chunkLength, row.valid);
    // The whole projected chunk comes back; its valid rows are the monolithic embeddings.
    ASSERT_EQ(output.chunkEmbeddings.size(), expected.chunkEmbeddings.size());
    // Rows past the valid ones differ between the two graphs: the monolithic fixture has silence
    // there, while the projection has the chunk's real content.
    const std::size_t validValues = static_cast<std::size_t>(row.valid) * D;
    EXPECT_LT(maxDifference(std::vector<float>(output.chunkEmbeddings.begin(), output.chunkEmbeddings.begin() + validValues),
                            std::vector<float>(expected.chunkEmbeddings.begin(), expected.chunkEmbeddings.begin() + validValues)),
              1e-4f);
    // Row 5 comes from the chunk's sixth encoder frame, where group 5 speaks, and is projected
    // even when the length makes three frames valid.
    EXPECT_NEAR(output.chunkEmbeddings[5 * D + 5], kSpeakingBand, 1e-4);  // past the valid rows too
    const std::vector<double> bias = platform::valuesOf(*record.attnBiasArray());
    const std::vector<double> mask = platform::valuesOf(*record.outputMaskArray());
    const std::vector<double> packed = platform::valuesOf(*record.packedArray());
    for (int r = 0; r < split.packedFrames(); ++r) {
      // Bias and mask describe the same split in two forms: used rows have 0 and 1, the rest
      // -30000 and 0. Used rows are contiguous from row 0, with no gap between cache, FIFO and
      // chunk.
      ASSERT_EQ(bias[static_cast<std::size_t>(r)], r < used ? 0.0 : -30000.0) << r;
      ASSERT_EQ(mask[static_cast<std::size_t>(r)], r < used ? 1.0 : 0.0) << r;
      // In used rows the loud slot proves the packing order; in the rest the value must be zero.
      const double value = packed[static_cast<std::size_t>(r) * D + static_cast<std::size_t>(speakingSlot(r, row.m, row.f))];
      ASSERT_NEAR(value, r < used ? kSpeakingBand : 0.0, 1e-4) << r;
      for (int s = 0; s < S; ++s) {
        const std::size_t i = static_cast<std::size_t>(r) * S + static_cast<std::size_t>(s);
        ASSERT_NEAR(output.predictions[i], r < used ? expected.predictions[i] : 0.0f, 1e-5) << r;
        // i * 8 equals (r * 8 + s) * 8, so this compares slot 0 at each of the row's eight
        // high-resolution steps.
        ASSERT_NEAR(output.highResPredictions[i * 8], r < used ? expected.highResPredictions[i * 8] : 0.0f, 1e-5);
      }
    }
  }
}

TEST_F(Nemotron3ModelsTests, ChunkIsZeroFilledOrCut) {
  const Nemotron3Config config = nemotron3FixtureConfig();
  Nemotron3Models record = fixtureRecord(config);
  const Nemotron3StreamingState state(config);
  const std::size_t capacity = static_cast<std::size_t>(config.chunkMelFrames()) * kMel;
  const std::vector<float> full = randomFloats(capacity + 100, 1);
  record.run(full, 48, state, config);
  // The array ends with the last value that fits; the 100 extra ones are dropped.
  EXPECT_EQ(platform::valuesOf(*record.chunkArray()).back(), static_cast<double>(full[capacity - 1]));
  // The same record runs again with a shorter chunk. Its array still holds the first run's values,
  // so any that were not cleared would show in the loop below.
  record.run(std::span<const float>(full).first(10), 2, state, config);
  const std::vector<double> values = platform::valuesOf(*record.chunkArray());
  for (std::size_t i = 0; i < capacity; ++i) {
    ASSERT_EQ(values[i], i < 10 ? static_cast<double>(full[i]) : 0.0) << i;
  }
}

TEST_F(Nemotron3ModelsTests, RefusedBackingsAreDroppedAfterOneWarning) {
  const Nemotron3Config config = nemotron3FixtureConfig();
  const Nemotron3StreamingState state = speakingState(config, 4, 2);
  const std::vector<float> chunk = speakingChunk(config);
  const Nemotron3Models::Output reference = fixtureRecord(config).run(chunk, 48, state, config);
  std::shared_ptr<platform::MLModel> fixture = fixtureModel(config);
  // The fixture computes the answer and the double passes on its arrays, so the numbers equal the
  // reference and the difference lies in refusing the backings.
  auto rejecting = doubleModel({"speaker_preds", "speaker_preds_10ms", "chunk_pre_encode_embs"},
                               [fixture](const platform::MLModelDouble::Call& call) {
                                 auto result = fixture->prediction(call.input);
                                 std::map<std::string, platform::MLFeatureValue> outputs;
                                 for (const auto& name : result->featureNames()) outputs[name] = *result->featureValue(name);
                                 return outputs;
                               });
  rejecting->setRejectsOutputBackings(true);
  struct Row {
    std::string name;
    std::shared_ptr<platform::MLModel> model;
    bool runtimeRefuses;
  };
  // The refusal can come from the runtime, through a switch, or from the model itself; the record
  // must react to both in the same way.
  const Row rows[] = {{"the runtime refuses", fixture, true}, {"the model refuses", rejecting, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    capture.clear();
    // The switch is static and outlives the record, so each row sets it explicitly and turns it
    // off again after its runs.
    platform::ModelRuntimeSwitches::setRefuseOutputBackings(row.runtimeRefuses);
    Nemotron3Models record(config, row.model, nemotron3FixtureSilenceEmbedding(), std::nullopt, 0);
    // Copied before the first run, so backings found empty later must have been dropped through
    // options that both records share.
    const Nemotron3Models copy = record;
    const Nemotron3Models::Output first = record.run(chunk, 48, state, config);
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_TRUE(warnings()[0].ends_with("); retrying without them")) << warnings()[0];
    EXPECT_TRUE(copy.predictionOptions()->outputBackings.empty());  // copies share the options
    const Nemotron3Models::Output second = record.run(chunk, 48, state, config);
    platform::ModelRuntimeSwitches::setRefuseOutputBackings(false);
    // No second warning: the backings are gone after the first run, so the second has nothing to
    // be refused.
    EXPECT_EQ(warnings().size(), 1u);
    for (const auto* output : {&first, &second}) {
      // Compared exactly, since going without backings changes where outputs are stored and not
      // their values.
      EXPECT_EQ(output->predictions, reference.predictions);
      EXPECT_EQ(output->highResPredictions, reference.highResPredictions);
      EXPECT_EQ(output->chunkEmbeddings, reference.chunkEmbeddings);
    }
  }
}

TEST_F(Nemotron3ModelsTests, FloatsReadsAnyLayoutDense) {
  struct Row {
    std::string name;
    std::vector<int> shape;
    MLMultiArrayDataType type;
    std::vector<int> strides;
  };
  // Strides count elements. With a row stride of 32, eight values are followed by 24 unused ones;
  // in the transposed row, value (0, a, b) sits at a + 8 * b. floats has to skip the gaps and
  // return the values in logical order.
  const Row rows[] = {
      {"dense Float32", {1, 684, 8}, MLMultiArrayDataType::float32, {5472, 8, 1}},
      {"Float16 rows padded to 32", {1, 684, 8}, MLMultiArrayDataType::float16, {684 * 32, 32, 1}},
      {"Float32 rows padded to 16", {1, 6, 8}, MLMultiArrayDataType::float32, {96, 16, 1}},
      {"transposed", {1, 8, 6}, MLMultiArrayDataType::float32, {48, 1, 8}},
      {"leading dimension above 1", {2, 3, 8}, MLMultiArrayDataType::float32, {24, 8, 1}},
      {"padded below a leading dimension", {2, 3, 8}, MLMultiArrayDataType::float16, {48, 16, 1}},
      {"Int32", {1, 4, 8}, MLMultiArrayDataType::int32, {32, 8, 1}},
      {"rank 1", {7}, MLMultiArrayDataType::float32, {1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto array = platform::makeStridedArray(row.shape, row.type, row.strides);
    // Written through the logical index, so padding is not counted. The modulus keeps values below
    // 1000, and Float16 holds integers up to 2048 exactly, so the check needs no tolerance.
    for (int i = 0; i < array->count(); ++i) (*array)[i] = static_cast<double>(i % 1000);
    const std::vector<float> values = Nemotron3Models::floats(*array);
    ASSERT_EQ(values.size(), static_cast<std::size_t>(array->count()));
    for (int i = 0; i < array->count(); ++i) {
      ASSERT_EQ(values[static_cast<std::size_t>(i)], static_cast<float>(i % 1000)) << i;
    }
  }
}

TEST_F(Nemotron3ModelsTests, WrongGraphFormsFailWithTheirTexts) {
  const Nemotron3Config split = nemotron3FixtureConfig(true);
  const int packed = split.packedFrames();
  // A split model that takes anything and returns its two outputs.
  auto model = doubleModel({"speaker_preds", "speaker_preds_10ms"}, [packed](const auto&) {
    return std::map<std::string, platform::MLFeatureValue>{
        {"speaker_preds", platform::MLFeatureValue(MLMultiArray::make({1, packed, S}, MLMultiArrayDataType::float32))},
        {"speaker_preds_10ms", platform::MLFeatureValue(MLMultiArray::make({1, packed * 8, S}, MLMultiArrayDataType::float32))}};
  });
  Nemotron3Models record(split, model, nemotron3FixtureSilenceEmbedding(), nemotron3FixtureProjection(), 0);
  const Nemotron3StreamingState state(split);
  const std::vector<float> chunk(48 * kMel, 0.0f);
  // The record is a proper split record; the failure comes from calling run, which needs an
  // embedding output that this model does not return.
  auto error = nemotron3ErrorOf([&] { record.run(chunk, 48, state, split); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->errorDescription(),
            "Nemotron 3 diarization inference failed: Missing chunk_pre_encode_embs output");

  const Nemotron3Config monolithic = nemotron3FixtureConfig();
  Nemotron3Models monolithicRecord = fixtureRecord(monolithic);
  error = nemotron3ErrorOf([&] { monolithicRecord.runSplit(chunk, 48, Nemotron3StreamingState(monolithic), monolithic); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->errorDescription(),
            "Invalid Nemotron 3 diarization state: runSplit called on a non-split configuration");
  // A split record without its projection is no split record.
  Nemotron3Models withoutProjection(split, model, nemotron3FixtureSilenceEmbedding(), std::nullopt, 0);
  error = nemotron3ErrorOf([&] { withoutProjection.runSplit(chunk, 48, state, split); });
  ASSERT_TRUE(error);
  // detail is the bare text, without the lead-in that errorDescription puts in front for the
  // error's kind.
  EXPECT_EQ(error->detail(), "runSplit called on a non-split configuration");
}

TEST_F(Nemotron3ModelsTests, RefusesLengthsOutsideTheRecordBeforeWritingAnyArray) {
  const Nemotron3Config config = nemotron3FixtureConfig();
  const Nemotron3Config split = nemotron3FixtureConfig(true);
  Nemotron3Models monolithicRecord = fixtureRecord(config);
  Nemotron3Models splitRecord = fixtureRecord(split);
  const std::vector<float> chunk = speakingChunk(config);
  Nemotron3Config otherGeometry = config;
  // One FIFO row more than the records were built with, which is enough for the config to be
  // refused.
  otherGeometry.fifoLen = 5;
  struct Row {
    std::string name;
    bool split;
    std::function<void(Nemotron3StreamingState&)> change;
    int chunkLength;
    std::size_t chunkValues;
    std::string detail;
    Nemotron3Config config;
  };
  const auto none = [](Nemotron3StreamingState&) {};
  const std::size_t all = chunk.size();
  // The expected sizes follow from the geometry: 24 * 512 = 12288 for the cache, 4 * 512 = 2048
  // for the FIFO and 48 * 128 = 6144 for the chunk. The limits themselves are allowed, so 25, 5
  // and 49 are the first refused values. A short chunk is an error for runSplit, while run fills
  // it up with zeros.
  const Row rows[] = {
      {"cache length", false, [](auto& s) { s.spkcacheLength = 25; }, 48, all, "spkcacheLength is 25, limit 24", config},
      {"negative FIFO length", true, [](auto& s) { s.fifoLength = -1; }, 48, all, "fifoLength is -1, limit 4", split},
      {"FIFO length", false, [](auto& s) { s.fifoLength = 5; }, 48, all, "fifoLength is 5, limit 4", config},
      {"short cache", true, [](auto& s) { s.spkcache.resize(100); }, 48, all, "spkcache holds 100 values, expected 12288", split},
      {"long FIFO", false, [](auto& s) { s.fifo.resize(3000); }, 48, all, "fifo holds 3000 values, expected 2048", config},
      {"chunk length", false, none, 49, all, "chunkLength is 49, limit 48", config},
      {"negative chunk length", true, none, -1, all, "chunkLength is -1, limit 48", split},
      {"short split chunk", true, none, 48, 100, "chunk holds 100 values, expected at least 6144", split},
      {"another geometry", false, none, 48, all, "config does not match the loaded model's geometry", otherGeometry},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The two records are shared by the rows, so a write made by one refused call would still be
    // there in the rows after it.
    Nemotron3Models& record = row.split ? splitRecord : monolithicRecord;
    Nemotron3StreamingState state(row.split ? split : config);
    row.change(state);
    // The checks have to come before the first write, or a refused call would leave a half-changed
    // input array behind. The snapshot shows whether one did.
    const std::vector<double> before = platform::valuesOf(*record.chunkArray());
    const std::span<const float> values = std::span<const float>(chunk).first(row.chunkValues);
    auto error = nemotron3ErrorOf([&] {
      if (row.split) {
        record.runSplit(values, row.chunkLength, state, row.config);
      } else {
        record.run(values, row.chunkLength, state, row.config);
      }
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Nemotron3Error::Kind::invalidState);
    EXPECT_EQ(error->detail(), row.detail);
    EXPECT_EQ(platform::valuesOf(*record.chunkArray()), before);
    if (row.split) {
      // No call on this record succeeds in this test, so its packed array must still be zero in
      // all 34 rows.
      EXPECT_EQ(platform::valuesOf(*record.packedArray()), std::vector<double>(34 * D, 0.0));
    }
  }
}

TEST_F(Nemotron3ModelsTests, ShortOrUnreadableOutputsFail) {
  const Nemotron3Config config = nemotron3FixtureConfig();
  // The first array has 100 * 8 = 800 values instead of 34 * 8 * 8 = 2176. The second has the
  // right count, but its strides put the last value at offset 271 + 7 = 278, so the count alone
  // would not reveal the problem.
  const struct {
    std::shared_ptr<MLMultiArray> highResPredictions;
    const char* detail;
  } rows[] = {
      {MLMultiArray::make({1, 100, S}, MLMultiArrayDataType::float32), "speaker_preds_10ms holds 800 values, expected 2176"},
      // Frames overlapping so that the last lies past the storage.
      {platform::makeStridedArray({1, 272, S}, MLMultiArrayDataType::float32, {S, 1, 1}),
       "speaker_preds_10ms [1, 272, 8] with strides [8, 1, 1] reaches past its storage"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.detail);
    auto model = doubleModel({"speaker_preds", "speaker_preds_10ms", "chunk_pre_encode_embs"}, [&](const auto&) {
      // The other two outputs have the sizes this geometry needs, so the error can only be about
      // the high-resolution one.
      return std::map<std::string, platform::MLFeatureValue>{
          {"speaker_preds", platform::MLFeatureValue(MLMultiArray::make({1, 34, S}, MLMultiArrayDataType::float32))},
          {"speaker_preds_10ms", platform::MLFeatureValue(row.highResPredictions)},
          {"chunk_pre_encode_embs", platform::MLFeatureValue(MLMultiArray::make({1, 6, D}, MLMultiArrayDataType::float32))}};
    });
    model->setRejectsOutputBackings(true);  // the model's own arrays come back
    Nemotron3Models record(config, model, nemotron3FixtureSilenceEmbedding(), std::nullopt, 0);
    auto error = nemotron3ErrorOf([&] { record.run(speakingChunk(config), 48, Nemotron3StreamingState(config), config); });
    ASSERT_TRUE(error);
    // Unusable outputs count as a failed inference, whereas the unusable inputs of the test above
    // are an invalid state.
    EXPECT_EQ(error->kind(), Nemotron3Error::Kind::inferenceFailed);
    EXPECT_EQ(error->detail(), row.detail);
  }
}

}  // namespace
}  // namespace sonarelle::testing
