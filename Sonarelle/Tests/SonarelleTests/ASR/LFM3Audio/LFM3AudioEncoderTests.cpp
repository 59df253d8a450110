/*
 * Checks the two halves of the audio encoder against each other: a planner that cuts mel frames
 * into fixed-size calls with context, step masks and attention masks, and a runner that feeds
 * those calls to a model and appends half-precision rows. Bin 0 of the test input carries the
 * frame number, so a value in a call or an output row tells which frame it came from. The planner
 * keeps pending frames, context and a token count between pushes, while the runner keeps its
 * caches between calls until they are reset. The model tests therefore use a fixture model whose
 * rows report what each call received.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "ASR/LFM3Audio/LFM3AudioCoreMLEncoder.h"
#include "ASR/LFM3Audio/LFM3AudioEncoderPlanner.h"
#include "ASR/LFM3Audio/LFM3AudioError.h"
#include "LFM3AudioErrorMessage.h"
#include "LFM3AudioModelFixtures.h"
#include "ModelRuntime/MLFeatureValue.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLMultiArray.h"
#include "ModelRuntimeTestSupport/MLModelDouble.h"
#include "Numerics/Float16.h"
#include "TemporaryDirectory.h"

namespace sonarelle {
namespace {

using platform::MLMultiArray;
using testing::lfm3Message;
using Kind = LFM3AudioError::Kind;

constexpr int kWidth = LFM3AudioCoreMLEncoder::kRowWidth;

// `frames` frames whose bin-0 value is the frame's index and whose other bins are 0.5.
LFM3AudioMelBuffer numberedFrames(int frames, int firstIndex = 0) {
  LFM3AudioMelBuffer mel;
  mel.frames = frames;
  mel.data.assign(static_cast<std::size_t>(LFM3AudioMelBuffer::kMelBins) * frames, 0.5f);
  // Data is laid out bin by bin, so the first `frames` values are bin 0 and the numbering needs no
  // stride.
  for (int t = 0; t < frames; ++t) mel.data[static_cast<std::size_t>(t)] = static_cast<float>(firstIndex + t);
  return mel;
}

// The indices of a mask row's open (0) entries.
std::vector<int> openColumns(const LFM3AudioEncoderCall& call, int row, int width) {
  std::vector<int> open;
  for (int c = 0; c < width; ++c) {
    if (call.mask[static_cast<std::size_t>(row * width + c)] == 0.0f) open.push_back(c);
  }
  return open;
}

// The end is exclusive: range(31, 32) holds just 31. `to` must not lie below `from`, since the
// difference becomes an unsigned size.
std::vector<int> range(int from, int to) {
  std::vector<int> values(static_cast<std::size_t>(to - from));
  std::iota(values.begin(), values.end(), from);
  return values;
}

// Value `column` of emb row `row`, widened.
float rowValue(const std::vector<std::uint16_t>& rows, int row, int column) {
  // at() throws when a row is absent, so a result that is too short fails the test instead of
  // reading past the vector.
  return platform::float16ToFloat32(rows.at(static_cast<std::size_t>(row) * kWidth + column));
}

TEST(LFM3AudioEncoderPlannerTests, LivePlannerCutsWholeCallsWithContextAndMasks) {
  // A token covers 8 frames, so a call of 12 tokens takes 96 new frames. With 31 cached tokens in
  // front, a mask row is 31 + 12 = 43 columns wide, and token j of the call sits in column 31 + j.
  LFM3AudioEncoderPlanner planner(12, 31, 32);
  // 95 frames are one short of a call, so they stay pending; the single frame pushed next,
  // numbered 95, completes it.
  EXPECT_TRUE(planner.push(numberedFrames(95), false).empty());
  auto calls = planner.push(numberedFrames(1, 95), false);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(planner.pending.frames, 0);
  const LFM3AudioEncoderCall& first = calls[0];
  EXPECT_EQ(first.outputRows, 12);
  // Each bin has 104 columns: 8 of context and then the 96 new frames.
  ASSERT_EQ(first.mel.size(), 128u * 104);
  // No context yet: the 8 context columns are zero and masked out of both stages.
  EXPECT_EQ(first.mel[0], 0.0f);
  // Column 8 is zero because frame 0 carries the number 0, not because it is masked; column 9 with
  // its 1 shows that the new frames start here.
  EXPECT_EQ(first.mel[8], 0.0f);  // frame 0
  EXPECT_EQ(first.mel[9], 1.0f);
  ASSERT_EQ(first.m1.size(), 52u);
  ASSERT_EQ(first.m2.size(), 26u);
  // m1 has one step for two frames: 104 / 2 = 52, of which the context takes 8 / 2 = 4, leaving 48
  // open. m2 has one for four frames: 26 steps, 2 of them masked, 24 open.
  EXPECT_EQ(std::vector<float>(first.m1.begin(), first.m1.begin() + 5), (std::vector<float>{0, 0, 0, 0, 1}));
  EXPECT_EQ(std::accumulate(first.m1.begin(), first.m1.end(), 0.0f), 48.0f);
  EXPECT_EQ(std::vector<float>(first.m2.begin(), first.m2.begin() + 3), (std::vector<float>{0, 0, 1}));
  EXPECT_EQ(std::accumulate(first.m2.begin(), first.m2.end(), 0.0f), 24.0f);
  // Nothing cached yet: token j sees the call's tokens 0 … j.
  for (int j : {0, 5, 11}) EXPECT_EQ(openColumns(first, j, 43), range(31, 32 + j)) << "row " << j;

  calls = planner.push(numberedFrames(96, 96), false);
  ASSERT_EQ(calls.size(), 1u);
  const LFM3AudioEncoderCall& second = calls[0];
  // The context is the 8 frames that end at the first call's last token.
  EXPECT_EQ(std::vector<float>(second.mel.begin(), second.mel.begin() + 9),
            (std::vector<float>{88, 89, 90, 91, 92, 93, 94, 95, 96}));
  EXPECT_EQ(second.m1, std::vector<float>(52, 1.0f));
  EXPECT_EQ(second.m2, std::vector<float>(26, 1.0f));
  // The cache is filled from its right end: 12 tokens occupy columns 19 to 30, and token 0 itself
  // is column 31.
  EXPECT_EQ(openColumns(second, 0, 43), range(19, 32));  // 12 cached tokens, then itself
  EXPECT_EQ(planner.tokens, 24);
}

TEST(LFM3AudioEncoderPlannerTests, AfterManyTokensTheFirstRowSeesTheWholeCache) {
  LFM3AudioEncoderPlanner planner(12, 31, 32);
  // The state is set by hand to stand past the point where the 31 cached tokens are all real,
  // without pushing the frames for them.
  planner.tokens = 100;
  planner.context = std::vector<float>(128 * 8, 0.0f);
  const LFM3AudioEncoderCall call = planner.makeCall(numberedFrames(96), 0, 96, false);
  EXPECT_EQ(openColumns(call, 0, 43), range(0, 32));
  // Token 11 sits in column 42, and 32 columns ending there start at 11. Row 0 still reaches back
  // to column 0 because 31 cached tokens and itself make exactly 32.
  EXPECT_EQ(openColumns(call, 11, 43), range(11, 43));  // the window of 32 drops the oldest
}

// A final push rounds the remainder up to whole tokens: 13 frames give 2 rows, and 109 frames give
// a full call of 12 and then those 2. Exactly 96 frames get no extra call when they arrive with
// the final flag, but a final push that finds nothing to plan still yields one call with 0 rows.
// Once finished, the planner ignores further frames.
TEST(LFM3AudioEncoderPlannerTests, FinalPushes) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, bool>> pushes;  // frames, final
    std::vector<int> outputRows;               // of the last push's calls
  };
  const std::vector<Case> cases = {
      {"exactly one call pending", {{96, true}}, {12}},
      {"13 frames", {{13, true}}, {2}},
      {"one call and a remainder", {{109, true}}, {12, 2}},
      {"two calls pending", {{192, true}}, {12, 12}},
      {"nothing pending, nothing planned in this push", {{96, false}, {0, true}}, {0}},
      {"after the final push", {{13, true}, {96, true}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LFM3AudioEncoderPlanner planner(12, 31, 32);
    std::vector<LFM3AudioEncoderCall> calls;
    // Each push overwrites `calls`, so only the calls of the last push are compared.
    for (const auto& [frames, final] : c.pushes) calls = planner.push(numberedFrames(frames), final);
    std::vector<int> rows;
    for (const auto& call : calls) rows.push_back(call.outputRows);
    EXPECT_EQ(rows, c.outputRows);
    EXPECT_TRUE(planner.finished);
    EXPECT_EQ(planner.pending.frames, 0);
  }
}

// The encoder model is written to disk once for the whole suite, and each test loads its own
// functions from it, so tests share the file but not the loaded models.
class LFM3AudioCoreMLEncoderTests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    directory_ = new platform::testing::TemporaryDirectory();
    model_ = new std::filesystem::path(testing::writeEncoderModel(directory_->path()));
  }
  static void TearDownTestSuite() {
    delete model_;
    delete directory_;
  }
  // Keys are the tokens per call; a test passes a shorter list to limit which sizes the encoder
  // can choose from.
  static std::map<int, std::shared_ptr<platform::MLModel>> functions(std::vector<int> tokens = {12, 96, 375}) {
    return testing::loadEncoderFunctions(*model_, tokens);
  }

  static platform::testing::TemporaryDirectory* directory_;
  static std::filesystem::path* model_;
};

platform::testing::TemporaryDirectory* LFM3AudioCoreMLEncoderTests::directory_ = nullptr;
std::filesystem::path* LFM3AudioCoreMLEncoderTests::model_ = nullptr;

// The first values of a fixture row are probes: 0 is the token's first new frame, 1 the number of
// calls made since the caches were reset, 2 the number of open m1 steps and 3 the number of open
// mask columns.
TEST_F(LFM3AudioCoreMLEncoderTests, EncodeChoosesTheSmallestOfflineFunctionAndReturnsEveryToken) {
  LFM3AudioCoreMLEncoder encoder(functions());
  // 63 tokens fit one call of 96.
  std::vector<std::uint16_t> rows = encoder.encode(numberedFrames(500));
  ASSERT_EQ(rows.size(), 63u * kWidth);
  // 500 frames round up to 63 tokens, and token 62 starts at frame 62 * 8 = 496.
  EXPECT_EQ(rowValue(rows, 62, 0), 496.0f);  // the first new frame of token 62
  EXPECT_EQ(rowValue(rows, 0, 2), 250.0f);   // m1 counts 500 frames after 4 masked context steps

  // 400 tokens: one regular call of 375 and a final one of 200 frames (25 tokens).
  rows = encoder.encode(numberedFrames(3200));
  ASSERT_EQ(rows.size(), 400u * kWidth);
  // Token 374 is the last of the first call and starts at frame 374 * 8 = 2992; token 375 opens
  // the second call at 3000, so no frame is lost or repeated at the seam.
  EXPECT_EQ(rowValue(rows, 374, 0), 2992.0f);
  EXPECT_EQ(rowValue(rows, 375, 0), 3000.0f);
  EXPECT_EQ(rowValue(rows, 0, 1), 0.0f);      // encode starts from the zero caches
  EXPECT_EQ(rowValue(rows, 375, 1), 1.0f);    // the second call gets the first one's cache
  EXPECT_EQ(rowValue(rows, 375, 2), 104.0f);  // 208 frames with context, in a call of 375
  EXPECT_EQ(rowValue(rows, 375, 3), 32.0f);   // 31 cached tokens and itself

  EXPECT_TRUE(encoder.encode(LFM3AudioMelBuffer()).empty());
  // Only the live function: it serves offline too.
  LFM3AudioCoreMLEncoder live(functions({12}));
  // 100 frames need 13 rows, so the function for 12 runs twice and the second call contributes a
  // single row.
  EXPECT_EQ(live.encode(numberedFrames(100)).size(), 13u * kWidth);
}

TEST_F(LFM3AudioCoreMLEncoderTests, LiveCallsCarryTheCachesUntilReset) {
  LFM3AudioCoreMLEncoder encoder(functions({12}));
  LFM3AudioEncoderPlanner planner(12, 31, 32);
  std::vector<std::uint16_t> rows;
  // 300 frames hold three calls of 96; the other 12 stay pending in the planner.
  encoder.run(planner.push(numberedFrames(300), false), 12, rows);  // 3 calls
  ASSERT_EQ(rows.size(), 36u * kWidth);
  for (int call = 0; call < 3; ++call) EXPECT_EQ(rowValue(rows, 12 * call, 1), static_cast<float>(call));
  EXPECT_EQ(rowValue(rows, 12, 0), 96.0f);

  encoder.resetState();
  rows.clear();
  // resetState clears the encoder's caches and leaves the planner alone: its 12 pending frames and
  // these 96 still make just one call.
  encoder.run(planner.push(numberedFrames(96), false), 12, rows);
  ASSERT_EQ(rows.size(), 12u * kWidth);
  EXPECT_EQ(rowValue(rows, 0, 1), 0.0f);
}

// A stand-in with the builder encoder's features that records which arrays each call read as
// its cache and wrote into.
class CacheRecorder : public platform::MLModelDouble {
 public:
  explicit CacheRecorder(const platform::MLModelDescription& description, int embRows)
      : MLModelDouble(description) {
    setHandler([this, embRows](const Call& call) {
      read.push_back(call.input.featureValue("conv")->multiArrayValue().get());
      written.push_back(call.options.outputBackings.at("conv_out").get());
      std::map<std::string, platform::MLFeatureValue> outputs;
      // Results are new arrays shaped like the backings, with the row count of "emb" overridden so
      // that a test can return too few rows. As the backings themselves are not returned, the next
      // call can only read one if the encoder hands on its own array.
      for (const auto& [name, array] : call.options.outputBackings) {
        auto shape = array->shape();
        if (name == "emb") shape[0] = embRows;
        outputs.emplace(name, platform::MLFeatureValue(MLMultiArray::make(shape, array->dataType())));
      }
      return outputs;
    });
  }
  // Kept for identity checks only; the pointers own nothing and are not dereferenced.
  std::vector<const MLMultiArray*> read, written;
};

TEST_F(LFM3AudioCoreMLEncoderTests, CallsAlternateTheirTwoOutputSets) {
  auto recorder = std::make_shared<CacheRecorder>(functions({12}).at(12)->modelDescription(), 12);
  LFM3AudioCoreMLEncoder encoder({{12, recorder}});
  LFM3AudioEncoderPlanner planner(12, 31, 32);
  std::vector<std::uint16_t> rows;
  encoder.run(planner.push(numberedFrames(96 * 3), false), 12, rows);
  ASSERT_EQ(recorder->read.size(), 3u);
  // Two output sets take turns, so a call never writes into the cache it is reading: call 1 reads
  // set 0 and writes set 1, and call 2 reads set 1 and writes set 0 again.
  EXPECT_NE(recorder->written[0], recorder->written[1]);
  EXPECT_EQ(recorder->written[0], recorder->written[2]);
  EXPECT_EQ(recorder->read[1], recorder->written[0]);
  EXPECT_EQ(recorder->read[2], recorder->written[1]);
  for (int call = 0; call < 3; ++call) EXPECT_NE(recorder->read[call], recorder->written[call]);
  // After a reset the next call reads the zero caches again, not an output set.
  const MLMultiArray* zero = recorder->read[0];
  encoder.resetState();
  encoder.run(planner.push(numberedFrames(96), false), 12, rows);
  EXPECT_EQ(recorder->read[3], zero);
}

TEST_F(LFM3AudioCoreMLEncoderTests, Errors) {
  EXPECT_EQ(lfm3Message([] { LFM3AudioCoreMLEncoder({}); }, Kind::modelNotFound), "AudioEncoder functions");

  platform::testing::TemporaryDirectory scratch;
  testing::EncoderFixtureOptions withoutConv;
  withoutConv.tokens = {12};
  withoutConv.withoutConv = true;
  const auto noConv = testing::writeEncoderModel(scratch / "noconv", withoutConv);
  // A missing input is reported when the encoder is built, before any call runs.
  EXPECT_EQ(lfm3Message([&] { LFM3AudioCoreMLEncoder(testing::loadEncoderFunctions(noConv, {12})); },
                        Kind::invalidModel),
            "missing tensor conv");

  testing::EncoderFixtureOptions wide;
  wide.tokens = {12};
  wide.wrongMelSize = true;
  const auto wrongMel = testing::writeEncoderModel(scratch / "wide", wide);
  LFM3AudioCoreMLEncoder wrong(testing::loadEncoderFunctions(wrongMel, {12}));
  LFM3AudioEncoderPlanner planner(12, 31, 32);
  const auto calls = planner.push(numberedFrames(96), false);
  std::vector<std::uint16_t> rows;
  // The planned mel holds 128 * 104 = 13312 values, while this model asks for 128 * 105 = 13440.
  // The mismatch shows up in run, not in the constructor.
  EXPECT_EQ(lfm3Message([&] { wrong.run(calls, 12, rows); }, Kind::processingFailed),
            "encoder input size 13312 != 13440");

  LFM3AudioCoreMLEncoder encoder(functions({12}));
  EXPECT_EQ(lfm3Message([&] { encoder.run(calls, 50, rows); }, Kind::modelNotFound), "AudioEncoder function n50");

  // An "emb" shorter than the call's 12 rows would be read past its end.
  auto description = functions({12}).at(12)->modelDescription();
  description.outputDescriptionsByName.at("emb").multiArrayConstraint->shape = {11, kWidth};
  LFM3AudioCoreMLEncoder shortEmb({{12, std::make_shared<CacheRecorder>(description, 11)}});
  // With rows of 2048 values, 11 rows hold 22528 and the 12 that the call needs hold 24576.
  EXPECT_EQ(lfm3Message([&] { shortEmb.run(calls, 12, rows); }, Kind::invalidModel),
            "emb holds 22528 values, expected at least 24576");
  description.outputDescriptionsByName.erase("emb");
  LFM3AudioCoreMLEncoder noEmb({{12, std::make_shared<CacheRecorder>(description, 12)}});
  EXPECT_EQ(lfm3Message([&] { noEmb.run(calls, 12, rows); }, Kind::invalidModel), "missing tensor emb");
  // `rows` was passed to each failing run above, and none of them left partial output in it.
  EXPECT_TRUE(rows.empty());
}

}  // namespace
}  // namespace sonarelle
