/*
 * Checks how a Parakeet model family is downloaded, cached, loaded and given its vocabulary, using
 * small invented families instead of real ones. Each test publishes files on a test hub, fills the
 * local cache, or does both, then calls ParakeetLanguageModels and compares the result with the
 * files on disk, the hub's requests and the captured log. The log is the main evidence for which
 * models were compiled and in what order, so tests that loop over rows clear it before each row.
 * Changing the wording of those log lines therefore breaks tests here even when loading still
 * works.
 */
#include "ASR/Parakeet/ParakeetLanguageModels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.h"
#include "HubTestCase.h"
#include "ModelNames/ModelNames.h"
#include "ModelRuntime/MLModel.h"

namespace sonarelle {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;
using Strings = std::vector<std::string>;

constexpr Repo kRepo = Repo::parakeetV2;
const std::string kPreprocessor = "Preprocessor.mlmodelc";
const std::string kEncoder = "Encoder.mlmodelc";
const std::string kEncoderFp32 = "EncoderFp32.mlmodelc";
const std::string kDecoder = "Decoder.mlmodelc";
const std::string kJoint = "Joint.mlmodelc";

// A family with both encoder precisions and a joint network.
struct TestFamily {
  // An arbitrary id that the first test expects back from the loaded set, which shows that it
  // comes from the family.
  static constexpr int blankId = 7;
  static constexpr Repo repo = kRepo;
  static constexpr std::string_view displayName = "Test Parakeet";
  // familyMessages filters on this exact text. The derived families inherit it, so their lines are
  // found as well.
  static constexpr std::string_view loggerCategory = "TestParakeetModels";
  static constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
  static constexpr std::string_view encoderFile = "Encoder.mlmodelc";
  static constexpr std::string_view decoderFile = "Decoder.mlmodelc";
  static constexpr std::string_view vocabularyFile = "vocab.json";
  static constexpr std::optional<std::string_view> jointFile = "Joint.mlmodelc";
  static constexpr bool supportsInt8Encoder = true;
  static constexpr std::optional<std::string_view> fp32EncoderFile = "EncoderFp32.mlmodelc";
};

// Offers int8 without naming a full-precision file.
struct Int8OnlyFamily : TestFamily {
  // Hides the inherited member, so a template that reads Family::fp32EncoderFile sees no file. The
  // tests expect the loader to fall back to encoderFile.
  static constexpr std::optional<std::string_view> fp32EncoderFile = std::nullopt;
};

// One encoder precision, no joint network.
struct PlainFamily : TestFamily {
  static constexpr std::optional<std::string_view> jointFile = std::nullopt;
  // The fp32 file name is still inherited, but the tests expect it to be ignored once this is
  // false: Encoder.mlmodelc is used whichever precision is asked for.
  static constexpr bool supportsInt8Encoder = false;
};

// A vocabulary file of its own name.
struct OtherVocabularyFamily : TestFamily {
  static constexpr std::string_view vocabularyFile = "tokens.json";
};

// The concept has to accept a complete family and reject a type with none of the members; both are
// settled at compile time.
static_assert(ParakeetLanguageModelConfig<TestFamily>);
static_assert(!ParakeetLanguageModelConfig<int>);

class ParakeetLanguageModelsTests : public testing::HubTestCase {
 protected:
  // Moves the default data directory under the temporary folder, so that defaultCacheDirectory,
  // and a download given no directory, stay inside it.
  ParakeetLanguageModelsTests() { environment.set("XDG_DATA_HOME", (temp / "data").string()); }

  // Every file of the repository's catalogue and of the families, on the hub.
  void publishAll(const std::string& vocabulary = R"(["a","b"])") {
    for (const std::string& name : allModels()) publishModel(kRepo, name);
    publish(kRepo, "vocab.json", vocabulary);
  }

  // The same files in the family folder of the models directory.
  void fillCache() {
    for (const std::string& name : allModels()) testing::writeTinyModel(folder() / name);
    writeFile(folder() / "vocab.json", R"(["a","b"])");
  }

  // The catalogue's names come sorted and without repeats from the set. The fp32 encoder and the
  // joint are appended because the families name them, so one list serves both the hub and the
  // cache.
  static Strings allModels() {
    const std::set<std::string> catalogue = ModelNames::getRequiredModelNames(kRepo, std::nullopt);
    Strings names(catalogue.begin(), catalogue.end());
    for (const std::string& name : {kEncoderFp32, kJoint}) names.push_back(name);
    return names;
  }

  fs::path folder() const { return local(kRepo); }

  // The names of the models compiled so far, in order.
  Strings compiled() const {
    // Keeps repeats and log order, so a model compiled once by the download and again by the load
    // appears twice. The name is the text between the prefix and the next space, or the rest of
    // the line if there is none.
    Strings names;
    for (const std::string& line : messages()) {
      if (!line.starts_with("Compiled model ")) continue;
      const std::string rest = line.substr(std::string("Compiled model ").size());
      names.push_back(rest.substr(0, rest.find(' ')));
    }
    return names;
  }

  Strings familyMessages() const {
    Strings lines;
    for (const auto& record : capture.records()) {
      if (record.category == "TestParakeetModels") lines.push_back(record.message);
    }
    return lines;
  }

  template <class Family>
  ParakeetLanguageModels<Family> loadOffline(bool useInt8Encoder) {
    // Offline mode leaves the loader with only what the cache holds. The optional carries the
    // result out of the lambda that run executes.
    ModelHub::setOfflineMode(true);
    std::optional<ParakeetLanguageModels<Family>> loaded;
    run([&] {
      loaded = ParakeetLanguageModels<Family>::load(folder(), useInt8Encoder, std::nullopt, {});
    });
    ModelHub::setOfflineMode(false);
    return std::move(*loaded);
  }
};

TEST_F(ParakeetLanguageModelsTests, DownloadAndLoadFetchesTheSetAndItsVocabulary) {
  publishAll();
  const fs::path directory = ParakeetLanguageModels<TestFamily>::defaultCacheDirectory();
  EXPECT_EQ(directory, temp / "data/Sonarelle/Models/parakeet-tdt-0.6b-v2");

  std::optional<ParakeetLanguageModels<TestFamily>> models;
  run([&] {
    // No directory is given, so the files have to land in the default one; the comparison of the
    // joint's model.mil further down relies on that.
    models = ParakeetLanguageModels<TestFamily>::downloadAndLoad(std::nullopt, true, std::nullopt,
                                                                 recorder());
  });
  EXPECT_TRUE(models->preprocessor && models->encoder && models->decoder && models->joint);
  EXPECT_EQ(models->blankId, 7);
  // For a JSON array the token id is the position in it.
  EXPECT_EQ(models->vocabulary, (std::unordered_map<int, std::string>{{0, "a"}, {1, "b"}}));
  EXPECT_EQ(models->configuration.computeUnits, platform::MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(models->configuration.allowLowPrecisionAccumulationOnGPU);
  EXPECT_EQ(models->encoder->configuration().computeUnits,
            platform::MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(readFile(directory / kJoint / "model.mil"),
            readFile(onHub(kRepo, kJoint + "/model.mil")));
  EXPECT_FALSE(progressReports().empty());
  // The download pass compiles each file once, then the load takes what it needs.
  EXPECT_EQ(compiled(), (Strings{kPreprocessor, kDecoder, kEncoder, kJoint, kPreprocessor, kEncoder,
                                 kDecoder, kJoint}));
  // The whole list is compared, so an extra, missing or reordered line of this category fails the
  // test. Preparing and downloading come before loading, and the token count of 2 is that of the
  // published vocabulary.
  EXPECT_EQ(familyMessages(), (Strings{"Preparing Test Parakeet models at: " + directory.string(),
                                       "Successfully downloaded Test Parakeet models",
                                       "Loading Test Parakeet models from: " + directory.string(),
                                       "Loaded preprocessor, encoder (int8), decoder, and joint",
                                       "Loaded Test Parakeet vocabulary with 2 tokens from " +
                                           (directory / "vocab.json").string(),
                                       "Successfully loaded Test Parakeet models with 2 tokens"}));
}

TEST_F(ParakeetLanguageModelsTests, LoadsTheChosenEncoderAndNamesItsPrecision) {
  fillCache();
  struct Row {
    const char* name;
    std::function<bool(bool)> load;  // returns whether the set has a joint
    bool useInt8Encoder;
    std::string encoder;
    std::string line;
  };
  // The pointer argument only lets the compiler deduce Family; it is null and is not dereferenced.
  // The inner lambda gives each family's load the same signature, so that the rows can hold them
  // side by side.
  const auto with = [this]<class Family>(Family*) {
    return [this](bool useInt8) { return loadOffline<Family>(useInt8).joint != nullptr; };
  };
  // The label follows the request where a family offers int8, and is "default" where it does not.
  // In the third row fp32 is asked for and named in the line, while the file compiled is
  // Encoder.mlmodelc because the family has no other.
  const std::vector<Row> rows = {
      {"int8 asked", with(static_cast<TestFamily*>(nullptr)), true, kEncoder,
       "Loaded preprocessor, encoder (int8), decoder, and joint"},
      {"full precision asked", with(static_cast<TestFamily*>(nullptr)), false, kEncoderFp32,
       "Loaded preprocessor, encoder (fp32), decoder, and joint"},
      {"full precision without its file", with(static_cast<Int8OnlyFamily*>(nullptr)), false,
       kEncoder, "Loaded preprocessor, encoder (fp32), decoder, and joint"},
      {"one precision, no joint", with(static_cast<PlainFamily*>(nullptr)), false, kEncoder,
       "Loaded preprocessor, encoder (default), decoder"},
      {"one precision, int8 asked", with(static_cast<PlainFamily*>(nullptr)), true, kEncoder,
       "Loaded preprocessor, encoder (default), decoder"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    capture.clear();
    const bool hasJoint = row.load(row.useInt8Encoder);
    // The expected line also tells whether the family has a joint: it ends in "and joint" or in
    // "decoder".
    const bool jointDeclared = row.line.ends_with("joint");
    EXPECT_EQ(hasJoint, jointDeclared);
    // A load compiles the encoder before the decoder, unlike a download, which takes the decoder
    // first.
    Strings expected = {kPreprocessor, row.encoder, kDecoder};
    if (jointDeclared) expected.push_back(kJoint);
    EXPECT_EQ(compiled(), expected);
    const Strings lines = familyMessages();
    EXPECT_NE(std::find(lines.begin(), lines.end(), row.line), lines.end());
  }
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(ParakeetLanguageModelsTests, DownloadCompilesTheNamesTheFamilyAsksFor) {
  publishAll();
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> download;
    Strings compiled;
  };
  // Binds the family and the two encoder switches, leaving the directory open until the row runs.
  // The fixed false means the download is not forced.
  const auto of = []<class Family>(Family*, bool useInt8, bool both) {
    return [useInt8, both](const fs::path& directory) {
      ParakeetLanguageModels<Family>::download(directory, useInt8, both, false, {});
    };
  };
  auto* test = static_cast<TestFamily*>(nullptr);
  // With both encoders wanted, the one asked for comes first and the other follows: fp32 with both
  // gives EncoderFp32, then Encoder. Where the family has only one encoder file it is compiled
  // once, not twice.
  const std::vector<Row> rows = {
      {"int8", of(test, true, false), {kPreprocessor, kDecoder, kEncoder, kJoint}},
      {"fp32", of(test, false, false), {kPreprocessor, kDecoder, kEncoderFp32, kJoint}},
      {"int8 and fp32",
       of(test, true, true),
       {kPreprocessor, kDecoder, kEncoder, kEncoderFp32, kJoint}},
      {"fp32 and int8",
       of(test, false, true),
       {kPreprocessor, kDecoder, kEncoderFp32, kEncoder, kJoint}},
      {"both, no fp32 file",
       of(static_cast<Int8OnlyFamily*>(nullptr), false, true),
       {kPreprocessor, kDecoder, kEncoder, kJoint}},
      {"one precision, no joint",
       of(static_cast<PlainFamily*>(nullptr), false, true),
       {kPreprocessor, kDecoder, kEncoder}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Without an empty models directory, files left by an earlier row could make the folder count
    // as complete, and nothing would be compiled.
    fs::remove_all(models);
    capture.clear();
    run([&] { row.download(folder()); });
    EXPECT_EQ(compiled(), row.compiled);
  }
}

TEST_F(ParakeetLanguageModelsTests, ModelsExistWhenEveryDeclaredFileIsThere) {
  struct Row {
    const char* name;
    Strings files;
    bool test;      // TestFamily: both encoders and a joint
    bool int8Only;  // Int8OnlyFamily
    bool plain;     // PlainFamily: one encoder, no joint
  };
  const std::string v = "vocab.json";
  // For TestFamily either encoder is enough. Int8OnlyFamily does not know the fp32 file, so that
  // file alone does not satisfy it, and PlainFamily is the only one that can do without the joint.
  const std::vector<Row> rows = {
      {"everything",
       {kPreprocessor, kEncoder, kEncoderFp32, kDecoder, kJoint, v},
       true,
       true,
       true},
      {"int8 encoder only", {kPreprocessor, kEncoder, kDecoder, kJoint, v}, true, true, true},
      {"fp32 encoder only", {kPreprocessor, kEncoderFp32, kDecoder, kJoint, v}, true, false, false},
      {"no encoder", {kPreprocessor, kDecoder, kJoint, v}, false, false, false},
      {"no joint", {kPreprocessor, kEncoder, kDecoder, v}, false, false, true},
      {"no vocabulary", {kPreprocessor, kEncoder, kDecoder, kJoint}, false, false, false},
      {"no preprocessor", {kEncoder, kDecoder, kJoint, v}, false, false, false},
      {"no decoder", {kPreprocessor, kEncoder, kJoint, v}, false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path directory = temp / "exists" / row.name;
    fs::create_directories(directory);
    // Empty plain files are enough, since the check is about presence and not about content.
    for (const std::string& file : row.files) writeFile(directory / file, "");
    EXPECT_EQ(ParakeetLanguageModels<TestFamily>::modelsExist(directory), row.test);
    EXPECT_EQ(ParakeetLanguageModels<Int8OnlyFamily>::modelsExist(directory), row.int8Only);
    EXPECT_EQ(ParakeetLanguageModels<PlainFamily>::modelsExist(directory), row.plain);
  }
  // A directory that does not exist has to give false, not an exception.
  EXPECT_FALSE(ParakeetLanguageModels<TestFamily>::modelsExist(temp / "nowhere"));
}

TEST_F(ParakeetLanguageModelsTests, VocabulariesAreArraysOrObjectsOfStrings) {
  // The same text is expected for each malformed vocabulary below, whether the JSON is broken or
  // merely has the wrong shape.
  const std::string unparsable =
      "Failed to load ASR models: Failed to parse vocab.json - expected array or dictionary format";
  // A key that is no integer or does not fit an int is skipped on its own: "+4" becomes 4, while
  // "1e2" and 99999999999 are dropped. A value that is no string rejects the whole file. The last
  // row nests 100,000 arrays, which has to end in an ordinary parse error and not exhaust the
  // stack.
  const struct {
    const char* name;
    std::string content;
    std::unordered_map<int, std::string> vocabulary;
    std::string error;
  } rows[] = {
      {"array", R"(["a","b"])", {{0, "a"}, {1, "b"}}, ""},
      {"object with a key that is no id", R"({"3":"x","y":"z"})", {{3, "x"}}, ""},
      {"signed and out-of-range keys",
       R"({"-2":"n","+4":"p","1e2":"q","99999999999":"r"})",
       {{-2, "n"}, {4, "p"}},
       ""},
      {"empty array", "[]", {}, ""},
      {"array with a number", R"(["a",1])", {}, unparsable},
      {"object with a number", R"({"0":"a","1":2})", {}, unparsable},
      {"a string", R"("ab")", {}, unparsable},
      {"not JSON", R"({"0":"a")", {}, unparsable},
      {"nested too deep", std::string(100'000, '[') + std::string(100'000, ']'), {}, unparsable},
  };
  // The models are written once; each row replaces only vocab.json.
  fillCache();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    writeFile(folder() / "vocab.json", row.content);
    try {
      const auto loaded = loadOffline<TestFamily>(true);
      EXPECT_EQ(loaded.vocabulary, row.vocabulary);
      // Fails a row that loads although it names an error. In the other direction, an unexpected
      // AsrModelsError fails in the handler, because its description is not empty.
      EXPECT_EQ(row.error, "");
    } catch (const AsrModelsError& error) {
      EXPECT_EQ(error.kind(), AsrModelsError::Kind::loadingFailed);
      EXPECT_EQ(error.errorDescription(), row.error);
    }
  }

  // Whatever the file is called, a missing one is reported as vocab.json.
  try {
    // fillCache writes no tokens.json, so the models are found but the vocabulary is not. The path
    // in the message still names the real file.
    loadOffline<OtherVocabularyFamily>(true);
    ADD_FAILURE() << "loaded";
  } catch (const AsrModelsError& error) {
    EXPECT_EQ(error.kind(), AsrModelsError::Kind::modelNotFound);
    EXPECT_EQ(error.errorDescription(),
              "ASR model 'vocab.json' not found at: " + (folder() / "tokens.json").string());
  }
}

TEST_F(ParakeetLanguageModelsTests, DownloadLeavesACompleteFolderAlone) {
  fillCache();
  fs::path returned;
  run([&] {
    // Both encoders are asked for and fillCache provides both, so the folder is complete and an
    // unforced download has nothing to do.
    returned = ParakeetLanguageModels<TestFamily>::download(folder(), true, true, false, {});
  });
  EXPECT_EQ(returned, folder());
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_TRUE(compiled().empty());
  const Strings lines = familyMessages();
  EXPECT_EQ(lines.back(), "Test Parakeet models already present at: " + folder().string());
}

TEST_F(ParakeetLanguageModelsTests, ForcedDownloadReplacesOnlyTheFamilyFolder) {
  publishAll();
  fillCache();
  // A file no download would write: it survives a refused call and disappears only when the folder
  // is really removed.
  writeFile(folder() / "stale.txt", "old");
  writeFile(models / "other-family" / "keep.txt", "mine");

  // A target other than <its parent>/<folder name> is refused before anything is removed.
  for (const fs::path& target : {models, models / "elsewhere", temp.path()}) {
    SCOPED_TRACE(target);
    try {
      run([&] { ParakeetLanguageModels<TestFamily>::download(target, true, false, true, {}); });
      ADD_FAILURE() << "downloaded";
    } catch (const AsrModelsError& error) {
      EXPECT_EQ(error.kind(), AsrModelsError::Kind::downloadFailed);
      EXPECT_EQ(error.message(), "Refusing to delete " + target.string() +
                                     ": Test Parakeet models are kept in " +
                                     (target.parent_path() / "parakeet-tdt-0.6b-v2").string());
    }
  }
  // Checked after all three refusals, to show that neither the family's files nor its neighbour's
  // were touched and that no request was sent.
  EXPECT_TRUE(fs::exists(folder() / "stale.txt"));
  EXPECT_TRUE(fs::exists(models / "other-family" / "keep.txt"));
  EXPECT_TRUE(hub.requests().empty());

  // Appending an empty path adds a trailing separator, which leaves the path's last component
  // empty. The check of the folder name has to accept this form as the same folder.
  run([&] { ParakeetLanguageModels<TestFamily>::download(folder() / "", true, false, true, {}); });
  EXPECT_FALSE(fs::exists(folder() / "stale.txt"));
  EXPECT_TRUE(fs::exists(models / "other-family" / "keep.txt"));
  EXPECT_FALSE(hub.requests().empty());
  // The folder is complete again, so the removal was followed by a full download.
  EXPECT_TRUE(ParakeetLanguageModels<TestFamily>::modelsExist(folder()));
}

TEST_F(ParakeetLanguageModelsTests, ACorruptCachedModelIsFetchedAgainAndLoaded) {
  publishAll();
  fillCache();
  // Only the decoder is damaged, so the first load fails after a cache that otherwise looks
  // complete.
  testing::makeBroken(folder() / kDecoder);
  std::optional<ParakeetLanguageModels<TestFamily>> loaded;
  run([&] {
    // False asks for the fp32 encoder, which is why EncoderFp32 and not Encoder appears in the
    // list of deleted models below.
    loaded = ParakeetLanguageModels<TestFamily>::load(folder(), false, std::nullopt, {});
  });
  EXPECT_TRUE(loaded->decoder);
  // The decoder on disk now matches the hub's copy, so it was fetched again and not just skipped.
  EXPECT_EQ(readFile(folder() / kDecoder / "model.mil"),
            readFile(onHub(kRepo, kDecoder + "/model.mil")));
  // One failure and one deletion mean that the second attempt succeeded. All four models of this
  // load are replaced together, not only the damaged one.
  EXPECT_EQ(countMessages("First load failed: "), 1u);
  EXPECT_EQ(countMessages("Deleting " + kPreprocessor + ", " + kEncoderFp32 + ", " + kDecoder +
                          ", " + kJoint + " and re-downloading\u2026"),
            1u);
}

}  // namespace
}  // namespace sonarelle
