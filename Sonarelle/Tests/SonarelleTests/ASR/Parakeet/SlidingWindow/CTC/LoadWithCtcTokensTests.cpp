/*
 * Checks that loading a custom vocabulary also fetches the CTC models and gives each term its CTC
 * token ids. The fixture folder on the test hub supplies the models and the tokenizer, and the
 * vocabulary file is written by each test. The second test breaks one input after another, so the
 * type of the error tells which step failed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.h"
#include "CtcFixtureModels.h"
#include "Foundation/JSONCoding.h"
#include "HubTestCase.h"
#include "ASR/Parakeet/SlidingWindow/CTC/CtcTokenizer.h"
#include "Shared/Download/DownloadError.h"

namespace sonarelle {
namespace {

namespace fs = std::filesystem;
using testing::writeFile;

constexpr Repo kRepo = Repo::parakeetCtc110m;

class LoadWithCtcTokensTests : public testing::HubTestCase {
 protected:
  LoadWithCtcTokensTests() { environment.set("XDG_DATA_HOME", (temp / "data").string()); }

  // The folder the call under test fills, found through the XDG_DATA_HOME set above; the second
  // test inspects and damages it between calls.
  fs::path cache() const { return CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m); }
};

TEST_F(LoadWithCtcTokensTests, GivesEveryTermTheIdsOfItsText) {
  testing::writeCtcModelFolder(onHub(kRepo, ""));
  const fs::path file = temp / "vocabulary.json";
  // The ids given for "Kelso" are deliberately not the fixture's, so a loader that kept them would
  // fail. The fixture has only lowercase pieces, so the capital K must be folded before "▁kel" and
  // "so" can give 14 and 15.
  writeFile(file, R"({"minTermLength": 4, "terms": [)"
                  R"({"text": "Kelso", "tokenIds": [3], "ctcTokenIds": [1, 2], "weight": 2.5,)"
                  R"( "aliases": ["kelsoe"], "minSimilarity": 0.7}, {"text": "orca"}]})");
  std::optional<CustomVocabularyContext::CtcTokenizedVocabulary> loaded;
  run([&] { loaded = CustomVocabularyContext::loadWithCtcTokens(file.string(), CtcModelVariant::ctc110m); });
  // Asserted, not just expected, because the lines below index both terms.
  ASSERT_EQ(loaded->vocab.terms.size(), 2u);
  const CustomVocabularyTerm& kelso = loaded->vocab.terms[0];
  EXPECT_EQ(kelso.ctcTokenIds(), testing::CtcFixtureTerms::kelso);
  // The ids from the file are cleared, while weight, aliases and similarity are carried over.
  EXPECT_EQ(kelso.tokenIds(), std::nullopt);
  EXPECT_EQ(kelso.weight(), 2.5f);
  EXPECT_EQ(kelso.aliases(), std::vector<std::string>{"kelsoe"});
  EXPECT_EQ(kelso.minSimilarity(), 0.7f);
  EXPECT_EQ(loaded->vocab.terms[1].ctcTokenIds(), testing::CtcFixtureTerms::orca);
  EXPECT_EQ(loaded->vocab.minTermLength, 4);
  EXPECT_EQ(loaded->models.vocabulary.size(), 20u);
  EXPECT_TRUE(loaded->models.melSpectrogram && loaded->models.encoder);
}

TEST_F(LoadWithCtcTokensTests, ThrowsInTheOrderOfItsSteps) {
  // Nothing on the hub: the download fails before the missing vocabulary file is looked at.
  const fs::path missing = temp / "missing.json";
  EXPECT_THROW(run([&] { CustomVocabularyContext::loadWithCtcTokens(missing.string(), CtcModelVariant::ctc110m); }),
               DownloadError);

  testing::writeCtcModelFolder(onHub(kRepo, ""));
  const fs::path broken = temp / "broken.json";
  // Valid JSON whose "terms" has the wrong type, so the file is found and read but cannot be
  // decoded.
  writeFile(broken, R"({"terms": 3})");
  EXPECT_THROW(run([&] { CustomVocabularyContext::loadWithCtcTokens(broken.string(), CtcModelVariant::ctc110m); }),
               platform::DecodingError);
  // The models were fetched and loaded before the vocabulary failed.
  EXPECT_TRUE(CtcModels::modelsExist(cache()));

  // The folder still counts as complete without its tokenizer, so no new download puts the file
  // back.
  fs::remove(cache() / "tokenizer.json");
  // A plain term replaces the rejected JSON, leaving the missing tokenizer as the cause of the
  // error.
  writeFile(broken, "orca\n");
  EXPECT_THROW(run([&] { CustomVocabularyContext::loadWithCtcTokens(broken.string(), CtcModelVariant::ctc110m); }),
               CtcTokenizer::Error);
}

}  // namespace
}  // namespace sonarelle
