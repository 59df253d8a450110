/*
 * Checks that token ids become clean text plus a detected language, that pieces and tags can be
 * looked up, and that the vocabulary loads from a file. The tokenizer gets its pieces and a
 * separate set of tag ids, and that set alone decides what counts as a tag, not the look of a
 * piece.
 */
#include "ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.h"

#include <gtest/gtest.h>

#include <fstream>

#include "TemporaryDirectory.h"

namespace {

using sonarelle::NemotronMultilingualDecoded;
using sonarelle::NemotronMultilingualTokenizer;
using sonarelle::Tokenizer;

// 0 ▁Hel, 1 lo, 2 ▁, 3 ▁world, 4 <fr>, 5 <de>, 6 tag without piece, 7 <es>, 8 en, 9 <>, 10 tab,
// 11 newline, 12 <en> (not a tag), 13 "!".
NemotronMultilingualTokenizer fixtureTokenizer() {
  std::unordered_map<std::int64_t, std::string> pieces{
      {0, "\u2581Hel"}, {1, "lo"}, {2, "\u2581"}, {3, "\u2581world"}, {4, "<fr>"}, {5, "<de>"}, {7, "<es>"},
      {8, "en"},        {9, "<>"}, {10, "\t"},    {11, "\n"},          {12, "<en>"}, {13, "!"}};
  return NemotronMultilingualTokenizer(Tokenizer(std::move(pieces)), {4, 5, 6, 7, 8, 9});
}

TEST(MultilingualTokenizerTests, DecodesWithTagsTrimsAndCollapses) {
  const NemotronMultilingualTokenizer tokenizer = fixtureTokenizer();
  struct Case {
    std::vector<int> ids;
    std::string text;
    std::optional<std::string> language;
  };
  // Tags leave the text, and the first one with a piece sets the language: 4 before 5 gives "fr",
  // while 6 has no piece and yields to 7. An empty tag gives "", which differs from no language.
  // Unknown id 99 is skipped, runs of spaces shrink to one, and a final newline survives although
  // leading whitespace goes.
  const Case cases[] = {
      {{}, "", std::nullopt},
      {{0, 1, 2, 3}, "Hello world", std::nullopt},
      {{4, 0, 1, 5, 3}, "Hello world", "fr"},
      {{6, 7, 0}, "Hel", "es"},
      {{8, 0}, "Hel", "en"},
      {{9, 0}, "Hel", ""},
      {{10, 0, 1, 11}, "Hello\n", std::nullopt},
      {{0, 99, 13, 2, 2}, "Hel!", std::nullopt},
      {{2, 2, 0, 2, 2, 2, 1}, "Hel lo", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ids));
    EXPECT_EQ(tokenizer.decode(c.ids), (NemotronMultilingualDecoded{c.text, c.language}));
  }
}

TEST(MultilingualTokenizerTests, PiecesAndTagLookup) {
  const NemotronMultilingualTokenizer tokenizer = fixtureTokenizer();
  EXPECT_EQ(tokenizer.rawToken(4), "<fr>");
  EXPECT_EQ(tokenizer.rawToken(0), "\u2581Hel");
  EXPECT_EQ(tokenizer.rawToken(6), std::nullopt);
  EXPECT_EQ(tokenizer.langTagTokenId("fr"), 4);
  EXPECT_EQ(tokenizer.langTagTokenId("FR"), std::nullopt);
  EXPECT_EQ(tokenizer.langTagTokenId("en"), std::nullopt);  // <en> is no tag here
  // Brackets come off only as a pair; a lone "<" or a one-sided one stays as it is.
  for (const auto& [text, stripped] : std::vector<std::pair<std::string, std::string>>{
           {"<de>", "de"}, {"<>", ""}, {"<de", "<de"}, {"de>", "de>"}, {"<", "<"}, {"", ""}}) {
    EXPECT_EQ(NemotronMultilingualTokenizer::stripAngleBrackets(text), stripped) << text;
  }
}

TEST(MultilingualTokenizerTests, ReadsTheVocabularyFileOrFails) {
  platform::testing::TemporaryDirectory directory;
  std::ofstream(directory.path() / "tokenizer.json") << R"({"0": "\u2581hi", "1": "<fr>"})";
  const NemotronMultilingualTokenizer tokenizer(directory.path() / "tokenizer.json", {1});
  EXPECT_EQ(tokenizer.decode(std::vector<int>{1, 0}), (NemotronMultilingualDecoded{"hi", "fr"}));
  std::ofstream(directory.path() / "broken.json") << "{";
  EXPECT_ANY_THROW((void)NemotronMultilingualTokenizer(directory.path() / "broken.json", {}));
  EXPECT_ANY_THROW((void)NemotronMultilingualTokenizer(directory.path() / "absent.json", {}));
}

}  // namespace
