// The model-set folders later TDT tests load: each version's files under the names its version
// gives, and the vocabulary in both file formats.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "ASR/Parakeet/SlidingWindow/TDT/AsrModels.h"
#include "ModelRuntime/MLModelAsset.h"
#include "Shared/Download/RevisionMarker.h"
#include "TdtFixtureModels.h"
#include "TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;
using sonarelle::AsrModels;
using sonarelle::AsrModelVersion;
using sonarelle::ParakeetEncoderPrecision;
using namespace sonarelle::testing;

// Only the folder's own level is listed, without descending into model directories. Hidden files
// such as the revision marker are included, and the set makes the result independent of the order
// in which the file system lists them.
std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

// A file that can't be opened gives an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string contents(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(TdtModelSetFixtureTests, EveryVersionGetsItsRequiredFilesAndLoads) {
  platform::testing::TemporaryDirectory directory;
  for (AsrModelVersion version : AsrModelVersion::allCases()) {
    // The precision is part of what decides the required file names, so the same value must go to
    // the writer and to `getRequiredModels`. Using int4 for v3 covers a second precision without
    // another loop.
    const ParakeetEncoderPrecision precision = version == AsrModelVersion::v3
                                                   ? ParakeetEncoderPrecision::int4
                                                   : ParakeetEncoderPrecision::int8;
    SCOPED_TRACE(version.repo().folderName());
    const TdtModelSetOptions options{.version = version, .encoderPrecision = precision};
    const fs::path folder =
        writeTdtModelSet(directory.path() / version.repo().folderName(), options);

    std::set<std::string> expected = AsrModels::getRequiredModels(version, precision);
    expected.insert(std::string(version.vocabularyFileName()));
    expected.insert(".sonarelle-revision");
    // Comparing whole sets catches a surplus file as well as a missing one.
    EXPECT_EQ(entries(folder), expected);
    EXPECT_EQ(sonarelle::RevisionMarker::state(folder, version.repo().revision()),
              sonarelle::RevisionMarker::State::matching);

    const AsrModels models = loadTdtModelSet(folder, options);
    // A version with a fused encoder has no separate encoder model, so its pointer must be null
    // after loading.
    EXPECT_EQ(models.encoder != nullptr, !version.hasFusedEncoder());
    // The blank has no piece of its own: with ids counted from 0, its id is the first one after
    // the vocabulary.
    EXPECT_EQ(models.vocabulary.size(), static_cast<std::size_t>(version.blankId()));
    const auto& h = models.decoder->modelDescription().inputDescriptionsByName.at("h_in");
    // The state's first axis follows the version's number of decoder layers, while the 640 is the
    // same for each version.
    EXPECT_EQ(h.multiArrayConstraint->shape, (std::vector<int>{version.decoderLayers(), 1, 640}));
    const auto& step = models.joint->modelDescription().inputDescriptionsByName.at("encoder_step");
    EXPECT_EQ(step.multiArrayConstraint->shape,
              (std::vector<int>{1, version.encoderHiddenSize(), 1}));
  }
}

TEST(TdtModelSetFixtureTests, VocabularyComesAsArrayOrObjectWithChosenPieces) {
  // Four default pieces w0 to w3 are made, then the chosen ones are laid over them. Ids 1 and 2
  // replace defaults, the latter with characters that JSON must escape, and id 6 lies past the
  // end, leaving 4 and 5 without a piece.
  const auto vocabulary = fixtureVocabulary(4, {{1, "\u2581hello"}, {2, "\"/\\"}, {6, "."}});
  // An array gives a piece its id by position, so the gaps at 4 and 5 must be filled with empty
  // strings or "." would slide down to id 4. The object form below names its ids and leaves the
  // gaps out.
  EXPECT_EQ(vocabularyJSON(vocabulary, VocabularyFormat::array),
            "[\"\u2581w0\",\"\u2581hello\",\"\\\"/\\\\\",\"\u2581w3\",\"\",\"\",\".\"]");
  EXPECT_EQ(vocabularyJSON(vocabulary, VocabularyFormat::object),
            "{\"0\":\"\u2581w0\",\"1\":\"\u2581hello\",\"2\":\"\\\"/"
            "\\\\\",\"3\":\"\u2581w3\",\"6\":\".\"}");

  platform::testing::TemporaryDirectory directory;
  const TdtModelSetOptions options{.version = AsrModelVersion::tdtJa,
                                   .vocabularyFormat = VocabularyFormat::object,
                                   .vocabularySize = 3,
                                   .pieces = {{1, "\u2581x"}}};
  const fs::path folder = writeTdtModelSet(directory.path() / "ja", options);
  EXPECT_EQ(contents(folder / "vocab.json"),
            "{\"0\":\"\u2581w0\",\"1\":\"\u2581x\",\"2\":\"\u2581w2\"}");
}

TEST(TdtModelSetFixtureTests, MultiFunctionEncoderTakesEachFunctionsMelLength) {
  platform::testing::TemporaryDirectory directory;
  const fs::path path = directory.path() / "Encoder.mlmodelc";
  writeFixtureMultiFunctionEncoder(path, 1024, EncoderLayout::hiddenMajor);
  const auto asset = platform::MLModelAsset::make(path);
  EXPECT_EQ(asset->functionNames(),
            (std::vector<std::string>{"main", "enc_15000ms", "enc_5000ms", "enc_10000ms"}));
  for (const EncoderFunction& function : defaultEncoderFunctions()) {
    SCOPED_TRACE(function.name);
    platform::MLModelConfiguration configuration;
    // The function has to be chosen before the load, because the loaded model describes the shapes
    // of that one function.
    configuration.functionName = function.name;
    const auto model = platform::MLModel::load(path, configuration);
    const auto& mel = model->modelDescription().inputDescriptionsByName.at("mel");
    EXPECT_EQ(mel.multiArrayConstraint->shape, (std::vector<int>{1, 2, function.melFrames}));
    const auto& encoder = model->modelDescription().outputDescriptionsByName.at("encoder");
    // With the hidden-major layout, the 1024 channels come before the frames, and the frame count
    // follows from the function's own mel length.
    EXPECT_EQ(encoder.multiArrayConstraint->shape,
              (std::vector<int>{1, 1024, fixtureEncoderFrames(function.melFrames)}));
  }
}

}  // namespace
