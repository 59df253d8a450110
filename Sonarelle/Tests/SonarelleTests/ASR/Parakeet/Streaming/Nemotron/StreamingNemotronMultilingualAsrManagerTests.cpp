// The multilingual recogniser's life cycle over builder-made model directories
// (NemotronMultilingualFixtures.h): construction and settings, decoder seeding, reset and
// clean-up, loading, model bundles and prediction options, warm-up and the vocabulary bias.
// Loaded models are wrapped by a load hook that counts their predictions.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "Concurrency/Task.h"
#include "Foundation/Environment.h"
#include "Foundation/Error.h"
#include "Foundation/FileManager.h"
#include "Foundation/FileOperationFaultHook.h"
#include "Foundation/ProcessInfo.h"
#include "Logging/LogCapture.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLFeatureValue.h"
#include "ModelRuntimeTestSupport/ArrayFixtures.h"
#include "ModelRuntimeTestSupport/FaultInjectingModel.h"
#include "ModelRuntimeTestSupport/MLModelDouble.h"
#include "ModelRuntimeTestSupport/ScopedModelLoadHook.h"
#include "ModelRuntimeTestSupport/WrappedModels.h"
#include "SlidingWindowTestSupport.h"
#include "Shared/ModelPackageLoader.h"
#include "LatchedModel.h"
#include "NemotronMultilingualFixtures.h"
#include "Numerics/Float16.h"
#include "StreamingNemotronMultilingualAsrManagerTesting.h"
#include "TemporaryDirectory.h"
#include "ThrownError.h"

namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using platform::OSLogType;
using sonarelle::CustomVocabularyTerm;
using sonarelle::StreamingNemotronMultilingualAsrManager;
using sonarelle::testing::MultilingualAsset;
using sonarelle::testing::MultilingualFixtureOptions;
using sonarelle::testing::thrownDescription;
using Testing = sonarelle::StreamingNemotronMultilingualAsrManagerTesting;
using Manager = StreamingNemotronMultilingualAsrManager;
namespace fs = std::filesystem;

// The fixture's log helpers keep only records of this category. If the text differed from the one
// the recogniser logs under, lines() would come back empty: checks for a present line would fail,
// while checks for an absent one would pass without proving anything.
constexpr const char* kCategory = "NemotronMultilingualStreaming";

// A custom term with the optional fields after the weight left unset. Without a weight the term
// takes the default boost of 4.5 per token, the number the token selection test below calculates
// with.
CustomVocabularyTerm term(std::string text, std::optional<float> weight = std::nullopt) {
  return CustomVocabularyTerm(std::move(text), weight, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

std::vector<double> values(const std::shared_ptr<MLMultiArray>& array) { return platform::valuesOf(*array); }

// Sets an environment variable for one test (single-threaded at that point) and restores it.
class ScopedEnvironment {
 public:
  // name_ is declared before previous_, so it is already set when the old value is looked up by
  // it. Swapping the two members would read an empty name here. The old value has to be taken
  // before the new one is written.
  ScopedEnvironment(std::string name, const std::string& value)
      : name_(std::move(name)), previous_(platform::environmentValue(name_)) {
    platform::setEnvironmentValue(name_, value);
  }
  ~ScopedEnvironment() {
    // An empty optional means the variable did not exist before. It is then removed rather than
    // set to some value, because the recogniser treats an unset variable differently from one with
    // an unknown value.
    if (previous_) {
      platform::setEnvironmentValue(name_, *previous_);
    } else {
      platform::unsetEnvironmentValue(name_);
    }
  }

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Shared setup for all tests here: a temporary directory for the models, a capture of the log, and
// a load hook that puts a counting wrapper round each model. Tests steer the hook through faults_
// and replacements_, which must be filled before the load they are meant for.
class MultilingualManagerTest : public ::testing::Test {
 protected:
  // Mirroring is a process-wide switch, so the destructor turns it on again for whatever test runs
  // next.
  MultilingualManagerTest() { sonarelle::AppLogger::setMirrorsToConsole(false); }
  ~MultilingualManagerTest() override { sonarelle::AppLogger::setMirrorsToConsole(true); }

  // Writes the chosen assets and returns the directory for loadModels. Calls with the same name
  // share one directory, so assets of an earlier call stay there beside the new ones. A test that
  // needs two separate model sets must pass different names.
  fs::path write(const std::vector<MultilingualAsset>& assets, const MultilingualFixtureOptions& options = {},
                 const std::string& name = "models") {
    const fs::path directory = directory_ / name;
    sonarelle::testing::writeMultilingualDirectory(directory, assets, options);
    return directory;
  }

  // Log lines of the recogniser, in order.
  std::vector<std::pair<OSLogType, std::string>> lines() const {
    std::vector<std::pair<OSLogType, std::string>> out;
    // The capture also holds records of other categories, for instance from shared loading code.
    // Dropping them here is what lets tests compare the whole list, its front or its back with
    // exact texts.
    for (const platform::LogRecord& record : capture_.records()) {
      if (record.category == kCategory) out.emplace_back(record.type, record.message);
    }
    return out;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& [type, message] : lines()) out.push_back(message);
    return out;
  }
  // Both the exact text and the level have to match. Several tests rely on the level alone to tell
  // two cases apart, such as the same missing-assets line logged as info by default and as error
  // when speculation was asked for.
  bool logged(const std::string& message, OSLogType type) const {
    for (const auto& line : lines()) {
      if (line.second == message && line.first == type) return true;
    }
    return false;
  }
  std::size_t count(const std::string& message) const {
    const std::vector<std::string> all = messages();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
  }
  // Index of the first such line, or the number of lines when there is none. In
  // EXPECT_LT(position(a), position(b)) a missing a therefore fails, but a missing b passes as
  // long as a is present. Where b matters too, it needs a check of its own.
  std::ptrdiff_t position(const std::string& message) const {
    const std::vector<std::string> all = messages();
    return std::find(all.begin(), all.end(), message) - all.begin();
  }

  // The count starts when the model is loaded, so it includes the warm-up's calls. Tests that look
  // at one chunk take the count after loading and compare differences.
  int predictions(const std::string& name) { return wrapped_.predictions(name); }
  std::shared_ptr<platform::FaultInjectingModel> wrapped(const std::string& name) { return wrapped_.at(name); }

  platform::testing::TemporaryDirectory directory_;
  platform::LogCapture capture_;
  platform::WrappedModels wrapped_;
  // Guards the two maps below inside the load hook, since two recognisers can load at the same
  // time. It is not recursive: a model must not be loaded while it is held, because the hook locks
  // it again.
  std::mutex mutex_;
  // Applied to a model of that base name as it loads.
  std::map<std::string, std::function<void(platform::FaultInjectingModel&)>> faults_;
  // Models handed out in place of the loaded one, by base name. They are returned as they are,
  // without a counting wrapper, so predictions() and wrapped() know nothing of them.
  std::map<std::string, std::shared_ptr<platform::MLModel>> replacements_;
  // Declared last on purpose: members are destroyed in reverse order, so the hook goes before the
  // maps, the mutex and the wrappers that its lambda reaches through this.
  platform::ScopedModelLoadHook hook_{[this](std::shared_ptr<platform::MLModel> model, const fs::path& path) {
    // The stem drops the extension, so encoder.mlmodelc is looked up as "encoder" in both maps,
    // the same name that tests pass to predictions() and wrapped().
    const std::string name = path.stem().string();
    std::lock_guard lock(mutex_);
    if (const auto found = replacements_.find(name); found != replacements_.end()) return found->second;
    auto faulty = wrapped_.wrap(model, path);
    // The fault is set before the model is handed to the recogniser, so it can already hit the
    // first warm-up call. A fault set through wrapped() after loadModels comes too late for that.
    if (const auto fault = faults_.find(name); fault != faults_.end()) fault->second(*faulty);
    return std::shared_ptr<platform::MLModel>(faulty);
  }};
};

// --- Construction and settings ---

TEST_F(MultilingualManagerTest, NewRecogniserValues) {
  Manager manager;
  EXPECT_EQ(manager.promptId(), 101);
  EXPECT_FALSE(manager.forcedPrefixEnabled());
  EXPECT_EQ(manager.detectedLanguage(), std::nullopt);
  EXPECT_FALSE(manager.appendTerminalPunctuation());
  EXPECT_EQ(manager.lastDecodeStats(), Manager::DecodeStats{});
  EXPECT_EQ(manager.config(), sonarelle::NemotronMultilingualStreamingConfig());
  EXPECT_EQ(manager.mlConfiguration().computeUnits, platform::MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(manager.mlConfiguration().allowLowPrecisionAccumulationOnGPU);
  // Until a directory is loaded the last token is 13087 and the speculative window is 8. Loading
  // the fixture directories changes the token to 16, their blank, and the window is then read from
  // the batched joint if there is one.
  EXPECT_EQ(Testing::lastToken(manager), 13087);
  EXPECT_EQ(Testing::batchedK(manager), 8);
  // The counters are added up so that one comparison covers the group: as none of them counts
  // below zero, a sum of zero means that each is zero.
  EXPECT_EQ(manager.prepNanos() + manager.encNanos() + manager.decNanos(), 0u);
  EXPECT_EQ(manager.chunkCount() + manager.vadSkipCount() + manager.specWindowsTotal() + manager.specWindowsAllBlank() +
                manager.specWindowsHitNonBlank() + manager.detectedBlankSpanCount() + manager.blankRescueCount(),
            0);
  // The constructor allocates no decoder state. It appears with the first reset or load, which is
  // why tests that read its shape or values do one of the two first.
  EXPECT_EQ(Testing::hState(manager), nullptr);
  EXPECT_FALSE(Testing::hasMelExtractors(manager));

  platform::MLModelConfiguration cpu;
  cpu.computeUnits = platform::MLComputeUnits::cpuOnly;
  EXPECT_EQ(Manager(cpu).mlConfiguration().computeUnits, platform::MLComputeUnits::cpuOnly);
}

TEST_F(MultilingualManagerTest, LanguageAndPromptSelection) {
  Manager manager;
  // No language is logged as "auto" and gives the default prompt. Before loading that is the
  // built-in 101; after the load below it is the directory's own default, 0.
  manager.setLanguage(std::nullopt);
  EXPECT_EQ(manager.promptId(), 101);
  EXPECT_TRUE(logged("Prompt id set to 101 for language auto", OSLogType::info));

  const fs::path directory = write({MultilingualAsset::encoder, MultilingualAsset::decoder, MultilingualAsset::joint});
  manager.loadModels(directory);
  EXPECT_EQ(manager.promptId(), 0);
  // The lookup ignores case and treats an underscore like a hyphen, so "pt_br" finds its entry.
  // The second half shows the same rule with both sides visible: "en_us" finds the key "en-US".
  manager.setLanguage("pt_br");
  EXPECT_EQ(manager.promptId(), 3);
  // A prompt set by number is taken as it is and lasts until the next setLanguage or load. The
  // unknown "de" after it therefore has to fall back to the default 0 and not stay at 7.
  manager.setPromptId(7);
  EXPECT_EQ(manager.promptId(), 7);
  manager.setLanguage("de");
  EXPECT_EQ(manager.promptId(), 0) << "unknown languages take the default prompt";

  // Rewrites only the metadata, so the second load reads the same models with another prompt
  // table. The default of 9 differs from the 5 of "en-US", so a failed lookup could not pass for a
  // match. The temporary stream is destroyed at the end of the statement, so the file is complete
  // before it is read.
  std::ofstream(directory / "metadata.json", std::ios::trunc)
      << R"({"mel_features": 8, "chunk_mel_frames": 16, "pre_encode_cache": 3, "total_mel_frames": 19,)"
      << R"( "encoder_dim": 4, "decoder_hidden": 8, "decoder_layers": 1, "vocab_size": 16,)"
      << R"( "cache_channel_shape": [1, 1, 2, 4], "cache_time_shape": [1, 1, 4, 2],)"
      << R"( "default_prompt_id": 9, "prompt_dictionary": {"en-US": 5}, "lang_tag_token_ids": [12, 13]})";
  manager.loadModels(directory);
  manager.setLanguage("en_us");
  EXPECT_EQ(manager.promptId(), 5);
}

// Seeding runs the decoder once on the language's tag token before any audio. It needs three
// things together: the setting on, a language, and a loaded decoder whose vocabulary holds the
// tag. The steps below take these away one at a time and check what each case logs and leaves
// behind.
TEST_F(MultilingualManagerTest, ForcedPrefixSeedsTheDecoderWithTheLanguageTag) {
  Manager manager;
  manager.setForcedPrefix(true);
  EXPECT_TRUE(manager.forcedPrefixEnabled());
  EXPECT_EQ(messages(), std::vector<std::string>{"Forced prefix enabled"}) << "nothing to seed before loading";

  manager.loadModels(write({MultilingualAsset::encoder, MultilingualAsset::decoder, MultilingualAsset::joint}));
  // Drops the lines of the load, so that the search for "Forced prefix" after the reset sees only
  // what the reset itself logged.
  capture_.clear();
  manager.reset();  // prefix on, no language: nothing happens
  EXPECT_EQ(Testing::lastToken(manager), 16);
  for (const std::string& message : messages()) EXPECT_EQ(message.find("Forced prefix"), std::string::npos) << message;

  // The tag lookup depends on case, unlike the prompt lookup: "FR" finds no tag, so the last token
  // stays at the blank, 16. Missing a tag is logged as info and is not an error.
  manager.setLanguage("FR");
  EXPECT_TRUE(logged("Forced prefix: no lang-tag token for FR; skipping seed", OSLogType::info));
  EXPECT_EQ(Testing::lastToken(manager), 16);

  manager.setLanguage("fr");
  // The decoder was seeded by the setLanguage call just before. Setting another prompt afterwards
  // must not disturb that seed, and the reverse is checked at the end of this block.
  manager.setPromptId(1);
  EXPECT_EQ(Testing::lastToken(manager), 13);
  EXPECT_EQ(manager.detectedLanguage(), "fr");
  EXPECT_EQ(values(Testing::hState(manager)), std::vector<double>(8, 1.0)) << "h_out of zero state";
  EXPECT_EQ(values(Testing::cState(manager)), std::vector<double>(8, 13.0)) << "c_out of the tag";
  EXPECT_TRUE(logged("Forced prefix: seeded decoder with lang-tag token id 13 for fr", OSLogType::info));
  EXPECT_EQ(manager.promptId(), 1) << "seeding leaves the prompt alone";

  // reset seeds again from zero state.
  manager.reset();
  // The state holds ones again, exactly as after the first seeding. Had the seed run on from the
  // state it left before, the decoder would have been fed ones instead of zeros.
  EXPECT_EQ(Testing::lastToken(manager), 13);
  EXPECT_EQ(manager.detectedLanguage(), "fr");
  EXPECT_EQ(values(Testing::hState(manager)), std::vector<double>(8, 1.0));

  // Disabling does not undo; a decoder without h_out leaves the state as it is.
  manager.setForcedPrefix(false);
  EXPECT_EQ(Testing::lastToken(manager), 13);
  // The hook applies this to the next decoder that loads, so it has to be in place before
  // loadModels. The decoder already loaded is not touched.
  faults_["decoder"] = [](platform::FaultInjectingModel& model) {
    model.setOutputTransform(platform::removingFeature("h_out"));
  };
  manager.loadModels(write({MultilingualAsset::encoder, MultilingualAsset::decoder}, {}, "seedless"));
  // With the setting off, giving the language does nothing yet. Turning the prefix on is what
  // seeds, so either setter can complete the pair, in any order.
  manager.setLanguage("fr");
  manager.setForcedPrefix(true);
  EXPECT_TRUE(logged("Forced prefix: decoder did not return h_out/c_out; skipping", OSLogType::error));
  // Both outputs are needed before anything is stored. The last token stays at the blank and the
  // state at the zeros left by the load, so decoding would start as if no prefix had been asked
  // for.
  EXPECT_EQ(Testing::lastToken(manager), 16);
  EXPECT_EQ(values(Testing::hState(manager)), std::vector<double>(8, 0.0));

  // A failing prediction is logged by the settings and thrown by the direct call.
  wrapped("decoder")->failFromCall(1);
  manager.setLanguage("fr");
  bool sawFailure = false;
  // rfind with start position 0 can only match at the very beginning, so this tests for a prefix.
  // The rest of the message is the error's own text, which is left open here.
  for (const std::string& message : messages()) sawFailure |= message.rfind("Forced prefix seeding failed: ", 0) == 0;
  EXPECT_TRUE(sawFailure);
  EXPECT_THROW(manager.applyForcedPrefixIfNeeded(), platform::Error);
}

// --- Reset and clean-up ---

TEST_F(MultilingualManagerTest, ResetWithoutModelsBuildsTheDefaultState) {
  Manager manager;
  manager.reset();
  // Without a directory the shapes come from the built-in configuration: two layers, a batch of
  // one and 640 hidden units. The fixture's metadata with one layer of 8 gives {1, 1, 8} instead,
  // which shows elsewhere which configuration was in use.
  EXPECT_EQ(Testing::hState(manager)->shape(), (std::vector<int>{2, 1, 640}));
  EXPECT_EQ(Testing::cState(manager)->shape(), (std::vector<int>{2, 1, 640}));
  EXPECT_EQ(Testing::cacheChannel(manager)->shape(), (std::vector<int>{1, 24, 56, 1024}));
  EXPECT_EQ(Testing::cacheTime(manager)->shape(), (std::vector<int>{1, 24, 1024, 8}));
  // The cache length starts at 1, not 0, even with no audio seen. The warm-up test finds the same
  // 1 after a load.
  EXPECT_EQ(values(Testing::cacheLen(manager)), std::vector<double>{1});
  EXPECT_EQ(Testing::cacheLen(manager)->dataType(), MLMultiArrayDataType::int32);
  EXPECT_EQ(Testing::lastToken(manager), 13087);
  EXPECT_EQ(Testing::encoderState(manager), nullptr);
}

TEST_F(MultilingualManagerTest, ResetClearsTheStreamAndKeepsSettingsAndStatistics) {
  Manager manager;
  manager.loadModels(write({MultilingualAsset::encoder, MultilingualAsset::decoderJoint}));
  manager.setCustomVocabulary({term("New York")});
  manager.setAppendTerminalPunctuation(true);
  manager.setPromptId(2);
  // Fills the stream with recognisable values, among them two token ids, a gate run of 4, a chunk
  // count of 5 and a finish record of {2, "fr", 3}. Afterwards a cleared field reads as zero or
  // empty and a kept one still shows its number.
  Testing::dirtyStream(manager);
  Testing::setMelCache(manager, MLMultiArray::make({1, 8, 3}, MLMultiArrayDataType::float32));
  manager.reset();

  const Testing::StreamView stream = Testing::stream(manager);
  // These are unsigned sizes, so their sum is zero only if each of them is zero.
  EXPECT_EQ(stream.audioSamples + stream.audioOffset + stream.tokenIds + stream.timings + stream.lastFinishTimings, 0u);
  EXPECT_EQ(stream.processedChunks + stream.frameBase, 0);
  EXPECT_FALSE(stream.hasLastDelivered);
  // The language is cleared for good here because the forced prefix is off. With it on and a tag
  // available, reset would seed the decoder and set the language again.
  EXPECT_EQ(manager.detectedLanguage(), std::nullopt);
  EXPECT_FALSE(stream.spanOpen) << "an open span closes without a rescue";
  EXPECT_EQ(stream.blankSpans + stream.rescues, 0);
  EXPECT_EQ(stream.spanAudio + stream.preRollTail, 0u);
  EXPECT_EQ(Testing::melCache(manager), nullptr);
  // Kept: the last finish's record, the gate's run, the statistics, the settings, the bias.
  EXPECT_EQ(manager.lastDecodeStats(), (Manager::DecodeStats{2, "fr", 3}));
  EXPECT_EQ(stream.vadLowRun, 4);
  EXPECT_EQ(stream.chunkCount, 5);
  EXPECT_TRUE(manager.appendTerminalPunctuation());
  EXPECT_EQ(manager.promptId(), 2);
  EXPECT_TRUE(Testing::hasBias(manager));
  EXPECT_NE(Testing::models(manager).decoderJoint, nullptr);
}

TEST_F(MultilingualManagerTest, RescueStateResetTouchesOnlyTheRescue) {
  Manager manager;
  Testing::dirtyStream(manager);
  // The narrow reset: it closes the open span and zeroes the span and rescue counts, and leaves
  // the transcript alone. The full reset covers this and clears the stream as well.
  Testing::resetRescueState(manager);
  const Testing::StreamView stream = Testing::stream(manager);
  EXPECT_FALSE(stream.spanOpen);
  EXPECT_EQ(stream.blankSpans + stream.rescues, 0);
  EXPECT_TRUE(stream.hasLastDelivered);
  EXPECT_EQ(stream.tokenIds, 2u);
}

TEST_F(MultilingualManagerTest, CleanupReleasesEverythingAndResetStillWorks) {
  Manager manager;
  // The set is chosen so that clean-up has something to release in many places: a stateful encoder
  // with its state, the bare pair, a fused decoder and the batched joint with its step buffers.
  manager.loadModels(write({MultilingualAsset::statefulEncoder, MultilingualAsset::decoder, MultilingualAsset::joint,
                            MultilingualAsset::decoderJointArgmax, MultilingualAsset::jointNoEncProjBatched}));
  ASSERT_NE(Testing::encoderState(manager), nullptr);
  manager.cleanup();
  const Testing::Models models = Testing::models(manager);
  for (const auto& model : {models.encoder, models.decoder, models.joint, models.decoderJoint, models.decoderJointArgmax,
                            models.decoderJointNoEncProj, models.jointNoEncProjBatched}) {
    EXPECT_EQ(model, nullptr);
  }
  EXPECT_FALSE(Testing::hasTokenizer(manager));
  EXPECT_FALSE(Testing::hasMelExtractors(manager));
  EXPECT_EQ(Testing::encoderState(manager), nullptr);
  EXPECT_EQ(Testing::hState(manager), nullptr);
  for (const auto& options : Testing::options(manager)) EXPECT_EQ(options, nullptr);
  for (const auto& buffer : Testing::stepBuffers(manager)) EXPECT_EQ(buffer, nullptr);
  EXPECT_TRUE(logged("StreamingNemotronMultilingualAsrManager resources cleaned up", OSLogType::info));
  manager.reset();
  // The shape {1, 1, 8} is the loaded directory's. Had clean-up also dropped the configuration,
  // reset would have built the default {2, 1, 640}.
  EXPECT_EQ(Testing::hState(manager)->shape(), (std::vector<int>{1, 1, 8})) << "the loaded configuration stays";
}

// --- Loading ---

TEST_F(MultilingualManagerTest, ArgmaxFusedDecoderWinsAndSmartSpeculativeReport) {
  const fs::path directory =
      write({MultilingualAsset::encoder, MultilingualAsset::decoderJointArgmax, MultilingualAsset::decoderJoint});
  const std::string missing = "Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner loop";
  {
    Manager manager;
    manager.loadModels(directory);
    const Testing::Models models = Testing::models(manager);
    EXPECT_NE(models.decoderJointArgmax, nullptr);
    // decoder_joint lies in the directory but is not loaded, since the fused-argmax decoder
    // already serves. It is fetched only when a vocabulary bias needs logits, as later tests show.
    EXPECT_EQ(models.decoderJoint, nullptr);
    EXPECT_LT(position("Loaded decoder_joint_argmax \u2014 using triple-fusion inner-loop path"), position(missing));
    // Needed beside the order check above it, which would also pass if this line had never been
    // logged.
    EXPECT_TRUE(logged(missing, OSLogType::info));
    EXPECT_EQ(count("Model warm-up complete"), 1u);
    EXPECT_EQ(messages().back(), "Nemotron multilingual models loaded successfully (160ms chunks).");
    // The first and last lines frame the load, so nothing of this category may be logged before or
    // after them. The 160 ms in the last line matches two encoder frames of 80 ms a chunk.
    EXPECT_EQ(messages().front(), "Loading Nemotron multilingual CoreML models from " + directory.string() + "...");
    EXPECT_TRUE(logged("Loaded multilingual config: 160ms chunks, vocab=16, 4 prompts, default=0", OSLogType::info));
  }
  capture_.clear();
  // Asking for speculation explicitly turns the same message from info into an error. The load
  // itself still succeeds and decodes with the ordinary loop.
  ScopedEnvironment smart("SONARELLE_ENABLE_SMART_SPECULATIVE", "1");
  Manager manager;
  manager.loadModels(directory);
  EXPECT_TRUE(logged(missing, OSLogType::error));
}

TEST_F(MultilingualManagerTest, FusedDecoderChoiceAndBareModels) {
  struct Case {
    const char* name;
    std::vector<MultilingualAsset> decoders;
    // What must be loaded afterwards, in the order argmax, no-projection, merged, bare decoder,
    // bare joint. A fused decoder shuts out the lower-ranked fused ones but not the bare pair,
    // which is loaded next to it. An encoder with no decoder at all loads as well; it fails only
    // when a chunk is processed.
    bool argmax, noEncProj, merged, decoder, joint;
  };
  const Case cases[] = {
      {"B3 over B1", {MultilingualAsset::decoderJointNoEncProj, MultilingualAsset::decoderJoint}, false, true, false, false, false},
      {"B3 alone", {MultilingualAsset::decoderJointNoEncProj}, false, true, false, false, false},
      {"B1 and the bare pair", {MultilingualAsset::decoderJoint, MultilingualAsset::decoder, MultilingualAsset::joint}, false, false, true, true, true},
      {"no decoder model", {}, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<MultilingualAsset> assets{MultilingualAsset::encoder};
    assets.insert(assets.end(), c.decoders.begin(), c.decoders.end());
    Manager manager;
    ASSERT_NO_THROW(manager.loadModels(write(assets, {}, c.name)));
    const Testing::Models models = Testing::models(manager);
    EXPECT_EQ(models.decoderJointArgmax != nullptr, c.argmax);
    EXPECT_EQ(models.decoderJointNoEncProj != nullptr, c.noEncProj);
    EXPECT_EQ(models.decoderJoint != nullptr, c.merged);
    EXPECT_EQ(models.decoder != nullptr, c.decoder);
    EXPECT_EQ(models.joint != nullptr, c.joint);
    EXPECT_NE(models.encoder, nullptr);
  }
}

TEST_F(MultilingualManagerTest, PackagesAreCompiledOnceAndKeptBesideThem) {
  MultilingualFixtureOptions packages;
  packages.packages = true;
  const fs::path directory = write({MultilingualAsset::encoder, MultilingualAsset::decoderJoint}, packages);
  Manager manager;
  manager.loadModels(directory);
  EXPECT_TRUE(logged("Compiling encoder.mlpackage to .mlmodelc (first run only)...", OSLogType::info));
  // The compiled copy is kept beside the package under the same base name. That is what the second
  // recogniser finds, so it has nothing to compile and logs no "Compiling" line.
  EXPECT_TRUE(platform::FileManager::fileExists(directory / "encoder.mlmodelc"));
  EXPECT_TRUE(platform::FileManager::fileExists(directory / "decoder_joint.mlmodelc"));
  EXPECT_NE(Testing::models(manager).decoderJoint, nullptr);
  capture_.clear();
  Manager second;
  second.loadModels(directory);
  for (const std::string& message : messages()) EXPECT_EQ(message.rfind("Compiling", 0), std::string::npos) << message;
}

// Walks through the stages of a load by failing each in turn. Missing or rejected metadata changes
// nothing. Once the metadata is accepted the old models are dropped, so a later failure leaves
// only what the new directory had delivered up to then.
TEST_F(MultilingualManagerTest, LoadFailuresAndWhatTheyLeave) {
  Manager manager;
  const fs::path empty = directory_ / "empty";
  fs::create_directories(empty);
  EXPECT_EQ(thrownDescription([&] { manager.loadModels(empty); }),
            "ASR processing failed: metadata.json not found at " + (empty / "metadata.json").string() +
                ". The multilingual variant requires it for prompt_dictionary and lang_tag_token_ids.");
  EXPECT_EQ(Testing::modelDirectory(manager), std::nullopt) << "a directory without metadata changes nothing";

  const fs::path first = write({MultilingualAsset::encoder, MultilingualAsset::decoderJoint}, {}, "first");
  manager.loadModels(first);
  // This metadata exists but holds an impossible value. It is checked before any model is
  // released, so the first directory and its decoder must still be in place afterwards.
  std::ofstream(empty / "metadata.json") << R"({"mel_features": 0})";
  EXPECT_EQ(thrownDescription([&] { manager.loadModels(empty); }),
            "ASR processing failed: Invalid multilingual metadata.json value for mel_features");
  EXPECT_EQ(Testing::modelDirectory(manager), first);
  EXPECT_NE(Testing::models(manager).decoderJoint, nullptr) << "rejected metadata leaves the models";

  // Now the metadata is valid and the directory has no encoder. This failure comes after the old
  // models were let go, unlike the one before, so callers cannot fall back on them.
  std::ofstream(empty / "metadata.json", std::ios::trunc) << sonarelle::testing::multilingualMetadataJson();
  EXPECT_EQ(thrownDescription([&] { manager.loadModels(empty); }),
            "ASR processing failed: Could not find encoder.mlmodelc or encoder.mlpackage in " + empty.string());
  EXPECT_EQ(Testing::models(manager).decoderJoint, nullptr) << "the first directory's models are gone";

  const fs::path noTokenizer = write({MultilingualAsset::encoder, MultilingualAsset::decoderJoint}, {}, "noTokenizer");
  fs::remove(noTokenizer / "tokenizer.json");
  EXPECT_THROW(manager.loadModels(noTokenizer), platform::Error);
  // The tokenizer is read after the models, so its absence leaves both models loaded with no
  // tokenizer. The old tokenizer must not survive, as its ids would belong to another vocabulary.
  EXPECT_NE(Testing::models(manager).encoder, nullptr);
  EXPECT_NE(Testing::models(manager).decoderJoint, nullptr);
  EXPECT_FALSE(Testing::hasTokenizer(manager));

  const fs::path broken = write({MultilingualAsset::encoder}, {}, "broken");
  sonarelle::testing::writeUncompilablePackage(broken / "decoder_joint.mlpackage");
  EXPECT_THROW(manager.loadModels(broken), platform::Error);
  // A failed compilation must leave no compiled copy. A later load prefers such a copy over the
  // package and would pick up the broken one.
  EXPECT_FALSE(platform::FileManager::fileExists(broken / "decoder_joint.mlmodelc"));
}

TEST_F(MultilingualManagerTest, EachLoadHoldsOnlyItsOwnDirectorysModels) {
  Manager manager;
  // A rich first directory, so that each part missing from the second one would show if it were
  // carried over: encoder state, bare decoder, fused-argmax decoder, batched joint and their
  // prediction options.
  manager.loadModels(write({MultilingualAsset::statefulEncoder, MultilingualAsset::decoder, MultilingualAsset::joint,
                            MultilingualAsset::decoderJointArgmax, MultilingualAsset::jointNoEncProjBatched},
                           {}, "first"));
  EXPECT_NE(Testing::encoderState(manager), nullptr);
  manager.loadModels(write({MultilingualAsset::encoder, MultilingualAsset::decoderJoint}, {}, "second"));
  const Testing::Models models = Testing::models(manager);
  EXPECT_EQ(models.decoderJointArgmax, nullptr);
  EXPECT_EQ(models.jointNoEncProjBatched, nullptr);
  EXPECT_EQ(models.decoder, nullptr);
  EXPECT_NE(models.decoderJoint, nullptr);
  EXPECT_EQ(Testing::encoderState(manager), nullptr) << "a stateless encoder after a stateful one has no state";
  EXPECT_EQ(Testing::options(manager)[4], nullptr);

  capture_.clear();
  // The version is set for the whole process, so it is raised again directly after the load and
  // before any check. On 14 the stateful encoder loads, but gets no state object.
  platform::ProcessInfo::processInfo().setOperatingSystemVersion({14, 0, 0});
  manager.loadModels(write({MultilingualAsset::statefulEncoder, MultilingualAsset::decoderJoint}, {}, "third"));
  platform::ProcessInfo::processInfo().setOperatingSystemVersion({26, 0, 0});
  EXPECT_EQ(Testing::encoderState(manager), nullptr) << "no encoder state below 15";
  EXPECT_EQ(count("Loaded stateful encoder (MLState cache) \u2014 using ANE-resident cache path"), 0u);
  capture_.clear();
  // The same stateful kind of encoder on 26 gets its state and logs the line once. This shows that
  // the version and not the model decided the case above.
  manager.loadModels(directory_ / "first");
  EXPECT_NE(Testing::encoderState(manager), nullptr);
  EXPECT_EQ(count("Loaded stateful encoder (MLState cache) \u2014 using ANE-resident cache path"), 1u);
}

TEST_F(MultilingualManagerTest, BatchedJointWindowStepBuffersAndOptions) {
  {
    // Switches speculation off by name; the comparison with the frame loop further down does the
    // same with "NO". The window size is still read and logged first, so K is 4 even though it
    // will not be used.
    ScopedEnvironment smart("SONARELLE_ENABLE_SMART_SPECULATIVE", "FALSE");
    Manager manager;
    manager.loadModels(write({MultilingualAsset::encoder, MultilingualAsset::decoder, MultilingualAsset::joint,
                              MultilingualAsset::jointNoEncProjBatched}));
    EXPECT_EQ(Testing::batchedK(manager), 4);
    const std::string kLine = "Smart-spec K = 4 (from joint_noencproj_batched encoder_proj input shape)";
    EXPECT_LT(position(kLine), position("Smart-spec: explicitly disabled via SONARELLE_ENABLE_SMART_SPECULATIVE=FALSE"));
    EXPECT_EQ(count("Smart-spec: explicitly disabled via SONARELLE_ENABLE_SMART_SPECULATIVE=FALSE"), 1u);

    const std::vector<std::shared_ptr<MLMultiArray>> buffers = Testing::stepBuffers(manager);
    EXPECT_EQ(buffers[0]->shape(), (std::vector<int>{1, 4, 1}));
    EXPECT_EQ(buffers[1]->shape(), (std::vector<int>{1, 1, 640}));
    EXPECT_EQ(buffers[2]->shape(), (std::vector<int>{1, 1}));
    EXPECT_EQ(buffers[2]->dataType(), MLMultiArrayDataType::int32);
    EXPECT_EQ(values(buffers[3]), std::vector<double>{1});
    // Options back fixed outputs only: the encoder's "encoded" and projection, not its caches.
    const auto options = Testing::options(manager);
    // Slots 0, 1 and 3 belong to the encoder, the bare decoder and decoder_joint. A slot is empty
    // when its model is absent or has no output that can be backed.
    ASSERT_NE(options[0], nullptr);
    std::vector<std::string> backed;
    for (const auto& [name, array] : options[0]->outputBackings) backed.push_back(name);
    EXPECT_EQ(backed, (std::vector<std::string>{"encoded", "encoder_proj"}));
    // The decoder's h_out and c_out are left out, so decoder_out is its only backed output. The
    // two state outputs go back in as inputs of the next step and cannot share a reused buffer.
    EXPECT_EQ(options[1]->outputBackings.count("decoder_out"), 1u);
    EXPECT_EQ(options[1]->outputBackings.size(), 1u);
    EXPECT_NE(options[6], nullptr);
    EXPECT_EQ(options[3], nullptr) << "no decoder_joint, no options";
  }
  // Two input shapes that give no usable window: one with too few dimensions and one whose window
  // dimension is 0. Both keep the default of 8 and log no K line, and speculation stays enabled
  // with that 8.
  for (const std::vector<int>& shape : {std::vector<int>{4}, std::vector<int>{1, 0, 640}}) {
    SCOPED_TRACE(::testing::PrintToString(shape));
    platform::MLModelDescription description;
    description.inputDescriptionsByName["encoder_proj"] = platform::multiArrayDescription("encoder_proj", shape);
    // The double replaces the loaded model in the hook, so the shape comes from this description
    // and not from the asset on disk. It must be set before loadModels, where the window is read.
    replacements_["joint_noencproj_batched"] = std::make_shared<platform::MLModelDouble>(description);
    capture_.clear();
    Manager manager;
    manager.loadModels(write({MultilingualAsset::encoder, MultilingualAsset::decoder, MultilingualAsset::joint,
                              MultilingualAsset::jointNoEncProjBatched}, {}, "double"));
    EXPECT_EQ(Testing::batchedK(manager), 8);
    for (const std::string& message : messages()) EXPECT_EQ(message.rfind("Smart-spec K", 0), std::string::npos);
    EXPECT_TRUE(logged("Smart-spec: enabled (default-on; assets present; K=8)", OSLogType::info));
  }
}

// --- Bundles, compute units, options ---

TEST_F(MultilingualManagerTest, LocatingBundles) {
  Manager manager;
  const fs::path both = directory_ / "both";
  fs::create_directories(both);
  sonarelle::testing::writeMultilingualAsset(both, MultilingualAsset::encoder);
  MultilingualFixtureOptions packages;
  packages.packages = true;
  // The directory now holds the compiled encoder and the package. The compiled one must win
  // without a log line, since compiling again would only cost time.
  sonarelle::testing::writeMultilingualAsset(both, MultilingualAsset::encoder, packages);
  EXPECT_EQ(manager.locateModelBundle(both, "encoder.mlmodelc", "encoder.mlpackage"), both / "encoder.mlmodelc");
  EXPECT_TRUE(messages().empty());

  const fs::path only = directory_ / "only";
  fs::create_directories(only);
  sonarelle::testing::writeMultilingualAsset(only, MultilingualAsset::encoder, packages);
  EXPECT_EQ(manager.locateModelBundle(only, "encoder.mlmodelc", "encoder.mlpackage"), only / "encoder.mlmodelc");
  EXPECT_EQ(messages(), std::vector<std::string>{"Compiling encoder.mlpackage to .mlmodelc (first run only)..."});
  // The second call finds the copy that the first one left beside the package. The log still has
  // one line, so nothing was compiled again.
  EXPECT_EQ(manager.locateModelBundle(only, "encoder.mlmodelc", "encoder.mlpackage"), only / "encoder.mlmodelc");
  EXPECT_EQ(messages().size(), 1u);

  EXPECT_EQ(thrownDescription([&] { manager.locateModelBundle(directory_ / "none", "encoder.mlmodelc", "encoder.mlpackage"); }),
            "ASR processing failed: Could not find encoder.mlmodelc or encoder.mlpackage in " +
                (directory_ / "none").string());
}

TEST_F(MultilingualManagerTest, CompiledCopiesThatCannotBeKeptOrAppearedMeanwhile) {
  Manager manager;
  MultilingualFixtureOptions packages;
  packages.packages = true;
  const fs::path directory = directory_ / "locked";
  fs::create_directories(directory);
  sonarelle::testing::writeMultilingualAsset(directory, MultilingualAsset::decoderJoint, packages);
  {
    // Makes each move fail with EACCES, which stands for a model directory that cannot be written
    // to. Compilation still works, because its result is first written elsewhere and only then
    // moved.
    platform::FileOperationFaultHook refuse([](std::string_view operation, const fs::path&) {
      return operation == "move" ? EACCES : 0;
    });
    // Two rounds, because a copy that cannot be kept has to be compiled again each time. The log
    // is cleared per round, so one compile line in each proves it.
    for (int run = 0; run < 2; ++run) {
      capture_.clear();
      const fs::path located = manager.locateModelBundle(directory, "decoder_joint.mlmodelc", "decoder_joint.mlpackage");
      // The returned path is the temporary copy, outside the model directory. It belongs to the
      // caller, which is why the test removes it at the end of the round.
      EXPECT_NE(located.parent_path(), directory);
      EXPECT_TRUE(platform::FileManager::fileExists(located));
      EXPECT_EQ(count("Compiling decoder_joint.mlpackage to .mlmodelc (first run only)..."), 1u);
      bool warned = false;
      for (const auto& [type, message] : lines()) {
        warned |= type == OSLogType::error &&
                  message.rfind("Could not cache compiled model next to .mlpackage (", 0) == 0 &&
                  message.find("); using temp path.") != std::string::npos;
      }
      EXPECT_TRUE(warned);
      sonarelle::ModelPackageLoader::removeCompiledCopy(located);
    }
    // Loading from the temporary copy leaves nothing behind it.
    const fs::path full = write({MultilingualAsset::encoder, MultilingualAsset::decoderJoint}, packages, "lockedFull");
    const fs::path scratch = directory_ / "scratch";
    fs::create_directories(scratch);
    // Points the temporary directory at an empty folder. Loading has to delete its compiled copies
    // once the models are open, so anything it forgot would show there. The move hook is still
    // active, so both packages take the temporary path.
    ScopedEnvironment temporary("TMPDIR", scratch.string());
    Manager loading;
    loading.loadModels(full);
    EXPECT_NE(Testing::models(loading).decoderJoint, nullptr);
    EXPECT_TRUE(fs::is_empty(scratch));
  }
  EXPECT_FALSE(platform::FileManager::fileExists(directory / "decoder_joint.mlmodelc"));

  // Another load put its copy there first: that one is used and ours dropped.
  fs::path ours;
  platform::FileOperationFaultHook race([&](std::string_view operation, const fs::path& source) {
    if (operation != "move") return 0;
    ours = source;
    // Plays the other load: the target appears just before the move, which then reports that it
    // exists. The recogniser must return the existing path and delete its own copy, whose path was
    // recorded in ours on the way.
    fs::create_directories(directory / "decoder_joint.mlmodelc");
    return EEXIST;
  });
  EXPECT_EQ(manager.locateModelBundle(directory, "decoder_joint.mlmodelc", "decoder_joint.mlpackage"),
            directory / "decoder_joint.mlmodelc");
  EXPECT_FALSE(ours.empty());
  EXPECT_FALSE(platform::FileManager::fileExists(ours));

  const fs::path broken = directory_ / "broken";
  sonarelle::testing::writeUncompilablePackage(broken / "encoder.mlpackage");
  EXPECT_THROW(manager.locateModelBundle(broken, "encoder.mlmodelc", "encoder.mlpackage"), platform::Error);
  EXPECT_FALSE(platform::FileManager::fileExists(broken / "encoder.mlmodelc"));
}

// A valid value gives a fresh configuration with nothing but the units set. An unset or unknown
// value gives the base back unchanged, and only the unknown one is logged, as an error.
TEST_F(MultilingualManagerTest, ComputeUnitOverride) {
  const sonarelle::AppLogger logger(kCategory);
  platform::MLModelConfiguration base;
  base.computeUnits = platform::MLComputeUnits::cpuAndNeuralEngine;
  // Both this flag and the function name differ from a fresh configuration, so the checks below
  // can tell whether the base was returned or replaced.
  base.allowLowPrecisionAccumulationOnGPU = true;
  base.functionName = "main";
  // The variable may be set in the environment the tests run in, so it is removed before the unset
  // case is checked.
  platform::unsetEnvironmentValue("SONARELLE_ENCODER_CU");
  const platform::MLModelConfiguration unset = Manager::computeUnitOverride("SONARELLE_ENCODER_CU", base, logger);
  EXPECT_EQ(unset.computeUnits, base.computeUnits);
  EXPECT_EQ(unset.functionName, base.functionName);
  EXPECT_TRUE(unset.allowLowPrecisionAccumulationOnGPU);
  EXPECT_TRUE(messages().empty());

  struct Case {
    const char* value;
    // The units expected for the value, or empty when it must be refused and the base kept. Values
    // are put in upper case before they are compared, so "Cpu_And_Gpu" is accepted and is logged
    // as CPU_AND_GPU.
    std::optional<platform::MLComputeUnits> units;
    const char* line;
  };
  const Case cases[] = {
      {"cpu_and_ne", platform::MLComputeUnits::cpuAndNeuralEngine, "SONARELLE_ENCODER_CU=CPU_AND_NE \u2192 MLComputeUnits.3"},
      {"CPU", platform::MLComputeUnits::cpuOnly, "SONARELLE_ENCODER_CU=CPU \u2192 MLComputeUnits.0"},
      {"cpu_only", platform::MLComputeUnits::cpuOnly, "SONARELLE_ENCODER_CU=CPU_ONLY \u2192 MLComputeUnits.0"},
      {"Cpu_And_Gpu", platform::MLComputeUnits::cpuAndGPU, "SONARELLE_ENCODER_CU=CPU_AND_GPU \u2192 MLComputeUnits.1"},
      {"all", platform::MLComputeUnits::all, "SONARELLE_ENCODER_CU=ALL \u2192 MLComputeUnits.2"},
      {"gpu", std::nullopt, "Unknown value for SONARELLE_ENCODER_CU: GPU; ignoring"},
      {"", std::nullopt, "Unknown value for SONARELLE_ENCODER_CU: ; ignoring"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    capture_.clear();
    ScopedEnvironment variable("SONARELLE_ENCODER_CU", c.value);
    const platform::MLModelConfiguration chosen = Manager::computeUnitOverride("SONARELLE_ENCODER_CU", base, logger);
    if (c.units) {
      EXPECT_EQ(chosen.computeUnits, *c.units);
      EXPECT_FALSE(chosen.allowLowPrecisionAccumulationOnGPU) << "nothing else of the base is carried over";
      EXPECT_EQ(chosen.functionName, std::nullopt);
      EXPECT_TRUE(logged(c.line, OSLogType::info));
    } else {
      EXPECT_EQ(chosen.computeUnits, base.computeUnits);
      EXPECT_TRUE(chosen.allowLowPrecisionAccumulationOnGPU);
      EXPECT_TRUE(logged(c.line, OSLogType::error));
    }
  }
  // A load takes the override for the encoder.
  ScopedEnvironment variable("SONARELLE_ENCODER_CU", "cpu");
  Manager manager;
  manager.loadModels(write({MultilingualAsset::encoder, MultilingualAsset::decoderJoint}));
  EXPECT_EQ(wrapped("encoder")->configuration().computeUnits, platform::MLComputeUnits::cpuOnly);
  EXPECT_EQ(wrapped("decoder_joint")->configuration().computeUnits, platform::MLComputeUnits::cpuAndNeuralEngine);
}

TEST_F(MultilingualManagerTest, PredictionOptionsBackFixedOutputsOnly) {
  using platform::multiArrayDescription;
  // One output of each kind. Only "logits" has a fixed shape and is not fed back. The states are
  // fed back, 0 and -1 mark dimensions without a fixed size, and the integer is no array, so none
  // of these gets a buffer.
  platform::MLModelDescription mixed;
  mixed.outputDescriptionsByName["h_out"] = multiArrayDescription("h_out", {1, 1, 8});
  mixed.outputDescriptionsByName["c_out"] = multiArrayDescription("c_out", {1, 1, 8});
  mixed.outputDescriptionsByName["logits"] = multiArrayDescription("logits", {1, 1, 1, 17}, MLMultiArrayDataType::float16);
  mixed.outputDescriptionsByName["flexible"] = multiArrayDescription("flexible", {1, 0, 4});
  mixed.outputDescriptionsByName["unknown"] = multiArrayDescription("unknown", {1, -1});
  platform::MLFeatureDescription scalar;
  scalar.name = "count";
  scalar.type = platform::MLFeatureType::int64;
  mixed.outputDescriptionsByName["count"] = scalar;
  const auto options = Manager::makePredictionOptions(std::make_shared<platform::MLModelDouble>(mixed));
  ASSERT_NE(options, nullptr);
  ASSERT_EQ(options->outputBackings.size(), 1u);
  EXPECT_EQ(options->outputBackings.at("logits")->shape(), (std::vector<int>{1, 1, 1, 17}));
  // The buffer takes the output's own type, here half precision, because the model writes straight
  // into it.
  EXPECT_EQ(options->outputBackings.at("logits")->dataType(), MLMultiArrayDataType::float16);

  platform::MLModelDescription loopback;
  // These outputs become inputs of the next call. A backing reused for them would be read and
  // written in one prediction. With nothing else to back, the result is null and not an empty set
  // of options.
  for (const char* name : {"h_out", "c_out", "cache_channel_out", "cache_time_out", "cache_len_out", "mel_cache_out"}) {
    loopback.outputDescriptionsByName[name] = multiArrayDescription(name, {1, 2});
  }
  EXPECT_EQ(Manager::makePredictionOptions(std::make_shared<platform::MLModelDouble>(loopback)), nullptr);
  EXPECT_EQ(Manager::makePredictionOptions(nullptr), nullptr);
}

// --- Warm-up ---

TEST_F(MultilingualManagerTest, WarmUpRunsEachChosenModelOnce) {
  struct Case {
    const char* name;
    std::vector<MultilingualAsset> assets;
    // Calls expected of each model by the end of the load. A zero is as telling as a one: it names
    // a model that was loaded but must not be warmed, such as a bare pair beside a fused decoder,
    // a decoder with no joint, or decoder_joint_noencproj.
    std::map<std::string, int> expected;
  };
  using A = MultilingualAsset;
  const Case cases[] = {
      {"B2 and the batched joint",
       {A::encoder, A::decoderJointArgmax, A::decoder, A::joint, A::jointNoEncProjBatched},
       {{"encoder", 1}, {"decoder_joint_argmax", 1}, {"decoder", 0}, {"joint", 0}, {"joint_noencproj_batched", 1}}},
      {"B1 over the bare pair",
       {A::encoder, A::decoderJoint, A::decoder, A::joint},
       {{"encoder", 1}, {"decoder_joint", 1}, {"decoder", 0}, {"joint", 0}}},
      {"the bare pair", {A::encoder, A::decoder, A::joint}, {{"encoder", 1}, {"decoder", 1}, {"joint", 1}}},
      {"a bare decoder alone", {A::encoder, A::decoder, A::jointNoEncProjBatched},
       {{"encoder", 1}, {"decoder", 0}, {"joint_noencproj_batched", 1}}},
      {"B3 never", {A::encoder, A::decoderJointNoEncProj}, {{"encoder", 1}, {"decoder_joint_noencproj", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the wrappers of the previous case. The cases share model names, so counts from an
    // earlier load could otherwise be read as this one's.
    wrapped_.clear();
    capture_.clear();
    Manager manager;
    manager.loadModels(write(c.assets, {}, c.name));
    for (const auto& [name, calls] : c.expected) EXPECT_EQ(predictions(name), calls) << name;
    EXPECT_EQ(count("Model warm-up complete"), 1u);
    // Nothing is fed back.
    EXPECT_EQ(values(Testing::hState(manager)), std::vector<double>(8, 0.0));
    // The fixture encoder raises its cache by one per call, as the five after five chunks further
    // down shows. Zeros here mean that the warm-up's output was thrown away; had it been stored,
    // the stream would start with ones.
    EXPECT_EQ(values(Testing::cacheChannel(manager)), std::vector<double>(8, 0.0));
    EXPECT_EQ(values(Testing::cacheLen(manager)), std::vector<double>{1});
    EXPECT_EQ(Testing::lastToken(manager), 16);
  }
}

TEST_F(MultilingualManagerTest, WarmUpIgnoresARefusingEncoderAndPrefersB2OverB1) {
  // Call 1 is the warm-up's. The failing call still counts as a prediction, the decoder is warmed
  // all the same, and the load reports completion.
  faults_["encoder"] = [](platform::FaultInjectingModel& model) { model.failOnCall(1); };
  Manager manager;
  manager.setCustomVocabulary({term("New York")});
  // The bias loads B1 next to B2; warm-up still runs B2 only.
  ASSERT_NO_THROW(manager.loadModels(
      write({MultilingualAsset::encoder, MultilingualAsset::decoderJointArgmax, MultilingualAsset::decoderJoint})));
  EXPECT_EQ(predictions("encoder"), 1);
  EXPECT_EQ(predictions("decoder_joint_argmax"), 1);
  EXPECT_EQ(predictions("decoder_joint"), 0);
  EXPECT_EQ(count("Model warm-up complete"), 1u);
  EXPECT_NE(Testing::models(manager).decoderJoint, nullptr);
}

// --- Vocabulary bias on the recogniser ---

TEST_F(MultilingualManagerTest, VocabularyIsBuiltWhenTheTokenizerArrives) {
  Manager manager;
  // Only "New York" has a weight above 6.0, so the line counts one term although two are given.
  // The terms are kept until a tokenizer can split them into tokens, which the load provides.
  manager.setCustomVocabulary({term("New York", 10.0f), term("AI")});
  EXPECT_FALSE(Testing::hasBias(manager)) << "no tokenizer yet";
  manager.loadModels(write({MultilingualAsset::encoder, MultilingualAsset::decoderJoint}));
  EXPECT_TRUE(Testing::hasBias(manager));
  EXPECT_EQ(count("Custom vocabulary: 1 term(s) with weight > 6.0 use the 4.5 default instead (a weight that large is "
                  "a CTC rescoring value, not a per-token logit bonus)"),
            1u);
  // Neither term passes the length guards. A list with nothing usable removes the bias that was
  // active before and does not keep the old one.
  manager.setCustomVocabulary({term("AI"), term("a b")});
  EXPECT_FALSE(Testing::hasBias(manager));
  EXPECT_TRUE(logged("Custom vocabulary: no usable terms after length/weight guards", OSLogType::error));
  manager.setCustomVocabulary({});
  EXPECT_FALSE(Testing::hasBias(manager));
}

TEST_F(MultilingualManagerTest, ArgmaxOnlyDirectoriesLoadTheLogitsDecoderOnDemand) {
  const std::string disabled =
      "Custom vocabulary requires a logits-producing step decoder, but only the fused-argmax (decoder_joint_argmax) "
      "asset is loaded. Vocabulary biasing is DISABLED. Ship the decoder_joint_noencproj or decoder_joint asset to "
      "enable it.";
  {
    Manager manager;
    manager.loadModels(write({MultilingualAsset::encoder, MultilingualAsset::decoderJointArgmax}, {}, "argmax"));
    // The fused-argmax decoder returns a token id and no scores, so there is nothing to add a
    // boost to. Without another decoder in the directory the terms are refused with an error line
    // and decoding goes on unbiased.
    manager.setCustomVocabulary({term("New York")});
    EXPECT_FALSE(Testing::hasBias(manager));
    EXPECT_TRUE(logged(disabled, OSLogType::error));
  }
  capture_.clear();
  const fs::path directory = write({MultilingualAsset::encoder, MultilingualAsset::decoderJointArgmax}, {}, "withPackage");
  MultilingualFixtureOptions packages;
  packages.packages = true;
  // Adds decoder_joint as a package only. It is passed over by the load and fetched when the
  // vocabulary is set, which needs the remembered model directory and compiles the package on the
  // way.
  sonarelle::testing::writeMultilingualAsset(directory, MultilingualAsset::decoderJoint, packages);
  Manager manager;
  manager.loadModels(directory);
  EXPECT_EQ(Testing::models(manager).decoderJoint, nullptr);
  manager.setCustomVocabulary({term("New York")});
  EXPECT_TRUE(Testing::hasBias(manager));
  EXPECT_NE(Testing::models(manager).decoderJoint, nullptr);
  EXPECT_TRUE(platform::FileManager::fileExists(directory / "decoder_joint.mlmodelc"));
  EXPECT_LT(position("Loaded decoder_joint for custom vocabulary \u2014 the fused-argmax (B2) path exposes no logits, "
                     "so biased decoding uses B1"),
            position("Custom vocabulary active: preferring the logits-producing step decoder over the fused-argmax "
                     "(decoder_joint_argmax) asset so emissions can be biased"));
  EXPECT_EQ(count(disabled), 0u);
}

// Scores as a {1, 1, 1, n} array of the given type, written one after another from the data
// pointer. The integer branch cuts fractions off; it serves only the check that such logits are
// refused.
std::shared_ptr<MLMultiArray> logitsOf(const std::vector<float>& scores, MLMultiArrayDataType type) {
  auto array = MLMultiArray::make({1, 1, 1, static_cast<int>(scores.size())}, type);
  for (std::size_t i = 0; i < scores.size(); ++i) {
    if (type == MLMultiArrayDataType::float16) {
      static_cast<std::uint16_t*>(array->dataPointer())[i] = platform::float32ToFloat16(scores[i]);
    } else if (type == MLMultiArrayDataType::float32) {
      static_cast<float*>(array->dataPointer())[i] = scores[i];
    } else {
      static_cast<std::int32_t*>(array->dataPointer())[i] = static_cast<std::int32_t>(scores[i]);
    }
  }
  return array;
}

TEST_F(MultilingualManagerTest, SelectTokenAppliesTheBias) {
  Manager manager;
  manager.loadModels(write({MultilingualAsset::encoder, MultilingualAsset::decoderJoint}));
  std::vector<float> blankWins(17, 0.0f);
  blankWins[16] = 4.5f;
  // With no vocabulary this is a plain maximum: 4.5 at index 16 against zeros. The same array is
  // used again with a bias, so only the boost can change the outcome.
  EXPECT_EQ(Testing::selectToken(manager, *logitsOf(blankWins, MLMultiArrayDataType::float32)), 16) << "no bias";

  manager.setCustomVocabulary({term("New York")});
  // ▁new (3) and ▁ne (4) start the term with boost 4.5: equal to the blank's 4.5 they lose.
  EXPECT_EQ(Testing::selectToken(manager, *logitsOf(blankWins, MLMultiArrayDataType::float32)), 16);
  std::vector<float> newWins = blankWins;
  // Now token 3 scores 0.25 + 4.5 = 4.75 and beats the blank's 4.5. Both numbers are exact in half
  // precision, so the two types must agree.
  newWins[3] = 0.25f;
  for (const MLMultiArrayDataType type : {MLMultiArrayDataType::float32, MLMultiArrayDataType::float16}) {
    EXPECT_EQ(Testing::selectToken(manager, *logitsOf(newWins, type)), 3);
  }
  // After ▁new, ▁york continues the term; the tags are no candidates.
  Testing::observe(manager, 3);
  std::vector<float> yorkWins = blankWins;
  // Token 6 comes to 0.5 + 4.5 = 5.0 and wins over the blank. Token 12, a language tag, has the
  // higher raw score; with a boost it would reach 5.25 and win, so the result also shows that it
  // got none.
  yorkWins[6] = 0.5f;
  yorkWins[12] = 0.75f;
  EXPECT_EQ(Testing::selectToken(manager, *logitsOf(yorkWins, MLMultiArrayDataType::float32)), 6);
  // Short logits: candidates past the end are skipped.
  EXPECT_EQ(Testing::selectToken(manager, *logitsOf({0.0f, 1.0f, 0.0f}, MLMultiArrayDataType::float32)), 1);

  EXPECT_EQ(thrownDescription([&] { Testing::selectToken(manager, *logitsOf(newWins, MLMultiArrayDataType::int32)); }),
            "ASR processing failed: Unsupported data type of logits: " +
                std::to_string(platform::rawValue(MLMultiArrayDataType::int32)));
  // Padded logits are read through their strides.
  auto padded = platform::makeStridedArray({1, 17}, MLMultiArrayDataType::float32, {34, 2});
  for (int i = 0; i < 17; ++i) (*padded)[i] = newWins[static_cast<std::size_t>(i)];
  // Token 6 completes the term, so matching starts over and token 3 is boosted again, with 4.75
  // against 4.5 as before.
  Testing::observe(manager, 6);
  EXPECT_EQ(Testing::selectToken(manager, *padded), 3);
}

// --- Threads ---

// The load is held in the warm-up's encoder call. Meanwhile the getters and the settings that only
// touch state answer at once and see the new configuration; the settings that seed or rebuild
// from the models wait for the load and then apply to its models.
TEST_F(MultilingualManagerTest, GettersAndSettingsRunDuringALoad) {
  const fs::path directory = write({MultilingualAsset::encoder, MultilingualAsset::decoder, MultilingualAsset::joint,
                                    MultilingualAsset::decoderJoint, MultilingualAsset::jointNoEncProjBatched});
  // The latch opens by itself after three seconds, so a call that wrongly waits for the load ends
  // in a recorded time-out and not in a hang. The model is loaded before the lock below is taken,
  // because the load hook uses the same mutex.
  const auto encoder = std::make_shared<sonarelle::testing::LatchedModel>(
      platform::MLModel::load(directory / "encoder.mlmodelc", platform::MLModelConfiguration()), std::chrono::seconds(3));
  encoder->holdCall(1);
  {
    std::lock_guard lock(mutex_);
    replacements_["encoder"] = encoder;
  }
  Manager manager;
  std::thread loader([&] { manager.loadModels(directory); });
  // From here on the load is known to be stuck in its warm-up. Without this wait the calls below
  // could run before the load had begun and would prove nothing.
  ASSERT_TRUE(encoder->waitUntilHeld());

  EXPECT_EQ(manager.config().vocabSize, 16);
  EXPECT_EQ(manager.promptId(), 0);
  // This value is overwritten later: setLanguage("fr") waits for the load, looks the language up
  // in the new prompt table and ends at 2.
  manager.setPromptId(3);
  EXPECT_EQ(manager.promptId(), 3);
  manager.setAppendTerminalPunctuation(true);
  EXPECT_TRUE(manager.appendTerminalPunctuation());
  manager.setPartialCallback([](const std::string&) {});
  EXPECT_FALSE(manager.forcedPrefixEnabled());
  EXPECT_EQ(manager.detectedLanguage(), std::nullopt);
  EXPECT_EQ(manager.lastDecodeStats(), Manager::DecodeStats{});
  EXPECT_EQ(manager.prepNanos() + manager.encNanos() + manager.decNanos(), 0u);
  EXPECT_EQ(manager.chunkCount(), 0);
  // These calls wait until the load is over, so they need a thread of their own. On this thread
  // they would block before open() is reached, and only the time-out would free them.
  std::thread settings([&] {
    manager.setLanguage("fr");
    manager.setForcedPrefix(true);
    manager.setCustomVocabulary({term("New York")});
  });
  encoder->open();
  loader.join();
  settings.join();
  // Checked after both joins. The flag is set only if the latch had to give up waiting, so false
  // means that this thread came as far as open() while the encoder was still held.
  EXPECT_FALSE(encoder->timedOut()) << "a getter or a state-only setting waited for the load";
  EXPECT_EQ(manager.promptId(), 2) << "the language is looked up in the loaded prompts";
  EXPECT_TRUE(manager.forcedPrefixEnabled());
  EXPECT_TRUE(Testing::hasBias(manager));
  EXPECT_EQ(Testing::lastToken(manager), 13) << "the loaded decoder is seeded with the <fr> tag";
}

TEST_F(MultilingualManagerTest, TwoRecognisersLoadOnePackageDirectoryAtOnce) {
  MultilingualFixtureOptions packages;
  packages.packages = true;
  const fs::path directory = write({MultilingualAsset::encoder, MultilingualAsset::decoder, MultilingualAsset::joint,
                                    MultilingualAsset::decoderJoint}, packages);
  // Both find packages with no compiled copy, so both may compile and try to put the result in the
  // same place. Whoever comes second has to accept the copy already there, and both must end up
  // with working models.
  Manager first, second;
  std::thread a([&] { first.loadModels(directory); });
  std::thread b([&] { second.loadModels(directory); });
  a.join();
  b.join();
  EXPECT_NE(Testing::models(first).decoderJoint, nullptr);
  EXPECT_NE(Testing::models(second).decoderJoint, nullptr);
  EXPECT_TRUE(platform::FileManager::fileExists(directory / "encoder.mlmodelc"));
}

}  // namespace

// --- Chunk pipeline ---

namespace {

constexpr int kBlank = sonarelle::testing::kMultilingualBlank;

using sonarelle::testing::picking;
using sonarelle::testing::threeTokens;

const std::vector<float> kSilence(sonarelle::testing::kMultilingualChunkSamples, 0.0f);

// What a stream leaves behind, compared as a whole. The channel cache is included because it
// counts encoder steps, so a step run twice or left out shows even when the tokens agree.
struct StreamResult {
  std::vector<int> ids;
  std::vector<sonarelle::TokenTiming> timings;
  std::int32_t lastToken = 0;
  std::int64_t processed = 0, frameBase = 0;
  std::vector<double> cacheChannel;
  std::optional<std::string> language;
  friend bool operator==(const StreamResult&, const StreamResult&) = default;
};

StreamResult resultOf(Manager& m) {
  return {Testing::tokenIds(m), Testing::timings(m), Testing::lastToken(m), Testing::processedChunks(m),
          Testing::frameBase(m), values(Testing::cacheChannel(m)), Testing::language(m)};
}

// Three chunks, each handed its successor as a live stream does; a failing chunk is run again.
StreamResult streamThreeChunks(Manager& m, int* failures = nullptr) {
  for (int chunk = 0; chunk < 3; ++chunk) {
    // Passing the next chunk allows its encoder run to start early. The last chunk has no
    // successor, so no prefetched result is left over at the end.
    const std::optional<std::vector<float>> next = chunk < 2 ? std::optional(kSilence) : std::nullopt;
    try {
      Testing::processChunk(m, kSilence, next);
    } catch (const std::exception&) {
      if (failures) ++*failures;
      // The retry gets the same samples and the same successor. It can only give the clean result
      // if the failed attempt changed nothing in the stream. A second failure is not caught and
      // ends the test.
      Testing::processChunk(m, kSilence, next);
    }
  }
  return resultOf(m);
}

}  // namespace

TEST_F(MultilingualManagerTest, FrameLoopEmitsTimesAndCapsTokensPerFrame) {
  Manager manager;
  manager.loadModels(write({MultilingualAsset::encoder, MultilingualAsset::decoderJoint}, threeTokens(), "three"));
  // Taken after the load, so the warm-up's call is not counted in the difference.
  const int before = predictions("decoder_joint");
  Testing::processChunk(manager, kSilence);
  // Frame 0: 0, 1, 2, blank; frame 1: blank after 2.
  EXPECT_EQ(Testing::tokenIds(manager), (std::vector<int>{0, 1, 2}));
  // Four predictions in frame 0, for tokens 0, 1, 2 and the blank that ends the frame, and one in
  // frame 1. Each token is fed back before the next step, and a blank is not, so the last token
  // stays 2.
  EXPECT_EQ(predictions("decoder_joint") - before, 5);
  const std::vector<sonarelle::TokenTiming> timings = Testing::timings(manager);
  ASSERT_EQ(timings.size(), 3u);
  EXPECT_EQ(timings[0].token, "\u2581hel");
  // All three tokens come from frame 0 and share its span of 0 to 0.08 s. The frame base is then
  // 2, the two frames of the chunk, so the next chunk's times go on from 0.16 s.
  EXPECT_DOUBLE_EQ(timings[2].startTime, 0.0);
  EXPECT_DOUBLE_EQ(timings[2].endTime, 0.08);
  EXPECT_EQ(Testing::lastToken(manager), 2);
  EXPECT_EQ(Testing::frameBase(manager), 2);
  EXPECT_EQ(Testing::processedChunks(manager), 1);

  // Fed 1 → 0 and 0 → 1 forever: ten tokens a frame, no eleventh prediction.
  MultilingualFixtureOptions cycling;
  // Rows are keyed by the band heard and the token fed in, and silence is band 0. No row leads
  // back to the blank, so only the limit per frame can end the loop: two frames of ten tokens.
  cycling.logits = {{{0, kBlank}, picking(0)}, {{0, 0}, picking(1)}, {{0, 1}, picking(0)}};
  Manager capped;
  capped.loadModels(write({MultilingualAsset::encoder, MultilingualAsset::decoderJoint}, cycling, "cycling"));
  const int start = predictions("decoder_joint");
  Testing::processChunk(capped, kSilence);
  EXPECT_EQ(Testing::tokenIds(capped).size(), 20u);
  EXPECT_EQ(predictions("decoder_joint") - start, 20);
  // Token 10 is the first one of the second frame, so it starts at 1 × 0.08 s.
  EXPECT_DOUBLE_EQ(Testing::timings(capped)[10].startTime, 0.08);
}

TEST_F(MultilingualManagerTest, DecodePathChoice) {
  struct Case {
    const char* name;
    std::vector<MultilingualAsset> decoders;
    bool bias;
    std::vector<std::string> used;  // models that ran, one prediction a frame each
  };
  using A = MultilingualAsset;
  const Case cases[] = {
      {"B2 over B1", {A::decoderJointArgmax, A::decoderJoint}, false, {"decoder_joint_argmax"}},
      {"B1 with a bias", {A::decoderJointArgmax, A::decoderJoint}, true, {"decoder_joint"}},
      {"bare pair with a bias", {A::decoderJointArgmax, A::decoder, A::joint}, true, {"decoder", "joint"}},
      {"B2 alone with a bias", {A::decoderJointArgmax}, true, {"decoder_joint_argmax"}},
      {"B3", {A::decoderJointNoEncProj}, true, {"decoder_joint_noencproj"}},
      {"bare pair", {A::decoder, A::joint}, false, {"decoder", "joint"}},
  };
  // Blank wins even over a boosted candidate, so every frame costs one step.
  MultilingualFixtureOptions blanks;
  // Each possible last token, from 0 up to the blank, answers with the blank. A chunk of two
  // frames then costs exactly two predictions on whichever path is used.
  for (int fed = 0; fed <= kBlank; ++fed) blanks.logits[{0, fed}] = picking(kBlank);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<MultilingualAsset> assets{A::encoder};
    assets.insert(assets.end(), c.decoders.begin(), c.decoders.end());
    Manager manager;
    manager.loadModels(write(assets, blanks, c.name));
    // Set after the load, so a directory with the fused-argmax decoder has to switch to one with
    // logits. If there is none, as in "B2 alone with a bias", the argmax decoder goes on serving
    // without a bias.
    if (c.bias) manager.setCustomVocabulary({term("new york")});
    std::map<std::string, int> before;
    for (const char* name : {"decoder_joint_argmax", "decoder_joint", "decoder_joint_noencproj", "decoder", "joint"}) {
      // All five decoder names are recorded, including models that are absent, so that a second
      // path running beside the expected one would also be noticed.
      before[name] = predictions(name);
    }
    Testing::processChunk(manager, kSilence);
    for (const auto& [name, count] : before) {
      const bool used = std::find(c.used.begin(), c.used.end(), name) != c.used.end();
      EXPECT_EQ(predictions(name) - count, used ? 2 : 0) << name;
    }
    EXPECT_EQ(Testing::processedChunks(manager), 1);
  }

  Manager lacking;
  // A decoder with no joint loads without complaint and is refused only here. The chunk fails
  // before the stream is changed, so both counters stay at 0.
  lacking.loadModels(write({A::encoder, A::decoder}, {}, "decoder only"));
  EXPECT_EQ(thrownDescription([&] { Testing::processChunk(lacking, kSilence); }),
            "ASR processing failed: No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint");
  EXPECT_EQ(Testing::processedChunks(lacking), 0);
  EXPECT_EQ(Testing::frameBase(lacking), 0);
}

TEST_F(MultilingualManagerTest, PrefetchOnAndOffGiveTheSameStream) {
  const fs::path directory = write({MultilingualAsset::encoder, MultilingualAsset::decoderJoint}, threeTokens());
  Manager withPrefetch;
  withPrefetch.loadModels(directory);
  Testing::processChunk(withPrefetch, kSilence, kSilence);
  // The successor's encoder result is waiting, yet only one chunk counts as processed, as the last
  // check of this test confirms. A prefetch must not show in the stream until its chunk is
  // decoded.
  EXPECT_TRUE(Testing::hasPrefetch(withPrefetch));
  const StreamResult first = resultOf(withPrefetch);
  // Also has to discard the waiting prefetch. It was calculated from the caches of the old stream
  // and would be wrong for the first chunk of the new one.
  withPrefetch.reset();
  const StreamResult prefetched = streamThreeChunks(withPrefetch);
  EXPECT_FALSE(Testing::hasPrefetch(withPrefetch));

  ScopedEnvironment off("SONARELLE_DISABLE_TRIPLE_STAGE", "");
  Manager plain;
  plain.loadModels(directory);
  Testing::processChunk(plain, kSilence, kSilence);
  EXPECT_FALSE(Testing::hasPrefetch(plain));
  plain.reset();
  // The comparison includes the channel cache, so a prefetched encoder step must be applied
  // exactly once. The three tokens all come from chunk 1; after token 2 silence gives only blanks,
  // while the frame base grows by two a chunk to 6.
  EXPECT_EQ(streamThreeChunks(plain), prefetched);
  EXPECT_EQ(prefetched.ids, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(prefetched.frameBase, 6);
  EXPECT_EQ(first.processed, 1);
}

TEST_F(MultilingualManagerTest, AFailedChunkRunAgainGivesTheCleanStream) {
  using A = MultilingualAsset;
  struct Case {
    const char* name;
    std::vector<MultilingualAsset> assets;
    std::string failing;
  };
  const Case cases[] = {
      {"fused step", {A::encoder, A::decoderJoint}, "decoder_joint"},
      {"encoder and its prefetch", {A::encoder, A::decoderJoint}, "encoder"},
      {"bare decoder", {A::encoder, A::decoder, A::joint}, "decoder"},
      {"bare joint", {A::encoder, A::decoder, A::joint}, "joint"},
      {"speculative joint", {A::encoder, A::decoder, A::decoderJoint, A::jointNoEncProjBatched}, "joint_noencproj_batched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path directory = write(c.assets, threeTokens(), c.name);
    Manager clean;
    clean.loadModels(directory);
    const int cleanStart = predictions(c.failing);
    const StreamResult expected = streamThreeChunks(clean);
    // The number of calls the failing model makes in a clean stream, without the warm-up. The loop
    // below uses it to place the failure at each of them in turn.
    const int calls = predictions(c.failing) - cleanStart;
    ASSERT_GT(calls, 0);
    EXPECT_EQ(expected.ids, (std::vector<int>{0, 1, 2}));
    for (int k = 1; k <= calls; ++k) {
      SCOPED_TRACE(k);
      Manager manager;
      manager.loadModels(directory);
      // failOnCall counts from the model's creation, so the calls already made while loading are
      // added to k. It has to come after loadModels, when the wrapper belongs to this recogniser.
      wrapped(c.failing)->failOnCall(predictions(c.failing) + k);
      int failures = 0;
      const StreamResult result = streamThreeChunks(manager, &failures);
      EXPECT_EQ(result, expected);
      // A failing prefetch costs no chunk: it only means the next chunk runs its own encoder.
      EXPECT_LE(failures, 1);
    }
  }
}

TEST_F(MultilingualManagerTest, SpeculativeDecodingMatchesTheFrameLoop) {
  using A = MultilingualAsset;
  const std::vector<MultilingualAsset> assets{A::encoder, A::decoder, A::decoderJoint, A::jointNoEncProjBatched};
  StreamResult reference;
  {
    ScopedEnvironment off("SONARELLE_ENABLE_SMART_SPECULATIVE", "NO");
    Manager manager;
    manager.loadModels(write(assets, threeTokens(), "reference"));
    // With speculation switched off the batched joint is loaded and may be warmed, but the stream
    // must not call it. Otherwise the reference would come from the path under test.
    const int before = predictions("joint_noencproj_batched");
    reference = streamThreeChunks(manager);
    EXPECT_EQ(predictions("joint_noencproj_batched"), before);
  }
  for (const bool half : {false, true}) {
    SCOPED_TRACE(half ? "Float16 projection" : "Float32 projection");
    // The projection may arrive in single or half precision. Both have to be copied into the
    // joint's input window correctly, which would show as different tokens here.
    MultilingualFixtureOptions options = threeTokens();
    options.halfProjection = half;
    Manager manager;
    manager.loadModels(write(assets, options, half ? "half" : "single"));
    const int before = predictions("joint_noencproj_batched");
    EXPECT_EQ(streamThreeChunks(manager), reference);
    // One hit window in chunk 1 (frame 0, then frame 1 alone), one blank window per later chunk.
    EXPECT_EQ(manager.specWindowsTotal(), 4);
    EXPECT_EQ(manager.specWindowsHitNonBlank(), 1);
    EXPECT_EQ(manager.specWindowsAllBlank(), 3);
    EXPECT_EQ(predictions("joint_noencproj_batched") - before, 4);
  }
}
// --- Audio intake, finishing and the blank-span rescue ---

namespace {

constexpr int kChunk = sonarelle::testing::kMultilingualChunkSamples;

using sonarelle::testing::joined;
using sonarelle::testing::tone;

// Band 2 from fresh state gives only "."; band 5 gives "▁hel lo" from fresh state but nothing
// after a ".", so live decoding of "1,000 Hz, silence, 3,000 Hz, silence" hears "." only and the
// rescue of the second span finds "hello".
MultilingualFixtureOptions rescueRows() {
  MultilingualFixtureOptions options;
  // A pair with no row gives the blank. Live, band 5 is heard after token 8 and finds none.
  // Started afresh it goes from the blank to 0, from 0 to 1, and then stops, which spells "hello".
  options.logits = {{{2, kBlank}, picking(8)}, {{5, kBlank}, picking(0)}, {{5, 0}, picking(1)}};
  return options;
}

std::vector<float> rescueAudio() {
  // Five chunks of two frames. The tones fill frames 0–1 and 4–5, each followed by silence, so
  // both spans are four frames or 0.32 s long and start at frames 0 and 4.
  return joined({tone(1000), kSilence, tone(3000), kSilence, kSilence});
}

}  // namespace

TEST_F(MultilingualManagerTest, ProcessRunsWholeChunksAndCompactsAfterSeventeen) {
  Manager unloaded;
  EXPECT_EQ(thrownDescription([&] { unloaded.process(kSilence); }),
            "AsrManager not initialized. Call initialize() first.");
  // The refused call must not keep its samples. Otherwise they would be decoded ahead of the real
  // audio once models are loaded.
  EXPECT_EQ(Testing::stream(unloaded).audioSamples, 0u);

  Manager manager;
  manager.loadModels(write({MultilingualAsset::encoder, MultilingualAsset::decoderJoint}, threeTokens()));
  const int encoderBefore = predictions("encoder");
  // One sample short of a chunk: the audio is stored, no chunk runs and the transcript returned is
  // empty.
  EXPECT_EQ(manager.process(std::vector<float>(kChunk - 1, 0.0f)), "");
  EXPECT_EQ(Testing::processedChunks(manager), 0);
  // Now two whole chunks and one sample: the first hands the second over, the second has none.
  manager.process(std::vector<float>(kChunk + 2, 0.0f));
  EXPECT_EQ(Testing::processedChunks(manager), 2);
  EXPECT_FALSE(Testing::hasPrefetch(manager));
  // Two encoder calls for two chunks: the result prefetched during the first is used for the
  // second and not calculated again.
  EXPECT_EQ(predictions("encoder") - encoderBefore, 2);
  // Consumed samples stay in the buffer and only the offset moves on. Removing them after each
  // chunk would shift the remaining samples every time.
  EXPECT_EQ(Testing::stream(manager).audioOffset, static_cast<std::size_t>(2 * kChunk));

  manager.process(std::vector<float>(14 * kChunk, 0.0f));
  EXPECT_EQ(Testing::stream(manager).audioOffset, static_cast<std::size_t>(16 * kChunk));
  // The buffer now holds 17 chunks and 5 samples. Running the 17th passes the limit, so the
  // consumed part is cut away: the offset returns to 0 and the 5 unread samples remain.
  manager.process(std::vector<float>(kChunk + 4, 0.0f));
  const Testing::StreamView view = Testing::stream(manager);
  EXPECT_EQ(view.processedChunks, 17);
  EXPECT_EQ(view.audioOffset, 0u);
  EXPECT_EQ(view.audioSamples, 5u);
}

TEST_F(MultilingualManagerTest, FinishFlushesAndRecordsTheUtterance) {
  Manager manager;
  manager.loadModels(write({MultilingualAsset::encoder, MultilingualAsset::decoderJoint}, threeTokens()));
  // Nothing is waiting, so finish runs no chunk. Padding an empty buffer would decode a chunk of
  // silence, and with these rows silence produces words.
  EXPECT_EQ(manager.finish(), "");
  EXPECT_EQ(Testing::processedChunks(manager), 0);

  // A single sample is enough for finish to fill up a whole chunk and decode it. That is the one
  // encoder call counted below.
  manager.process({0.0f});
  const int encoderBefore = predictions("encoder");
  const std::vector<sonarelle::TokenTiming> before = manager.getTokenTimings();
  EXPECT_EQ(before.size(), 0u);
  auto [text, timings] = manager.finishWithTokenTimings();
  EXPECT_EQ(text, "hello world");
  EXPECT_EQ(predictions("encoder") - encoderBefore, 1);
  ASSERT_EQ(timings.size(), 3u);
  EXPECT_EQ(timings[2].token, "\u2581world");
  EXPECT_TRUE(manager.getTokenTimings().empty());
  // Three tokens, no language and one chunk. The record outlives the transcript, which finish has
  // just cleared.
  EXPECT_EQ(manager.lastDecodeStats(), (Manager::DecodeStats{3, std::nullopt, 1}));
  EXPECT_EQ(Testing::stream(manager).audioSamples, 0u);

  // Three whole chunks appended, 48 kHz stereo, and no process call: finish runs all three.
  const std::vector<float> audio(3 * 3 * kChunk, 0.0f);
  manager.appendAudio(*sonarelle::testing::bufferOf(audio.data(), audio.size(), 48000, 2));
  manager.setAppendTerminalPunctuation(true);
  EXPECT_EQ(manager.finish(), "");
  // The count runs on across finish: one chunk from before and three now. The decoder also keeps
  // token 2 as its last token, and silence gives only the blank after that, so no token is added.
  // The text stays empty and gets no full stop although the setting is on.
  EXPECT_EQ(manager.lastDecodeStats().processedChunks, 4);
  EXPECT_EQ(manager.lastDecodeStats().tokenCount, 0);
  manager.reset();
  manager.process(kSilence);
  // Partial text is returned as decoded. The capital letter and the full stop are added by finish
  // alone.
  EXPECT_EQ(manager.getPartialTranscript(), "hello world");
  EXPECT_EQ(manager.finish(), "Hello world.");
}

TEST_F(MultilingualManagerTest, RefusedGeometryOrBlankLeavesThePreviousModelsServing) {
  Manager manager;
  const fs::path good = write({MultilingualAsset::encoder, MultilingualAsset::decoderJoint}, threeTokens(), "good");
  manager.loadModels(good);
  const Testing::Models models = Testing::models(manager);
  const std::string metadata = sonarelle::testing::multilingualMetadataJson();
  // The texts to replace must occur in the fixture's metadata exactly as written. If one does not,
  // find returns npos and replace throws out_of_range, so a change of wording there stops the test
  // and does not pass unnoticed.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = metadata;
    return text.replace(text.find(from), from.size(), to);
  };
  const std::string decoder = R"("decoder_hidden": 8, "decoder_layers": 1)";
  const std::pair<std::string, const char*> cases[] = {
      // An LSTM state whose size overflows 32 bits, and one of two 4 GiB arrays.
      {replaced(decoder, R"("decoder_hidden": 46341, "decoder_layers": 46341)"), "decoder_hidden"},
      {replaced(decoder, R"("decoder_hidden": 32768, "decoder_layers": 32768)"), "decoder_hidden"},
      // A blank the joint cannot score, which would make every frame a token.
      {replaced(R"("blank_idx": 16)", R"("blank_idx": -1)"), "blank_idx"},
      {replaced(R"("blank_idx": 16)", R"("blank_idx": 17)"), "blank_idx"},
  };
  const fs::path bad = write({MultilingualAsset::encoder, MultilingualAsset::decoderJoint}, threeTokens(), "bad");
  for (const auto& [text, key] : cases) {
    SCOPED_TRACE(text);
    std::ofstream(bad / "metadata.json", std::ios::trunc) << text;
    EXPECT_EQ(thrownDescription([&] { manager.loadModels(bad); }),
              std::string("ASR processing failed: Invalid multilingual metadata.json value for ") + key);
    // Shared preloading reads metadata by the same rules, so it has to refuse the same files.
    EXPECT_THROW(Manager::preloadShared(bad), sonarelle::ASRError);
    const Testing::Models now = Testing::models(manager);
    // The pointers are compared, so this proves that the very same models are still held and not
    // equal ones loaded again.
    EXPECT_EQ(now.encoder.get(), models.encoder.get());
    EXPECT_EQ(now.decoderJoint.get(), models.decoderJoint.get());
    EXPECT_EQ(Testing::modelDirectory(manager), good);
    EXPECT_EQ(manager.config().blankIdx, kBlank);
    manager.process(kSilence);
    EXPECT_EQ(manager.finish(), "hello world") << "the first directory's models still serve";
    // Returns the decoder to the blank. Without it the next case would start after token 2 and get
    // an empty text from the same silence.
    manager.reset();
  }
}

TEST_F(MultilingualManagerTest, TidyTerminalPunctuation) {
  struct Case {
    std::string text;
    std::optional<std::string> language;
    std::string expected;
  };
  // The text is trimmed, its first letter is put in upper case, also beyond ASCII, and a mark is
  // added unless it already ends in one such as "?" or "…". Chinese and Japanese codes take the
  // ideographic full stop, but the code's case matters, so "ZH" gets a plain one. Text of blanks
  // only is returned untouched.
  const Case cases[] = {
      {"  hello world \n", std::nullopt, "Hello world."},
      {"hola", "es", "Hola."},
      {"\u4F60\u597D", "zh-Hans", "\u4F60\u597D\u3002"},
      {"\u4F60\u597D", "ja", "\u4F60\u597D\u3002"},
      {"\u4F60\u597D", "ZH", "\u4F60\u597D."},
      {"what?", std::nullopt, "What?"},
      {"well\u2026", "en", "Well\u2026"},
      {"\u00E9t\u00E9", "fr", "\u00C9t\u00E9."},
      {"   ", std::nullopt, "   "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Manager::tidyTerminalPunctuation(c.text, c.language), c.expected) << c.text;
  }
}

TEST_F(MultilingualManagerTest, BlankSpanRescueRecoversASpanLiveDecodingMissed) {
  Manager manager;
  manager.loadModels(write({MultilingualAsset::encoder, MultilingualAsset::decoderJoint}, rescueRows()));
  std::vector<std::string> partials;
  manager.setPartialCallback([&](const std::string& text) { partials.push_back(text); });
  manager.process(rescueAudio());
  // The first span held only "."; the second is re-decoded and "hello" goes in at its frame.
  EXPECT_EQ(Testing::tokenIds(manager), (std::vector<int>{8, 0, 1}));
  const std::vector<sonarelle::TokenTiming> timings = Testing::timings(manager);
  ASSERT_EQ(timings.size(), 3u);
  // The second span starts at frame 4, and 4 × 0.08 is 0.32 s. Times of rescued tokens count from
  // the start of the stream, not from that of the span.
  EXPECT_DOUBLE_EQ(timings[1].startTime, 0.32);
  EXPECT_EQ(manager.detectedBlankSpanCount(), 2);
  // Two spans were tried and one counts as rescued. The first gave only ".", which has no words in
  // it, so its result was dropped.
  EXPECT_EQ(manager.blankRescueCount(), 1);
  EXPECT_TRUE(logged("Blank-span rescue found no lexical content in a 0.32s span at frame 0", OSLogType::info));
  EXPECT_TRUE(logged("Blank-span rescue recovered 2 token(s) from a 0.32s span at frame 4", OSLogType::info));
  // The live stream is as if no rescue had run: five chunks, each cache one step further.
  EXPECT_EQ(Testing::lastToken(manager), 8);
  EXPECT_EQ(Testing::processedChunks(manager), 5);
  EXPECT_EQ(Testing::frameBase(manager), 10);
  EXPECT_EQ(manager.chunkCount(), 5);
  for (const double value : values(Testing::cacheChannel(manager))) EXPECT_EQ(value, 5.0);
  // The callback must also report the rescue. If it only followed live tokens, the last partial
  // would lack "hello".
  EXPECT_EQ(partials.back(), manager.getPartialTranscript());
  EXPECT_EQ(manager.finish(), ". hello");
}

TEST_F(MultilingualManagerTest, AnySplitOfTheAudioGivesTheSameStream) {
  const fs::path directory = write({MultilingualAsset::encoder, MultilingualAsset::decoderJoint}, rescueRows());
  const std::vector<float> audio = rescueAudio();
  // Includes each partial in order. Equal outcomes therefore mean that callbacks depend on chunk
  // boundaries alone and not on how the caller cuts the audio.
  struct Outcome {
    std::string text;
    std::vector<sonarelle::TokenTiming> timings;
    std::vector<std::string> partials;
    bool operator==(const Outcome&) const = default;
  };
  const auto run = [&](const std::function<void(Manager&)>& feed) {
    Manager manager;
    manager.loadModels(directory);
    Outcome outcome;
    manager.setPartialCallback([&](const std::string& text) { outcome.partials.push_back(text); });
    feed(manager);
    auto [text, timings] = manager.finishWithTokenTimings();
    outcome.text = text;
    outcome.timings = timings;
    return outcome;
  };
  const auto inPieces = [&](std::size_t size) {
    // size is captured by value because it is a parameter of the outer lambda and is gone once
    // that returns. audio lives in the test and may be taken by reference.
    return [&, size](Manager& m) {
      for (std::size_t i = 0; i < audio.size(); i += size) {
        m.process(std::vector<float>(audio.begin() + static_cast<std::ptrdiff_t>(i),
                                     audio.begin() + static_cast<std::ptrdiff_t>(std::min(audio.size(), i + size))));
      }
    };
  };
  const Outcome whole = run([&](Manager& m) { m.process(audio); });
  EXPECT_EQ(whole.text, ". hello");
  EXPECT_FALSE(whole.partials.empty());
  // Pieces of one sample put every chunk boundary on a call of its own. The other sizes make the
  // boundaries fall inside pieces, at a different place each time.
  EXPECT_EQ(run(inPieces(1)), whole);
  EXPECT_EQ(run(inPieces(1009)), whole);
  EXPECT_EQ(run(inPieces(3331)), whole);
  // Here process is never called: all audio is appended and finish has to run the chunks and the
  // rescues, with the same partials.
  EXPECT_EQ(run([&](Manager& m) { m.appendAudio(*sonarelle::testing::bufferOf(audio.data(), audio.size())); }), whole);
}

TEST_F(MultilingualManagerTest, AFailedCallRepeatedGivesTheCleanUtterance) {
  const fs::path directory = write({MultilingualAsset::encoder, MultilingualAsset::decoderJoint}, rescueRows());
  const std::vector<float> audio = rescueAudio();
  Manager clean;
  clean.loadModels(directory);
  const int start = predictions("decoder_joint");
  clean.process(audio);
  const std::vector<int> ids = Testing::tokenIds(clean);
  const std::vector<sonarelle::TokenTiming> timings = Testing::timings(clean);
  // Includes the decoder calls made by the rescues, so the failures below also hit a rescue and
  // not only live decoding. The number is used for the encoder too; where k goes past the
  // encoder's last call, the run is simply an undisturbed one.
  const int calls = predictions("decoder_joint") - start;
  for (const std::string failing : {"decoder_joint", "encoder"}) {
    for (int k = 1; k <= calls; ++k) {
      SCOPED_TRACE(failing + " call " + std::to_string(k));
      Manager manager;
      manager.loadModels(directory);
      wrapped(failing)->failOnCall(predictions(failing) + k);
      try {
        manager.process(audio);
      } catch (const std::exception&) {
        // No audio is passed again. The failed call had already stored its samples, so sending
        // them twice would repeat them, while an empty call continues at the chunk that failed.
        manager.process({});
      }
      EXPECT_EQ(Testing::tokenIds(manager), ids);
      EXPECT_EQ(Testing::timings(manager), timings);
      EXPECT_EQ(Testing::processedChunks(manager), 5);
      EXPECT_EQ(Testing::frameBase(manager), 10);
    }
  }
}

TEST_F(MultilingualManagerTest, CaptureProcessingAndReadingThreads) {
  Manager manager;
  manager.loadModels(write({MultilingualAsset::encoder, MultilingualAsset::decoderJoint}, rescueRows()));
  const std::vector<float> audio = rescueAudio();
  // Atomic because three threads use it: the capture thread sets it, and the reader and the
  // processing loop end on it.
  std::atomic<bool> captured{false};
  std::thread capture([&] {
    for (std::size_t i = 0; i < audio.size(); i += 640) {
      const std::size_t n = std::min<std::size_t>(640, audio.size() - i);
      manager.appendAudio(*sonarelle::testing::bufferOf(audio.data() + i, n));
    }
    captured = true;
  });
  std::thread reader([&] {
    while (!captured) {
      (void)manager.getPartialTranscript();
      (void)manager.getTokenTimings();
      (void)manager.chunkCount();
    }
  });
  while (!captured) manager.process({});
  capture.join();
  reader.join();
  // After the flag is set some audio may still be unprocessed, so finish takes the rest. The text
  // must match the single-threaded one whatever the timing was.
  EXPECT_EQ(manager.finish(), ". hello");
}

// --- Shared model sets ---

TEST_F(MultilingualManagerTest, PreloadingASharedSet) {
  using A = MultilingualAsset;
  struct Case {
    const char* name;
    std::vector<MultilingualAsset> assets;
    // Shared sets are checked more strictly than loadModels, which accepts an encoder without a
    // decode path and leaves the failure to the first chunk. Here an incomplete directory is
    // refused at once, before several recognisers depend on it.
    std::string error;  // empty: loads
    std::vector<bool> present;  // decoder, joint, B1, B2, B3, batched
  };
  const Case cases[] = {
      {"lean B2", {A::encoder, A::decoderJointArgmax}, "", {false, false, false, true, false, false}},
      {"B2 kept over B1", {A::encoder, A::decoderJointArgmax, A::decoderJoint, A::decoder, A::joint}, "",
       {true, true, false, true, false, false}},
      {"bare pair and batched joint", {A::encoder, A::decoder, A::joint, A::jointNoEncProjBatched}, "",
       {true, true, false, false, false, true}},
      {"decoder alone", {A::encoder, A::decoder}, "ASR processing failed: No decode path in ", {}},
      {"batched joint without the bare pair", {A::encoder, A::decoderJoint, A::jointNoEncProjBatched},
       "ASR processing failed: Smart-spec asset joint_noencproj_batched present but bare decoder/joint missing "
       "\u2014 K=4 needs both. Either add them or remove the smart-spec asset.",
       {}},
      {"no encoder", {A::decoderJoint}, "ASR processing failed: Neither encoder.mlmodelc nor encoder.mlpackage found in ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path directory = write(c.assets, {}, c.name);
    if (!c.error.empty()) {
      // Only the beginning is compared, as some of the messages end with the directory's path.
      EXPECT_EQ(thrownDescription([&] { Manager::preloadShared(directory); }).rfind(c.error, 0), 0u);
      continue;
    }
    const sonarelle::SharedNemotronMultilingualModels set = Manager::preloadShared(directory);
    EXPECT_EQ((std::vector<bool>{set.decoder != nullptr, set.joint != nullptr, set.decoderJoint != nullptr,
                                 set.decoderJointArgmax != nullptr, set.decoderJointNoEncProj != nullptr,
                                 set.jointNoEncProjBatched != nullptr}),
              c.present);
    EXPECT_NE(set.tokenizer, nullptr);
  }
  // The log is not cleared between the cases, so this counts over all of them: just one case both
  // loads and lacks the bare pair.
  EXPECT_EQ(count("Lean B1 ship: bare decoder/joint omitted; using fused decode path only."), 1u);
  EXPECT_TRUE(logged("Shared models preload complete \u2014 ready for N consumers", OSLogType::info));

  // Packages are compiled for the load only: nothing stays beside them.
  MultilingualFixtureOptions packages;
  packages.packages = true;
  const fs::path packaged = write({A::encoder, A::decoderJoint}, packages, "packages");
  EXPECT_NE(Manager::preloadShared(packaged).decoderJoint, nullptr);
  // loadModels would have left the compiled copy beside the package. Here it is only a means for
  // loading, so the next preload compiles again.
  EXPECT_FALSE(platform::FileManager::fileExists(packaged / "encoder.mlmodelc"));
  EXPECT_TRUE(logged("Compiled + loaded shared decoder_joint.mlpackage", OSLogType::info));
}

TEST_F(MultilingualManagerTest, BindingToASharedSet) {
  using A = MultilingualAsset;
  const sonarelle::SharedNemotronMultilingualModels stateful =
      Manager::preloadShared(write({A::statefulEncoder, A::decoder, A::joint}, threeTokens(), "stateful"));
  EXPECT_TRUE(stateful.encoderIsStateful);
  const sonarelle::SharedNemotronMultilingualModels stateless =
      Manager::preloadShared(write({A::encoder, A::decoderJoint}, threeTokens(), "stateless"));
  EXPECT_FALSE(stateless.encoderIsStateful);

  Manager manager;
  // A prompt chosen before binding is replaced by the set's default of 0, as with loadModels. The
  // vocabulary, in contrast, is kept and takes effect once the set brings its tokenizer.
  manager.setPromptId(3);
  manager.setCustomVocabulary({term("new york")});
  EXPECT_FALSE(Testing::hasBias(manager));  // no tokenizer yet
  // Taken after both preloads. Binding must not run the shared encoder, since another recogniser
  // may be using the same set.
  const int encoderCalls = predictions("encoder");
  manager.loadFromShared(stateful);
  EXPECT_EQ(predictions("encoder"), encoderCalls);  // no warm-up, no prediction
  EXPECT_EQ(manager.promptId(), 0);
  EXPECT_TRUE(Testing::hasBias(manager));
  EXPECT_FALSE(Testing::modelDirectory(manager).has_value());
  // The model is shared but the state object belongs to this recogniser. Two streams on one state
  // would write into each other's cache.
  EXPECT_NE(Testing::encoderState(manager), nullptr);
  EXPECT_EQ(Testing::models(manager).encoder, stateful.encoder);

  manager.loadFromShared(stateless);
  // Binding again replaces everything from the earlier set. A state or a bare decoder left over
  // would be used with models it does not belong to.
  EXPECT_EQ(Testing::encoderState(manager), nullptr);
  EXPECT_EQ(Testing::models(manager).decoder, nullptr);
  EXPECT_EQ(Testing::models(manager).decoderJoint, stateless.decoderJoint);
  manager.setCustomVocabulary({});
  manager.process(kSilence);
  EXPECT_EQ(manager.finish(), "hello world");
}

TEST_F(MultilingualManagerTest, TwoRecognisersOnOneSetRunApart) {
  const sonarelle::SharedNemotronMultilingualModels set = Manager::preloadShared(
      write({MultilingualAsset::encoder, MultilingualAsset::decoderJoint}, rescueRows()));
  const std::vector<float> first = rescueAudio();
  // The tones come in the opposite order, so the two texts differ. If the threads mixed up their
  // states, a result would no longer match its own reference.
  const std::vector<float> second = joined({tone(3000), kSilence, kSilence, tone(1000), kSilence});
  const auto transcribe = [&](const std::vector<float>& audio) {
    Manager manager;
    manager.loadFromShared(set);
    for (std::size_t i = 0; i < audio.size(); i += 1000) {
      manager.process(std::vector<float>(audio.begin() + static_cast<std::ptrdiff_t>(i),
                                         audio.begin() + static_cast<std::ptrdiff_t>(std::min(audio.size(), i + 1000))));
    }
    auto [text, timings] = manager.finishWithTokenTimings();
    return std::make_pair(text, timings);
  };
  const auto soloFirst = transcribe(first);
  const auto soloSecond = transcribe(second);
  EXPECT_NE(soloFirst.first, soloSecond.first);
  // Repeated to give the threads several chances to overlap. Each call of transcribe makes its own
  // recogniser, so the set is all they share.
  for (int round = 0; round < 3; ++round) {
    std::pair<std::string, std::vector<sonarelle::TokenTiming>> a, b;
    std::thread one([&] { a = transcribe(first); });
    std::thread two([&] { b = transcribe(second); });
    one.join();
    two.join();
    EXPECT_EQ(a, soloFirst);
    EXPECT_EQ(b, soloSecond);
  }
}

TEST_F(MultilingualManagerTest, CancellationStopsBeforeTheNextChunkAndKeepsTheRest) {
  Manager manager;
  manager.loadModels(write({MultilingualAsset::encoder, MultilingualAsset::decoderJoint}, rescueRows()));
  std::atomic<bool> started{false};
  std::atomic<const platform::Task*> running{nullptr};
  // The first chunk's partial cancels the processing task.
  manager.setPartialCallback([&](const std::string&) {
    // The pointer is null until the task has been constructed, hence the check. The cancellation
    // comes from inside the first chunk, which is still completed.
    if (const platform::Task* task = running.load()) task->cancel();
  });
  std::exception_ptr thrown;
  platform::Task task([&] {
    while (!started) std::this_thread::yield();
    try {
      manager.process(rescueAudio());
    } catch (...) {
      // Kept and examined outside the task, where gtest can check its type. value() waits for the
      // body to end, so the pointer is complete by then.
      thrown = std::current_exception();
    }
  });
  // Order matters: the task waits for started, so the pointer must be stored first. Otherwise the
  // first partial could find null, nothing would be cancelled and the whole audio would run
  // through.
  running = &task;
  started = true;
  task.value();
  ASSERT_NE(thrown, nullptr);
  EXPECT_THROW(std::rethrow_exception(thrown), platform::CancellationError);
  EXPECT_EQ(Testing::processedChunks(manager), 1);
  // One chunk was consumed and the other four remain in the buffer. Cancellation loses no audio.
  EXPECT_EQ(Testing::stream(manager).audioOffset, static_cast<std::size_t>(kChunk));
  manager.setPartialCallback(nullptr);
  // This call runs outside the cancelled task, so it continues with the stored chunks and reaches
  // the text of an undisturbed run.
  manager.process({});
  EXPECT_EQ(manager.finish(), ". hello");
}

TEST_F(MultilingualManagerTest, AStatefulEncoderIsNeverPrefetched) {
  Manager manager;
  manager.loadModels(write({MultilingualAsset::statefulEncoder, MultilingualAsset::decoderJoint}, threeTokens()));
  ASSERT_NE(Testing::encoderState(manager), nullptr);
  // A successor is offered and must be ignored. A stateful encoder changes its cache in place, so
  // running it ahead would alter the state before this chunk is done, with no old value to return
  // to.
  Testing::processChunk(manager, kSilence, kSilence);
  EXPECT_FALSE(Testing::hasPrefetch(manager));
  EXPECT_EQ(Testing::tokenIds(manager), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(Testing::processedChunks(manager), 1);
}

TEST_F(MultilingualManagerTest, AMissingOutputFailsWithItsPathsMessage) {
  using A = MultilingualAsset;
  struct Case {
    std::vector<MultilingualAsset> assets;
    // The model to damage, the output taken away and the message that names the decode path. The
    // same model gives different messages on different paths: "decoder" fails as the bare decoder
    // or as the speculative one, "decoder_joint" as the fused step or as the step that drains a
    // window after a hit.
    std::string model, output, message;
  };
  const Case cases[] = {
      {{A::encoder, A::decoderJoint}, "encoder", "encoded", "Encoder failed to produce output"},
      {{A::encoder, A::decoderJoint}, "decoder_joint", "c_out", "Fused decoder_joint failed"},
      {{A::encoder, A::decoderJointArgmax}, "decoder_joint_argmax", "token_id", "Triple-fused decoder_joint_argmax failed"},
      {{A::encoder, A::decoderJointNoEncProj}, "decoder_joint_noencproj", "logits",
       "B3+B1 fused decoder_joint_noencproj failed"},
      {{A::encoder, A::decoder, A::joint}, "decoder", "h_out", "Decoder failed"},
      {{A::encoder, A::decoder, A::joint}, "joint", "logits", "Joint failed"},
      {{A::encoder, A::decoder, A::joint, A::jointNoEncProjBatched}, "joint_noencproj_batched", "logits",
       "Speculative joint_noencproj_batched failed"},
      {{A::encoder, A::decoder, A::joint, A::jointNoEncProjBatched}, "decoder", "decoder_out", "Speculative decoder failed"},
      {{A::encoder, A::decoder, A::decoderJoint, A::jointNoEncProjBatched}, "decoder_joint", "h_out", "Drain B1 failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model + " without " + c.output);
    Manager manager;
    manager.loadModels(write(c.assets, threeTokens(), c.model + "-" + c.output));
    // Applied after the load, so the warm-up still sees complete outputs and the first call
    // without this one belongs to the chunk.
    wrapped(c.model)->setOutputTransform(platform::removingFeature(c.output));
    EXPECT_EQ(thrownDescription([&] { Testing::processChunk(manager, kSilence); }), "ASR processing failed: " + c.message);
    // Even where steps succeeded before the failure, nothing of them may remain: no token, no
    // counted chunk, and the last token still the blank.
    EXPECT_TRUE(Testing::tokenIds(manager).empty());
    EXPECT_EQ(Testing::processedChunks(manager), 0);
    EXPECT_EQ(Testing::lastToken(manager), kBlank);
  }
}

TEST_F(MultilingualManagerTest, TokenTimesCountFromTheFrameBase) {
  Manager manager;
  manager.loadModels(write({MultilingualAsset::encoder, MultilingualAsset::decoderJoint}, threeTokens()));
  // Stands for a stream that is 25 frames old. The first token then starts at 25 × 0.08 = 2.0 s
  // and ends one frame later, and the chunk's two frames move the base to 27.
  Testing::setFrameBase(manager, 25);
  Testing::processChunk(manager, kSilence);
  const std::vector<sonarelle::TokenTiming> timings = Testing::timings(manager);
  ASSERT_FALSE(timings.empty());
  EXPECT_DOUBLE_EQ(timings[0].startTime, 2.0);
  EXPECT_DOUBLE_EQ(timings[0].endTime, 2.08);
  EXPECT_EQ(Testing::frameBase(manager), 27);
}
