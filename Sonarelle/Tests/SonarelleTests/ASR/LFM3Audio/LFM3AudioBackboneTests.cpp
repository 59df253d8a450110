/*
 * Drives the Core ML backbone through feeds, resets and failures, and checks what its stages and
 * head receive. A feed turns tokens, embeddings or a mix of both into rows, plans them into
 * chunks, runs a chunk through the stages in order and, when a token is wanted, asks the head for
 * candidates. Slot, padding count and one state per stage carry over from feed to feed until
 * reset, so the order of calls within a test matters. Recording stages expose the exact inputs of
 * a call, while stages built as real programs count the slots written to their state and how often
 * they were loaded.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <thread>
#include <vector>

#include "ASR/LFM3Audio/LFM3AudioCoreMLBackbone.h"
#include "ASR/LFM3Audio/LFM3AudioEmbeddingTable.h"
#include "ASR/LFM3Audio/LFM3AudioError.h"
#include "ASR/LFM3Audio/LFM3AudioPrefill.h"
#include "ASR/LFM3Audio/LFM3AudioRope.h"
#include "LFM3AudioErrorMessage.h"
#include "LFM3AudioModelFixtures.h"
#include "ModelRuntime/MLModelError.h"
#include "ModelRuntime/MLMultiArray.h"
#include "Numerics/Float16.h"
#include "TemporaryDirectory.h"

namespace sonarelle {
namespace {

using testing::lfm3Message;
using testing::RecordingStage;
using testing::ScriptedHead;
using Kind = LFM3AudioError::Kind;

constexpr int kHidden = 2048;
constexpr int kVocab = 64;
// The placeholder is the last id of the 64-entry vocabulary, so it is also a valid token id and
// becomes an audio row only in a mixed feed that names it.
constexpr std::int32_t kPlaceholder = 63;

// An empty suppression set: the head may pick any candidate.
const std::set<std::int32_t> kNone;

// Rounds an expected value to half precision the way the model inputs are rounded, so that it can
// be compared for equality.
double half(double value) { return platform::float16ToFloat32(platform::float32ToFloat16(static_cast<float>(value))); }

// Row `row` of a recorded [.., q, width] input.
std::vector<double> rowOf(const std::vector<double>& values, int row, int width) {
  // No bounds check: the caller must ask for a row that lies fully inside the recorded values.
  return {values.begin() + row * width, values.begin() + (row + 1) * width};
}

// The fixture embedding row of `id`, as the stage sees it.
std::vector<double> embeddingRow(std::int32_t id) {
  // The id is split over two elements, for example 5 gives 5 and 0. Both parts stay small enough
  // to be exact in half precision, and the remaining elements are zero.
  std::vector<double> row(kHidden, 0.0);
  row[0] = id % 1024;
  row[1] = id / 1024;
  return row;
}

// The indices of a mask row's open (0) entries.
std::vector<int> openColumns(const std::vector<double>& mask, int row, int width) {
  // Entries must be exactly 0 or -30000, and both are exact in half precision. Any other value,
  // NaN included, is reported as a failure and counted as closed.
  std::vector<int> open;
  for (int c = 0; c < width; ++c) {
    const double value = mask[static_cast<std::size_t>(row * width + c)];
    if (value == 0.0) {
      open.push_back(c);
    } else {
      EXPECT_EQ(value, -30000.0) << "row " << row << " column " << c;
    }
  }
  return open;
}

using Positions = std::pair<std::int64_t, std::int64_t>;

// The positions (needed, available) of the contextFull error `body` throws.
template <typename Body>
Positions contextFull(Body body) {
  // An error of another type passes through to the test. If nothing is thrown, a failure is
  // recorded and (0, 0) is returned, so the caller's comparison fails as well.
  try {
    body();
  } catch (const LFM3AudioError& error) {
    EXPECT_EQ(error.kind(), Kind::contextFull) << error.errorDescription();
    return {error.needed(), error.available()};
  }
  ADD_FAILURE() << "nothing thrown";
  return {};
}

// A backbone over recording stages for every function of `config`, and a scripted head.
struct RecordingBackbone {
  // Keys have the form stage:function, such as 0:decode_512. The stages are shared with the
  // backbone, so a test can read their calls or change their behaviour after construction.
  std::map<std::string, std::shared_ptr<RecordingStage>> stages;  // by source key
  std::shared_ptr<ScriptedHead> head;
  std::unique_ptr<LFM3AudioCoreMLBackbone> backbone;

  RecordingStage& stage(const std::string& key) { return *stages.at(key); }
};

using DescriptionEdit = std::function<void(const std::string& key, platform::MLModelDescription&)>;

// Builds one recording stage per function in the config, lets edit alter its description before
// the stage is created, and hands all of them to the backbone as already loaded. Unless a script
// is given, the head answers with token 7.
RecordingBackbone recordingBackbone(const LFM3AudioPackConfig& config,
                                    std::vector<ScriptedHead::Answer> script = {},
                                    const DescriptionEdit& edit = nullptr,
                                    LFM3AudioEmbeddingTable table = testing::embeddingTable(kVocab)) {
  RecordingBackbone result;
  std::map<std::string, LFM3AudioStageModel> sources;
  for (std::size_t j = 0; j < config.stages.size(); ++j) {
    for (const auto& function : config.stages[j].functions) {
      const std::string key = std::to_string(j) + ":" + function.name;
      // A function without its own span covers the whole cache length.
      auto description = testing::stageDescription(function.q, function.span.value_or(config.cacheLen), config.fifoLen);
      if (edit) edit(key, description);
      auto stage = std::make_shared<RecordingStage>(std::move(description));
      result.stages[key] = stage;
      sources.emplace(key, LFM3AudioStageModel::loaded(stage));
    }
  }
  // Without a top-k layout the head counts as one chunk as wide as the vocabulary, with four
  // candidates.
  const int chunks = config.topk ? config.topk->chunks : 1;
  const int k = config.topk ? config.topk->k : 4;
  const int chunkSize = config.topk ? config.topk->chunkSize : config.vocabSize;
  if (script.empty()) script = {testing::singleCandidate(chunks, k, chunkSize, 7)};
  result.head = std::make_shared<ScriptedHead>(config.vocabSize, chunks, k, std::move(script));
  result.backbone = std::make_unique<LFM3AudioCoreMLBackbone>(config, std::move(table), std::move(sources), result.head);
  return result;
}

// A pack of one stage with the given functions (q, span, name) and buckets.
LFM3AudioPackConfig smallPack(std::vector<std::tuple<int, int, std::string>> functions, std::vector<int> buckets,
                              bool padFirst, int fifo = 3, int window = 2) {
  // Starts from the shared test pack and replaces its stages with one. The small default fifo of 3
  // and window of 2 keep the sliding masks short enough to write out by hand.
  LFM3AudioPackConfig config = testing::stagePackConfig(kVocab);
  config.fifoLen = fifo;
  config.slidingWindow = window;
  std::vector<LFM3AudioPackConfig::Function> list;
  // A function that takes one row at a time has the decode role; wider ones are prefill functions.
  for (const auto& [q, span, name] : functions) list.push_back({name, q, span, q == 1 ? "decode" : "prefill", std::nullopt});
  config.stages = {{"stage0.mlpackage", list}};
  config.prefill = {std::move(buckets), padFirst};
  return config;
}

// --- Rows and the embedding table ---

TEST(LFM3AudioEmbeddingTableTests, GathersRowsAndRefusesIdsOutOfRange) {
  const LFM3AudioEmbeddingTable table = testing::embeddingTable(kVocab);
  // The buffer starts as 0xFFFF, so the zero found in element 2 must have been written by gather.
  std::vector<std::uint16_t> row(kHidden, 0xFFFF);
  table.gather(37, row.data());
  EXPECT_EQ(platform::float16ToFloat32(row[0]), 37.0f);
  EXPECT_EQ(row[2], 0);
  // 64 is the first id past the end and -1 the first below the start, so both ends of the range
  // are covered.
  for (std::int32_t id : {kVocab, -1}) {
    EXPECT_EQ(lfm3Message([&] { table.gather(id, row.data()); }, Kind::processingFailed),
              "token id " + std::to_string(id) + " out of range");
  }
  // A table whose bytes end early has no rows past them.
  LFM3AudioEmbeddingTable shortTable{kVocab, kHidden, platform::Data(std::vector<std::uint8_t>(kHidden * 2, 0))};
  // The table claims 64 rows, but its 4096 bytes hold one row of 2048 halves. Row 1 would start at
  // byte 4096, so the size of the data limits the ids as well as the declared count.
  EXPECT_EQ(lfm3Message([&] { shortTable.gather(1, row.data()); }, Kind::processingFailed), "token id 1 out of range");
}

TEST(LFM3AudioCoreMLBackboneTests, FeedsFillTheirRowsByTheSharedRule) {
  auto r = recordingBackbone(testing::stagePackConfig(kVocab));
  LFM3AudioCoreMLBackbone& backbone = *r.backbone;
  EXPECT_EQ(lfm3Message([&] { backbone.feed(LFM3AudioRows::tokens({}), LFM3AudioWant::hidden()); }, Kind::processingFailed),
            "empty feed");
  // One value less than a full row makes zero rows, which is treated like an empty token list.
  EXPECT_EQ(lfm3Message([&] { backbone.feed(LFM3AudioRows::embeddings(std::vector<std::uint16_t>(kHidden - 1)),
                                            LFM3AudioWant::hidden()); },
                        Kind::processingFailed),
            "empty feed");
  // Two placeholders, one audio row: nothing reaches a model.
  std::vector<std::uint16_t> audio(2 * kHidden, 0);
  // The first elements -1 and -2 tell the two audio rows apart, and no embedding row has a
  // negative value.
  audio[0] = platform::float32ToFloat16(-1.0f);
  audio[kHidden] = platform::float32ToFloat16(-2.0f);
  EXPECT_EQ(lfm3Message([&] {
              backbone.feed(LFM3AudioRows::mixed({3, kPlaceholder, 5, kPlaceholder},
                                                 std::vector<std::uint16_t>(audio.begin(), audio.begin() + kHidden), kPlaceholder),
                            LFM3AudioWant::hidden());
            }, Kind::processingFailed),
            "more placeholders than audio rows");
  // The placeholder count is checked before any stage runs, so the slot has not moved and the same
  // backbone can be used below.
  EXPECT_EQ(backbone.slot(), 0);
  EXPECT_EQ(r.stage("0:prefill_16").calls(), 0);

  // Three rows in one call padded to 16; the second audio row is left over.
  const LFM3AudioFeedResult hidden =
      backbone.feed(LFM3AudioRows::mixed({3, kPlaceholder, 5}, audio, kPlaceholder), LFM3AudioWant::hidden());
  // Three rows at the end of a 16-row call leave 13 rows of padding, 0 to 12, filled with zeros.
  // The real rows are 13, 14 and 15, and the placeholder at 14 takes the first audio row.
  const auto x = r.stage("0:prefill_16").call(0).at("x");
  EXPECT_EQ(rowOf(x, 12, kHidden), std::vector<double>(kHidden, 0.0));
  EXPECT_EQ(rowOf(x, 13, kHidden), embeddingRow(3));
  std::vector<double> audioRow(kHidden, 0.0);
  audioRow[0] = -1.0;
  EXPECT_EQ(rowOf(x, 14, kHidden), audioRow);
  EXPECT_EQ(rowOf(x, 15, kHidden), embeddingRow(5));
  EXPECT_EQ(hidden.token, -1);
  ASSERT_EQ(hidden.hidden.size(), static_cast<std::size_t>(kHidden));
  // The recording stages pass x on as h, so the returned hidden state is the last row fed, the
  // embedding of 5.
  EXPECT_EQ(platform::float16ToFloat32(hidden.hidden[0]), 5.0f);
  // Padding takes up slots too: 3 rows move the slot by 16.
  EXPECT_EQ(backbone.slot(), 16);

  // Two and a half rows of embeddings feed two rows, one call each (no padding after slot 0).
  std::vector<std::uint16_t> values(2 * kHidden + kHidden / 2, platform::float32ToFloat16(0.25f));
  // 5120 values hold two full rows of 2048; the incomplete rest is dropped without an error. The
  // rows land in slots 16 and 17.
  const LFM3AudioFeedResult token = backbone.feed(LFM3AudioRows::embeddings(values), LFM3AudioWant::token(kNone));
  EXPECT_EQ(token.token, 7);
  EXPECT_TRUE(token.hidden.empty());
  EXPECT_EQ(backbone.slot(), 18);
  EXPECT_EQ(r.stage("0:decode_512").calls(), 2);
  EXPECT_EQ(rowOf(r.stage("0:decode_512").call(1).at("x"), 0, kHidden), std::vector<double>(kHidden, 0.25));
  // The head ran once in the whole test: the feed that wanted hidden states did not call it, and
  // the token feed called it for its last row alone.
  ASSERT_EQ(r.head->hiddens().size(), 1u);
  EXPECT_EQ(r.head->hiddens()[0], std::vector<double>(kHidden, 0.25));
}

TEST(LFM3AudioCoreMLBackboneTests, AWiderEmbeddingTableIsRefused) {
  // The width of the table is compared with the hidden size of the stages during construction,
  // before any feed could copy rows of the wrong length.
  EXPECT_EQ(lfm3Message([] { recordingBackbone(testing::stagePackConfig(kVocab), {}, nullptr, testing::embeddingTable(4, 4096)); },
                        Kind::invalidModel),
            "Core ML hidden size 2048 != embedding 4096");
}

// --- Plan, rotary tables, construction ---

TEST(LFM3AudioPrefillTests, PlansCallsFromTheBuckets) {
  using Chunks = std::vector<LFM3AudioChunk>;
  // An expected chunk is written as first slot, row count of the call and number of padding rows
  // at its front.
  struct Case {
    const char* name;
    int n;
    std::vector<int> buckets;
    bool padFirst;
    int startSlot;
    Chunks expected;
  };
  // Padded, 100 rows become two calls of 64: 128 slots minus 100 rows gives 28 padding rows, all
  // in the first call. From slot 10 no padding is allowed, so 64, 16 and 16 are followed by four
  // single rows, ending at slot 109. Buckets may come unsorted, repeated or below 1; without a
  // usable one the plan is empty.
  const std::vector<Case> cases = {
      {"no rows", 0, {64, 16}, true, 0, {}},
      {"no buckets", 5, {}, true, 0, {}},
      {"only sizes below 1", 5, {0, -16}, false, 0, {}},
      {"one whole bucket", 64, {64, 16}, true, 0, {{0, 64, 0}}},
      {"padded to the smallest bucket", 5, {64, 16}, true, 0, {{0, 16, 11}}},
      {"single rows", 5, {64, 16}, false, 3, {{3, 1, 0}, {4, 1, 0}, {5, 1, 0}, {6, 1, 0}, {7, 1, 0}}},
      {"padded first, duplicates", 100, {16, 64, 16}, true, 0, {{0, 64, 28}, {64, 64, 0}}},
      {"no padding after slot 0", 100, {16, 64, 16}, true, 10,
       {{10, 64, 0}, {74, 16, 0}, {90, 16, 0}, {106, 1, 0}, {107, 1, 0}, {108, 1, 0}, {109, 1, 0}}},
      {"sizes below 1 ignored", 20, {0, 16, -3}, false, 0, {{0, 16, 0}, {16, 1, 0}, {17, 1, 0}, {18, 1, 0}, {19, 1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LFM3AudioPrefill::plan(c.n, c.buckets, c.padFirst, c.startSlot), c.expected);
  }
}

TEST(LFM3AudioRopeTests, InverseFrequencies) {
  // The last argument gives the length, 8 / 2 = 4 entries, and the second how many of them are
  // filled; the rest are zero. Entry 1 is 10000 to the power -2/8, which is 0.1.
  EXPECT_EQ(LFM3AudioRope(10000, 2, 8).invFreq, (std::vector<float>{1.0f, 0.1f, 0.0f, 0.0f}));
  // A width of 1 leaves room for no pair, so the list is empty.
  EXPECT_TRUE(LFM3AudioRope(10000, 2, 1).invFreq.empty());
  // Asking for 8 frequencies where the width allows one gives one entry: the length wins over the
  // count.
  EXPECT_EQ(LFM3AudioRope(10000, 8, 2).invFreq, (std::vector<float>{1.0f}));
}

TEST(LFM3AudioCoreMLBackboneTests, ConstructionErrors) {
  // configure changes the pack before anything is built, while edit changes a stage's description,
  // so a case can break either side on its own.
  struct Case {
    const char* name;
    std::function<void(LFM3AudioPackConfig&)> configure;
    DescriptionEdit edit;
    Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no sliding rope", [](auto& c) { c.rope.erase("sliding"); }, nullptr, Kind::invalidModel,
       "pack config has no RoPE tables"},
      {"a missing stage function",
       [](auto& c) { c.stages[1].functions[2].calls = std::vector<std::string>{"prefill_13", "prefill_99"}; }, nullptr,
       Kind::modelNotFound, "backbone stage 1 function prefill_99"},
      {"no decode function",
       [](auto& c) {
         // Decode functions are recognised by taking one row, not by name, so all such functions
         // are removed from every stage.
         for (auto& stage : c.stages) std::erase_if(stage.functions, [](const auto& f) { return f.q == 1; });
       },
       nullptr, Kind::invalidModel, "pack has no decode function"},
      {"head without h", [](auto&) {}, nullptr, Kind::invalidModel, "missing tensor h"},
      {"a function of one stage",
       [](auto& c) { c.stages[1].functions[2].calls = std::vector<std::string>{"prefill_13"}; }, nullptr,
       Kind::invalidModel, "backbone function prefill_13 has 1 stages, the decode function 2"},
      {"a stage output without shape", [](auto&) {},
       [](const std::string& key, auto& d) {
         // One function of the second stage is enough to stop construction: the outputs of
         // functions that no feed has used yet are checked too.
         if (key == "1:prefill_64") d.outputDescriptionsByName.at("h").multiArrayConstraint->shape.clear();
       },
       Kind::invalidModel, "output h has no static shape"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pack for each case keeps the changes of one case out of the next.
    LFM3AudioPackConfig config = testing::stagePackConfig(kVocab);
    c.configure(config);
    // The helper makes its own head, so this case builds the backbone once to get working stages
    // and then constructs a second one around a head without the input h.
    if (std::string(c.name) == "head without h") {
      auto r = recordingBackbone(config);  // builds; now a head that lacks "h"
      auto description = testing::headDescription(kVocab, 4, 16);
      description.inputDescriptionsByName.erase("h");
      auto head = std::make_shared<platform::MLModelDouble>(description);
      std::map<std::string, LFM3AudioStageModel> sources;
      for (auto& [key, stage] : r.stages) sources.emplace(key, LFM3AudioStageModel::loaded(stage));
      EXPECT_EQ(lfm3Message([&] { LFM3AudioCoreMLBackbone(config, testing::embeddingTable(kVocab), sources, head); }, c.kind),
                c.message);
      continue;
    }
    EXPECT_EQ(lfm3Message([&] { recordingBackbone(config, {}, c.edit); }, c.kind), c.message);
  }
}

// --- Stage functions, spans, deferred loads and states (builder stages) ---

class LFM3AudioBackboneStagesTests : public ::testing::Test {
 protected:
  // The stage programs are written once and shared by all tests of the suite. They must stay on
  // disk until the last test is done, because deferred functions are read from there on first use.
  static void SetUpTestSuite() {
    directory_ = new platform::testing::TemporaryDirectory();
    programs_ = new std::vector<std::filesystem::path>(testing::writeStagePrograms(directory_->path()));
  }
  static void TearDownTestSuite() {
    delete programs_;
    delete directory_;
  }

  struct Built {
    // Counts the loads of deferred functions by stage and function name. It is shared with the
    // loaders, so it keeps counting after the sources have been moved into the backbone.
    std::shared_ptr<std::map<std::string, int>> loads = std::make_shared<std::map<std::string, int>>();
    std::shared_ptr<ScriptedHead> head;
    std::unique_ptr<LFM3AudioCoreMLBackbone> backbone;
  };
  // deferred holds the row counts of the functions that load on first use. edit may replace
  // sources before the backbone takes ownership of them.
  static Built build(const std::set<int>& deferred = {},
                     const std::function<void(std::map<std::string, LFM3AudioStageModel>&)>& edit = nullptr) {
    Built built;
    auto sources = testing::stageSources(*programs_, deferred, built.loads);
    if (edit) edit(sources);
    // The head offers token 9, unlike the 7 of the recording setup.
    built.head = std::make_shared<ScriptedHead>(kVocab, 4, 16,
                                                std::vector<ScriptedHead::Answer>{testing::singleCandidate(4, 16, 16, 9)});
    built.backbone = std::make_unique<LFM3AudioCoreMLBackbone>(testing::stagePackConfig(kVocab), testing::embeddingTable(kVocab),
                                                               std::move(sources), built.head);
    return built;
  }
  // Σ state the head saw at its last call: element 2 of "h".
  static double lastStateSum(const ScriptedHead& head) { return head.hiddens().back().at(2); }

  static platform::testing::TemporaryDirectory* directory_;
  static std::vector<std::filesystem::path>* programs_;
};

platform::testing::TemporaryDirectory* LFM3AudioBackboneStagesTests::directory_ = nullptr;
std::vector<std::filesystem::path>* LFM3AudioBackboneStagesTests::programs_ = nullptr;

TEST_F(LFM3AudioBackboneStagesTests, DecodeFunctionsByTheSpanTheSlotNeeds) {
  // Both decode functions are deferred here, so the load counts show when each of them is first
  // needed.
  Built b = build({1});
  // The smallest decode function is built at once: the states come from it.
  EXPECT_EQ(*b.loads, (std::map<std::string, int>{{"0:decode_512", 1}, {"1:decode_512", 1}}));
  // One token padded to 16 slots, then 495 rows without padding.
  b.backbone->feed(LFM3AudioRows::tokens({4}), LFM3AudioWant::hidden());
  // 16 + 495 = 511, which leaves exactly one free slot within the 512 that the small decode
  // function spans.
  b.backbone->feed(LFM3AudioRows::tokens(std::vector<std::int32_t>(495, 4)), LFM3AudioWant::hidden());
  EXPECT_EQ(b.backbone->slot(), 511);
  EXPECT_EQ(b.backbone->nPad(), 15);
  // This token goes to slot 511 and needs 512 slots, so the small function still fits. The state
  // sum of 512 counts one for each slot written, padding included.
  EXPECT_EQ(b.backbone->feed(LFM3AudioRows::tokens({4}), LFM3AudioWant::token(kNone)).token, 9);
  EXPECT_EQ(lastStateSum(*b.head), 512);
  // Checked before the next feed: the wide decode function must not load until slot 512 needs a
  // span of 513.
  EXPECT_FALSE(b.loads->contains("0:decode"));
  b.backbone->feed(LFM3AudioRows::tokens({4}), LFM3AudioWant::token(kNone));
  EXPECT_EQ(b.loads->at("0:decode"), 1);
  EXPECT_EQ(lastStateSum(*b.head), 513);  // one state per stage, whichever function writes it

  // 4096 - 513 rows fill the cache to its last slot.
  b.backbone->feed(LFM3AudioRows::tokens(std::vector<std::int32_t>(4096 - 513, 4)), LFM3AudioWant::hidden());
  EXPECT_EQ(b.backbone->slot(), 4096);
  // One more row would need 4097 slots. The error reports both numbers and the slot stays at 4096,
  // so a refused feed changes nothing.
  EXPECT_EQ(contextFull([&] { b.backbone->feed(LFM3AudioRows::tokens({4}), LFM3AudioWant::token(kNone)); }),
            Positions(4097, 4096));
  EXPECT_EQ(b.backbone->slot(), 4096);
}

TEST_F(LFM3AudioBackboneStagesTests, DeferredFunctionsLoadOnFirstUseAndRetryAfterAFailure) {
  // The loader below fails once: the first call sees 1 and throws, and later calls go through to
  // the real loader. It is captured by reference and declared before the backbone, so it outlives
  // the loader.
  int failures = 1;
  Built b = build({13, 16}, [&](auto& sources) {
    // The original source is copied first, because its loader is called from inside the
    // replacement.
    auto real = sources.at("1:prefill_13");
    sources.insert_or_assign("1:prefill_13", LFM3AudioStageModel::deferred([real, &failures] {
      if (failures-- > 0) throw platform::MLModelError(platform::MLModelError::Kind::io, "load failed");
      return std::get<LFM3AudioStageModel::Loader>(real.value)();
    }));
  });
  // Nothing deferred was loaded by construction. The decode functions were not deferred, so they
  // do not appear in the counts.
  EXPECT_TRUE(b.loads->empty());
  EXPECT_THROW(b.backbone->prepare(13), platform::MLModelError);
  b.backbone->prepare(13);
  // The first attempt loaded stage 0 and then failed on stage 1. Its partial result was not kept,
  // so the second attempt loads stage 0 again: counts of 2 and 1.
  EXPECT_EQ(*b.loads, (std::map<std::string, int>{{"0:prefill_13", 2}, {"1:prefill_13", 1}}));
  b.backbone->prepare(13);
  b.backbone->prepare(7);  // no such q: nothing to do
  // Still two names in the map, so neither of the last two calls brought in another function.
  EXPECT_EQ(b.loads->size(), 2u);

  // A five-row prompt pads to 16 rows: the 16-row function loads then, once.
  b.backbone->feed(LFM3AudioRows::tokens({1, 2, 3, 4, 5}), LFM3AudioWant::hidden());
  EXPECT_EQ(b.loads->at("0:prefill_16"), 1);
  b.backbone->reset();
  b.backbone->feed(LFM3AudioRows::tokens({1, 2, 3, 4, 5}), LFM3AudioWant::hidden());
  // The second prompt after the reset reuses the loaded function: reset replaces states, not
  // models.
  EXPECT_EQ(b.loads->at("1:prefill_16"), 1);
}

TEST_F(LFM3AudioBackboneStagesTests, ResetGivesFreshStates) {
  Built b = build();
  // Sixteen rows fill the 16-row call exactly, so there is no padding and the next token brings
  // the sum to 17.
  b.backbone->feed(LFM3AudioRows::tokens(std::vector<std::int32_t>(16, 2)), LFM3AudioWant::hidden());
  b.backbone->feed(LFM3AudioRows::tokens({2}), LFM3AudioWant::token(kNone));
  EXPECT_EQ(lastStateSum(*b.head), 17);
  b.backbone->reset();
  EXPECT_EQ(b.backbone->slot(), 0);
  b.backbone->feed(LFM3AudioRows::tokens({2}), LFM3AudioWant::token(kNone));
  EXPECT_EQ(lastStateSum(*b.head), 16);  // the padded call's 16 slots, nothing before them
  // The padding count also starts over: one row in a call of 16 leaves 15.
  EXPECT_EQ(b.backbone->nPad(), 15);
}

TEST_F(LFM3AudioBackboneStagesTests, TwoThreadsFeedingOneBackboneTakeTurns) {
  Built b = build();
  // Filling the first 16 slots beforehand means that the threads' single rows need no padding, so
  // one feed moves the slot by exactly one.
  b.backbone->feed(LFM3AudioRows::tokens(std::vector<std::int32_t>(16, 2)), LFM3AudioWant::hidden());
  std::vector<double> sums[2];
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    // t is copied because the loop changes it while the threads run. A thread appends to its own
    // vector alone, so the results need no lock, and they are read after the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 12; ++i) {
        const auto result = b.backbone->feed(LFM3AudioRows::tokens({t + 1}), LFM3AudioWant::hidden());
        sums[t].push_back(platform::float16ToFloat32(result.hidden[2]));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The order in which the threads take turns is not fixed, so the results are merged and sorted.
  // A lost or doubled update would leave a gap or a repeat in 17 to 40.
  std::vector<double> all = sums[0];
  all.insert(all.end(), sums[1].begin(), sums[1].end());
  std::sort(all.begin(), all.end());
  std::vector<double> serial(24);
  for (int i = 0; i < 24; ++i) serial[static_cast<std::size_t>(i)] = 17 + i;  // what one thread feeding 24 sees
  EXPECT_EQ(all, serial);
  EXPECT_EQ(b.backbone->slot(), 40);
}

// --- Calls (recording stages) ---

TEST(LFM3AudioCoreMLBackboneTests, AOneTokenFeedRunsOnePaddedCall) {
  // One row in the 16-row call gives 15 padding rows, so the real row is row 15 and takes slot 15.
  auto r = recordingBackbone(testing::stagePackConfig(kVocab));
  const LFM3AudioFeedResult result = r.backbone->feed(LFM3AudioRows::tokens({21}), LFM3AudioWant::hidden());
  ASSERT_EQ(r.stage("0:prefill_16").calls(), 1);
  EXPECT_EQ(r.backbone->nPad(), 15);
  EXPECT_EQ(r.backbone->slot(), 16);
  EXPECT_EQ(platform::float16ToFloat32(result.hidden[0]), 21.0f);  // row 15 of "h"
  const auto inputs = r.stage("0:prefill_16").call(0);
  // For a call of several rows, the write position and the one-hot mark name its first slot, here
  // 0, although that slot holds padding.
  EXPECT_EQ(inputs.at("write_pos"), std::vector<double>{0});
  std::vector<double> onehot(4096, 0.0);
  onehot[0] = 1;
  EXPECT_EQ(inputs.at("onehot"), onehot);
  // Padding rows see padding slots up to their own; the real row only itself.
  for (int row = 0; row < 15; ++row) {
    // Row r is expected to open columns 0 to r.
    std::vector<int> expected(static_cast<std::size_t>(row + 1));
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(openColumns(inputs.at("mask_g"), row, 4096), expected);
  }
  // The real row must not see the 15 padding slots before it.
  EXPECT_EQ(openColumns(inputs.at("mask_g"), 15, 4096), std::vector<int>{15});

  // Rotary tables: row i has position i − 15, each frequency at j and j + 32.
  const LFM3AudioRope& full = r.backbone->ropeFull();
  const LFM3AudioRope& sliding = r.backbone->ropeSliding();
  // Both rotary tables follow the same rule and differ in their frequencies, so they are checked
  // by the same loop.
  for (const auto& [rope, cosName, sinName] : {std::tuple{&full, "cos_g", "sin_g"}, std::tuple{&sliding, "cos_s", "sin_s"}}) {
    const auto& cosines = inputs.at(cosName);
    const auto& sines = inputs.at(sinName);
    for (int i = 0; i < 16; ++i) {
      for (int j = 0; j < 32; ++j) {
        // Padding rows get the negative positions -15 to -1, so the first real row starts at
        // position 0.
        const double a = static_cast<double>(rope->invFreq[static_cast<std::size_t>(j)]) * (i - 15);
        for (int at : {i * 64 + j, i * 64 + j + 32}) {
          // The tables are stored in half precision, so the comparison allows a small difference.
          EXPECT_NEAR(cosines[static_cast<std::size_t>(at)], std::cos(a), 1e-3) << cosName << " " << i << " " << j;
          EXPECT_NEAR(sines[static_cast<std::size_t>(at)], std::sin(a), 1e-3) << sinName << " " << i << " " << j;
        }
      }
    }
    // At position 0 every angle is 0, so the cosine is exactly 1 and the sine exactly 0, without a
    // tolerance.
    EXPECT_EQ(cosines[15 * 64], 1.0);
    EXPECT_EQ(sines[15 * 64 + 5], 0.0);
  }

  // The next token: slot 16, position 1, one-hot and write position follow.
  r.backbone->feed(LFM3AudioRows::tokens({22}), LFM3AudioWant::token(kNone));
  const auto next = r.stage("0:decode_512").call(0);
  EXPECT_EQ(next.at("write_pos"), std::vector<double>{16});
  EXPECT_EQ(next.at("onehot")[16], 1.0);
  // The entries add up to 1 and entry 16 is already 1, so no second slot is marked.
  EXPECT_EQ(std::accumulate(next.at("onehot").begin(), next.at("onehot").end(), 0.0), 1.0);
  EXPECT_EQ(next.at("cos_g")[1], half(std::cos(full.invFreq[1] * 1.0f)));
  // Slots 0 to 14 stay closed because they hold padding. What remains is the first real row at 15
  // and the new one at 16.
  std::vector<int> real(1, 15);
  real.push_back(16);
  EXPECT_EQ(openColumns(next.at("mask_g"), 0, 512), real);
}

TEST(LFM3AudioCoreMLBackboneTests, MaskRulesWithAndWithoutPadding) {
  // Padded: nPad 2, q 4, T 6.
  auto padded = recordingBackbone(smallPack({{1, 6, "decode"}, {4, 6, "prefill_4"}}, {4}, true));
  // Two tokens in a call of four: rows 0 and 1 are padding and see padding, rows 2 and 3 are real
  // and see real slots alone.
  padded.backbone->feed(LFM3AudioRows::tokens({1, 2}), LFM3AudioWant::hidden());
  const auto maskG = padded.stage("0:prefill_4").call(0).at("mask_g");
  EXPECT_EQ(openColumns(maskG, 0, 6), (std::vector<int>{0}));
  EXPECT_EQ(openColumns(maskG, 1, 6), (std::vector<int>{0, 1}));
  EXPECT_EQ(openColumns(maskG, 2, 6), (std::vector<int>{2}));
  EXPECT_EQ(openColumns(maskG, 3, 6), (std::vector<int>{2, 3}));

  // Unpadded single rows: slot s opens 0 … s; the sliding mask (fifo 3, window 2) at slot 5
  // stands for slots 2, 3, 4, 5 and opens slots 4 and 5.
  auto plain = recordingBackbone(smallPack({{1, 6, "decode"}, {4, 6, "prefill_4"}}, {4}, false));
  // Two feeds of three rows stay below the bucket of four, so every row goes through the decode
  // function. One feed of six would have used the 4-row function.
  plain.backbone->feed(LFM3AudioRows::tokens({1, 2, 3}), LFM3AudioWant::hidden());
  plain.backbone->feed(LFM3AudioRows::tokens({1, 2, 3}), LFM3AudioWant::hidden());
  RecordingStage& decode = plain.stage("0:decode");
  ASSERT_EQ(decode.calls(), 6);
  EXPECT_EQ(openColumns(decode.call(2).at("mask_g"), 0, 6), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(openColumns(decode.call(5).at("mask_g"), 0, 6), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  // The sliding mask is 3 + 1 = 4 columns wide and ends at the current slot. Columns 2 and 3 stand
  // for slots 4 and 5.
  EXPECT_EQ(openColumns(decode.call(5).at("mask_s"), 0, 4), (std::vector<int>{2, 3}));
  // At slot 0 the three columns before the last stand for slots that do not exist, so they are
  // closed.
  EXPECT_EQ(openColumns(decode.call(0).at("mask_s"), 0, 4), (std::vector<int>{3}));  // slot 0 alone
  // Without padding the position equals the slot, here 5.
  EXPECT_EQ(decode.call(5).at("cos_g")[1], half(std::cos(plain.backbone->ropeFull().invFreq[1] * 5.0f)));
}

TEST(LFM3AudioCoreMLBackboneTests, LaterStagesReadTheStageBeforeThroughOneLinkedArray) {
  auto r = recordingBackbone(testing::stagePackConfig(kVocab));
  // The first feed pads and runs the 16-row function; the next two run decode_512, which is why
  // that function has two calls.
  r.backbone->feed(LFM3AudioRows::tokens({5}), LFM3AudioWant::hidden());
  r.backbone->feed(LFM3AudioRows::tokens({6}), LFM3AudioWant::hidden());
  r.backbone->feed(LFM3AudioRows::tokens({7}), LFM3AudioWant::hidden());
  RecordingStage& first = r.stage("0:decode_512");
  RecordingStage& second = r.stage("1:decode_512");
  ASSERT_EQ(second.calls(), 2);
  // The second stage reads the same array object in both calls, and it is not the array that the
  // first stage reads.
  EXPECT_EQ(second.arrays(0).at("x"), second.arrays(1).at("x"));
  EXPECT_NE(second.arrays(0).at("x"), first.arrays(0).at("x"));
  // Everything else is shared with the first stage.
  EXPECT_EQ(second.arrays(1).at("mask_g"), first.arrays(1).at("mask_g"));
  EXPECT_EQ(second.call(1).at("x"), first.call(1).at("x"));  // stage 0's "h" = its "x"
  EXPECT_EQ(second.call(1).at("x")[0], 7.0);
  // Each stage runs on its own state, the same for every function of it.
  EXPECT_EQ(first.state(1), r.stage("0:prefill_16").state(0));
  EXPECT_NE(first.state(1), second.state(1));
}

TEST(LFM3AudioCoreMLBackboneTests, ResetKeepsTheOldStatesWhenNoNewOnesCanBeMade) {
  auto r = recordingBackbone(testing::stagePackConfig(kVocab));
  r.backbone->feed(LFM3AudioRows::tokens({5}), LFM3AudioWant::hidden());
  const platform::MLState* before = r.stage("0:prefill_16").state(0);
  // The failure is set on the second stage alone, so the first stage can still make a new state.
  // Neither state may be replaced unless both can be.
  r.stage("1:decode_512").setFailsToMakeStates(true);
  EXPECT_THROW(r.backbone->reset(), platform::MLModelError);
  // Slot and padding still describe the old states, so a failed reset leaves the backbone usable
  // where it was.
  EXPECT_EQ(r.backbone->slot(), 16);
  EXPECT_EQ(r.backbone->nPad(), 15);
  r.backbone->feed(LFM3AudioRows::tokens({6}), LFM3AudioWant::hidden());
  // The feed continues on the same state object as before the failed reset.
  EXPECT_EQ(r.stage("0:decode_512").state(0), before);
  r.stage("1:decode_512").setFailsToMakeStates(false);
  r.backbone->reset();
  r.backbone->feed(LFM3AudioRows::tokens({6}), LFM3AudioWant::hidden());
  // After a reset that succeeds the feed starts at slot 0 and pads again, so it is the second call
  // of prefill_16 that shows the new state.
  EXPECT_NE(r.stage("0:prefill_16").state(1), before);
}

TEST(LFM3AudioCoreMLBackboneTests, HeadChoosesTheBestCandidateOutsideTheSuppressedSet) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    // Scores come first and then the indices within their chunk, both listed chunk by chunk.
    ScriptedHead::Answer answer;  // 2 chunks × 2 candidates
    std::set<std::int32_t> suppress;
    bool withTopK;
    std::int32_t expected;  // -1: no candidate
  };
  // An id is the chunk number times the chunk size plus the index. The best score 9 lies in chunk
  // 1 with index 7: 32 + 7 = 39 with the pack's layout, and 64 + 7 = 71 when chunks are as wide as
  // the vocabulary. Suppression works on these full ids, so 34 and 35 exclude indices 2 and 3 of
  // chunk 1.
  const std::vector<Case> cases = {
      {"tie: the first wins", {{5, 5, 1, 1}, {3, 4, 0, 1}}, {}, true, 3},
      {"a suppressed top", {{9, 5, 1, 1}, {3, 4, 0, 1}}, {3}, true, 4},
      {"chunk stride of the top-k layout", {{1, 1, 9, 1}, {0, 1, 7, 2}}, {}, true, 39},
      {"chunk stride of the vocabulary", {{1, 1, 9, 1}, {0, 1, 7, 2}}, {}, false, 71},
      {"NaN never wins", {{nan, 2, 1, nan}, {1, 2, 3, 4}}, {}, true, 2},
      {"all suppressed", {{1, 2, 3, 4}, {0, 1, 2, 3}}, {0, 1, 34, 35}, true, -1},
      {"nothing above -inf", {{-inf, -inf, nan, -inf}, {0, 1, 2, 3}}, {}, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LFM3AudioPackConfig config = testing::stagePackConfig(kVocab);
    // Two chunks, two candidates in each and 32 ids per chunk, which together cover the vocabulary
    // of 64.
    config.topk = LFM3AudioPackConfig::TopK{2, 2, 32};
    auto r = recordingBackbone(config, {c.answer});
    if (!c.withTopK) {
      // The same head without the pack's layout: chunks are vocabulary-wide.
      config.topk.reset();
      std::map<std::string, LFM3AudioStageModel> sources;
      for (auto& [key, stage] : r.stages) sources.emplace(key, LFM3AudioStageModel::loaded(stage));
      r.backbone = std::make_unique<LFM3AudioCoreMLBackbone>(config, testing::embeddingTable(kVocab), sources,
                                                             std::make_shared<ScriptedHead>(kVocab, 2, 2, std::vector{c.answer}));
    }
    // One token from slot 0, padded to 16. It is wrapped so that it can be checked for its value
    // or for its error.
    const auto feed = [&] { return r.backbone->feed(LFM3AudioRows::tokens({3}), LFM3AudioWant::token(c.suppress)).token; };
    if (c.expected >= 0) {
      EXPECT_EQ(feed(), c.expected);
      continue;
    }
    EXPECT_EQ(lfm3Message(feed, Kind::processingFailed), "head returned no candidate");
    EXPECT_EQ(r.backbone->slot(), 16);  // the rows stay fed
  }
}

TEST(LFM3AudioCoreMLBackboneTests, HeadOutputsThatCannotBeReadFailTheFeedAfterItsRows) {
  struct Case {
    const char* name;
    // Alters the head's description before the head is made, so the outputs it declares and the
    // outputs it returns change together.
    std::function<void(platform::MLModelDescription&)> edit;
    LFM3AudioPackConfig::TopK topk;
    ScriptedHead::Answer answer;
    Kind kind;
    std::string message;
  };
  // In the last case chunk 1 starts at 1,500,000,000 and index 700,000,000 gives 2,200,000,000,
  // above the 32-bit limit of 2,147,483,647. The entry after it scores higher and its id would
  // fit, yet the feed still fails: an oversized id is not skipped in favour of a better one.
  const std::vector<Case> cases = {
      {"no topk_v", [](auto& d) { d.outputDescriptionsByName.erase("topk_v"); }, {2, 2, 32}, {{1, 2, 3, 4}, {0, 1, 2, 3}},
       Kind::invalidModel, "missing tensor topk_v"},
      {"no topk_i", [](auto& d) { d.outputDescriptionsByName.erase("topk_i"); }, {2, 2, 32}, {{1, 2, 3, 4}, {0, 1, 2, 3}},
       Kind::invalidModel, "missing tensor topk_i"},
      {"fewer indices than scores",
       [](auto& d) { d.outputDescriptionsByName.at("topk_i").multiArrayConstraint->shape = {1, 2, 1}; }, {2, 2, 32},
       {{1, 2, 3, 4}, {0, 1}}, Kind::processingFailed, "head returned 4 topk_v and 2 topk_i values"},
      {"an id past 32 bits", [](auto&) {}, {2, 2, 1'500'000'000}, {{1, 2, 3, 4}, {0, 1, 700'000'000, 3}},
       Kind::processingFailed, "head candidate 2200000000 out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LFM3AudioPackConfig config = testing::stagePackConfig(kVocab);
    config.topk = c.topk;
    // Used for its stages alone; the backbone under test gets the head built below.
    auto r = recordingBackbone(config);
    auto description = testing::headDescription(kVocab, 2, 2);
    c.edit(description);
    auto head = std::make_shared<platform::MLModelDouble>(description);
    // The description is copied into the handler because the local one ends with the loop body.
    // Outputs are made from it, so an erased feature is absent from the answer as well.
    head->setHandler([&c, description](const platform::MLModelDouble::Call&) {
      std::map<std::string, platform::MLFeatureValue> outputs;
      for (const auto& [name, feature] : description.outputDescriptionsByName) {
        auto array = platform::MLMultiArray::make(feature.multiArrayConstraint->shape, feature.multiArrayConstraint->dataType);
        const auto& values = name == "topk_v" ? c.answer.values : std::vector<float>();
        // The array's size comes from the description and the values from the case; at() throws if
        // a case lists too few of them.
        for (int e = 0; e < array->count(); ++e) {
          (*array)[e] = name == "topk_v" ? values.at(static_cast<std::size_t>(e))
                                         : static_cast<double>(c.answer.indices.at(static_cast<std::size_t>(e)));
        }
        outputs.emplace(name, platform::MLFeatureValue(array));
      }
      return outputs;
    });
    std::map<std::string, LFM3AudioStageModel> sources;
    for (auto& [key, stage] : r.stages) sources.emplace(key, LFM3AudioStageModel::loaded(stage));
    LFM3AudioCoreMLBackbone backbone(config, testing::embeddingTable(kVocab), sources, head);
    EXPECT_EQ(lfm3Message([&] { backbone.feed(LFM3AudioRows::tokens({3}), LFM3AudioWant::token(kNone)); }, c.kind),
              c.message);
    // The head runs after the stages, so the padded row stays in the cache and the slot is 16 even
    // though no token came back.
    EXPECT_EQ(backbone.slot(), 16);
  }
}

TEST(LFM3AudioCoreMLBackboneTests, AChunkThatFailsLeavesTheChunksBeforeItFed) {
  // The 64-row function spans 64 slots only: the second chunk of a 100-row prompt has no room.
  auto r = recordingBackbone(smallPack({{1, 4096, "decode"}, {16, 4096, "prefill_16"}, {64, 64, "prefill_64"}}, {16, 64},
                                       true, 128, 512));
  // 100 rows are planned as two calls of 64. The second ends at slot 128, but the function that
  // takes 64 rows spans 64, so 128 are needed and 64 available.
  EXPECT_EQ(contextFull([&] {
              r.backbone->feed(LFM3AudioRows::tokens(std::vector<std::int32_t>(100, 1)), LFM3AudioWant::hidden());
            }),
            Positions(128, 64));
  // The first call is kept with its 28 padding rows, so after such an error a caller must look at
  // the slot to know how much was fed.
  EXPECT_EQ(r.backbone->slot(), 64);
  EXPECT_EQ(r.backbone->nPad(), 28);

  // A bucket without a function of its q.
  auto noFunction = recordingBackbone(smallPack({{1, 4096, "decode"}, {16, 4096, "prefill_16"}}, {16, 32}, true, 128, 512));
  // The plan asks for a call of 32 rows and no function takes that many. That is reported as no
  // available slots, and nothing is fed.
  EXPECT_EQ(contextFull([&] {
              noFunction.backbone->feed(LFM3AudioRows::tokens(std::vector<std::int32_t>(32, 1)), LFM3AudioWant::hidden());
            }),
            Positions(32, 0));
  EXPECT_EQ(noFunction.backbone->slot(), 0);

  // Padding is for the start of the cache only.
  auto r2 = recordingBackbone(testing::stagePackConfig(kVocab));
  // The chunk starts at slot 5 and asks for 3 padding rows. Calling call directly bypasses the
  // plan, which would not produce such a chunk.
  EXPECT_EQ(lfm3Message([&] { r2.backbone->call({5, 16, 3}, [](std::uint16_t*) {}); }, Kind::processingFailed),
            "padding after slot 0");
  // A prediction that fails leaves the slot and the padding as they were.
  r2.stage("1:prefill_16").setHandler([](const auto&) -> std::map<std::string, platform::MLFeatureValue> {
    throw platform::MLModelError(platform::MLModelError::Kind::generic, "stage failed");
  });
  // The first stage has already run when the second throws, but slot and padding are updated only
  // once the whole call has succeeded.
  EXPECT_THROW(r2.backbone->feed(LFM3AudioRows::tokens({1}), LFM3AudioWant::hidden()), platform::MLModelError);
  EXPECT_EQ(r2.backbone->slot(), 0);
  EXPECT_EQ(r2.backbone->nPad(), 0);
}

TEST(LFM3AudioCoreMLBackboneTests, StageFeaturesTooSmallForACallFailBeforeAnyModelRuns) {
  // Returns an edit that replaces one feature's shape, looking for h among the outputs and for
  // other names among the inputs. Name and sizes are captured by value because the edit is used
  // after this call has ended.
  const auto shape = [](const std::string& name, std::vector<int> dims) {
    return [name, dims](platform::MLModelDescription& d) {
      auto& features = name == "h" ? d.outputDescriptionsByName : d.inputDescriptionsByName;
      features.at(name).multiArrayConstraint->shape = dims;
    };
  };
  struct Case {
    const char* name;
    std::function<void(platform::MLModelDescription&)> edit;
    std::string message;
  };
  // The shared inputs come from the first stage that declares them; each stage has its own "h".
  const std::vector<Case> cases = {
      {"no x", [](auto& d) { d.inputDescriptionsByName.erase("x"); }, "missing tensor x"},
      {"narrow x", shape("x", {1, 16, 1024}), "x holds 16384 values, expected at least 32768"},
      {"no h", [](auto& d) { d.outputDescriptionsByName.erase("h"); }, "missing tensor h"},
      {"short h", shape("h", {1, 1, 2048}), "h holds 2048 values, expected at least 32768"},
      {"short cos_g", shape("cos_g", {1, 16, 32}), "cos_g holds 512 values, expected at least 1024"},
      {"short sin_s", shape("sin_s", {1, 1, 64}), "sin_s holds 64 values, expected at least 1024"},
      {"mask_g of rank 3", shape("mask_g", {1, 16, 4096}), "mask_g has 3 dimensions, expected at least 4"},
      {"short mask_g", shape("mask_g", {1, 1, 1, 4096}), "mask_g holds 4096 values, expected at least 65536"},
      {"short mask_s", shape("mask_s", {1, 1, 16, 128}), "mask_s holds 2048 values, expected at least 2304"},
      {"empty write_pos", shape("write_pos", {0}), "write_pos holds 0 values, expected at least 1"},
  };
  // The required sizes follow from 16 rows: 16 * 2048 = 32768 for x and h, 16 * 64 = 1024 for the
  // rotary tables, 16 * 4096 = 65536 for mask_g and 16 * (128 + 16) = 2304 for mask_s.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With the second stage's "h" broken, the first stage must not run either.
    const std::string broken = std::string(c.name).ends_with(" h") ? "1:prefill_16" : "0:prefill_16";
    // "x" is missing only when no stage declares it.
    const bool everyStage = std::string(c.name) == "no x";
    // The backbone is still built without an error. These shapes are checked when a call needs
    // them, not at construction.
    auto r = recordingBackbone(testing::stagePackConfig(kVocab), {}, [&](const std::string& key, auto& d) {
      if (key == broken || (everyStage && key.ends_with(":prefill_16"))) c.edit(d);
    });
    EXPECT_EQ(lfm3Message([&] { r.backbone->feed(LFM3AudioRows::tokens({1}), LFM3AudioWant::hidden()); }, Kind::invalidModel),
              c.message);
    EXPECT_EQ(r.backbone->slot(), 0);
    // No calls on the first stage, even where the second one is at fault: the buffers of all
    // stages are checked before the first prediction.
    EXPECT_EQ(r.stage("0:prefill_16").calls(), 0);
  }

  // A one-hot vector shorter than the slots the function spans fails at the first slot past it.
  auto r = recordingBackbone(testing::stagePackConfig(kVocab), {}, [&](const std::string& key, auto& d) {
    // Both stages are shortened, so the 17-entry vector is used whichever stage supplies the
    // shared input.
    if (key.ends_with(":decode_512")) shape("onehot", {17})(d);
  });
  // The padded first feed runs the 16-row function, whose one-hot vector keeps its full length.
  r.backbone->feed(LFM3AudioRows::tokens({1}), LFM3AudioWant::hidden());
  r.backbone->feed(LFM3AudioRows::tokens({1}), LFM3AudioWant::hidden());  // slot 16
  // Slot 16 is the last index of 17 entries. Slot 17 needs an 18th, and the slot stays at 17 after
  // the error.
  EXPECT_EQ(lfm3Message([&] { r.backbone->feed(LFM3AudioRows::tokens({1}), LFM3AudioWant::hidden()); }, Kind::invalidModel),
            "onehot holds 17 values, expected at least 18");
  EXPECT_EQ(r.backbone->slot(), 17);
}

TEST(LFM3AudioCoreMLBackboneTests, AFunctionWithoutStagesHasNoInputToFill) {
  LFM3AudioPackConfig config = smallPack({{1, 4096, "decode"}}, {16}, false);
  // An empty list means that the function runs no stage at all. Construction accepts it, but the
  // shared inputs come from the stages, so the first feed finds no x to write its row into.
  config.stages[0].functions[0].calls = std::vector<std::string>{};
  auto r = recordingBackbone(config);
  EXPECT_EQ(lfm3Message([&] { r.backbone->feed(LFM3AudioRows::tokens({1}), LFM3AudioWant::hidden()); }, Kind::invalidModel),
            "missing tensor x");
  EXPECT_EQ(r.backbone->slot(), 0);
}

}  // namespace
}  // namespace sonarelle
