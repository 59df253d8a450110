// The multilingual recogniser's variant download from a loopback hub: language groups, the
// tokenizer check, fresh and cached variants, and the repair of a cached tokenizer.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "Logging/LogCapture.h"
#include "LoopbackHub.h"
#include "ModelNames/Repo.h"
#include "NemotronMultilingualFixtures.h"
#include "ScopedEnvironment.h"
#include "Shared/Download/ModelHub.h"
#include "TemporaryDirectory.h"

namespace {

using sonarelle::Repo;
using sonarelle::StreamingNemotronMultilingualAsrManager;
using sonarelle::testing::MultilingualAsset;
using Manager = StreamingNemotronMultilingualAsrManager;
namespace fs = std::filesystem;

constexpr const char* kRepository = "Kestrelvane/Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML";

// Adds a blank under id 99 in front of the last closing brace. The object needs at least one
// entry, since the added text starts with a comma; without a brace, insert would throw
// std::out_of_range.
std::string withSecondBlank(std::string json) {
  json.insert(json.rfind('}'), ", \"99\": \"<blank>\"");
  return json;
}

// A file that cannot be opened reads as empty text, not as an error.
std::string contents(const fs::path& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Gives each test its own hub, model folder, environment and log capture, so that downloads run
// against local files and start with nothing cached.
class MultilingualDownloadTest : public ::testing::Test {
 protected:
  MultilingualDownloadTest() {
    sonarelle::AppLogger::setMirrorsToConsole(false);
    // Offline mode is shared by the whole process, so it is cleared here and again in the
    // destructor; a test that leaves it on would stop later downloads.
    sonarelle::ModelHub::setOfflineMode(false);
    environment_.set("REGISTRY_URL", hub_.baseURL());
    environment_.set("XDG_DATA_HOME", (temp_ / "data").string());
    // Values inherited from the shell, such as a proxy or another registry address, could
    // otherwise affect the requests meant for the loopback hub.
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN", "https_proxy",
                             "http_proxy", "MODEL_REGISTRY_URL"}) {
      environment_.set(name, std::nullopt);
    }
    // Published variants: compiled models, their packages and the metadata.
    for (const char* variant : {"latin/1120ms", "multilingual/560ms"}) {
      const fs::path folder = temp_ / "hub" / kRepository / variant;
      sonarelle::testing::writeMultilingualDirectory(folder, {MultilingualAsset::encoder, MultilingualAsset::decoderJoint});
      sonarelle::testing::MultilingualFixtureOptions packages;
      packages.packages = true;
      // Puts a package beside the compiled encoder, so the download has something it must leave
      // out.
      sonarelle::testing::writeMultilingualAsset(folder, MultilingualAsset::encoder, packages);
    }
  }
  ~MultilingualDownloadTest() override {
    sonarelle::ModelHub::setOfflineMode(false);
    sonarelle::AppLogger::setMirrorsToConsole(true);
  }

  // Compares the whole message and searches everything captured since the fixture was built,
  // including records from earlier steps of the same test.
  bool logged(const std::string& message) const {
    for (const platform::LogRecord& record : capture_.records()) {
      if (record.message == message) return true;
    }
    return false;
  }
  fs::path models() const { return temp_ / "models"; }
  fs::path cached(const std::string& variant) const { return models() / "nemotron-multilingual" / variant; }

  platform::testing::TemporaryDirectory temp_;
  // Built from temp_, so it has to be declared after it; it is then also destroyed before the
  // directory it serves.
  sonarelle::testing::LoopbackHub hub_{temp_ / "hub"};
  sonarelle::testing::ScopedEnvironment environment_;
  platform::LogCapture capture_;
};

TEST_F(MultilingualDownloadTest, LanguageGroups) {
  // Case is ignored, but only the bare code matches: "en-US" and "pt-BR" go to the multilingual
  // group although their languages are in the Latin one.
  for (const char* code : {"EN", "en", "En", "es", "fr", "it", "pt", "de"}) EXPECT_EQ(Manager::languageDirectory(code), "latin");
  for (const char* code : {"en-US", "pt-BR", "zh", ""}) EXPECT_EQ(Manager::languageDirectory(code), "multilingual");
}

TEST_F(MultilingualDownloadTest, TokenizerCheck) {
  const fs::path folder = temp_ / "check";
  fs::create_directories(folder);
  std::ofstream(folder / "metadata.json") << sonarelle::testing::multilingualMetadataJson();  // blank 16
  struct Case {
    const char* name;
    std::string tokenizer;
    bool corrupt;
  };
  // The tokenizer is corrupt when a key that reads as an integer other than 16 holds the blank,
  // even if 16 holds it too. "+12" reads as 12 and counts, while "+-3" is no number and is
  // ignored. A file that is not an object of strings is reported as not corrupt, even with a blank
  // under 2.
  const Case cases[] = {
      {"blank under its id", R"({"16": "<blank>", "0": "a"})", false},
      {"a second blank", R"({"16": "<blank>", "3": "<blank>"})", true},
      {"blank elsewhere only", R"({"2": "<blank>"})", true},
      {"signed key", R"({"+12": "<blank>"})", true},
      {"negative key", R"({"-3": "<blank>", "16": "<blank>"})", true},
      {"two signs are no id", R"({"+-3": "<blank>", "-+3": "<blank>", "16": "<blank>"})", false},
      {"keys that are no ids", R"({"abc": "<blank>", "": "<blank>", "16": "<blank>"})", false},
      {"top-level array", R"(["<blank>"])", false},
      {"a value not a string", R"({"2": "<blank>", "3": 4})", false},
      {"not JSON", "{", false},
  };
  for (const Case& c : cases) {
    std::ofstream(folder / "tokenizer.json", std::ios::trunc) << c.tokenizer;
    EXPECT_EQ(Manager::tokenizerHasCorruptBlankEntry(folder / "tokenizer.json", folder / "metadata.json"), c.corrupt)
        << c.name;
  }
  EXPECT_FALSE(Manager::tokenizerHasCorruptBlankEntry(folder / "tokenizer.json", folder / "missing.json"));

  // Only a regular file is read: a FIFO without a writer would block the check for ever.
  fs::remove(folder / "tokenizer.json");
  // mkfifo fails on a name that already exists, hence the removal before it.
  ASSERT_EQ(::mkfifo((folder / "tokenizer.json").c_str(), 0600), 0);
  EXPECT_FALSE(Manager::tokenizerHasCorruptBlankEntry(folder / "tokenizer.json", folder / "metadata.json"));
  fs::remove(folder / "tokenizer.json");
  fs::create_directory(folder / "tokenizer.json");
  // A directory of that name exists but is not a regular file either, so the answer is again
  // false.
  EXPECT_FALSE(Manager::tokenizerHasCorruptBlankEntry(folder / "tokenizer.json", folder / "metadata.json"));
}

TEST_F(MultilingualDownloadTest, AFreshVariantHasCompiledModelsOnlyAndIsThenCached) {
  int progressCalls = 0;
  // The code and chunk length choose the folder: "es" gives latin and 1120 gives 1120ms.
  const fs::path folder =
      Manager::downloadVariant("es", 1120, models(), [&](const sonarelle::DownloadProgress&) { ++progressCalls; });
  EXPECT_EQ(folder, cached("latin/1120ms"));
  EXPECT_TRUE(fs::exists(folder / "metadata.json"));
  EXPECT_TRUE(fs::exists(folder / "encoder.mlmodelc"));
  EXPECT_FALSE(fs::exists(folder / "encoder.mlpackage"));
  // Checks the requests as well as the folder, since a package that was fetched and then deleted
  // would leave no trace on disk.
  for (const auto& request : hub_.requests()) EXPECT_EQ(request.path.find(".mlpackage"), std::string::npos) << request.path;
  EXPECT_GT(progressCalls, 0);
  EXPECT_TRUE(logged("Downloading multilingual variant latin/1120ms (.mlmodelc only)..."));

  // The count before the second call is the baseline: if it has not grown afterwards, the models
  // came from disk alone. "ES" has to resolve to the same folder as "es" for that.
  const std::size_t requests = hub_.requests().size();
  progressCalls = 0;
  const sonarelle::SharedNemotronMultilingualModels set = Manager::downloadAndPreloadShared("ES", 1120, models());
  EXPECT_NE(set.decoderJoint, nullptr);
  EXPECT_EQ(hub_.requests().size(), requests);
  EXPECT_EQ(progressCalls, 0);
  EXPECT_TRUE(logged("Using cached multilingual variant at " + folder.string()));
}

TEST_F(MultilingualDownloadTest, ACachedCorruptTokenizerIsRepairedOrKept) {
  const std::string sound = sonarelle::testing::multilingualTokenizerJson();
  for (const bool hubAnswers : {true, false}) {
    SCOPED_TRACE(hubAnswers ? "repaired" : "kept");
    const fs::path folder = cached("multilingual/560ms");
    // The first round leaves a repaired tokenizer behind, so each round rebuilds the variant from
    // nothing.
    fs::remove_all(folder);
    sonarelle::testing::writeMultilingualDirectory(folder, {MultilingualAsset::encoder, MultilingualAsset::decoderJoint});
    std::ofstream(folder / "tokenizer.json", std::ios::trunc) << withSecondBlank(sound);
    // A leftover under this name must neither stop the repair nor survive it, whichever way the
    // round ends.
    std::ofstream(folder / "tokenizer.json.corrupt") << "left by an earlier run";
    // Offline mode makes the new download fail in the second round, while the variant itself is
    // already cached.
    sonarelle::ModelHub::setOfflineMode(!hubAnswers);
    EXPECT_EQ(Manager::downloadVariant("zh", 560, models()), folder);
    EXPECT_FALSE(fs::exists(folder / "tokenizer.json.corrupt"));
    if (hubAnswers) {
      EXPECT_EQ(contents(folder / "tokenizer.json"), sound);
      EXPECT_TRUE(logged("Repaired tokenizer.json for multilingual/560ms"));
    } else {
      // A failed repair leaves the old tokenizer in place with its content unchanged, and
      // downloadVariant still returns the folder.
      EXPECT_EQ(contents(folder / "tokenizer.json"), withSecondBlank(sound));
      bool warned = false;
      for (const platform::LogRecord& record : capture_.records()) {
        // rfind with position 0 matches only at the start of the message, so the reason in the
        // brackets can vary.
        warned |= record.message.rfind("Could not re-download tokenizer.json (", 0) == 0;
      }
      EXPECT_TRUE(warned);
    }
  }
}

}  // namespace
