// Loading the offline model set from a models directory, and reading the PLDA psi vector.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>

#include "Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "Diarizer/Offline/Core/OfflineDiarizerModels.h"
#include "Foundation/Base64.h"
#include "Foundation/JSONCoding.h"
#include "Logging/LogCapture.h"
#include "OfflineFixtureModels.h"
#include "TemporaryDirectory.h"
#include "Shared/Download/DownloadError.h"
#include "Shared/Download/ModelHub.h"

namespace sonarelle::testing {
namespace {

namespace fs = std::filesystem;
using Kind = OfflineDiarizationError::Kind;

void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary and closes at the end of this statement, so the text is on disk
  // before a test reads the file. Existing content is replaced.
  std::ofstream(path) << text;
}

std::string psiJSON(const std::string& base64) {
  // The text is inserted without escaping, so a backslash sequence in it is read as a JSON escape.
  return "{\"tensors\": {\"psi\": {\"data_base64\": \"" + base64 + "\"}}}";
}

std::string base64Of(const std::vector<std::uint8_t>& bytes) { return platform::Base64::encoded(bytes); }

std::vector<std::uint8_t> floatBytes(const std::vector<float>& values) {
  std::vector<std::uint8_t> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());  // the test host is little-endian
  return bytes;
}

// The error loadPLDAPsi throws for `folder`, as kind and message.
std::pair<Kind, std::string> psiFailure(const fs::path& folder) {
  try {
    OfflineDiarizerModels::loadPLDAPsi(folder);
  } catch (const OfflineDiarizationError& error) {
    return {error.kind(), error.message()};
  }
  // This pair stands for no error at all; the tests expect processingFailed, so a load that
  // succeeds cannot pass as the expected failure. Exceptions of other types are not caught here.
  return {Kind::noSpeechDetected, "no error"};
}

// The error loadPLDAPsi throws for the file's text.
std::pair<Kind, std::string> psiFailure(const std::string& text) {
  // A std::string picks this overload as an exact match although it also converts to a path. A
  // bare string literal would be ambiguous between the two.
  platform::testing::TemporaryDirectory folder;
  writeText(folder.path() / "plda-parameters.json", text);
  return psiFailure(folder.path());
}

TEST(OfflineDiarizerModelsTests, PsiDecodesLittleEndianFloatsAndIgnoresTrailingBytes) {
  struct Case {
    std::string name;
    std::string base64;
    std::vector<double> expected;
  };
  std::vector<std::uint8_t> eight = floatBytes({1.5f, -0.25f});
  // Six bytes are one whole float and two left over, which are to be ignored.
  std::vector<std::uint8_t> six(eight.begin(), eight.begin() + 6);
  // The doubled backslash puts a JSON newline escape into the file, so the decoder sees a real
  // line break and two spaces after the first four characters.
  const std::string split = base64Of(eight).substr(0, 4) + "\\n  " + base64Of(eight).substr(4);
  const std::vector<Case> cases = {
      {"two values", base64Of(eight), {1.5, -0.25}},
      {"six bytes give one value", base64Of(six), {1.5}},
      {"line breaks and spaces are skipped", split, {1.5, -0.25}},
      {"0.1f widens exactly", base64Of(floatBytes({0.1f})), {static_cast<double>(0.1f)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::TemporaryDirectory folder;
    writeText(folder.path() / "plda-parameters.json", psiJSON(c.base64));
    // The comparison is exact: 0.1f has to arrive as about 0.10000000149, its value as a float,
    // and not as the double 0.1.
    EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(folder.path()), c.expected);
  }
}

TEST(OfflineDiarizerModelsTests, PsiFailuresNameTheProblem) {
  const std::string decode = "Failed to decode PLDA psi parameters";
  const std::string notFinite = "PLDA psi tensor holds a value that is not finite";
  // Three bytes do not fill one float, so they count as an empty tensor. A missing key, a value of
  // the wrong JSON type and base64 of the wrong length all share the decode message.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {psiJSON(""), "PLDA psi tensor is empty"},
      {psiJSON(base64Of({1, 2, 3})), "PLDA psi tensor is empty"},
      {"{\"tensors\": {\"psi\": \"AAAA\"}}", decode},
      {"{\"tensors\": {}}", decode},
      {"[1, 2]", decode},
      {"{\"tensors\": {\"psi\": {\"data_base64\": 5}}}", decode},
      {psiJSON("AAA"), decode},
      // Values no PLDA model holds; a NaN would change every clustering without an error.
      {psiJSON(base64Of(floatBytes({1.5f, std::nanf("")}))), notFinite},
      {psiJSON(base64Of(floatBytes({std::numeric_limits<float>::infinity()}))), notFinite},
      {psiJSON(base64Of(floatBytes({2.0f, -std::numeric_limits<float>::infinity()}))), notFinite},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(psiFailure(text), std::make_pair(Kind::processingFailed, message));
  }
  platform::testing::TemporaryDirectory folder;
  // These fail in the JSON parser and surface as its own error type. 1e400 lies beyond the largest
  // double, about 1.8e308, and is refused although it stands under a key other than psi.
  for (const char* text : {"{not json", R"({"tensors": {"scale": 1e400}})"}) {
    SCOPED_TRACE(text);
    writeText(folder.path() / "plda-parameters.json", text);
    EXPECT_THROW(OfflineDiarizerModels::loadPLDAPsi(folder.path()), platform::DecodingError);
  }
  try {
    OfflineDiarizerModels::loadPLDAPsi(folder.path() / "elsewhere");
    ADD_FAILURE() << "no error";
  } catch (const OfflineDiarizationError& error) {
    EXPECT_EQ(error.message(), "PLDA parameters file not found in " + (folder.path() / "elsewhere").string());
  }
}

TEST(OfflineDiarizerModelsTests, PsiIsReadOnlyFromARegularFileOfBoundedSize) {
  struct Case {
    const char* name;
    // Creates the obstacle at the path where the loader looks; lambdas without captures convert to
    // this plain function pointer.
    void (*plant)(const fs::path& file);
    std::string description;  // after the file's quoted path
  };
  // Reading these blindly could hang instead of failing: opening a FIFO normally waits for a
  // writer, and /dev/zero has no end. The link case also shows that the type of the target
  // decides, not that of the link.
  const Case cases[] = {
      {"a FIFO", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       " is not a regular file."},
      {"a link to an endless device", [](const fs::path& file) { fs::create_symlink("/dev/zero", file); },
       " is not a regular file."},
      {"a directory", [](const fs::path& file) { fs::create_directory(file); },
       " is not a regular file."},
      {"a file over 64 MiB",
       [](const fs::path& file) {
         writeText(file, psiJSON("AACAPw=="));
         // One byte past the limit, which is 64 × 1024 × 1024 = 67108864.
         fs::resize_file(file, OfflineDiarizerModels::maxPLDAParametersBytes + 1);  // sparse
       },
       " is larger than 67108864 bytes."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::TemporaryDirectory folder;
    const fs::path file = folder.path() / "plda-parameters.json";
    c.plant(file);
    try {
      OfflineDiarizerModels::loadPLDAPsi(folder.path());
      ADD_FAILURE() << "read";
    } catch (const platform::Error& error) {
      EXPECT_EQ(error.errorDescription(), "The file \"" + file.string() + "\"" + c.description);
    }
  }
  // A link loop is no file at all.
  platform::testing::TemporaryDirectory folder;
  // The relative target is resolved beside the link, so the link points at itself. It is reported
  // as a missing file, not as one that is not regular.
  fs::create_symlink("plda-parameters.json", folder.path() / "plda-parameters.json");
  EXPECT_EQ(psiFailure(folder.path()),
            std::make_pair(Kind::processingFailed,
                           "PLDA parameters file not found in " + folder.path().string()));
}

TEST(OfflineDiarizerModelsTests, PsiIsFoundInTheDirectoryBeforeItsRepositoryFolders) {
  // Files are added from the lowest precedence to the highest, each with its own value, so the
  // number read back tells which file was used: 4, then 3, then 2.
  platform::testing::TemporaryDirectory folder;
  writeText(folder.path() / "speaker-diarization-offline" / "plda-parameters.json",
            psiJSON(base64Of(floatBytes({4}))));
  EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(folder.path()), std::vector<double>{4});
  writeText(folder.path() / "speaker-diarization" / "plda-parameters.json", psiJSON(base64Of(floatBytes({3}))));
  EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(folder.path()), std::vector<double>{3});
  writeText(folder.path() / "plda-parameters.json", psiJSON(base64Of(floatBytes({2}))));
  EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(folder.path()), std::vector<double>{2});
}

// Keeps ModelHub offline during each test, so a load has to use what is in the directory. The
// switch is global, and TearDown resets it even when an assertion has ended the test early.
class OfflineDiarizerModelsLoadTests : public ::testing::Test {
 protected:
  void SetUp() override { ModelHub::setOfflineMode(true); }
  void TearDown() override { ModelHub::setOfflineMode(false); }
  platform::testing::TemporaryDirectory root;
};

TEST_F(OfflineDiarizerModelsLoadTests, LoadsTheRepositoryFolderWithFBankOnTheCPU) {
  writeOfflineModelsDirectory(root.path() / "speaker-diarization");
  platform::LogCapture capture;
  platform::MLModelConfiguration configuration;
  // Differs from cpuOnly on purpose: if both were the same, the override for the fbank model could
  // not be seen.
  configuration.computeUnits = platform::MLComputeUnits::cpuAndNeuralEngine;
  const OfflineDiarizerModels models = OfflineDiarizerModels::load(root.path(), configuration);

  // A fatal check, because the pointers are dereferenced below.
  ASSERT_TRUE(models.segmentationModel && models.fbankModel && models.embeddingModel && models.pldaRhoModel);
  // The output names show that each file ended up in its own slot of the model set.
  EXPECT_EQ(models.segmentationModel->modelDescription().outputDescriptionsByName.count("segments"), 1u);
  EXPECT_EQ(models.pldaRhoModel->modelDescription().outputDescriptionsByName.count("rho"), 1u);
  EXPECT_EQ(models.embeddingModel->configuration().computeUnits, platform::MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(models.fbankModel->configuration().computeUnits, platform::MLComputeUnits::cpuOnly);
  const std::vector<float> psi = fixturePsi();
  EXPECT_EQ(models.pldaPsi, std::vector<double>(psi.begin(), psi.end()));
  EXPECT_GE(models.compilationDuration, 0);

  std::vector<std::string> lines;
  for (const platform::LogRecord& record : capture.records()) {
    if (record.category == "OfflineDiarizerModels") lines.push_back(record.message);
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Loading offline diarization models from " + root.path().string());
  // The compile time varies between runs, so only the text before and after it is compared.
  EXPECT_TRUE(lines[1].starts_with("Offline diarization models ready (compile: ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("s, computeUnits: segmentation/embedding/plda=.cpuAndNeuralEngine, fbank=.cpuOnly)"))
      << lines[1];
}

TEST_F(OfflineDiarizerModelsLoadTests, WithoutADirectoryTheToolkitsModelsRootIsUsed) {
  const char* saved = std::getenv("XDG_DATA_HOME");
  // Copied into a string because the pointer from getenv may become invalid once setenv changes
  // the variable.
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  setenv("XDG_DATA_HOME", root.path().c_str(), 1);
  EXPECT_EQ(OfflineDiarizerModels::defaultModelsDirectory(), root.path() / "Sonarelle" / "Models");
  writeOfflineModelsDirectory(root.path() / "Sonarelle" / "Models" / "speaker-diarization");
  // EXPECT_NO_THROW catches an exception and lets the test continue, so the environment is still
  // restored below.
  EXPECT_NO_THROW(OfflineDiarizerModels::load());
  if (previous) {
    setenv("XDG_DATA_HOME", previous->c_str(), 1);
  } else {
    // A variable that was unset is removed again, since setting it to an empty string would not be
    // the same state.
    unsetenv("XDG_DATA_HOME");
  }
}

TEST_F(OfflineDiarizerModelsLoadTests, OfflineWithAModelMissingFailsWithoutDeletingAnything) {
  const fs::path folder = writeOfflineModelsDirectory(root.path() / "speaker-diarization");
  // Leaves a set that is complete but for one model, which cannot be fetched while offline.
  fs::remove_all(folder / "PldaRho.mlmodelc");
  EXPECT_THROW(OfflineDiarizerModels::load(root.path()), DownloadError);
  // The failed load must leave the remaining files in place, so that only the missing model has to
  // be supplied later.
  EXPECT_TRUE(fs::exists(folder / "Segmentation.mlmodelc" / "model.mil"));
  EXPECT_TRUE(fs::exists(folder / "plda-parameters.json"));
}

}  // namespace
}  // namespace sonarelle::testing
