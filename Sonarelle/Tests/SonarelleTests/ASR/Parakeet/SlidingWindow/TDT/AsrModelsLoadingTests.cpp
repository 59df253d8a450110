// Loading TDT model sets: through the model hub (a loopback hub, or offline from a warm
// cache), from a plain folder, and the encoder ladder of a multi-function encoder.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "ASR/Parakeet/SlidingWindow/TDT/AsrModels.h"
#include "ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.h"
#include "Foundation/FileWriting.h"
#include "ScopedOperatingSystemVersion.h"
#include "TdtModelSetTestCase.h"
#include "ThrownError.h"

namespace sonarelle::testing {
namespace {

using platform::MLComputeUnits;
using platform::MLModelConfiguration;

// The tests vary just these two fields, because which model follows the set's configuration, and
// which one has its own rule, shows in the units and the low-precision flag.
MLModelConfiguration configurationWith(MLComputeUnits units, bool allowLowPrecision) {
  MLModelConfiguration configuration;
  configuration.computeUnits = units;
  configuration.allowLowPrecisionAccumulationOnGPU = allowLowPrecision;
  return configuration;
}

// The tests work on state from the base fixture: sets are written to a cache folder or published
// under `tree` for the hub, then loaded, then judged by the returned set, the recorded loads, the
// hub's requests and the captured log. The recorded loads and requests add up over a whole test,
// so a test with several steps notes a count first and compares against it, while the log is
// emptied with `capture.clear()` where an earlier line could satisfy a later check.
class AsrModelsLoadingTests : public TdtModelSetTestCase {
 protected:
  // The units each loaded file got, by file name (the last load of a name wins).
  std::map<std::string, MLComputeUnits> unitsByName() const {
    std::map<std::string, MLComputeUnits> units;
    // Assigning through `operator[]` overwrites, so the units of an earlier load under the same
    // file name are lost. The ladder test therefore reads the encoder's units from the set, as the
    // ladder functions are loaded from the encoder's path too.
    for (const auto& model : loads()) units[model.path.filename().string()] = model.units;
    return units;
  }
};

TEST_F(AsrModelsLoadingTests, FusedVersionLoadsThreeModelsAndTheCtcHeadFromItsRepository) {
  publishTdtModelSet(tree, {.version = AsrModelVersion::tdtCtc110m});
  publishCtcHeadRepository(tree);
  const fs::path folder = cacheFolder(AsrModelVersion::tdtCtc110m);
  // Atomic, so that the counts hold even if progress is reported from another thread than the one
  // that checks them.
  std::atomic<int> reports{0};
  std::atomic<bool> finished{false};
  const AsrModels set =
      AsrModels::load(folder, std::nullopt, AsrModelVersion::tdtCtc110m,
                      ParakeetEncoderPrecision::int8, std::nullopt, [&](const DownloadProgress& p) {
                        ++reports;
                        // The flag stays set once raised, and only a report of exactly 1.0 raises
                        // it; a last report of 0.99 would fail the test.
                        if (p.fractionCompleted == 1.0) finished = true;
                      });
  // Comparing vectors fixes the order as well as the names: the head comes last, which is why the
  // next check finds it at index 3.
  EXPECT_EQ(loadedNames(), (std::vector<std::string>{"Preprocessor.mlmodelc", "Decoder.mlmodelc",
                                                     "JointDecision.mlmodelc", "CtcHead.mlmodelc"}));
  // The fetched head stays in the folder of its own repository and is not copied into the set's
  // folder.
  EXPECT_EQ(loads()[3].path.parent_path(), models / "parakeet-ctc-110m-coreml");
  for (const auto& model : loads()) EXPECT_EQ(model.units, MLComputeUnits::cpuAndNeuralEngine);
  // The fused version has no encoder file of its own, so the null encoder is a valid result here,
  // and without an encoder there is nothing to build a ladder from.
  EXPECT_EQ(set.encoder, nullptr);
  EXPECT_TRUE(set.encoderLadder.empty());
  ASSERT_NE(set.ctcHead, nullptr);
  EXPECT_EQ(set.version, AsrModelVersion::tdtCtc110m);
  EXPECT_FALSE(set.usesSplitFrontend());
  EXPECT_EQ(set.vocabulary.size(), 1024u);
  // No configuration was passed, so these two values are the defaults that `load` fills in.
  EXPECT_EQ(set.configuration.computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(set.configuration.allowLowPrecisionAccumulationOnGPU);
  EXPECT_GT(reports.load(), 0);
  EXPECT_TRUE(finished.load());
  for (const char* line :
       {"Loaded Preprocessor.mlmodelc with compute units: cpuAndNeuralEngine",
        "Loaded JointDecision.mlmodelc", "[Beta] Loaded CTC head model from HF repo",
        "Successfully loaded all ASR models with optimized compute units"}) {
    EXPECT_TRUE(logged(line)) << line;
  }
  EXPECT_TRUE(logged("Loading ASR models from: " + folder.string()));

  // A warm cache asks the hub for nothing.
  const std::size_t requests = hub.requests().size();
  // The first load did send requests, so the count before and after is compared instead of
  // expecting none. A head here also shows that its repository was cached along with the set.
  EXPECT_NE(AsrModels::load(folder, std::nullopt, AsrModelVersion::tdtCtc110m).ctcHead, nullptr);
  EXPECT_EQ(hub.requests().size(), requests);
}

TEST_F(AsrModelsLoadingTests, CtcHeadLocalThenFromItsRepositoryElseNone) {
  const fs::path folder = writeCachedSet({.version = AsrModelVersion::tdtCtc110m});
  const fs::path local = folder / "CtcHead.mlmodelc";
  // Every step loads the same folder with the same arguments, so only what lies on disk, what the
  // hub offers and the offline switch can change the outcome.
  const auto load = [&] { return AsrModels::load(folder, std::nullopt, AsrModelVersion::tdtCtc110m); };

  writeFixtureStandInModel(local);
  EXPECT_NE(load().ctcHead, nullptr);
  EXPECT_TRUE(logged("[Beta] Loaded CTC head model from local directory"));
  // No request at all: a local head that loads ends the search before the repository is asked.
  EXPECT_TRUE(hub.requests().empty());

  // A local head that fails to load: the repository's.
  capture.clear();
  // Taking out one file leaves the model directory in place, so the head is found and then fails
  // to load. Removing the whole directory would test the other case, a head that is not there,
  // which is the next step.
  fs::remove(local / "model.mil");
  publishCtcHeadRepository(tree);
  EXPECT_NE(load().ctcHead, nullptr);
  EXPECT_TRUE(logged("CTC head model found but failed to load: " + local.string()));
  EXPECT_TRUE(logged("[Beta] Loaded CTC head model from HF repo"));

  // The repository unreachable: the set comes without a head.
  capture.clear();
  fs::remove_all(local);
  fs::remove_all(tree);
  // The step before cached the repository's head here. If it stayed, the load would find it and
  // never notice that the hub has nothing to offer.
  fs::remove_all(models / "parakeet-ctc-110m-coreml");
  const AsrModels withoutHead = load();
  EXPECT_EQ(withoutHead.ctcHead, nullptr);
  // A missing head is not an error: the other models still arrive and the reason goes only to the
  // log.
  EXPECT_NE(withoutHead.joint, nullptr);
  EXPECT_TRUE(loggedStartingWith("CTC head model not available: "));

  // Offline as well, without a request.
  capture.clear();
  ModelHub::setOfflineMode(true);
  // Counted after the failed attempts above, which may have asked the hub; only requests made from
  // here on would break the check.
  const std::size_t requests = hub.requests().size();
  EXPECT_EQ(load().ctcHead, nullptr);
  EXPECT_TRUE(loggedStartingWith("CTC head model not available: "));
  EXPECT_EQ(hub.requests().size(), requests);
  // The split versions never look for a head.
  writeCachedSet({.version = AsrModelVersion::v2});
  // This head could be loaded, so a null result can only mean that the version does not look for
  // one. The offline switch is still on, so the set itself comes from the cache.
  writeFixtureStandInModel(cacheFolder(AsrModelVersion::v2) / "CtcHead.mlmodelc");
  EXPECT_EQ(AsrModels::load(cacheFolder(AsrModelVersion::v2), std::nullopt, AsrModelVersion::v2).ctcHead,
            nullptr);
}

TEST_F(AsrModelsLoadingTests, Tamsic25EncoderRunsOnTheGpuOrTheCpu) {
  const fs::path folder = writeCachedSet({.version = AsrModelVersion::tamsic25});
  // The units are passed as the explicit encoder argument here, and such a request is refused
  // instead of being changed. The two checks below show that the refusal comes before any model is
  // loaded or the hub is asked.
  EXPECT_EQ(thrownDescription([&] {
              AsrModels::load(folder, std::nullopt, AsrModelVersion::tamsic25,
                              ParakeetEncoderPrecision::int8, MLComputeUnits::cpuAndNeuralEngine);
            }),
            "Failed to load ASR models: Tamsic-2.5 supports the GPU encoder or CPU-only "
            "diagnostics; ANE encoder parity is not validated. Use encoderComputeUnits: "
            ".cpuAndGPU.");
  EXPECT_TRUE(loads().empty());
  EXPECT_TRUE(hub.requests().empty());

  // The same units given through the configuration are no error: the encoder is moved to
  // cpuAndGPU, while the decoder keeps cpuAndNeuralEngine as configured.
  const AsrModels gpu = AsrModels::load(
      folder, configurationWith(MLComputeUnits::cpuAndNeuralEngine, true), AsrModelVersion::tamsic25);
  EXPECT_EQ(gpu.encoder->configuration().computeUnits, MLComputeUnits::cpuAndGPU);
  EXPECT_EQ(gpu.decoder->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(logged("Loaded Encoder.mlmodelc with compute units: cpuAndGPU"));
  // A CPU-only configuration does reach the encoder; it is not raised to the GPU.
  const AsrModels cpu = AsrModels::load(folder, configurationWith(MLComputeUnits::cpuOnly, true),
                                        AsrModelVersion::tamsic25);
  EXPECT_EQ(cpu.encoder->configuration().computeUnits, MLComputeUnits::cpuOnly);
}

TEST_F(AsrModelsLoadingTests, MacOS15VersionsNeedIt) {
  // In force until the end of the test, so the Ultra load at the bottom also runs as macOS 14.6.
  const platform::testing::ScopedOperatingSystemVersion macOS14({14, 6, 0});
  const std::pair<AsrModelVersion, const char*> versions[] = {
      {AsrModelVersion::redux, "Parakeet Redux"}, {AsrModelVersion::tamsic2, "Tamsic-2"},
      {AsrModelVersion::tamsic25, "Tamsic-2.5"},  {AsrModelVersion::velm3, "Velm 3.0"},
      {AsrModelVersion::velm3Clean, "Velm 3.0 Clean"}};
  for (const auto& [version, name] : versions) {
    SCOPED_TRACE(name);
    // A full set lies on disk, which leaves the system version as the only reason to fail.
    const fs::path folder = writeCachedSet({.version = version});
    // All three ways in must refuse with the same text. They are run in this loop pass, while the
    // folder and version they capture by reference still exist.
    for (const auto& attempt : std::vector<std::function<void()>>{
             [&] { AsrModels::load(folder, std::nullopt, version); },
             [&] { AsrModels::loadLocal(folder, version); },
             [&] { AsrModels::downloadAndLoad(folder, std::nullopt, version); }}) {
      EXPECT_EQ(thrownDescription(attempt),
                std::string("Failed to load ASR models: ") + name +
                    " requires iOS 18 / macOS 15 (its compressed encoder uses iOS 18 Core ML "
                    "ops). Use AsrModelVersion.ultra on iOS 17 / macOS 14.");
    }
  }
  // Checked after all versions and attempts: the refusal comes before any file is loaded, and even
  // `downloadAndLoad` gives up before it contacts the hub.
  EXPECT_TRUE(loads().empty());
  EXPECT_TRUE(hub.requests().empty());

  // Ultra loads; below macOS 15 its encoder has no ladder.
  const fs::path ultra = writeCachedSet({.version = AsrModelVersion::ultra});
  // Puts an encoder with ladder functions in place of the plain one, so the empty ladder below is
  // due to the system version and not to an encoder without functions.
  writeFixtureLadderEncoder(ultra / "Encoder.mlmodelc");
  const AsrModels set = AsrModels::load(ultra, std::nullopt, AsrModelVersion::ultra);
  EXPECT_NE(set.encoder, nullptr);
  EXPECT_TRUE(set.encoderLadder.empty());
}

TEST_F(AsrModelsLoadingTests, EncoderLadderOfAMultiFunctionEncoder) {
  const fs::path folder = writeCachedSet({.version = AsrModelVersion::v3});
  writeFixtureLadderEncoder(folder / "Encoder.mlmodelc");
  const AsrModels set =
      AsrModels::load(folder, configurationWith(MLComputeUnits::cpuAndGPU, false),
                      AsrModelVersion::v3, ParakeetEncoderPrecision::int8, MLComputeUnits::all);
  // An assertion that ends the test, because the loops below index three rungs.
  ASSERT_EQ(set.encoderLadder.size(), 3u);
  // Mel frames are 100 per second plus one: 5.0 s gives 5 * 100 + 1 = 501, and 15.0 s gives 1501.
  // The seconds are whole numbers, which a double holds exactly, so comparing them with equality
  // is sound.
  const std::pair<double, int> rungs[] = {{5.0, 501}, {10.0, 1001}, {15.0, 1501}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(set.encoderLadder[i].seconds, rungs[i].first);
    EXPECT_EQ(set.encoderLadder[i].melFrames, rungs[i].second);
  }
  // The rung as long as the full encoder is the full encoder; the others are its functions.
  EXPECT_EQ(set.encoderLadder[2].model, set.encoder);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& configuration = set.encoderLadder[i].model->configuration();
    // The function name carries the length in milliseconds, so the 5.0 s rung comes from
    // enc_5000ms.
    EXPECT_EQ(configuration.functionName, i == 0 ? "enc_5000ms" : "enc_10000ms");
    // The rungs follow the explicit encoder units, not the cpuAndGPU of the configuration, and
    // they allow low precision although the configuration passed in says false.
    EXPECT_EQ(configuration.computeUnits, MLComputeUnits::all);
    EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
  }
  // Decoys are never loaded; the broken function is skipped with its warning.
  std::set<std::string> functions;
  for (const auto& model : loads()) {
    if (model.functionName) functions.insert(*model.functionName);
  }
  // An exact set, so each absence counts as well: enc_15000ms is not loaded because the full
  // encoder serves that rung, and enc_12000ms has no recorded load because it failed.
  EXPECT_EQ(functions, (std::set<std::string>{"enc_5000ms", "enc_10000ms"}));
  EXPECT_TRUE(loggedStartingWith("Encoder function enc_12000ms failed to load: "));
  EXPECT_TRUE(loggedStartingWith("Loaded encoder function enc_5000ms in "));
  EXPECT_TRUE(logged("Encoder ladder: 5.0 s, 10.0 s, 15.0 s"));

  // Every model's units: the preprocessor on the CPU, the encoder as requested, the networks
  // as configured.
  const auto units = unitsByName();
  EXPECT_EQ(units.at("Preprocessor.mlmodelc"), MLComputeUnits::cpuOnly);
  // Read from the set and not from the map, where a ladder function's load may have replaced the
  // full encoder's entry.
  EXPECT_EQ(set.encoder->configuration().computeUnits, MLComputeUnits::all);
  EXPECT_EQ(units.at("Decoder.mlmodelc"), MLComputeUnits::cpuAndGPU);
  EXPECT_EQ(units.at("JointDecisionv3.mlmodelc"), MLComputeUnits::cpuAndGPU);
  EXPECT_EQ(set.configuration.computeUnits, MLComputeUnits::cpuAndGPU);

  // Without a full encoder to compare with, every rung is loaded; a plain or missing encoder
  // has no ladder.
  const auto loaded =
      AsrModels::loadEncoderLadder(folder / "Encoder.mlmodelc", MLComputeUnits::cpuOnly, nullptr);
  ASSERT_EQ(loaded.size(), 3u);
  // The longest rung now carries a function name of its own, unlike above, where it was the full
  // encoder itself.
  EXPECT_EQ(loaded[2].model->configuration().functionName, "enc_15000ms");
  EXPECT_EQ(loaded[2].melFrames, 1501);
  writeFixtureEncoder(temp / "Plain.mlmodelc", 1024, EncoderLayout::hiddenMajor);
  EXPECT_TRUE(AsrModels::loadEncoderLadder(temp / "Plain.mlmodelc", MLComputeUnits::cpuOnly,
                                           set.encoder)
                  .empty());
  // A path that does not exist gives an empty ladder and does not throw, so a caller needs no
  // check beforehand.
  EXPECT_TRUE(AsrModels::loadEncoderLadder(temp / "Missing.mlmodelc", MLComputeUnits::cpuOnly,
                                           set.encoder)
                  .empty());
}

TEST_F(AsrModelsLoadingTests, ModelMissingFromTheFetchResult) {
  // A runtime that hands out no model for one file.
  struct Row {
    AsrModelVersion version;
    // The file whose model is withheld; it is matched by file name alone.
    const char* file;
    // The text after the common prefix "Failed to load ASR models: ", which the check adds.
    const char* message;
  };
  // The joint model appears twice because its file name and its message depend on the version: the
  // v3 text adds the hint to delete the models directory, the v2 text does not. The encoder row
  // needs a version with a split frontend, and the preprocessor row covers the fused one.
  const Row rows[] = {
      {AsrModelVersion::v3, "JointDecisionv3.mlmodelc",
       "Failed to load joint model JointDecisionv3.mlmodelc (required for v3; delete the models "
       "directory to force a fresh download)"},
      {AsrModelVersion::v2, "JointDecision.mlmodelc", "Failed to load joint model JointDecision.mlmodelc"},
      {AsrModelVersion::v2, "Decoder.mlmodelc", "Failed to load decoder model"},
      {AsrModelVersion::tdtJa, "Encoder.mlmodelc",
       "Failed to load encoder model (required for split frontend)"},
      {AsrModelVersion::tdtCtc110m, "Preprocessor.mlmodelc", "Failed to load preprocessor model"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    const fs::path folder = writeCachedSet({.version = row.version});
    // The set on disk is complete, so the failure comes from the null model and not from a missing
    // file. The hook ends with each pass of the loop, so the next row withholds only its own file.
    const platform::ScopedModelLoadHook withoutModel(
        [&](std::shared_ptr<platform::MLModel> model, const fs::path& path) {
          return path.filename() == row.file ? nullptr : model;
        });
    EXPECT_EQ(thrownDescription([&] { AsrModels::load(folder, std::nullopt, row.version); }),
              std::string("Failed to load ASR models: ") + row.message);
  }
}

TEST_F(AsrModelsLoadingTests, VocabularyOfALoadedSet) {
  // The regular pieces take the ids 0 to 8191. The extra piece at 8192 must be kept as well, which
  // makes 8193 entries.
  const fs::path folder = writeCachedSet({.version = AsrModelVersion::v3,
                                          .vocabularyFormat = VocabularyFormat::object,
                                          .pieces = {{8192, "\u2581extra"}}});
  const AsrModels set = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3);
  EXPECT_EQ(set.vocabulary.size(), 8193u);
  EXPECT_EQ(set.vocabulary.at(8192), "\u2581extra");

  // A vocabulary without entries would make every transcription an empty text.
  for (const char* text : {"[]", "{\"x\": \"a\"}"}) {
    SCOPED_TRACE(text);
    // Both texts are valid JSON but yield no entry: the array is empty, and the key "x" of the
    // object is not a token id. They must end in the same error instead of an empty vocabulary.
    platform::writeAtomically(folder / "parakeet_vocab.json", text);
    EXPECT_EQ(thrownDescription([&] { AsrModels::load(folder, std::nullopt, AsrModelVersion::v3); }),
              "Failed to load ASR models: Vocabulary file has unexpected format");
  }
  // The models load; the missing vocabulary ends the load.
  fs::remove(folder / "parakeet_vocab.json");
  // A missing file is a different error from an unusable one: the text has no "Failed to load ASR
  // models: " prefix and names the file and its full path.
  EXPECT_EQ(thrownDescription([&] { AsrModels::load(folder, std::nullopt, AsrModelVersion::v3); }),
            "ASR model 'parakeet_vocab.json' not found at: " +
                (folder / "parakeet_vocab.json").string());
}

TEST_F(AsrModelsLoadingTests, LoadLocalReadsAPlainFolder) {
  const fs::path folder = temp / "plain";
  // Without the revision marker, which a local folder does not need.
  TdtModelSetOptions options{.version = AsrModelVersion::v3,
                             .vocabularyFormat = VocabularyFormat::object,
                             .writeRevisionMarker = false};
  writeTdtModelSet(folder, options);

  const AsrModels set = AsrModels::loadLocal(
      folder, AsrModelVersion::v3, configurationWith(MLComputeUnits::cpuAndGPU, false),
      ParakeetEncoderPrecision::int8, MLComputeUnits::all);
  // The order matters further down, where the decoder is missing and only the models before it may
  // have been loaded.
  EXPECT_EQ(loadedNames(), (std::vector<std::string>{"Encoder.mlmodelc", "Preprocessor.mlmodelc",
                                                     "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}));
  const auto units = unitsByName();
  EXPECT_EQ(units.at("Encoder.mlmodelc"), MLComputeUnits::all);
  // With a separate encoder the preprocessor stays on the CPU even though the configuration asks
  // for cpuAndGPU; the fused version below differs.
  EXPECT_EQ(units.at("Preprocessor.mlmodelc"), MLComputeUnits::cpuOnly);
  EXPECT_EQ(units.at("Decoder.mlmodelc"), MLComputeUnits::cpuAndGPU);
  EXPECT_EQ(units.at("JointDecisionv3.mlmodelc"), MLComputeUnits::cpuAndGPU);
  // The flag of the configuration reaches every model here, the encoder included.
  for (const auto& model : loads()) EXPECT_FALSE(model.allowLowPrecision);
  EXPECT_TRUE(set.encoderLadder.empty());
  EXPECT_EQ(set.ctcHead, nullptr);
  EXPECT_EQ(set.vocabulary.size(), 8192u);
  EXPECT_TRUE(hub.requests().empty());
  const AsrModels defaults = AsrModels::loadLocal(folder, AsrModelVersion::v3);
  EXPECT_EQ(defaults.configuration.computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(defaults.configuration.allowLowPrecisionAccumulationOnGPU);

  // Every id below the blank must have a piece; checked before any model loads.
  const std::size_t loadsBefore = loads().size();
  auto vocabulary = fixtureVocabulary(options);
  // Leaves a hole in the middle, with 8191 of 8192 ids present, so the check has to look at the
  // ids and cannot stop at a vocabulary that is merely not empty.
  vocabulary.erase(77);
  platform::writeAtomically(folder / "parakeet_vocab.json",
                            vocabularyJSON(vocabulary, VocabularyFormat::object));
  const std::string coverage =
      "Failed to load ASR models: Local vocabulary must contain every token before the blank ID";
  EXPECT_EQ(thrownDescription([&] { AsrModels::loadLocal(folder, AsrModelVersion::v3); }), coverage);
  platform::writeAtomically(folder / "parakeet_vocab.json", "[]");
  // The empty vocabulary meets the coverage rule here, while `load` reports the same text as an
  // unexpected format.
  EXPECT_EQ(thrownDescription([&] { AsrModels::loadLocal(folder, AsrModelVersion::v3); }), coverage);
  // Neither failed attempt loaded a model, so `loadsBefore` still marks the right place for the
  // next step.
  EXPECT_EQ(loads().size(), loadsBefore);

  // A missing model fails when its turn comes.
  platform::writeAtomically(folder / "parakeet_vocab.json",
                            vocabularyJSON(fixtureVocabulary(options), VocabularyFormat::array));
  // The vocabulary has to be whole again before this, or the coverage error would come first and
  // hide the missing model.
  fs::remove_all(folder / "Decoder.mlmodelc");
  // Caught by hand because the kind of the error is checked along with its text; a load that does
  // not throw is reported as a failure.
  try {
    AsrModels::loadLocal(folder, AsrModelVersion::v3);
    ADD_FAILURE() << "no error";
  } catch (const AsrModelsError& error) {
    EXPECT_EQ(error.kind(), AsrModelsError::Kind::modelNotFound);
    EXPECT_EQ(error.errorDescription(),
              "ASR model 'Decoder.mlmodelc' not found at: " + (folder / "Decoder.mlmodelc").string());
  }
  const auto names = loadedNames();
  // Skips the loads of the earlier steps. What remains are the two models whose turn comes before
  // the decoder, so files are not all checked up front.
  EXPECT_EQ(std::vector<std::string>(names.begin() + static_cast<std::ptrdiff_t>(loadsBefore), names.end()),
            (std::vector<std::string>{"Encoder.mlmodelc", "Preprocessor.mlmodelc"}));

  // The fused version: the preprocessor and any CTC head as configured; a broken head fails.
  const fs::path fused = writeTdtModelSet(temp / "fused", {.version = AsrModelVersion::tdtCtc110m});
  writeFixtureStandInModel(fused / "CtcHead.mlmodelc");
  const AsrModels head = AsrModels::loadLocal(fused, AsrModelVersion::tdtCtc110m,
                                              configurationWith(MLComputeUnits::cpuAndGPU, true));
  ASSERT_NE(head.ctcHead, nullptr);
  EXPECT_EQ(head.ctcHead->configuration().computeUnits, MLComputeUnits::cpuAndGPU);
  // The fused preprocessor follows the configuration, in contrast to the split version above,
  // where it was held on the CPU.
  EXPECT_EQ(head.preprocessor->configuration().computeUnits, MLComputeUnits::cpuAndGPU);
  EXPECT_EQ(head.encoder, nullptr);
  // The head is broken the same way as in the hub test, but `loadLocal` has no repository to turn
  // to and throws, where `load` went on with the repository's head.
  fs::remove(fused / "CtcHead.mlmodelc" / "model.mil");
  // "no error" is what the helper returns when nothing was thrown, so this asks for some failure
  // without fixing its text.
  EXPECT_NE(thrownDescription([&] { AsrModels::loadLocal(fused, AsrModelVersion::tdtCtc110m); }),
            "no error");

  // The compute-unit rule comes first, before the vocabulary is read.
  EXPECT_EQ(thrownDescription([&] {
              // The folder does not exist, so reading the vocabulary first would give another
              // error. The text must start right after the prefix, at position 27; if it is
              // absent, `find` returns `npos` and the check fails.
              AsrModels::loadLocal(temp / "nothing", AsrModelVersion::tamsic25, std::nullopt,
                                   ParakeetEncoderPrecision::int8, MLComputeUnits::all);
            }).find("Tamsic-2.5 supports the GPU encoder"),
            std::string("Failed to load ASR models: ").size());
}

TEST_F(AsrModelsLoadingTests, WrappersUseTheirFolders) {
  // Offline, so the wrappers can only succeed with the sets written into the folders they choose
  // themselves.
  ModelHub::setOfflineMode(true);
  const fs::path ja = writeTdtModelSet(AsrModels::defaultCacheDirectory(AsrModelVersion::tdtJa),
                                       {.version = AsrModelVersion::tdtJa});
  EXPECT_EQ(AsrModels::loadFromCache(std::nullopt, AsrModelVersion::tdtJa).version,
            AsrModelVersion::tdtJa);
  EXPECT_TRUE(logged("Loading ASR models from: " + ja.string()));

  const fs::path v3 = writeTdtModelSet(AsrModels::defaultCacheDirectory(AsrModelVersion::v3), {});
  // Called without arguments, it uses v3 and that version's default folder.
  EXPECT_EQ(AsrModels::loadWithAutoRecovery().version, AsrModelVersion::v3);
  EXPECT_TRUE(logged("Loading ASR models from: " + v3.string()));
  const fs::path elsewhere = writeCachedSet({});
  // A folder passed in takes precedence over the default one; the logged path differs from the one
  // above, so the earlier line cannot satisfy this check.
  AsrModels::loadWithAutoRecovery(elsewhere);
  EXPECT_TRUE(logged("Loading ASR models from: " + elsewhere.string()));

  // Download, then load, into the default folder; the encoder units are resolved against the
  // configuration for both steps.
  ModelHub::setOfflineMode(false);
  // Publishes the set for the hub and writes nothing into the cache folder, so the next call
  // really has to download.
  publishTdtModelSet(tree, {.version = AsrModelVersion::tamsic25});
  const fs::path tamsic = AsrModels::defaultCacheDirectory(AsrModelVersion::tamsic25);
  // The wrappers above have already loaded encoders, which must not count below.
  const std::size_t loadsBefore = loads().size();
  const AsrModels cpu = AsrModels::downloadAndLoad(
      std::nullopt, configurationWith(MLComputeUnits::cpuOnly, true), AsrModelVersion::tamsic25);
  EXPECT_TRUE(logged("Downloading ASR models to: " + tamsic.string()));
  EXPECT_TRUE(logged("Loading ASR models from: " + tamsic.string()));
  EXPECT_EQ(cpu.encoder->configuration().computeUnits, MLComputeUnits::cpuOnly);
  const auto loaded = loads();
  int encoders = 0;
  for (std::size_t i = loadsBefore; i < loaded.size(); ++i) {
    if (loaded[i].path.filename() != "Encoder.mlmodelc") continue;
    // Checked for every new encoder load, not just the returned one: if only the second step
    // resolved the units, the set would look right while the download had used others.
    EXPECT_EQ(loaded[i].units, MLComputeUnits::cpuOnly);
    ++encoders;
  }
  EXPECT_EQ(encoders, 2);  // once by the download, once by the load
  EXPECT_FALSE(downloads(Repo::tamsic25).empty());
  // The same folder without a configuration: the encoder gets cpuAndGPU, so the CPU-only choice of
  // the call before is not remembered.
  const AsrModels gpu = AsrModels::downloadAndLoad(std::nullopt, std::nullopt, AsrModelVersion::tamsic25);
  EXPECT_EQ(gpu.encoder->configuration().computeUnits, MLComputeUnits::cpuAndGPU);
}

}  // namespace
}  // namespace sonarelle::testing
