/*
 * Checks how CTC models are named, downloaded, loaded and paired with their vocabulary, using
 * small working models that the fixture writers build on disk. The tests that load fill the test
 * hub or a local folder first, then call CtcModels. They judge the outcome by the returned models
 * or the error text, by the hub's request list, by the directories the load hook noted, and by the
 * log lines of one category. Loads and log lines pile up over a test, so some checks compare with
 * an earlier count or look only at the last line.
 */
#include "ASR/Parakeet/SlidingWindow/CTC/CtcModels.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.h"
#include "CtcFixtureModels.h"
#include "Foundation/JSONCoding.h"
#include "HubTestCase.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntimeTestSupport/ScopedModelLoadHook.h"
#include "ThrownError.h"

namespace sonarelle {
namespace {

namespace fs = std::filesystem;
using testing::thrownDescription;
using testing::writeFile;

constexpr Repo kRepo = Repo::parakeetCtc110m;

class CtcModelsTests : public testing::HubTestCase {
 protected:
  // Puts the default cache directory under temp/data, so a load that uses it starts from an empty
  // place and stays away from the user's own data directory.
  CtcModelsTests() { environment.set("XDG_DATA_HOME", (temp / "data").string()); }

  fs::path folder() const { return local(kRepo); }

  // The names of the model directories the runtime loaded, in order.
  std::vector<std::string> loads() {
    // Shares the mutex with the load hook and returns a copy, so a caller can compare the list
    // without holding the lock.
    std::lock_guard lock(loadsMutex_);
    return loads_;
  }

  // Keeps one category only, so that the fixed positions checked below are not shifted by what
  // other components log.
  std::vector<std::string> ctcMessages() const {
    std::vector<std::string> lines;
    for (const auto& record : capture.records()) {
      if (record.category == "CtcModels") lines.push_back(record.message);
    }
    return lines;
  }

  // Notes the directory name of each model handed to it and returns the same model, so loading
  // goes on with the real one. Tests read the notes through loads().
  platform::ScopedModelLoadHook hook{[this](std::shared_ptr<platform::MLModel> model,
                                            const fs::path& directory) {
    std::lock_guard lock(loadsMutex_);
    loads_.push_back(directory.filename().string());
    return model;
  }};

 private:
  std::mutex loadsMutex_;
  std::vector<std::string> loads_;
};

TEST_F(CtcModelsTests, VariantsNameTheirRepositories) {
  EXPECT_EQ(CtcModelVariant::fromRawValue("ctc110m"), CtcModelVariant::ctc110m);
  EXPECT_EQ(CtcModelVariant::fromRawValue("ctc06b"), CtcModelVariant::ctc06b);
  // Raw values are matched by exact case; an unknown spelling gives no variant instead of a
  // default.
  EXPECT_EQ(CtcModelVariant::fromRawValue("CTC110M"), std::nullopt);
  EXPECT_EQ(CtcModelVariant::allCases()[0], CtcModelVariant::ctc110m);
  EXPECT_EQ(CtcModelVariant(CtcModelVariant::ctc06b).displayName(), "Parakeet CTC 0.6B (pure)");
  EXPECT_EQ(CtcModelVariant(CtcModelVariant::ctc06b).repo(), Repo::parakeetCtc06b);
  EXPECT_EQ(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc06b),
            temp / "data/Sonarelle/Models/parakeet-ctc-0.6b-coreml");
  EXPECT_EQ(CtcModels::defaultConfiguration().computeUnits,
            platform::MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(CtcModels::melSpectrogramConfiguration().computeUnits, platform::MLComputeUnits::cpuOnly);
  EXPECT_TRUE(CtcModels::melSpectrogramConfiguration().allowLowPrecisionAccumulationOnGPU);
}

TEST_F(CtcModelsTests, DownloadsOnlyWhatIsMissing) {
  // The hub holds a complete copy, so an unneeded download would succeed unnoticed. The empty
  // request list below is what proves that nothing was fetched.
  testing::writeCtcModelFolder(onHub(kRepo, ""));
  // Both models and the vocabulary make a folder complete; the tokenizer is not looked for.
  testing::writeCtcModelFolder(folder());
  fs::remove(folder() / "tokenizer.json");
  EXPECT_TRUE(CtcModels::modelsExist(folder()));
  run([&] { EXPECT_EQ(CtcModels::download(folder(), CtcModelVariant::ctc110m, false), folder()); });
  EXPECT_TRUE(hub.requests().empty());

  fs::remove(folder() / "vocab.json");
  EXPECT_FALSE(CtcModels::modelsExist(folder()));
  // This file is not on the hub. Its disappearance shows that a forced download clears the folder
  // first and does not just write over it.
  writeFile(folder() / "stale.txt", "left over");
  run([&] { CtcModels::download(folder(), CtcModelVariant::ctc110m, true); });
  EXPECT_FALSE(fs::exists(folder() / "stale.txt"));
  EXPECT_TRUE(CtcModels::modelsExist(folder()));
  EXPECT_FALSE(hub.requests().empty());
  // The list covers the test so far: the unforced call on a complete folder loaded nothing, and
  // the forced one loaded each model once, mel model first.
  EXPECT_EQ(loads(), (std::vector<std::string>{"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"}));

  // Forcing on a folder the download would not fill deletes nothing.
  writeFile(models / "keep.txt", "mine");
  // The message names the folder that a download would have filled, which is not the one passed
  // in. The call has to stop there, before any deletion.
  EXPECT_EQ(thrownDescription([&] { CtcModels::download(models, CtcModelVariant::ctc110m, true); }),
            "Failed to download ASR models: Refusing to delete " + models.string() +
                ": Parakeet CTC 110M (hybrid) models are kept in " +
                (temp / "parakeet-ctc-110m-coreml").string());
  EXPECT_TRUE(fs::exists(models / "keep.txt"));
}

TEST_F(CtcModelsTests, LoadsThroughTheHubAndStopsAtTheFirstFailure) {
  testing::writeCtcModelFolder(onHub(kRepo, ""));
  std::optional<CtcModels> loaded;
  // No directory is given here; the second half of the test names the default cache directory
  // explicitly.
  run([&] { loaded = CtcModels::downloadAndLoad(std::nullopt, CtcModelVariant::ctc110m); });
  EXPECT_EQ(loaded->vocabulary.size(), 20u);
  // Id 14 is the word-start marker U+2581 followed by "kel", so this also checks that the
  // non-ASCII marker survives the JSON file.
  EXPECT_EQ(loaded->vocabulary.at(14), "\u2581kel");
  EXPECT_EQ(loaded->variant, CtcModelVariant::ctc110m);
  EXPECT_EQ(loaded->melSpectrogram->configuration().computeUnits, platform::MLComputeUnits::cpuOnly);
  EXPECT_EQ(loaded->encoder->configuration().computeUnits,
            platform::MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(ctcMessages().back(),
            "Successfully loaded CTC models (Parakeet CTC 110M (hybrid)) and vocabulary");

  // A damaged mel model on the hub fails twice; the encoder is never loaded.
  testing::makeBroken(onHub(kRepo, "MelSpectrogram.mlmodelc"));
  // Drops the good copies fetched above. With them still in the cache, the load would not have to
  // take the damaged model from the hub.
  fs::remove_all(temp / "data");
  // The hook sees a model only once it has loaded, so an unchanged count means that neither the
  // broken mel model nor the encoder got that far.
  const std::size_t before = loads().size();
  EXPECT_THROW(run([&] { CtcModels::load(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m),
                                         CtcModelVariant::ctc110m); }),
               platform::Error);
  EXPECT_EQ(loads().size(), before);
  // One such line means one retry: the first failure is logged, the second is thrown.
  EXPECT_EQ(countMessages("First load failed: "), 1u);
}

TEST_F(CtcModelsTests, ReadsVocabulariesOfDecimalIds) {
  struct Case {
    std::string file;
    std::optional<std::unordered_map<int, std::string>> vocabulary;  // none: the format error
  };
  // Keys that are not whole numbers fitting an int are dropped: "blank" goes, and so does
  // 99999999999, which is above 2,147,483,647. A sign is accepted, so "+1" becomes 1 and "-2"
  // stays -2. One value that is not a string rejects the whole file, as does an array at the top.
  // An object that leaves no ids, empty or not, is a format error too.
  const std::vector<Case> cases = {
      {R"({"0": "a", "+1": "b", "blank": "c"})", {{{0, "a"}, {1, "b"}}}},
      {R"({"-2": "x", "99999999999": "y", "7": "z"})", {{{-2, "x"}, {7, "z"}}}},
      {R"({"0": "a", "1": 2})", std::nullopt},
      {R"(["a", "b"])", std::nullopt},
      {R"({"blank": "c"})", std::nullopt},
      {R"({})", std::nullopt},
  };
  // The models are written once and stay valid; only vocab.json changes per case, so each outcome
  // depends on the vocabulary alone.
  testing::writeCtcModelFolder(folder());
  for (const Case& test : cases) {
    SCOPED_TRACE(test.file);
    writeFile(folder() / "vocab.json", test.file);
    if (test.vocabulary) {
      EXPECT_EQ(CtcModels::loadDirect(folder(), CtcModelVariant::ctc110m).vocabulary, *test.vocabulary);
    } else {
      EXPECT_EQ(thrownDescription([&] { CtcModels::loadDirect(folder(), CtcModelVariant::ctc110m); }),
                "Failed to load ASR models: Vocabulary file has unexpected format");
    }
  }
  // Text cut off in the middle is not JSON at all and raises the decoder's own error, unlike
  // well-formed JSON of the wrong shape above.
  writeFile(folder() / "vocab.json", "{\"0\": ");
  EXPECT_THROW(CtcModels::loadDirect(folder(), CtcModelVariant::ctc110m), platform::DecodingError);
  fs::remove(folder() / "vocab.json");
  EXPECT_EQ(thrownDescription([&] { CtcModels::loadDirect(folder(), CtcModelVariant::ctc110m); }),
            "ASR model 'vocab.json' not found at: " + (folder() / "vocab.json").string());
}

TEST_F(CtcModelsTests, LoadsDirectlyCompilingWhatIsNotCompiled) {
  const fs::path direct = temp / "direct";
  // The mel model is written as a package under its .mlmodelc name, so loading it directly fails
  // and the compiling path is taken. The encoder stays in the form that loads directly.
  testing::writeCtcModelFolder(direct, {.package = true});
  const CtcModels models = CtcModels::loadDirect(direct, CtcModelVariant::ctc06b);
  EXPECT_EQ(models.variant, CtcModelVariant::ctc06b);
  const std::vector<std::string> lines = ctcMessages();
  // The positions fix the order: the mel model's fallback is logged before the encoder is loaded.
  EXPECT_EQ(lines.at(1), "Direct load failed, attempting compilation...");
  EXPECT_EQ(lines.at(2), "Loaded AudioEncoder directly from: " + (direct / "AudioEncoder.mlmodelc").string());
  EXPECT_EQ(lines.at(3), "CTC encoder loaded with computeUnits: cpuAndNeuralEngine (MelSpectrogram: cpuOnly)");
  EXPECT_EQ(lines.back(), "Successfully loaded CTC models directly (20 vocab tokens)");

  fs::remove_all(direct / "AudioEncoder.mlmodelc");
  const std::size_t before = loads().size();
  EXPECT_EQ(thrownDescription([&] { CtcModels::loadDirect(direct, CtcModelVariant::ctc110m); }),
            "ASR model 'AudioEncoder' not found at: " + (direct / "AudioEncoder.mlmodelc").string());
  EXPECT_EQ(loads().size(), before + 1);  // the mel model was loaded first
  // Both models are gone now, and the error names the mel model because it is looked for first.
  fs::remove_all(direct / "MelSpectrogram.mlmodelc");
  EXPECT_EQ(thrownDescription([&] { CtcModels::loadDirect(direct, CtcModelVariant::ctc110m); }),
            "ASR model 'MelSpectrogram' not found at: " + (direct / "MelSpectrogram.mlmodelc").string());
}

}  // namespace
}  // namespace sonarelle
