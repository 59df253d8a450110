/*
 * Tests loading the recogniser's model set from a folder or from a loopback hub, and what happens
 * when that set is incomplete, damaged or refused. Most tests write a fixture set into a temporary
 * folder, change one thing, then load it and compare the thrown text or the loaded contents
 * exactly. Load hooks and recording wrappers show which models were loaded or run, and in what
 * order. Fixture sets live outside the models root, so anything that appears under that root was
 * put there by the code under test.
 */
#include "ASR/NemotronTranscribeLite/NemotronTranscribeLiteModels.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "ASR/NemotronTranscribeLite/NemotronTranscribeLiteManager.h"
#include "Foundation/FileError.h"
#include "Foundation/JSONCoding.h"
#include "HubTestCase.h"
#include "InputRecordingModel.h"
#include "ModelNames/AsrModelNames.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntimeTestSupport/ScopedModelLoadHook.h"
#include "NemotronLiteFixtures.h"
#include "ScopedOperatingSystemVersion.h"
#include "ThrownError.h"
#include "VocabularyFixtures.h"

namespace sonarelle {
namespace {

namespace fs = std::filesystem;
namespace Names = ModelNames::NemotronTranscribeLite;
using testing::thrownDescription;

// Compared whole against three entry points, so all of them must give this same text.
constexpr const char* kUnsupported = "Nemotron 3.5 Transcribe Lite needs macOS 15 / iOS 18 or newer";

// Paths are relative to the folder and include subdirectories, so a new empty directory changes
// the result too. The set makes the order of iteration irrelevant.
std::set<std::string> filesUnder(const fs::path& folder) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    files.insert(fs::relative(entry.path(), folder).string());
  }
  return files;
}

// A models folder of its own under XDG_DATA_HOME, beside a loopback hub.
class NemotronTranscribeLiteModelsTests : public testing::HubTestCase {
 protected:
  // Set in the constructor, so the variable is in place before a test body asks for the default
  // directory.
  NemotronTranscribeLiteModelsTests() { environment.set("XDG_DATA_HOME", (temp / "data").string()); }

  fs::path modelsRoot() const { return temp / "data" / "Sonarelle" / "Models"; }
  fs::path folder() const { return modelsRoot() / "nemotron-3.5-transcribe-lite"; }
  // Each call writes to the same place, temp/set, so a second call in one test overwrites the
  // files of the first instead of giving a separate set.
  fs::path localSet(const testing::NemotronLiteFolderOptions& options = {}) {
    return testing::writeNemotronLiteFolder(temp / "set", options);
  }
  static NemotronTranscribeLiteModels loadFrom(const fs::path& directory) {
    return NemotronTranscribeLiteModels::load(directory, platform::MLComputeUnits::cpuOnly);
  }
  // Keeps only the records of one log category, in capture order, so messages from other
  // components can't upset an exact comparison.
  std::vector<std::string> modelLogs() const {
    std::vector<std::string> lines;
    for (const auto& record : capture.records()) {
      if (record.category == "NemotronTranscribeLiteModels") lines.push_back(record.message);
    }
    return lines;
  }
};

TEST_F(NemotronTranscribeLiteModelsTests, LoadsAFolderWithTheCallersComputeUnits) {
  const fs::path directory = localSet();
  // Passes cpuAndGPU, not the cpuOnly of loadFrom, so a loader that ignored the argument and used
  // cpuOnly would be noticed.
  const auto models = NemotronTranscribeLiteModels::load(directory, platform::MLComputeUnits::cpuAndGPU);
  EXPECT_EQ(models.encoder->configuration().computeUnits, platform::MLComputeUnits::cpuAndGPU);
  EXPECT_EQ(models.ctcHead->configuration().computeUnits, platform::MLComputeUnits::cpuAndGPU);
  ASSERT_EQ(models.vocabulary.size(), 23862u);
  EXPECT_EQ(models.vocabulary[testing::NemotronLiteIds::the], "\u2581the");
  EXPECT_EQ(models.melWindow, testing::nemotronLiteWindow());
  EXPECT_EQ(models.melFilterbank, testing::nemotronLiteFilterbank());
  // Comparing the whole list also proves that a successful load logs exactly one line in this
  // category.
  EXPECT_EQ(modelLogs(), std::vector<std::string>{"Loaded Nemotron 3.5 Transcribe Lite (vocab 23862)"});
}

TEST_F(NemotronTranscribeLiteModelsTests, OlderSystemsAreRefusedBeforeAnythingIsTouched) {
  // The set is complete, so the refusal below can't be blamed on a missing or broken file.
  const fs::path directory = localSet();
  platform::testing::ScopedOperatingSystemVersion macOS14({14, 0, 0});
  int loads = 0;
  // Counts model loads and passes each model through unchanged.
  platform::ScopedModelLoadHook hook([&](std::shared_ptr<platform::MLModel> model, const fs::path&) {
    ++loads;
    return model;
  });
  const std::string refused = kUnsupported;
  EXPECT_EQ(thrownDescription([&] { loadFrom(directory); }), refused);
  EXPECT_EQ(thrownDescription([&] { NemotronTranscribeLiteModels::downloadAndLoad(platform::MLComputeUnits::all); }),
            refused);
  EXPECT_EQ(thrownDescription([&] { NemotronTranscribeLiteManager::load(platform::MLComputeUnits::all); }), refused);
  // The version check has to come first: no model loaded, no request sent, and not even the models
  // root created.
  EXPECT_EQ(loads, 0);
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_FALSE(fs::exists(modelsRoot()));
}

TEST_F(NemotronTranscribeLiteModelsTests, PackagesAreCompiledWithoutWritingIntoTheFolder) {
  testing::NemotronLiteFolderOptions options;
  options.encoderAsPackage = true;
  options.headAsPackage = true;
  const fs::path directory = localSet(options);
  // Taken before the load, so that compiled output left beside the packages would show up as an
  // extra entry.
  const std::set<std::string> before = filesUnder(directory);
  const auto models = loadFrom(directory);
  // The output names tell the two models apart: only the encoder fixture gives states and only the
  // head gives token_ids, so a swap would fail here.
  EXPECT_TRUE(models.encoder->modelDescription().outputDescriptionsByName.contains("states"));
  EXPECT_TRUE(models.ctcHead->modelDescription().outputDescriptionsByName.contains("token_ids"));
  EXPECT_EQ(filesUnder(directory), before);
}

TEST_F(NemotronTranscribeLiteModelsTests, BrokenAssetsFailWithTheirTexts) {
  // The intact tables serve as raw material: 400 floats make 1,600 bytes for the window, and 128 x
  // 257 = 32,896 floats make the filterbank.
  const std::string window = testing::floatTableBytes(testing::nemotronLiteWindow());
  const std::string bank = testing::floatTableBytes(testing::nemotronLiteFilterbank());
  struct Case {
    std::string name;
    std::string file;
    std::string content;
    std::string description;
  };
  // Table files meet two checks. A byte count that isn't a multiple of 4 is not a float table:
  // 1,601 bytes, or the bank less one byte. A whole number of floats of the wrong count gets the
  // size text: 1,596 / 4 = 399, and the bank less 4 bytes holds 32,895. An empty file passes the
  // first check with 0 floats and fails the second. For the vocabulary, valid JSON of the wrong
  // shape and unreadable JSON give different texts.
  const std::vector<Case> cases = {
      {"1,601-byte window", std::string(Names::melWindowFile), window + "x",
       "ASR processing failed: mel_window.bin is not a float32 table"},
      {"1,596-byte window", std::string(Names::melWindowFile), window.substr(0, 1596),
       "ASR processing failed: Unexpected mel table sizes: window 399, filterbank 32896"},
      {"empty window", std::string(Names::melWindowFile), "",
       "ASR processing failed: Unexpected mel table sizes: window 0, filterbank 32896"},
      {"odd filterbank", std::string(Names::melFilterbankFile), bank.substr(1),
       "ASR processing failed: mel_filterbank.bin is not a float32 table"},
      {"short filterbank", std::string(Names::melFilterbankFile), bank.substr(4),
       "ASR processing failed: Unexpected mel table sizes: window 400, filterbank 32895"},
      {"object vocabulary", std::string(Names::vocabularyFile),
       testing::vocabularyObjectJson(testing::nemotronLitePieces()),
       "ASR processing failed: Failed to parse vocab.json (expected a JSON array)"},
      {"numbers in the vocabulary", std::string(Names::vocabularyFile), "[\"a\", 3]",
       "ASR processing failed: Failed to parse vocab.json (expected a JSON array)"},
      {"23,861 pieces", std::string(Names::vocabularyFile),
       testing::vocabularyArrayJson(testing::nemotronLitePieces(23861)),
       "ASR processing failed: Unexpected vocabulary size 23861, expected 23862"},
      {"not JSON", std::string(Names::vocabularyFile), "[\"a\",",
       platform::jsonReadCorruptError().errorDescription()},
  };
  const fs::path directory = localSet();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores all three asset files first, so the file broken by the previous case can't decide
    // the outcome of this one.
    testing::writeNemotronLiteAssets(directory);
    testing::writeFile(directory / c.file, c.content);
    EXPECT_EQ(thrownDescription([&] { loadFrom(directory); }), c.description);
  }
  // No failed load may have logged in this category, in particular not the line that announces a
  // loaded set.
  EXPECT_TRUE(modelLogs().empty());
}

TEST_F(NemotronTranscribeLiteModelsTests, ReadErrorsComeBeforeSizeErrors) {
  const fs::path directory = localSet();
  // Two faults at once: an empty window, which alone would give the size error, and a missing
  // vocabulary. The file error has to win, so sizes may be checked only after the files have been
  // read.
  testing::writeFile(directory / std::string(Names::melWindowFile), "");
  fs::remove(directory / std::string(Names::vocabularyFile));
  // Caught by type because the kind of error matters here, not its text. An exception of another
  // type escapes the handler and fails the test.
  try {
    loadFrom(directory);
    FAIL() << "loaded";
  } catch (const platform::FileError& error) {
    EXPECT_TRUE(platform::isMissingFileError(error));
  }
}

TEST_F(NemotronTranscribeLiteModelsTests, MissingModelsAreNamedInLoadOrder) {
  testing::NemotronLiteFolderOptions noHead;
  noHead.withHead = false;
  const fs::path directory = localSet(noHead);
  std::vector<std::string> loads;
  // Records the file name of each model that really loads, in order.
  platform::ScopedModelLoadHook hook([&](std::shared_ptr<platform::MLModel> model, const fs::path& from) {
    loads.push_back(from.filename().string());
    return model;
  });
  EXPECT_EQ(thrownDescription([&] { loadFrom(directory); }),
            "ASR processing failed: Nemotron 3.5 Transcribe Lite model not found: coreml/lite_ctc_head_w48.mlmodelc");
  // The encoder was loaded before the absence of the head was noticed, which fixes the order as
  // encoder first, head second.
  EXPECT_EQ(loads, std::vector<std::string>{"lite_encoder_w48.mlmodelc"});

  // With both models gone the error names the encoder, the first in load order.
  fs::remove_all(directory / "coreml");
  EXPECT_EQ(thrownDescription([&] { loadFrom(directory); }),
            "ASR processing failed: Nemotron 3.5 Transcribe Lite model not found: coreml/lite_encoder_w48.mlmodelc");
}

TEST_F(NemotronTranscribeLiteModelsTests, HandBuiltSetsWithWrongTablesAreRefusedByTheManager) {
  // The set is loaded intact and then altered in memory, so the loader's own size check has
  // already passed and the manager's constructor must check again.
  auto models = loadFrom(localSet());
  models.melWindow.pop_back();
  EXPECT_EQ(thrownDescription([&] { NemotronTranscribeLiteManager manager(models); }),
            "ASR processing failed: Unexpected mel table sizes: window 399, filterbank 32896");
  // Brings the window back to 400 entries, so that only the filterbank is wrong in the second
  // attempt.
  models.melWindow.push_back(0);
  models.melFilterbank.clear();
  EXPECT_EQ(thrownDescription([&] { NemotronTranscribeLiteManager manager(models); }),
            "ASR processing failed: Unexpected mel table sizes: window 400, filterbank 0");
}

TEST_F(NemotronTranscribeLiteModelsTests, WarmupRunsEachModelOnceAndChangesNothing) {
  auto models = loadFrom(localSet());
  // The recorders wrap the loaded models and replace them in the set before the manager is built
  // from it, so its calls go through them.
  auto encoder = std::make_shared<testing::InputRecordingModel>(models.encoder);
  auto head = std::make_shared<testing::InputRecordingModel>(models.ctcHead);
  models.encoder = encoder;
  models.ctcHead = head;
  NemotronTranscribeLiteManager manager(models);
  // Bursts at encoder frames 10 and 20, that is at 0.8 s and 1.6 s, give the two words expected at
  // the end.
  const std::vector<float> audio = testing::nemotronLiteToneBursts(3, {10, 20});
  const auto before = manager.transcribe(audio).words;
  // The transcription above has already run both models, so warmup is measured as the growth from
  // these counts.
  const std::size_t encoderCalls = encoder->calls().size(), headCalls = head->calls().size();

  manager.warmup();
  const auto encoderRuns = encoder->calls();
  const auto headRuns = head->calls();
  ASSERT_EQ(encoderRuns.size(), encoderCalls + 1);
  ASSERT_EQ(headRuns.size(), headCalls + 1);
  // Warmup uses the full window: 4,800 mel frames, which at eight to one are 600 encoder frames,
  // and it declares all 600 as valid.
  EXPECT_EQ(encoderRuns.back().at("mel").shape, (std::vector<int>{1, 128, 4800}));
  EXPECT_EQ(encoderRuns.back().at("enc_len").value, 600);
  EXPECT_EQ(headRuns.back().at("states").shape, (std::vector<int>{1, 1280, 600}));
  EXPECT_EQ(headRuns.back().at("enc_len").value, 600);
  // The same audio must give the same words after warmup, so no state may be left behind by it.
  EXPECT_EQ(manager.transcribe(audio).words, before);
  EXPECT_EQ(before.size(), 2u);
}

TEST_F(NemotronTranscribeLiteModelsTests, DownloadsFromTheHubAndLoads) {
  // The hub serves this tree, so the set goes under the repository's remote path and not under the
  // local folder name.
  testing::writeNemotronLiteFolder(tree / std::string(Repo(Repo::nemotron35TranscribeLite).remotePath()));
  std::optional<NemotronTranscribeLiteModels> models;
  run([&] { models = NemotronTranscribeLiteModels::downloadAndLoad(platform::MLComputeUnits::cpuOnly); });
  ASSERT_TRUE(models);
  EXPECT_EQ(models->vocabulary.size(), 23862u);
  // Goes through the required list itself, so a file added there is checked here as well.
  for (const std::string& file : Names::requiredModels()) {
    EXPECT_TRUE(fs::exists(folder() / file)) << file;
  }
  EXPECT_EQ(NemotronTranscribeLiteModels::defaultDirectory(), folder());
  // Taken after the first load. The second load goes through the manager and must leave this count
  // as it is.
  const std::size_t requests = hub.requests().size();

  // A complete cache loads without the network.
  std::shared_ptr<NemotronTranscribeLiteManager> manager;
  run([&] { manager = NemotronTranscribeLiteManager::load(platform::MLComputeUnits::cpuOnly); });
  ASSERT_TRUE(manager);
  EXPECT_EQ(hub.requests().size(), requests);
}

}  // namespace
}  // namespace sonarelle
