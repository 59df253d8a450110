/*
 * Drives the Core AI backbone against a scripted bundle, so that loading, feeding and failing can
 * be checked without a real model. Fixture installs the bundle under kBundle, make() builds a
 * backbone from that path, and feed() then sends rows through the "prefill", "main" and "hidden"
 * functions. The tests read the results both from the feed and from the bundle's log of runs. The
 * state caches and the offset persist between feeds until reset(), so expected positions in a test
 * depend on the feeds before them.
 */
#include "ASR/LFM3Audio/LFM3AudioCoreAIBackbone.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ASR/LFM3Audio/LFM3AudioError.h"
#include "ASR/LFM3Audio/LFM3AudioRows.h"
#include "LFM3AudioCoreAIFixtures.h"
#include "LFM3AudioErrorMessage.h"
#include "LFM3AudioModelFixtures.h"
#include "ModelRuntime/CoreAI/NDArray.h"
#include "ModelRuntime/MLModelError.h"
#include "ModelRuntime/ModelNotSupportedError.h"
#include "Numerics/Float16.h"

namespace sonarelle {
namespace {

using Bundle = platform::testing::ScriptedCoreAIBundle;
using Record = Bundle::RunRecord;
using Variant = testing::CoreAIBundleVariant;
using Kind = LFM3AudioError::Kind;
using testing::lfm3Message;

// The bundle is installed under this path and the backbone loads from it, so both sides must use
// the same constant.
const std::filesystem::path kBundle = "/models/lfm3-audio-2b-coreai/coreai/LFM3-Audio-u8b32-f16L20-23.aimodel";
// Valid token ids are 0 to 63, which makes 64 the first id out of range in the tests below.
constexpr int kVocab = 64;

struct Fixture {
  explicit Fixture(testing::CoreAIBundleOptions options = {}) : bundle(testing::lfm3CoreAIBundle(options)) {}

  // The defaults leave room for 4,096 positions and prefill at most 512 rows per run. Tests pass a
  // small cache length when they need to reach the limit.
  std::unique_ptr<LFM3AudioCoreAIBackbone> make(int cacheLength = 4096, int chunk = 512,
                                                LFM3AudioEmbeddingTable table = testing::embeddingTable(kVocab)) {
    return std::make_unique<LFM3AudioCoreAIBackbone>(kBundle, std::move(table), cacheLength, chunk);
  }

  std::shared_ptr<Bundle> bundle;
  // Members are initialised in declaration order and this one uses the bundle, so it has to stay
  // below it.
  Bundle::Installation installation{kBundle, bundle};
};

std::vector<std::int32_t> ids(int count) {
  std::vector<std::int32_t> result;
  // Ids wrap at the vocabulary size, so even a feed of 1,200 rows stays within the embedding
  // table.
  for (int i = 0; i < count; ++i) result.push_back(i % kVocab);
  return result;
}

LFM3AudioWant token(std::set<std::int32_t> suppress = {}) { return LFM3AudioWant::token(std::move(suppress)); }

// No Fixture may be alive here, because an installed bundle at this path would let the load
// succeed.
TEST(LFM3AudioCoreAIBackboneTests, WithoutAnInstalledBundleTheRuntimeIsRefused) {
  try {
    LFM3AudioCoreAIBackbone backbone(kBundle, testing::embeddingTable(kVocab), 4096, 512);
    ADD_FAILURE() << "loaded";
  } catch (const platform::ModelNotSupportedError& error) {
    EXPECT_EQ(error.errorDescription(), "Core AI is not available on this platform");
  }
}

TEST(LFM3AudioCoreAIBackboneTests, BundlesBreakingTheContractAreRefused) {
  const struct {
    Variant variant;
    std::string message;
  } cases[] = {
      {Variant::noMain, "unexpected Core AI LM bundle contract"},
      {Variant::oneInput, "unexpected Core AI LM bundle contract"},
      {Variant::firstInputRenamed, "unexpected Core AI LM bundle contract"},
      {Variant::positionsNotArray, "unexpected Core AI LM bundle contract"},
      {Variant::noLogits, "unexpected Core AI LM bundle contract"},
      {Variant::logitsNotArray, "unexpected Core AI LM bundle contract"},
      {Variant::noHidden, "unexpected Core AI LM bundle contract"},
      {Variant::hiddenNotArray, "unexpected Core AI LM bundle contract"},
      {Variant::extraState, "unexpected Core AI LM bundle contract"},
      {Variant::noPrefill, "Core AI bundle has no `prefill` function ([\"main\", \"hidden\"])"},
      {Variant::convStatesNotArray, "Core AI state convStates"},
      {Variant::narrowEmbeddings, "Core AI hidden size 1024 != embedding 2048"},
  };
  for (const auto& row : cases) {
    // Many rows share one message, so the variant's number is added to tell which of them failed.
    SCOPED_TRACE(row.message + " " + std::to_string(static_cast<int>(row.variant)));
    Fixture fixture({.variant = row.variant});
    EXPECT_EQ(lfm3Message([&] { fixture.make(); }, Kind::invalidModel), row.message);
    // A refusal has to come while the bundle is being checked, before any of its functions is run.
    EXPECT_EQ(fixture.bundle->runCount(), 0);
  }
  // Without dimensions the width is taken to be 2,048, which a narrower table does not match.
  Fixture shapeless({.variant = Variant::shapelessEmbeddings});
  EXPECT_EQ(lfm3Message([&] { shapeless.make(4096, 512, testing::embeddingTable(kVocab, 1024)); }, Kind::invalidModel),
            "Core AI hidden size 2048 != embedding 1024");
}

TEST(LFM3AudioCoreAIBackboneTests, LoadsTheBundleThriceAndTakesEachFunctionFromItsModel) {
  Fixture fixture;
  auto backbone = fixture.make();
  EXPECT_EQ(fixture.bundle->loadCount(), 3);
  for (const auto& options : fixture.bundle->loadOptions()) {
    EXPECT_EQ(options.preferredComputeUnitKind, platform::ComputeUnitKind::gpu);
    EXPECT_TRUE(options.expectFrequentReshapes);
  }
  // Each pair holds the number of the load and the function taken from it. The order matters too:
  // "prefill" is fetched first, although it comes from the second load.
  EXPECT_EQ(fixture.bundle->functionLoads(),
            (std::vector<std::pair<int, std::string>>{{2, "prefill"}, {1, "main"}, {3, "hidden"}}));
  EXPECT_EQ(backbone->hiddenSize(), 2048);
  EXPECT_EQ(backbone->vocab(), kVocab);
  EXPECT_EQ(backbone->positionsName(), "position_ids");

  // A logits output without dimensions leaves the vocabulary to the table.
  Fixture shapeless({.variant = Variant::shapelessLogits});
  // The scripted logits give no width here, so the 40 rows of the table decide. This fixture is
  // installed while the first is still alive, and the newer bundle is the one loaded.
  EXPECT_EQ(shapeless.make(4096, 512, testing::embeddingTable(40))->vocab(), 40);

  Fixture failing;
  // The second of the three loads fails, and the runtime's own error reaches the caller without
  // being turned into an LFM3AudioError.
  failing.bundle->failLoad(2);
  EXPECT_THROW(failing.make(), platform::MLModelError);
}

TEST(LFM3AudioCoreAIBackboneTests, StatesHoldTheCacheLengthAndPositionsCountEveryFedRow) {
  // The observer captures these by reference, so they are declared before the fixture and outlive
  // it.
  std::mutex mutex;
  std::vector<std::vector<std::int64_t>> stateShapes;
  std::vector<std::int32_t> lastPositions;
  Fixture fixture({.observe = [&](const std::string&, const Bundle::Run& run) {
    std::lock_guard lock(mutex);
    // Each run overwrites both captures, so the expectations below see the last run alone: the
    // one-row "main" of the second feed.
    stateShapes = {run.states.at("keyCache")->shape(), run.states.at("valueCache")->shape(),
                   run.states.at("convStates")->shape()};
    const auto values = run.inputs.at("position_ids")->int32Values();
    lastPositions.assign(values.begin(), values.end());
  }});
  auto backbone = fixture.make(100);
  backbone->feed(LFM3AudioRows::tokens(ids(10)), token());
  backbone->feed(LFM3AudioRows::tokens(ids(3)), token());
  // The cache length of 100 sets the third dimension of the key and value caches, while the shape
  // of convStates does not contain it.
  EXPECT_EQ(stateShapes, (std::vector<std::vector<std::int64_t>>{{1, 8, 100, 64}, {1, 8, 100, 64}, {1, 2048, 4}}));
  // Although the last run feeds a single row, its position input lists all 13 positions from zero,
  // including the ten of the first feed and the two just prefilled.
  EXPECT_EQ(lastPositions, (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(backbone->offset(), 13);
}

TEST(LFM3AudioCoreAIBackboneTests, RowsBeforeTheLastArePrefilledInChunks) {
  Fixture fixture({.script = {3}});
  auto backbone = fixture.make();
  const LFM3AudioFeedResult one = backbone->feed(LFM3AudioRows::tokens({5}), token());
  EXPECT_EQ(one.token, 3);
  EXPECT_TRUE(one.hidden.empty());
  // A record holds the function, the rows fed and the positions filled afterwards. A single row
  // has nothing before it to prefill, so "main" runs alone.
  EXPECT_EQ(fixture.bundle->runLog(), (std::vector<Record>{{"main", 1, 1}}));

  backbone->reset();
  const LFM3AudioFeedResult hidden = backbone->feed(LFM3AudioRows::tokens({5}), LFM3AudioWant::hidden());
  // A feed that asks for the hidden state picks no token and reports -1, just as a token feed
  // leaves the hidden vector empty.
  EXPECT_EQ(hidden.token, -1);
  ASSERT_EQ(hidden.hidden.size(), 2048u);
  EXPECT_EQ(platform::float16ToFloat32(hidden.hidden[0]), 1.0f);  // positions after the run
  EXPECT_EQ(platform::float16ToFloat32(hidden.hidden[1]), 5.0f);  // the row fed
  EXPECT_EQ(fixture.bundle->runLog().back(), (Record{"hidden", 1, 1}));

  backbone->reset();
  // reset() clears the backbone but not the bundle's log, so the runs of the next feed are taken
  // from this index onwards.
  const auto before = fixture.bundle->runLog().size();
  backbone->feed(LFM3AudioRows::tokens(ids(1200)), token());
  const auto log = fixture.bundle->runLog();
  // Of 1,200 rows the last is kept for "main", and the other 1,199 are split into 512 + 512 + 175.
  // Positions keep counting across the chunks.
  EXPECT_EQ(std::vector<Record>(log.begin() + static_cast<std::ptrdiff_t>(before), log.end()),
            (std::vector<Record>{{"prefill", 512, 512}, {"prefill", 512, 1024}, {"prefill", 175, 1199}, {"main", 1, 1200}}));
  EXPECT_EQ(backbone->offset(), 1200);
}

TEST(LFM3AudioCoreAIBackboneTests, TheGreedyTokenSkipsSuppressedIdsAndFailsWhenNoneIsLeft) {
  Fixture fixture({.script = {7}});
  auto backbone = fixture.make();
  // Suppressed ids outside 0 to 63 must be skipped without touching the logits; 64 is the nearest
  // one past the end.
  EXPECT_EQ(backbone->feed(LFM3AudioRows::tokens({1}), token({-1, 64, 100000})).token, 7);
  EXPECT_EQ(backbone->feed(LFM3AudioRows::tokens({1}), token({7})).token, 0);  // lowest of equal maxima

  std::set<std::int32_t> every;
  for (int id = 0; id < kVocab; ++id) every.insert(id);
  // With all 64 ids suppressed the feed has to fail, since returning some default id would pass
  // for a real choice.
  EXPECT_EQ(lfm3Message([&] { backbone->feed(LFM3AudioRows::tokens({1}), token(every)); }, Kind::processingFailed),
            "Core AI logits returned no candidate");
  // NaN and −∞ are no candidates either.
  for (float fill : {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()}) {
    // The fill is used for the logits other than the scripted one. A search that began with a NaN
    // as its best value would keep it, because comparisons with NaN are false.
    Fixture other({.script = {7}, .fill = fill});
    auto model = other.make();
    EXPECT_EQ(model->feed(LFM3AudioRows::tokens({1}), token()).token, 7);
    EXPECT_EQ(lfm3Message([&] { model->feed(LFM3AudioRows::tokens({1}), token({7})); }, Kind::processingFailed),
              "Core AI logits returned no candidate");
  }
}

TEST(LFM3AudioCoreAIBackboneTests, FeedsThatCannotRunLeaveTheOffsetAlone) {
  Fixture fixture;
  auto backbone = fixture.make(16);
  EXPECT_EQ(lfm3Message([&] { backbone->feed(LFM3AudioRows::tokens({}), token()); }, Kind::processingFailed),
            "empty feed");
  // The bad id is the third row. All ids are checked before the first run, otherwise the two good
  // rows would already have been prefilled.
  EXPECT_EQ(lfm3Message([&] { backbone->feed(LFM3AudioRows::tokens({1, 2, kVocab}), token()); }, Kind::processingFailed),
            "token id 64 out of range");
  EXPECT_EQ(fixture.bundle->runCount(), 0);
  backbone->feed(LFM3AudioRows::tokens(ids(10)), token());
  const int runs = fixture.bundle->runCount();
  try {
    // Ten positions are taken and seven more would need 17 of 16. The whole feed is refused up
    // front rather than running the part that fits.
    backbone->feed(LFM3AudioRows::tokens(ids(7)), token());
    ADD_FAILURE() << "fed";
  } catch (const LFM3AudioError& error) {
    EXPECT_EQ(error.kind(), Kind::contextFull);
    EXPECT_EQ(error.needed(), 17);
    EXPECT_EQ(error.available(), 16);
  }
  EXPECT_EQ(fixture.bundle->runCount(), runs);
  EXPECT_EQ(backbone->offset(), 10);
  // Six rows fill the cache exactly, so the limit is inclusive, and the refused feed has used up
  // none of the room.
  backbone->feed(LFM3AudioRows::tokens(ids(6)), token());
  EXPECT_EQ(backbone->offset(), 16);
}

TEST(LFM3AudioCoreAIBackboneTests, FailedRunsGiveTheStatesBackAndKeepWhatWasFed) {
  Fixture fixture;
  auto backbone = fixture.make();
  // Run numbers count from one across functions, so the first run here is the prefill.
  fixture.bundle->failRun(2);  // "main" after the prefill of four rows
  EXPECT_THROW(backbone->feed(LFM3AudioRows::tokens(ids(5)), token()), platform::MLModelError);
  // The offset moves on after each successful run, not after the whole feed. Sending the same five
  // rows again would therefore repeat the four already held in the caches.
  EXPECT_EQ(backbone->offset(), 4);
  // The states are back in their cells, still marking the four positions.
  backbone->feed(LFM3AudioRows::tokens({1}), token());
  EXPECT_EQ(backbone->offset(), 5);
  EXPECT_EQ(fixture.bundle->runLog().back(), (Record{"main", 1, 5}));

  Fixture dropping({.variant = Variant::dropsOutputs});
  auto model = dropping.make();
  EXPECT_EQ(lfm3Message([&] { model->feed(LFM3AudioRows::tokens({1}), token()); }, Kind::processingFailed),
            "Core AI logits output");
  // Reaching this error instead of "Core AI states in use" shows that the failed feed before it
  // had also given the states back.
  EXPECT_EQ(lfm3Message([&] { model->feed(LFM3AudioRows::tokens({1}), LFM3AudioWant::hidden()); }, Kind::processingFailed),
            "Core AI hidden output");
}

TEST(LFM3AudioCoreAIBackboneTests, OperationsDuringARunFindTheStatesInUse) {
  Fixture fixture({.script = {9}});
  auto backbone = fixture.make();
  // The first run is the prefill of two rows, so the feed is stopped halfway, with the states
  // taken out of the backbone.
  fixture.bundle->holdRun(1);
  std::int32_t fed = -1;
  std::thread feeding([&] { fed = backbone->feed(LFM3AudioRows::tokens({1, 2, 3}), token()).token; });
  // Without this wait the calls below could come before the run has taken the states, and would
  // then succeed.
  fixture.bundle->waitUntilHeld();
  // Both calls must fail at once instead of waiting: the run is released further down on this same
  // thread, so a blocking call would never return.
  EXPECT_EQ(lfm3Message([&] { backbone->reset(); }, Kind::processingFailed), "Core AI states in use");
  EXPECT_EQ(lfm3Message([&] { backbone->feed(LFM3AudioRows::tokens({1}), token()); }, Kind::processingFailed),
            "Core AI states in use");
  fixture.bundle->release();
  // Joining comes before reading the token, which the other thread writes without a lock. The
  // result also shows that the refused calls did not disturb the feed.
  feeding.join();
  EXPECT_EQ(fed, 9);
  EXPECT_EQ(backbone->offset(), 3);
  backbone->reset();
  EXPECT_EQ(backbone->offset(), 0);
  // Zeroed caches: the fixture checks that no position is marked before the first run.
  backbone->feed(LFM3AudioRows::tokens({1}), token());
  EXPECT_EQ(fixture.bundle->runLog().back(), (Record{"main", 1, 1}));
}

TEST(LFM3AudioCoreAIBackboneTests, ZeroClearsEveryElementOrAtLeastOne) {
  platform::NDArray wide(platform::NDArrayDescriptor(platform::NDArrayScalarType::float32, {2, 3}));
  // Nonzero values go in first, so that the zeros found afterwards can only come from the call.
  for (float& value : wide.float32Values()) value = 5.0f;
  LFM3AudioCoreAIBackbone::zero(wide);
  for (float value : wide.float32Values()) EXPECT_EQ(value, 0.0f);
  // An array without dimensions still holds one element, the empty product being 1, and that
  // element must be cleared too. Using int32 also covers a second scalar type.
  platform::NDArray scalar(platform::NDArrayDescriptor(platform::NDArrayScalarType::int32, {}));
  scalar.int32Values()[0] = 4;
  LFM3AudioCoreAIBackbone::zero(scalar);
  EXPECT_EQ(scalar.int32Values()[0], 0);
}

}  // namespace
}  // namespace sonarelle
