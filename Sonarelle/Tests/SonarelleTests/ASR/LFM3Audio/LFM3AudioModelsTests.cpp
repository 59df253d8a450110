/*
 * Checks that a model folder on disk becomes a loaded LFM3AudioModels value, and that a broken or
 * incomplete folder is refused with a precise error. The first fixture writes small model folders
 * into a temporary directory and loads them directly, with free disk space and log output under
 * test control. The second serves the same kind of folder from a test hub, so that download, load
 * and the retry after a failed load run in sequence. Overrides of the OS version, free disk space
 * and default cache are scoped objects, so each lasts until its block ends and an inner one takes
 * over from an outer one.
 */
#include "ASR/LFM3Audio/LFM3AudioModels.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ASR/LFM3Audio/LFM3AudioConfig.h"
#include "ASR/LFM3Audio/LFM3AudioError.h"
#include "HubTestCase.h"
#include "LFM3AudioCoreAIFixtures.h"
#include "LFM3AudioErrorMessage.h"
#include "LFM3AudioFixtures.h"
#include "LFM3AudioManagerFixtures.h"
#include "LFM3AudioModelFixtures.h"
#include "Logging/LogCapture.h"
#include "ModelNames/Lfm3AudioModelNames.h"
#include "ModelRuntime/CoreAI/AIModelCache.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLModelError.h"
#include "ModelRuntimeTestSupport/ScriptedCoreAIBundle.h"
#include "ScopedOperatingSystemVersion.h"
#include "TemporaryDirectory.h"

namespace sonarelle {
namespace {

namespace fs = std::filesystem;
namespace Names = ModelNames::LFM3Audio;
using Kind = LFM3AudioError::Kind;
using platform::MLComputeUnits;
using platform::testing::ScopedOperatingSystemVersion;
using testing::lfm3Message;

// The two names follow the stage index used in the stage keys: "0:prefill_13" belongs to kStageA,
// and keys that start with "1:" belong to kStageB.
const std::string kStageA(Names::backboneStages[0]);
const std::string kStageB(Names::backboneStages[1]);

// Keeps the capture's order and drops other categories, so a test can compare the whole list
// exactly without being upset by log lines from elsewhere.
std::vector<std::string> messages(const platform::LogCapture& capture, const std::string& category) {
  std::vector<std::string> lines;
  for (const auto& record : capture.records()) {
    if (record.category == category) lines.push_back(record.message);
  }
  return lines;
}

// Sorted because directory_iterator promises no order; two listings of an unchanged folder could
// otherwise differ. Subfolders appear by name only and are not entered.
std::vector<std::string> listing(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Passes no Core AI directory and leaves speech out, so the tests that use it exercise the
// recognition-only Core ML path.
LFM3AudioModels loadCoreML(const fs::path& directory, LFM3AudioComputeUnits units = {}) {
  return LFM3AudioModels::load(directory, LFM3AudioBackend::coreML, std::nullopt, false, units);
}

// Gives each test its own folder, log capture and disk figure. The members depend on their order:
// folder is built from temp, so temp has to be declared first, and it is destroyed after
// everything that points into it.
class LFM3AudioModelsLoadTests : public ::testing::Test {
 protected:
  // Console mirroring is a global switch, so the destructor turns it back on for the tests that
  // follow.
  LFM3AudioModelsLoadTests() { AppLogger::setMirrorsToConsole(false); }
  ~LFM3AudioModelsLoadTests() override { AppLogger::setMirrorsToConsole(true); }

  platform::testing::TemporaryDirectory temp;
  const fs::path folder = temp / "lfm3-audio-2b";
  // Replaces the machine's real free space with 100 GB, well above the 30 GB limit, so results do
  // not depend on the host. A test can still declare a nested override with a lower figure.
  LFM3AudioConfig::FreeDiskBytesOverride plentyOfDisk{std::optional<std::int64_t>(100'000'000'000)};
  platform::LogCapture capture;
};

// Gives each of the three unit settings a different value, so a setting routed to the wrong model
// shows up as a mismatch.
TEST_F(LFM3AudioModelsLoadTests, LoadsTheCoreMLSetWithItsUnitsAndDefersTheSmallPrefills) {
  testing::writeModelFolder(folder);
  LFM3AudioComputeUnits units;
  units.languageModel = MLComputeUnits::cpuOnly;
  units.offlineEncoder = MLComputeUnits::all;
  units.liveEncoder = MLComputeUnits::cpuAndNeuralEngine;
  const LFM3AudioModels models = loadCoreML(folder, units);

  EXPECT_EQ(models.backend, LFM3AudioBackend::coreML);
  EXPECT_FALSE(models.includesSpeech);
  EXPECT_EQ(models.config, testing::folderPackConfig());
  EXPECT_EQ(models.embedding.vocab, 64);
  EXPECT_EQ(models.embedding.hidden, 2048);
  // The fixture table has 64 rows of 2048 values at 2 bytes each, 262144 bytes in total.
  EXPECT_EQ(models.embedding.data.size(), 64u * 2048 * 2);
  EXPECT_EQ(models.tokenizerURL, folder / "assets" / "tokenizer.json");

  // std::get throws when the variant holds the other backend, so this line also checks which
  // language model was built.
  const auto& coreML = std::get<LFM3AudioModels::LanguageModel::CoreML>(models.languageModel.value);
  // Flattens the stage map to key and deferred flag, which lets one comparison cover both the
  // exact set of keys and their state. With two stages and five functions there are ten keys; the
  // 13 and 16 prefills wait in both stages, while the 64 prefill and both decodes are loaded at
  // once.
  std::map<std::string, bool> deferred;
  for (const auto& [key, source] : coreML.stages) deferred[key] = source.isDeferred();
  EXPECT_EQ(deferred, (std::map<std::string, bool>{{"0:decode", false}, {"0:decode_512", false}, {"0:prefill_13", true},
                                                   {"0:prefill_16", true}, {"0:prefill_64", false}, {"1:decode", false},
                                                   {"1:decode_512", false}, {"1:prefill_13", true}, {"1:prefill_16", true},
                                                   {"1:prefill_64", false}}));
  // A loaded stage holds the model itself and a deferred one holds a Loader, so this std::get
  // succeeds only for a function that was loaded up front.
  const auto& loaded = std::get<std::shared_ptr<platform::MLModel>>(coreML.stages.at("1:prefill_64").value);
  EXPECT_EQ(loaded->configuration().functionName, "prefill_64");
  EXPECT_EQ(loaded->configuration().computeUnits, MLComputeUnits::cpuOnly);
  EXPECT_EQ(coreML.head->configuration().computeUnits, MLComputeUnits::cpuOnly);
  // The head is loaded without a function name, unlike the stages and encoders, which each pick
  // one function.
  EXPECT_FALSE(coreML.head->configuration().functionName);

  // Keyed by token count. The 12-token encoder takes the live units and the 96 and 375 ones take
  // the offline units, which is why the two settings differ above.
  const std::map<int, std::pair<std::string, MLComputeUnits>> expected = {
      {12, {"n12", MLComputeUnits::cpuAndNeuralEngine}}, {96, {"n96", MLComputeUnits::all}}, {375, {"n375", MLComputeUnits::all}}};
  ASSERT_EQ(models.encoder.size(), 3u);
  for (const auto& [tokens, function] : expected) {
    SCOPED_TRACE(tokens);
    EXPECT_EQ(models.encoder.at(tokens)->configuration().functionName, function.first);
    EXPECT_EQ(models.encoder.at(tokens)->configuration().computeUnits, function.second);
  }
  // The list holds exactly one line at this point, which also shows that the deferred functions
  // have not been loaded yet.
  EXPECT_EQ(messages(capture, "LFM3AudioModels"), std::vector<std::string>{"Loaded LFM3-Audio-2B (coreml, recognition only)"});

  // A deferred stage function loads when first asked for, and says so.
  const auto& load = std::get<LFM3AudioStageModel::Loader>(coreML.stages.at("0:prefill_13").value);
  // Calling the loader is what triggers the load and its log line; the check on back() below
  // depends on this call coming first.
  const auto model = load();
  EXPECT_EQ(model->configuration().functionName, "prefill_13");
  EXPECT_EQ(messages(capture, "LFM3AudioModels").back(), "Loading backbone " + kStageA + " prefill_13 on first use");
}

// The last stage's call lists decide what is needed from each stage. Here the 13 plan calls
// prefill_13 in both stages, and the 64 plan calls prefill_13 in stage 0 and prefill_64 in stage
// 1. Stage 0's prefill_13 is therefore shared, and it stays deferred because the 13 plan comes
// first, although the 64 plan is loaded up front.
TEST_F(LFM3AudioModelsLoadTests, AStageFunctionSharedByPlansIsTakenFromTheFirstPlanThatNeedsIt) {
  testing::ModelFolderOptions options;
  options.editConfig = [](LFM3AudioPackConfig& config) {
    for (auto& stage : config.stages) {
      stage.functions = {{"decode", 1, std::nullopt, "decode", std::nullopt},
                         {"prefill_13", 13, std::nullopt, "prefill", std::vector<std::string>{"prefill_13", "prefill_13"}},
                         {"prefill_64", 64, std::nullopt, "prefill", std::vector<std::string>{"prefill_13", "prefill_64"}}};
    }
  };
  testing::writeModelFolder(folder, options);
  const LFM3AudioModels models = loadCoreML(folder);
  const auto& stages = std::get<LFM3AudioModels::LanguageModel::CoreML>(models.languageModel.value).stages;
  EXPECT_EQ(stages.size(), 5u);  // 0:decode 1:decode 0:prefill_13 1:prefill_13 1:prefill_64
  EXPECT_TRUE(stages.at("0:prefill_13").isDeferred());
  EXPECT_FALSE(stages.at("1:prefill_64").isDeferred());
}

TEST_F(LFM3AudioModelsLoadTests, AStageThatIsOnlyAPackageIsCompiledWithoutLeavingACopy) {
  testing::ModelFolderOptions options;
  options.packageOnlyStage = true;
  testing::writeModelFolder(folder, options);
  // Taken after the folder is written and before the load, so any file that compiling leaves
  // beside the package shows up as a difference.
  const auto before = listing(folder / "coreml");
  const LFM3AudioModels models = loadCoreML(folder);
  const auto& stages = std::get<LFM3AudioModels::LanguageModel::CoreML>(models.languageModel.value).stages;
  EXPECT_FALSE(stages.at("0:decode").isDeferred());
  EXPECT_EQ(listing(folder / "coreml"), before);
}

// Each row writes a folder with one defect and gives the error kind and exact message expected for
// it. The messages name the file, stage or function at fault, so a change in wording has to be
// made here too.
TEST_F(LFM3AudioModelsLoadTests, BrokenFoldersNameWhatIsWrong) {
  const struct {
    std::string what;
    std::function<void()> spoil;
    Kind kind;
    std::string message;
  } cases[] = {
      {"three-entry embedding shape", [&] { testing::writeModelFolder(folder, {.threeEntryShape = true}); },
       Kind::invalidModel, "embedding shape"},
      {"plan beyond the stages", [&] { testing::writeModelFolder(folder, {.planBeyondStages = true}); },
       Kind::invalidModel, "stage 2"},
      {"plans that call the first stage only",
       [&] {
         // A one-entry call list covers stage 0 only, so stage 1 has nothing to run for the plan.
         testing::writeModelFolder(folder, {.editConfig = [](LFM3AudioPackConfig& config) {
                                      for (auto& function : config.stages[1].functions) {
                                        function.calls = std::vector<std::string>{function.name};
                                      }
                                    }});
       },
       Kind::invalidModel, "backbone function decode_512 does not call stage 1"},
      {"a deferred plan that calls the first stage only",
       [&] {
         // Index 2 is prefill_13 in the fixture's function list, so reordering that list breaks
         // this row. Its plan is deferred, yet the load itself has to report the short call list
         // rather than leave it to the first use.
         testing::writeModelFolder(folder, {.editConfig = [](LFM3AudioPackConfig& config) {
                                      config.stages[1].functions[2].calls = std::vector<std::string>{"prefill_13"};
                                    }});
       },
       Kind::invalidModel, "backbone function prefill_13 does not call stage 1"},
      {"short table",
       [&] {
         testing::writeModelFolder(folder);
         // Overwrites the good table with one of 63 rows: 63 * 2048 * 2 is 258048 bytes, against
         // 262144 for the 64 rows the config declares.
         testing::writeSparseEmbeddingTable(folder / "assets" / "embed_tokens.f16.bin", 63, {});
       },
       Kind::invalidModel, "embed_tokens.f16.bin is 258048 bytes, expected 262144"},
      {"no tokenizer",
       [&] {
         testing::writeModelFolder(folder);
         fs::remove(folder / "assets" / "tokenizer.json");
       },
       Kind::modelNotFound, "assets/tokenizer.json"},
      {"package name leaving coreml/",
       [&] {
         testing::writeModelFolder(folder, {.editConfig = [](LFM3AudioPackConfig& config) {
                                      // The name climbs out of coreml/, so it has to be refused as
                                      // a name before it is used as a path.
                                      config.stages[1].package = "../../elsewhere.mlpackage";
                                    }});
       },
       Kind::invalidModel, "pack package name ../../elsewhere.mlpackage is not a file name"},
      {"no second stage",
       [&] {
         testing::writeModelFolder(folder);
         fs::remove_all(folder / "coreml" / (kStageB + ".mlmodelc"));
       },
       Kind::modelNotFound, "coreml/" + kStageB + ".mlmodelc"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    // The folder is shared by the rows, so what one row left behind must go before the next one
    // writes.
    fs::remove_all(folder);
    row.spoil();
    EXPECT_EQ(lfm3Message([&] { loadCoreML(folder); }, row.kind), row.message);
  }
}

// Walks through the checks in the order they apply: OS version first, then the search for the
// bundle. The first load runs without an OS override and expects the platform error even though
// the bundle is missing as well.
TEST_F(LFM3AudioModelsLoadTests, TheCoreAISetNeedsOS27AndItsBundle) {
  testing::writeModelFolder(folder);
  const auto load = [&](std::optional<fs::path> coreAIDirectory) {
    return LFM3AudioModels::load(folder, LFM3AudioBackend::coreAI, coreAIDirectory, false, {});
  };
  EXPECT_EQ(lfm3Message([&] { load(std::nullopt); }, Kind::unsupportedPlatform), LFM3AudioError::kCoreAIUnsupportedMessage);

  // Stays in force to the end of the test, so the loads below all run as OS 27.
  ScopedOperatingSystemVersion os27({27, 0, 0});
  const std::string bundleFile = "coreai/LFM3-Audio-u8b32-f16L20-23.aimodel";
  EXPECT_EQ(lfm3Message([&] { load(std::nullopt); }, Kind::modelNotFound), bundleFile);
  // With no directory given, the bundle is looked for in a folder next to the model folder, here
  // lfm3-audio-2b beside lfm3-audio-2b-coreai.
  const fs::path sibling = testing::writeCoreAIFolder(temp / "lfm3-audio-2b-coreai");
  const LFM3AudioModels models = load(std::nullopt);
  EXPECT_EQ(models.backend, LFM3AudioBackend::coreAI);
  EXPECT_EQ(std::get<LFM3AudioModels::LanguageModel::CoreAI>(models.languageModel.value).bundle, sibling);
  EXPECT_EQ(models.encoder.size(), 3u);
  // The Core ML backend never looks for a bundle.
  EXPECT_NO_THROW(LFM3AudioModels::load(folder, LFM3AudioBackend::coreML, temp / "nowhere", false, {}));
  // The sibling bundle still exists at this point, so getting the other path back shows that a
  // directory passed in takes precedence.
  const fs::path elsewhere = testing::writeCoreAIFolder(temp / "elsewhere");
  EXPECT_EQ(std::get<LFM3AudioModels::LanguageModel::CoreAI>(load(temp / "elsewhere").languageModel.value).bundle, elsewhere);
  EXPECT_EQ(messages(capture, "LFM3AudioModels").back(), "Loaded LFM3-Audio-2B (coreai, recognition only)");
}

TEST_F(LFM3AudioModelsLoadTests, LowDiskIsWarnedAboutOnlyWhenGPUUnitsAreChosen) {
  // Clears the capture first so that each call returns only its own warnings. The local override
  // hides the fixture's 100 GB until the lambda returns.
  const auto warnings = [&](std::optional<std::int64_t> free, LFM3AudioComputeUnits units) {
    capture.clear();
    LFM3AudioConfig::FreeDiskBytesOverride disk(free);
    LFM3AudioModels::warnIfLowDisk(units);
    return messages(capture, "LFM3AudioModels");
  };
  // The figure is cut down, not rounded: 29'999'999'999 bytes reads as 29 GB, counted in units of
  // 10^9 bytes.
  const std::string warning =
      "Only 29 GB free disk. A first LFM3-Audio load compiles several GB of GPU kernels into the Core ML cache, and "
      "below 30 GB free the system can purge them mid-load (load errors, or an MPSGraphTensorData abort on the first "
      "prediction). Free up disk space if that happens.";
  // The third and fifth fields hold cpuAndGPU and no warning is expected, so units in those two
  // positions do not count towards it.
  LFM3AudioComputeUnits noGPU{MLComputeUnits::cpuOnly, MLComputeUnits::cpuAndNeuralEngine, MLComputeUnits::cpuAndGPU,
                              MLComputeUnits::cpuOnly, MLComputeUnits::cpuAndGPU};
  EXPECT_EQ(warnings(29'999'999'999, {}), std::vector<std::string>{warning});
  EXPECT_TRUE(warnings(29'999'999'999, noGPU).empty());
  // Changes the depth decoder alone, so either GPU-capable setting on that one model has to be
  // enough for a single warning.
  for (MLComputeUnits gpu : {MLComputeUnits::cpuAndGPU, MLComputeUnits::all}) {
    LFM3AudioComputeUnits depthOnly = noGPU;
    depthOnly.depthDecoder = gpu;
    EXPECT_EQ(warnings(29'999'999'999, depthOnly).size(), 1u);
  }
  // The limit is exclusive: exactly 30'000'000'000 bytes passes, one byte less warns. When free
  // space is unknown, nothing is logged.
  EXPECT_TRUE(warnings(30'000'000'000, {}).empty());
  EXPECT_TRUE(warnings(std::nullopt, {}).empty());
}

// Uses a recording cache as the process default, so the test sees which bundles are dropped, and
// in what order, without touching a real cache.
TEST_F(LFM3AudioModelsLoadTests, ClearingTheCoreAICacheDropsBothBundlesInOrder) {
  const fs::path directory = temp / "coreai-models";
  const auto bundle = [&](std::string_view name) { return directory / Names::coreAIBundleFile(name); };
  auto cache = std::make_shared<platform::testing::RecordingAIModelCache>();
  platform::AIModelCache::ScopedDefault scoped(cache);
  testing::writeCoreAIBundleFiles(bundle(Names::coreAILanguageModel));
  testing::writeCoreAIBundleFiles(bundle(Names::coreAIDepthDecoder));

  LFM3AudioModels::clearCoreAICache(directory);  // OS 26: nothing
  EXPECT_TRUE(cache->deleted().empty());

  ScopedOperatingSystemVersion os27({27, 0, 0});
  // A directory without bundles is no error, and nothing is passed to the cache for deletion.
  LFM3AudioModels::clearCoreAICache(temp / "nothing-here");
  EXPECT_TRUE(cache->deleted().empty());
  LFM3AudioModels::clearCoreAICache(directory);
  EXPECT_EQ(cache->deleted(), (std::vector<fs::path>{bundle(Names::coreAILanguageModel), bundle(Names::coreAIDepthDecoder)}));

  // This cache is set up to fail. The error has to reach the caller, and the record ends at one
  // entry, so clearing does not carry on through both bundles after a failure.
  auto failing = std::make_shared<platform::testing::RecordingAIModelCache>(1);
  platform::AIModelCache::ScopedDefault failingScope(failing);
  EXPECT_THROW(LFM3AudioModels::clearCoreAICache(directory), platform::MLModelError);
  EXPECT_EQ(failing->deleted().size(), 1u);
}

// --- Through the hub ---

class LFM3AudioModelsDownloadTests : public testing::HubTestCase {
 protected:
  // Points the data directory into the temporary folder before any download, so root() below is
  // where the models land and the user's own data stays untouched.
  LFM3AudioModelsDownloadTests() { environment.set("XDG_DATA_HOME", (temp / "data").string()); }

  fs::path root() const { return temp / "data" / "Sonarelle" / "Models"; }
  // The folder the hub serves for a repo; writing files here publishes them.
  fs::path remote(Repo repo) const { return tree / std::string(repo.remotePath()); }
  std::size_t requestsUnder(Repo repo) const {
    std::size_t count = 0;
    // The trailing slash keeps a repo whose path merely begins with this one from being counted.
    // Each comparison adds 0 or 1.
    for (const auto& request : hub.requests()) count += request.path.find(std::string(repo.remotePath()) + "/") != std::string::npos;
    return count;
  }
  LFM3AudioModels download(LFM3AudioBackend backend) {
    // The optional carries the result out of the closure. Errors from the load are expected to
    // pass through run, and the low-disk test relies on catching them.
    std::optional<LFM3AudioModels> models;
    run([&] { models = LFM3AudioModels::downloadAndLoad(backend, false, {}); });
    return std::move(*models);
  }
};

TEST_F(LFM3AudioModelsDownloadTests, CoreAIBelowOS27IsRefusedBeforeAnyRequestOrFolder) {
  EXPECT_EQ(lfm3Message([&] { LFM3AudioModels::downloadAndLoad(LFM3AudioBackend::coreAI, false, {}); },
                        Kind::unsupportedPlatform),
            LFM3AudioError::kCoreAIUnsupportedMessage);
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_FALSE(fs::exists(root()));
}

// Downloads twice into the same root, first for Core ML and then for Core AI, to show what each
// backend asks the hub for and in which order.
TEST_F(LFM3AudioModelsDownloadTests, FetchesTheRecognitionFilesAndTheBundleFirst) {
  testing::writeModelFolder(remote(Repo::lfm3Audio));
  // Published but not wanted: with speech left out, this file must stay on the hub.
  publish(Repo::lfm3Audio, "assets/codebook_embedding.f16.bin", "speech only");
  testing::writeCoreAIFolder(remote(Repo::lfm3AudioCoreAI));
  // Reports free space as unknown, so the host's disk cannot affect the outcome.
  LFM3AudioConfig::FreeDiskBytesOverride disk(std::nullopt);

  const LFM3AudioModels coreML = download(LFM3AudioBackend::coreML);
  EXPECT_EQ(coreML.backend, LFM3AudioBackend::coreML);
  EXPECT_TRUE(fs::exists(root() / "lfm3-audio-2b" / "coreml" / (kStageA + ".mlmodelc")));
  EXPECT_FALSE(fs::exists(root() / "lfm3-audio-2b" / "assets" / "codebook_embedding.f16.bin"));
  EXPECT_EQ(requestsUnder(Repo::lfm3AudioCoreAI), 0u);

  ScopedOperatingSystemVersion os27({27, 0, 0});
  // The number of requests so far is also the index of the first request of the next download,
  // which has to go to the Core AI repo. The ASSERT_GT below protects that indexing.
  const std::size_t before = hub.requests().size();
  const LFM3AudioModels coreAI = download(LFM3AudioBackend::coreAI);
  EXPECT_EQ(std::get<LFM3AudioModels::LanguageModel::CoreAI>(coreAI.languageModel.value).bundle,
            root() / "lfm3-audio-2b-coreai" / "coreai" / "LFM3-Audio-u8b32-f16L20-23.aimodel");
  const auto requests = hub.requests();
  ASSERT_GT(requests.size(), before);
  EXPECT_NE(requests[before].path.find(std::string(Repo(Repo::lfm3AudioCoreAI).remotePath())), std::string::npos);
  EXPECT_TRUE(fs::exists(root() / "lfm3-audio-2b-coreai" / "coreai" / "LFM3-Audio-u8b32-f16L20-23.aimodel" / "main.mlirb"));
}

// The served pack downloads completely but cannot load. Below 30 GB the failure is reported as low
// disk space and the files stay; at 30 GB or with unknown space the cache is deleted and
// downloaded again once, and the second failure surfaces as invalidModel.
TEST_F(LFM3AudioModelsDownloadTests, LoadErrorsBelow30GBFreeKeepTheFiles) {
  testing::writeModelFolder(remote(Repo::lfm3Audio), {.threeEntryShape = true});
  const struct {
    std::optional<std::int64_t> free;
    bool lowDisk;
  } cases[] = {{29'999'999'999, true}, {30'000'000'000, false}, {std::nullopt, false}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.free ? std::to_string(*row.free) : "unknown");
    // Each row needs a first download of its own and an empty log, or the counts below would
    // include earlier rows.
    fs::remove_all(root());
    capture.clear();
    LFM3AudioConfig::FreeDiskBytesOverride disk(row.free);
    try {
      download(LFM3AudioBackend::coreML);
      ADD_FAILURE() << "loaded";
    } catch (const LFM3AudioError& error) {
      EXPECT_EQ(error.kind(), row.lowDisk ? Kind::lowDiskSpace : Kind::invalidModel);
      if (row.lowDisk) {
        // The original load error is kept at the end of the message, so the underlying cause is
        // not lost.
        EXPECT_EQ(error.errorDescription(),
                  "LFM3-Audio failed to load with 29 GB free disk; the system likely purged Core ML's compile cache "
                  "mid-load. Free at least 30 GB and retry: Invalid LFM3-Audio model: embedding shape");
      }
    }
    EXPECT_EQ(countMessages("Deleting cache and re-downloading"), row.lowDisk ? 0u : 1u);
    // Holds for all rows: the files were either never deleted or fetched again by the retry.
    EXPECT_TRUE(fs::exists(root() / "lfm3-audio-2b" / "assets" / "config.json"));
  }
}

}  // namespace
}  // namespace sonarelle
