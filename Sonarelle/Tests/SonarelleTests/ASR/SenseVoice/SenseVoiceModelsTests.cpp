/*
 * Checks how SenseVoice models get from a hub or a local folder into memory, along with the
 * settings behind that: bucket choice, encoder precisions and vocabulary parsing. The load tests
 * write fixture folders and read back the models, log records and errors. The download tests
 * publish a repository on a loopback hub and judge the outcome by the files in the cache folder
 * and the requests the hub received. Each test's cache folder lies under its own temporary data
 * directory.
 */
#include "ASR/SenseVoice/SenseVoiceModels.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ASR/SenseVoice/SenseVoiceConfig.h"
#include "ASR/SenseVoice/SenseVoiceEncoderPrecision.h"
#include "ASR/Shared/VocabularyJson.h"
#include "Foundation/FileError.h"
#include "HubTestCase.h"
#include "ModelNames/AsrModelNames.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntimeTestSupport/ScopedModelLoadHook.h"
#include "SenseVoiceFixtures.h"
#include "ThrownError.h"

namespace sonarelle {
namespace {

namespace fs = std::filesystem;
using testing::thrownDescription;

// Counts at or below the smallest bucket, negative ones included, give 128, and 129 is the first
// to need 256. Above the largest bucket the answer stays 1800, so the result can be smaller than
// the frame count and the caller has to truncate.
TEST(SenseVoiceConfigTests, PickBucketTakesTheFirstBucketThatHoldsTheFrames) {
  const std::vector<std::pair<int, int>> cases = {{-3, 128}, {0, 128},    {1, 128},     {128, 128},
                                                  {129, 256}, {1800, 1800}, {5000, 1800}};
  for (const auto& [frames, bucket] : cases) {
    EXPECT_EQ(SenseVoiceConfig::pickBucket(frames), bucket) << frames;
  }
}

// fp16 is the precision without a suffix in its model name, and fp32 the one that may run on every
// compute unit. Raw values are matched with case, and an unknown one gives an empty result rather
// than a default.
TEST(SenseVoiceConfigTests, PrecisionsNameTheirEncoderAndComputeUnits) {
  using platform::MLComputeUnits;
  EXPECT_EQ(SenseVoiceEncoderPrecision(SenseVoiceEncoderPrecision::fp16).encoderModelName(), "SenseVoiceSmall");
  EXPECT_EQ(SenseVoiceEncoderPrecision(SenseVoiceEncoderPrecision::int8).encoderModelName(), "SenseVoiceSmall_int8");
  EXPECT_EQ(SenseVoiceEncoderPrecision(SenseVoiceEncoderPrecision::fp32).encoderModelName(), "SenseVoiceSmall_fp32");
  EXPECT_EQ(SenseVoiceEncoderPrecision(SenseVoiceEncoderPrecision::fp16).encoderComputeUnits(), MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(SenseVoiceEncoderPrecision(SenseVoiceEncoderPrecision::int8).encoderComputeUnits(), MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(SenseVoiceEncoderPrecision(SenseVoiceEncoderPrecision::fp32).encoderComputeUnits(), MLComputeUnits::all);
  EXPECT_EQ(SenseVoiceEncoderPrecision::fromRawValue("int8"), SenseVoiceEncoderPrecision::int8);
  EXPECT_FALSE(SenseVoiceEncoderPrecision::fromRawValue("INT8"));
  EXPECT_FALSE(SenseVoiceEncoderPrecision::fromRawValue("fp64"));
}

// A parsed but empty vocabulary and a refusal are different results: "[]" gives an empty map,
// whereas bad input gives no map at all.
TEST(VocabularyJsonTests, ReadsArraysAndObjectsAndRefusesAnythingElse) {
  EXPECT_EQ(VocabularyJson::parse(R"(["a", "b", "c"])"),
            (VocabularyJson::Vocabulary{{0, "a"}, {1, "b"}, {2, "c"}}));
  // Keys that are not an int are skipped without failing the rest: "abc" is no number and
  // 99999999999 exceeds the 32-bit maximum of 2147483647. Negative keys are kept.
  EXPECT_EQ(VocabularyJson::parse(R"({"5": "five", "abc": "x", "-1": "minus", "99999999999": "big"})"),
            (VocabularyJson::Vocabulary{{5, "five"}, {-1, "minus"}}));
  EXPECT_EQ(VocabularyJson::parse("[]"), VocabularyJson::Vocabulary{});
  // One value that is not a string refuses the whole document, in contrast to a bad key, which
  // costs only its own entry. The 600 nested arrays must end in a refusal too, not in a crash.
  for (const std::string& text : {std::string("42"), std::string(R"({"1": 2})"), std::string(R"(["a", 3])"),
                                  std::string("not json"), std::string(""), std::string(R"("text")"),
                                  std::string(600, '[') + std::string(600, ']')}) {
    SCOPED_TRACE(text.substr(0, 20));
    EXPECT_FALSE(VocabularyJson::parse(text));
  }
}

// A models folder of its own under XDG_DATA_HOME, beside a loopback hub.
class SenseVoiceModelsTests : public testing::HubTestCase {
 protected:
  // Set in the constructor, before a test body can ask for the cache folder, so downloads land
  // under this test's temporary directory and not in the user's data.
  SenseVoiceModelsTests() { environment.set("XDG_DATA_HOME", (temp / "data").string()); }

  // Spelled out by hand instead of asking the code under test, so a change of cache location makes
  // the tests fail.
  fs::path folder() const { return temp / "data" / "Sonarelle" / "Models" / "sensevoice-small"; }
  static std::string encoderFile(SenseVoiceEncoderPrecision precision) {
    return std::string(precision.encoderModelName()) + ".mlmodelc";
  }
  // Every precision on the hub.
  void publishRepository() {
    const fs::path remote = tree / std::string(Repo(Repo::senseVoiceSmall).remotePath());
    for (auto precision : SenseVoiceEncoderPrecision::allCases()) testing::writeSenseVoiceFolder(remote, precision);
  }
  // Counts the requests for file contents, whose paths contain /resolve/. Other requests to the
  // hub are left out of the number.
  std::size_t resolveRequests() const {
    std::size_t count = 0;
    for (const auto& request : hub.requests()) count += request.path.find("/resolve/") != std::string::npos;
    return count;
  }
};

// The preprocessor is expected on the CPU for every precision; only the encoder's compute units
// vary.
TEST_F(SenseVoiceModelsTests, LoadsEveryPrecisionAndBothVocabularyForms) {
  for (auto precision : SenseVoiceEncoderPrecision::allCases()) {
    SCOPED_TRACE(std::string(precision.rawValue()));
    const fs::path directory = temp / std::string(precision.rawValue());
    // The last argument is true for int8 alone and switches the vocabulary form, so both forms
    // have to yield the same 64 entries.
    testing::writeSenseVoiceFolder(directory, precision, {}, precision == SenseVoiceEncoderPrecision::int8);
    const SenseVoiceModels models = SenseVoiceModels::load(directory, precision);
    EXPECT_EQ(models.preprocessor->configuration().computeUnits, platform::MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.encoder->configuration().computeUnits, precision.encoderComputeUnits());
    EXPECT_EQ(models.vocabulary.size(), 64u);
    // Pieces keep the U+2581 word marker when loaded; turning it into a space is left to the
    // decoding step.
    EXPECT_EQ(models.vocabulary.at(testing::SenseVoiceIds::hello), "\u2581hello");
    EXPECT_TRUE(SenseVoiceModels::modelsExist(directory, precision));
  }
  const auto& records = capture.records();
  std::vector<std::string> loaded;
  for (const auto& record : records) {
    if (record.category == "SenseVoiceModels") loaded.push_back(record.message);
  }
  // One record per load, in the order in which allCases lists the precisions.
  EXPECT_EQ(loaded, (std::vector<std::string>{"Loaded SenseVoice (encoder: fp16, vocab: 64)",
                                              "Loaded SenseVoice (encoder: int8, vocab: 64)",
                                              "Loaded SenseVoice (encoder: fp32, vocab: 64)"}));
}

// An uncompiled .mlpackage is accepted when no .mlmodelc is present. The error for an absent
// encoder gives the model name without an extension, since either form would have done.
TEST_F(SenseVoiceModelsTests, CompilesAPackagedEncoderAndNamesAMissingOne) {
  const fs::path directory = temp / "packaged";
  testing::writeSenseVoicePreprocessor(directory / "SenseVoicePreprocessor.mlmodelc");
  testing::SenseVoiceEncoderOptions packaged;
  packaged.asPackage = true;
  testing::writeSenseVoiceEncoder(directory / "SenseVoiceSmall_int8.mlpackage", packaged);
  testing::writeFile(directory / "vocab.json", testing::senseVoiceVocabularyArrayJson());

  const SenseVoiceModels models = SenseVoiceModels::load(directory, SenseVoiceEncoderPrecision::int8);
  EXPECT_TRUE(models.encoder->modelDescription().outputDescriptionsByName.contains("ctc_logits"));
  // The compiled form is not written beside the package, so loading leaves the folder as it was.
  EXPECT_FALSE(fs::exists(directory / "SenseVoiceSmall_int8.mlmodelc"));
  EXPECT_EQ(thrownDescription([&] { SenseVoiceModels::load(directory, SenseVoiceEncoderPrecision::fp32); }),
            "ASR processing failed: SenseVoice model not found: SenseVoiceSmall_fp32");
  // A package is not a complete cache entry.
  EXPECT_FALSE(SenseVoiceModels::modelsExist(directory, SenseVoiceEncoderPrecision::int8));
}

// Loading goes preprocessor, encoder, vocabulary, and each stage here breaks one of them to show
// that nothing after it runs.
TEST_F(SenseVoiceModelsTests, LoadStopsAtTheFirstFailure) {
  const fs::path directory = temp / "partial";
  testing::writeSenseVoiceFolder(directory, SenseVoiceEncoderPrecision::fp16);
  std::vector<std::string> loads;
  // The hook notes each model as it is loaded and hands it back unchanged, which makes the order
  // of loads visible.
  platform::ScopedModelLoadHook hook([&](std::shared_ptr<platform::MLModel> model, const fs::path& from) {
    loads.push_back(from.filename().string());
    return model;
  });
  fs::remove_all(directory / "SenseVoicePreprocessor.mlmodelc");
  EXPECT_EQ(thrownDescription([&] { SenseVoiceModels::load(directory, SenseVoiceEncoderPrecision::fp16); }),
            "ASR processing failed: SenseVoice model not found: SenseVoicePreprocessor");
  // The list is still empty at this point, so the later comparison sees the second attempt only.
  EXPECT_TRUE(loads.empty());

  testing::writeSenseVoicePreprocessor(directory / "SenseVoicePreprocessor.mlmodelc");
  // Valid JSON, but neither an array nor an object, so the failure comes from the vocabulary's
  // form and not from its syntax.
  testing::writeFile(directory / "vocab.json", "12");
  EXPECT_EQ(thrownDescription([&] { SenseVoiceModels::load(directory, SenseVoiceEncoderPrecision::fp16); }),
            "ASR processing failed: Failed to parse vocab.json (expected array or dict)");
  // Both models were loaded before the vocabulary was found to be bad.
  EXPECT_EQ(loads, (std::vector<std::string>{"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc"}));

  fs::remove(directory / "vocab.json");
  // A missing vocabulary surfaces as the file error itself rather than as an ASR processing error,
  // so the test catches by type instead of comparing a description.
  try {
    SenseVoiceModels::load(directory, SenseVoiceEncoderPrecision::fp16);
    FAIL() << "a missing vocabulary loaded";
  } catch (const platform::FileError& error) {
    EXPECT_TRUE(platform::isMissingFileError(error)) << error.errorDescription();
  }
}

// The preprocessor and vocabulary in the folder serve any precision, so the answer turns on the
// encoder file of the precision asked for.
TEST_F(SenseVoiceModelsTests, ModelsExistOnlyForAPrecisionWhoseEncoderIsThere) {
  testing::writeSenseVoiceFolder(folder(), SenseVoiceEncoderPrecision::int8);
  EXPECT_TRUE(SenseVoiceModels::modelsExist(folder(), SenseVoiceEncoderPrecision::int8));
  EXPECT_FALSE(SenseVoiceModels::modelsExist(folder(), SenseVoiceEncoderPrecision::fp32));
  EXPECT_FALSE(SenseVoiceModels::modelsExist(folder(), SenseVoiceEncoderPrecision::fp16));
  // The encoder's directory still exists after this, which shows that a directory without its
  // coremldata.bin does not count as a model.
  fs::remove(folder() / encoderFile(SenseVoiceEncoderPrecision::int8) / "coremldata.bin");
  EXPECT_FALSE(SenseVoiceModels::modelsExist(folder(), SenseVoiceEncoderPrecision::int8));
}

TEST_F(SenseVoiceModelsTests, DownloadWithoutForceLeavesACompleteFolderAlone) {
  // The hub could serve the files, so an empty request list means that the download was skipped
  // and not that it had nothing to fetch.
  publishRepository();
  testing::writeSenseVoiceFolder(folder(), SenseVoiceEncoderPrecision::fp16);
  EXPECT_EQ(SenseVoiceModels::download(SenseVoiceEncoderPrecision::fp16), folder());
  EXPECT_TRUE(hub.requests().empty());
  bool logged = false;
  for (const auto& record : capture.records()) {
    logged |= record.message == "SenseVoice models already present at: " + folder().string();
  }
  EXPECT_TRUE(logged);
}

// Forcing clears the encoders of every precision, not just the requested one. The folder starts
// with int8 complete and an fp32 encoder added, and ends with fp16 alone.
TEST_F(SenseVoiceModelsTests, ForcedDownloadRemovesThePrecisionsFirst) {
  publishRepository();
  testing::writeSenseVoiceFolder(folder(), SenseVoiceEncoderPrecision::int8);
  testing::writeSenseVoiceEncoder(folder() / encoderFile(SenseVoiceEncoderPrecision::fp32));
  run([&] { SenseVoiceModels::download(SenseVoiceEncoderPrecision::fp16, true); });
  EXPECT_TRUE(SenseVoiceModels::modelsExist(folder(), SenseVoiceEncoderPrecision::fp16));
  EXPECT_FALSE(fs::exists(folder() / encoderFile(SenseVoiceEncoderPrecision::int8)));
  EXPECT_FALSE(fs::exists(folder() / encoderFile(SenseVoiceEncoderPrecision::fp32)));
  // At least one file was fetched, so the fp16 files came from the hub and not from what was
  // already there.
  EXPECT_GT(resolveRequests(), 0u);
}

// The hub offers three precisions, yet only the int8 encoder may be stored; fetching the others
// would waste bandwidth and disk space.
TEST_F(SenseVoiceModelsTests, DownloadAndLoadFetchesThePrecisionNamedByTheVariant) {
  publishRepository();
  SenseVoiceModels models;
  run([&] { models = SenseVoiceModels::downloadAndLoad(SenseVoiceEncoderPrecision::int8, recorder()); });
  EXPECT_EQ(models.vocabulary.size(), 64u);
  EXPECT_TRUE(fs::exists(folder() / encoderFile(SenseVoiceEncoderPrecision::int8)));
  EXPECT_FALSE(fs::exists(folder() / encoderFile(SenseVoiceEncoderPrecision::fp16)));
  EXPECT_FALSE(fs::exists(folder() / encoderFile(SenseVoiceEncoderPrecision::fp32)));

  // A second call finds the folder complete and asks the hub for nothing.
  const std::size_t before = resolveRequests();
  run([&] { models = SenseVoiceModels::downloadAndLoad(SenseVoiceEncoderPrecision::int8); });
  EXPECT_EQ(resolveRequests(), before);
}

}  // namespace
}  // namespace sonarelle
