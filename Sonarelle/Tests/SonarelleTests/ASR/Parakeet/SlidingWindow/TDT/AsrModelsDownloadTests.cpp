// How a TDT model version reaches the cache: the download against a loopback hub, the direct
// vocabulary fetch, folder checks, the version of a folder name and the vocabulary files.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "ASR/Parakeet/SlidingWindow/TDT/AsrModels.h"
#include "ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.h"
#include "Foundation/FileWriting.h"
#include "ScopedOperatingSystemVersion.h"
#include "Shared/Download/RevisionMarker.h"
#include "TdtModelSetTestCase.h"
#include "ThrownError.h"

namespace sonarelle::testing {
namespace {

using platform::MLComputeUnits;

// Reads in binary mode so that bytes compare unchanged. A file that cannot be opened gives an
// empty string, not an error.
std::string contents(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The hub, the published tree, the cache locations and the log capture used below are inherited;
// nothing is added here.
class AsrModelsDownloadTests : public TdtModelSetTestCase {};

// A complete folder is reused only if its revision is acceptable. Each row varies the marker file
// and checks both the network traffic and the log line.
TEST_F(AsrModelsDownloadTests, CompleteFolderAtItsRevisionReturnsAtOnce) {
  struct Row {
    const char* name;
    AsrModelVersion version;
    // The exact file text, with its closing newline.
    std::optional<std::string> marker;  // none: no marker file
    bool fetches;
  };
  // A missing marker is accepted for v3, which is read at main, but not for Tamsic-2.5, which is
  // pinned: without a marker nothing shows that the cached files belong to that revision.
  const Row rows[] = {
      {"marker main", AsrModelVersion::v3, "main\n", false},
      {"no marker, read at main", AsrModelVersion::v3, std::nullopt, false},
      {"another revision", AsrModelVersion::v3, "4799444f\n", true},
      {"no marker, pinned revision", AsrModelVersion::tamsic25, std::nullopt, true},
      {"marker at the pinned revision", AsrModelVersion::tamsic25,
       std::string(Repo::tamsic25Revision) + "\n", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TdtModelSetOptions options{.version = row.version};
    // Published for every row, so that the rows which do fetch have something to receive.
    publishTdtModelSet(tree, options);
    const fs::path folder = writeCachedSet(options);
    // Clears any marker that came with the cached set, leaving the row alone to decide. Removing a
    // file that is not there is no error.
    fs::remove(folder / std::string(RevisionMarker::fileName));
    if (row.marker) platform::writeAtomically(folder / std::string(RevisionMarker::fileName), *row.marker);
    // Requests add up over the rows, so only the growth during this call says whether it fetched.
    const std::size_t requestsBefore = hub.requests().size();

    EXPECT_EQ(AsrModels::download(folder, false, row.version), folder);
    EXPECT_EQ(hub.requests().size() > requestsBefore, row.fetches);
    EXPECT_EQ(logged("ASR models already present at: " + folder.string()), !row.fetches);
    EXPECT_TRUE(AsrModels::modelsExist(folder, row.version, ParakeetEncoderPrecision::int8));
    // The v3 rows share one folder and therefore one log text. Without clearing, the "already
    // present" line of an earlier row would be found in the row that must fetch.
    capture.clear();
  }
}

// Follows a first download at int4 from an empty cache: files on disk, load order, compute units
// and log lines. A second download then changes the encoder's units.
TEST_F(AsrModelsDownloadTests, DownloadFetchesEachModelThenTheVocabulary) {
  const TdtModelSetOptions options{.version = AsrModelVersion::v3,
                                   .encoderPrecision = ParakeetEncoderPrecision::int4};
  publishTdtModelSet(tree, options);
  const fs::path folder = cacheFolder(AsrModelVersion::v3);
  EXPECT_EQ(AsrModels::download(folder, false, AsrModelVersion::v3,
                                ParakeetEncoderPrecision::int4),
            folder);
  EXPECT_TRUE(AsrModels::modelsExist(folder, AsrModelVersion::v3, ParakeetEncoderPrecision::int4));
  EXPECT_FALSE(fs::exists(folder / "Encoder.mlmodelc"));
  // One load per model, in order, with the download's units; the loaded models are dropped.
  EXPECT_EQ(loadedNames(), (std::vector<std::string>{"Preprocessor.mlmodelc", "EncoderInt4.mlmodelc",
                                                     "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}));
  const auto loaded = loads();
  // The preprocessor is loaded for the CPU only, while the three models after it use the default
  // units.
  EXPECT_EQ(loaded[0].units, MLComputeUnits::cpuOnly);
  for (std::size_t i = 1; i < loaded.size(); ++i) {
    EXPECT_EQ(loaded[i].units, MLComputeUnits::cpuAndNeuralEngine);
  }
  EXPECT_TRUE(logged("Downloading ASR models to: " + folder.string()));
  EXPECT_TRUE(logged("Successfully downloaded ASR models"));
  // The vocabulary came with the repository; nothing was fetched for it alone.
  EXPECT_FALSE(loggedStartingWith("Vocabulary parakeet_vocab.json missing"));

  // Requested encoder units apply to the encoder only.
  fs::remove_all(folder);
  AsrModels::download(folder, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int4,
                      MLComputeUnits::cpuAndGPU);
  // Loads accumulate. The first download filled positions 0 to 3, so the second has its
  // preprocessor at 4, its encoder at 5 and its decoder at 6.
  EXPECT_EQ(loads()[5].units, MLComputeUnits::cpuAndGPU);
  EXPECT_EQ(loads()[6].units, MLComputeUnits::cpuAndNeuralEngine);
}

// Covers forced downloads for a cached folder, a missing folder and a folder whose name is not the
// version's.
TEST_F(AsrModelsDownloadTests, ForceRemovesTheVersionFolderFirst) {
  publishTdtModelSet(tree, {.version = AsrModelVersion::v2});
  const fs::path folder = writeCachedSet({.version = AsrModelVersion::v2});
  // No download would write or replace this file, so its absence afterwards shows that the whole
  // folder was removed.
  platform::writeAtomically(folder / "stale.txt", "old");
  AsrModels::download(folder, true, AsrModelVersion::v2);
  EXPECT_FALSE(fs::exists(folder / "stale.txt"));
  // The removal leaves nothing to reuse, so at least one file must have come from the hub.
  EXPECT_FALSE(downloads(Repo::parakeetV2).empty());
  EXPECT_TRUE(AsrModels::modelsExist(folder, AsrModelVersion::v2, ParakeetEncoderPrecision::int8));

  // Without a folder there is nothing to remove.
  fs::remove_all(folder);
  AsrModels::download(folder, true, AsrModelVersion::v2);
  EXPECT_TRUE(AsrModels::modelsExist(folder, AsrModelVersion::v2, ParakeetEncoderPrecision::int8));

  // A folder of another name is never removed: the files live in the version's folder beside.
  const fs::path other = models / "my-models";
  fs::create_directories(other);
  platform::writeAtomically(other / "keep.txt", "mine");
  // The call returns the path it was given although the files go to the version's folder beside
  // it. modelsExist resolves the path in the same way, which is why it finds them below.
  EXPECT_EQ(AsrModels::download(other, true, AsrModelVersion::v2), other);
  EXPECT_EQ(contents(other / "keep.txt"), "mine");
  EXPECT_TRUE(AsrModels::modelsExist(other, AsrModelVersion::v2, ParakeetEncoderPrecision::int8));
}

// Every call here asks for a forced download that has to be refused. The checks at the end show
// that the refusal came before any deletion, request or load.
TEST_F(AsrModelsDownloadTests, RefusedRequestsChangeNothing) {
  const fs::path folder = writeCachedSet({.version = AsrModelVersion::tamsic25});
  // Would vanish if a refused call removed the folder first.
  platform::writeAtomically(folder / "stale.txt", "old");
  // The Tamsic-2.5 encoder runs on the GPU or the CPU only: checked before the forced removal.
  for (MLComputeUnits units : {MLComputeUnits::all, MLComputeUnits::cpuAndNeuralEngine}) {
    EXPECT_EQ(thrownDescription([&] {
                AsrModels::download(folder, true, AsrModelVersion::tamsic25,
                                    ParakeetEncoderPrecision::int8, units);
              }),
              "Failed to load ASR models: Tamsic-2.5 supports the GPU encoder or CPU-only "
              "diagnostics; ANE encoder parity is not validated. Use encoderComputeUnits: "
              ".cpuAndGPU.");
  }
  {
    // Limited to this block. The units are left at their default, so the system version is the
    // reason for the refusal.
    const platform::testing::ScopedOperatingSystemVersion macOS14({14, 0, 0});
    EXPECT_TRUE(thrownDescription([&] {
                  AsrModels::download(folder, true, AsrModelVersion::tamsic25);
                }).starts_with("Failed to load ASR models: Tamsic-2.5 requires iOS 18 / macOS 15"));
  }
  EXPECT_EQ(contents(folder / "stale.txt"), "old");
  // No request at all, not even a file listing, may have been sent by the three refused calls.
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_TRUE(loads().empty());
}

// Checks the fallback fetch of the vocabulary: its source, its place after the models, its log
// lines and the resulting folder.
TEST_F(AsrModelsDownloadTests, MissingVocabularyIsFetchedFromTheRepositoryRoot) {
  // Velm 3.0 lives in a sub-folder of its repository; the vocabulary is fetched from the
  // repository's root, which the model download does not sweep.
  const TdtModelSetOptions options{.version = AsrModelVersion::velm3};
  const fs::path published = publishTdtModelSet(tree, options);
  // Moves the published vocabulary one level up, out of the sub-folder that the model download
  // reads.
  fs::rename(published / "parakeet_vocab.json", published.parent_path() / "parakeet_vocab.json");
  const std::string vocabulary = contents(published.parent_path() / "parakeet_vocab.json");

  const fs::path folder = cacheFolder(AsrModelVersion::velm3);
  AsrModels::download(folder, false, AsrModelVersion::velm3);
  EXPECT_EQ(contents(folder / "parakeet_vocab.json"), vocabulary);
  const std::vector<std::string> fetched = downloads(Repo::velm3);
  // Stops here when nothing was fetched, because back() on an empty vector is undefined.
  ASSERT_FALSE(fetched.empty());
  // The vocabulary comes last, since its absence is noticed only after the model files have
  // arrived.
  EXPECT_EQ(fetched.back(), "parakeet_vocab.json");
  EXPECT_EQ(hub.requests(LoopbackHub::resolvePath("Kestrelvane/velm-3.0-coreml", "main",
                                                  "parakeet_vocab.json"))
                .size(),
            1u);
  EXPECT_TRUE(logged("Vocabulary parakeet_vocab.json missing after model download; fetching directly"));
  // Whole kilobytes by integer division: a file of 1,000 bytes is reported as 0 KB and one of
  // 1,500 bytes as 1 KB.
  EXPECT_TRUE(logged("Downloaded vocabulary parakeet_vocab.json (" +
                     std::to_string(vocabulary.size() / 1024) + " KB)"));
  // Nothing else is left beside it.
  std::set<std::string> entries;
  // Lists the real folder, hidden files included, so a leftover temporary file would make the sets
  // differ.
  for (const auto& entry : fs::directory_iterator(folder)) {
    entries.insert(entry.path().filename().string());
  }
  std::set<std::string> expected =
      AsrModels::getRequiredModels(AsrModelVersion::velm3, ParakeetEncoderPrecision::int8);
  expected.insert("parakeet_vocab.json");
  EXPECT_EQ(entries, expected);
}

// The directly fetched file is checked before it is kept. Later parts cover a malformed base URL
// and offline mode.
TEST_F(AsrModelsDownloadTests, FetchedVocabularyMustParse) {
  const fs::path folder = writeCachedSet({.version = AsrModelVersion::v3});
  // With the file gone, each call below has to fetch it.
  fs::remove(folder / "parakeet_vocab.json");
  const std::string path = LoopbackHub::resolvePath("Kestrelvane/parakeet-tdt-0.6b-v3-coreml",
                                                    "main", "parakeet_vocab.json");
  // All four replies have status 200, so only the content can give them away: no JSON, no tokens,
  // no numeric key, and numbers in place of strings. An empty array is refused here although
  // parseVocabulary accepts one.
  for (const char* body : {"Not here", "[]", "{\"x\": \"a\"}", "[1, 2]"}) {
    SCOPED_TRACE(body);
    hub.injectReply(path, {.status = 200, .headers = {}, .body = body});
    EXPECT_EQ(thrownDescription([&] {
                AsrModels::ensureVocabularyDownloaded(AsrModelVersion::v3,
                                                      ParakeetEncoderPrecision::int8, folder);
              }),
              "Failed to download ASR models: Vocabulary parakeet_vocab.json is not a valid "
              "vocabulary file");
    // A rejected body must not stay behind, or a later call could take the vocabulary for present.
    EXPECT_FALSE(fs::exists(folder / "parakeet_vocab.json"));
  }
  // The models stay; a later download fetches only the vocabulary.
  EXPECT_TRUE(fs::exists(folder / "Decoder.mlmodelc"));
  hub.injectReply(path, {.status = 200, .headers = {}, .body = "[\"a\", \"b\"]"});
  // The models are still cached, so this call needs one more file: four refused bodies plus this
  // one make the five downloads counted below.
  AsrModels::download(folder, false, AsrModelVersion::v3);
  EXPECT_EQ(contents(folder / "parakeet_vocab.json"), "[\"a\", \"b\"]");
  EXPECT_EQ(downloads(Repo::parakeetV3).size(), 5u);  // the four refused bodies and this one

  // The URL is built from the registry's base URL as it stands.
  fs::remove(folder / "parakeet_vocab.json");
  // The space makes the host invalid, so building the URL fails before anything is sent. The error
  // shows the base URL unchanged.
  environment.set("REGISTRY_URL", "http://bad host");
  EXPECT_EQ(thrownDescription([&] {
              AsrModels::ensureVocabularyDownloaded(AsrModelVersion::v3,
                                                    ParakeetEncoderPrecision::int8, folder);
            }),
            "Invalid URL construction: http://bad host/Kestrelvane/parakeet-tdt-0.6b-v3-coreml/"
            "resolve/main/parakeet_vocab.json");
  // Offline, nothing is fetched.
  environment.set("REGISTRY_URL", hub.baseURL());
  ModelHub::setOfflineMode(true);
  // Only the part naming the blocked operation and file is compared, not the whole message.
  EXPECT_NE(thrownDescription([&] {
              AsrModels::ensureVocabularyDownloaded(AsrModelVersion::v3,
                                                    ParakeetEncoderPrecision::int8, folder);
            }).find("fetchFile(parakeet_vocab.json)"),
            std::string::npos);
}

// Parses one file per row. Object keys become token ids, array positions do the same, and failures
// fall into two messages: valid JSON of the wrong shape, and text that is not JSON.
TEST_F(AsrModelsDownloadTests, VocabularyFiles) {
  struct Row {
    const char* name;
    std::string text;
    std::map<int, std::string> expected;
    std::string failure;  // empty: parses
  };
  // Six hundred arrays inside one another are well-formed JSON, so the expected failure is the
  // unexpected format and not a parsing error.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  // Keys that are not numbers, or that exceed an int such as 99999999999, are skipped without an
  // error. "+2" is read as 2 and "-1" is kept. A wrong value is stricter: one null rejects the
  // whole array.
  const Row rows[] = {
      {"object with a skipped key", R"({"0": "a", "1": "b", "x": "c", "+2": "d"})",
       {{0, "a"}, {1, "b"}, {2, "d"}}, ""},
      {"array", R"(["a", "b"])", {{0, "a"}, {1, "b"}}, ""},
      {"negative and out-of-range keys", R"({"-1": "m", "99999999999": "x", "3": "t"})",
       {{-1, "m"}, {3, "t"}}, ""},
      {"empty array", "[]", {}, ""},
      {"empty object", "{}", {}, ""},
      {"numbers as values", R"({"0": 1, "1": 2})", {}, "Vocabulary file has unexpected format"},
      {"an array with a null", R"(["a", null])", {}, "Vocabulary file has unexpected format"},
      {"a string", R"("a")", {}, "Vocabulary file has unexpected format"},
      {"too deep", deep, {}, "Vocabulary file has unexpected format"},
      {"not JSON", "not json", {}, "Vocabulary parsing failed"},
      {"empty file", "", {}, "Vocabulary parsing failed"},
      {"not UTF-8", "[\"\xff\"]", {}, "Vocabulary parsing failed"},
  };
  const fs::path file = temp / "vocab.json";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::writeAtomically(file, row.text);
    if (!row.failure.empty()) {
      EXPECT_EQ(thrownDescription([&] { AsrModels::parseVocabulary(file); }),
                "Failed to load ASR models: " + row.failure);
      continue;
    }
    const auto vocabulary = AsrModels::parseVocabulary(file);
    // Copied into an ordered map so the comparison does not depend on the returned container, and
    // a mismatch prints in id order.
    const std::map<int, std::string> sorted(vocabulary.begin(), vocabulary.end());
    EXPECT_EQ(sorted, row.expected);
    // The count is of tokens kept, not keys read: the first row has four keys and logs 3.
    EXPECT_TRUE(logged("Loaded vocabulary with " + std::to_string(row.expected.size()) +
                       " tokens from " + file.string()));
  }
  EXPECT_TRUE(loggedStartingWith("Failed to load or parse vocabulary file at " + file.string() + ": "));

  fs::remove(file);
  // A missing file is its own kind of error, modelNotFound, whose description names the file and
  // its full path.
  try {
    AsrModels::parseVocabulary(file);
    ADD_FAILURE() << "no error";
  } catch (const AsrModelsError& error) {
    EXPECT_EQ(error.kind(), AsrModelsError::Kind::modelNotFound);
    EXPECT_EQ(error.errorDescription(), "ASR model 'vocab.json' not found at: " + file.string());
  }
  EXPECT_TRUE(logged("Vocabulary file not found at " + file.string() +
                     ". Please ensure the vocab file is downloaded with the models."));
  // Something now exists at the path, so this is not reported as missing; reading a directory
  // fails as a parsing error instead.
  fs::create_directories(file);  // not a regular file
  EXPECT_EQ(thrownDescription([&] { AsrModels::parseVocabulary(file); }),
            "Failed to load ASR models: Vocabulary parsing failed");
}

// Works out a version from a path, then shows how modelsExist relies on that when no version is
// passed.
TEST_F(AsrModelsDownloadTests, VersionOfAFolderName) {
  struct Row {
    const char* path;
    std::optional<AsrModelVersion> expected;
  };
  // Case and a closing slash do not matter, and a parent folder can supply the name. The longer
  // name has to win where one begins with another: "velm-3.0-clean" is not taken for velm3, nor
  // "tamsic-2.5-coreml" for tamsic2.
  const Row rows[] = {
      {"/m/Parakeet-TDT-0.6b-v3", AsrModelVersion::v3},
      {"/m/parakeet-tdt-0.6b-v3/", AsrModelVersion::v3},
      {"/m/velm-3.0-clean/cache", AsrModelVersion::velm3Clean},
      {"/m/velm-3.0/cache", AsrModelVersion::velm3},
      {"/m/tamsic-2.5-coreml/files", AsrModelVersion::tamsic25},
      {"/m/tamsic-2", AsrModelVersion::tamsic2},
      {"/m/PARAKEET-TDT-0.6B-V2", AsrModelVersion::v2},
      {"/m/parakeet-tdt-ctc-110m", AsrModelVersion::tdtCtc110m},
      {"/m/parakeet-ja", AsrModelVersion::tdtJa},
      // A last component naming a version wins over a version named earlier in the path.
      {"/parakeet-ja/parakeet-ultra", AsrModelVersion::ultra},
      {"/m/other", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(AsrModels::inferredVersion(row.path), row.expected);
  }

  // A folder naming no version is checked as v3 at int8, in the v3 folder beside it.
  EXPECT_FALSE(AsrModels::modelsExist(models / "other"));
  writeCachedSet({.version = AsrModelVersion::v3});
  EXPECT_TRUE(AsrModels::modelsExist(models / "other"));
  // This folder's own name yields the version, so its decoder, joint and vocabulary names are the
  // ones looked for.
  writeCachedSet({.version = AsrModelVersion::tdtJa});
  EXPECT_TRUE(AsrModels::modelsExist(cacheFolder(AsrModelVersion::tdtJa)));
  // The vocabulary is part of a complete folder, and this version's is called vocab.json.
  fs::remove(cacheFolder(AsrModelVersion::tdtJa) / "vocab.json");
  EXPECT_FALSE(AsrModels::modelsExist(cacheFolder(AsrModelVersion::tdtJa)));
}

// Adds and removes single files in a complete set to see which of them change the verdict.
TEST_F(AsrModelsDownloadTests, FolderIsCompleteWithoutPartialDownloads) {
  const fs::path folder = writeCachedSet({.version = AsrModelVersion::v3});
  const auto exists = [&](ParakeetEncoderPrecision precision) {
    return AsrModels::modelsExist(folder, AsrModelVersion::v3, precision);
  };
  EXPECT_TRUE(exists(ParakeetEncoderPrecision::int8));
  EXPECT_FALSE(exists(ParakeetEncoderPrecision::int4));  // its encoder file is another
  // Even an empty partial file deep inside a model folder makes the set incomplete, though every
  // needed file is still there.
  platform::writeAtomically(folder / "Encoder.mlmodelc" / "weights" / "weight.bin.partial", "");
  EXPECT_FALSE(exists(ParakeetEncoderPrecision::int8));
  // The verdict turns back at once, so it is taken from the disk on each call.
  fs::remove(folder / "Encoder.mlmodelc" / "weights" / "weight.bin.partial");
  EXPECT_TRUE(exists(ParakeetEncoderPrecision::int8));
  // The model folder still exists, but it does not count without this file inside it.
  fs::remove(folder / "Decoder.mlmodelc" / "coremldata.bin");
  EXPECT_FALSE(exists(ParakeetEncoderPrecision::int8));
}

// Goes through three states of the default folder: absent, complete, and complete by file check
// but not loadable. The problem is reported by a false result and a log line.
TEST_F(AsrModelsDownloadTests, ModelValidityOfTheDefaultFolder) {
  EXPECT_FALSE(AsrModels::isModelValid(AsrModelVersion::tdtCtc110m, ParakeetEncoderPrecision::int8));
  EXPECT_TRUE(logged("Model validation failed: model files not found"));

  const fs::path folder = writeTdtModelSet(
      AsrModels::defaultCacheDirectory(AsrModelVersion::tdtCtc110m), {.version = AsrModelVersion::tdtCtc110m});
  // The default location follows the data directory, which lies under the test's temporary folder.
  EXPECT_EQ(folder, temp / "data" / "Sonarelle" / "Models" / "parakeet-tdt-ctc-110m");
  EXPECT_TRUE(AsrModels::isModelValid(AsrModelVersion::tdtCtc110m, ParakeetEncoderPrecision::int8));
  EXPECT_EQ(loadedNames(), (std::vector<std::string>{"Preprocessor.mlmodelc", "Decoder.mlmodelc",
                                                     "JointDecision.mlmodelc"}));
  // Validation loads each model on the CPU only, unlike a download, which uses the Neural Engine
  // for all but the preprocessor by default.
  for (const auto& model : loads()) EXPECT_EQ(model.units, MLComputeUnits::cpuOnly);

  // A model that does not load is reported by its label; nothing is thrown.
  fs::remove(folder / "Decoder.mlmodelc" / "model.mil");
  EXPECT_FALSE(AsrModels::isModelValid(AsrModelVersion::tdtCtc110m, ParakeetEncoderPrecision::int8));
  EXPECT_TRUE(loggedStartingWith("Model validation failed: Decoder - "));
}

}  // namespace
}  // namespace sonarelle::testing
