/*
 * Pins the fixed data of the Cohere speech recogniser: the language table, the prompt built from
 * it, and the wording of its errors. The expected rows are written out as literals, so a changed
 * code, token id or prefix fails here. Lookup by code, the language's token and the prompt belong
 * together, since the token from the table reappears inside the prompt.
 */
#include "ASR/Cohere/CohereAsrConfig.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "ASR/Cohere/CohereAsrError.h"

namespace sonarelle {
namespace {

using CohereAsrConfig::Language;

// Order counts as well as content, because row i is compared with entry i of allCases().
TEST(CohereAsrConfigTests, LanguagesKeepTheirTableOrderCodesNamesAndTokens) {
  struct Row {
    const char* code;
    const char* name;
    int token;
  };
  const std::vector<Row> table = {
      {"en", "English", 62},   {"fr", "French", 69},   {"de", "German", 76},
      {"es", "Spanish", 169},  {"it", "Italian", 97},  {"pt", "Portuguese", 149},
      {"nl", "Dutch", 60},     {"pl", "Polish", 148},  {"el", "Greek", 77},
      {"ar", "Arabic", 28},    {"ja", "Japanese", 98}, {"zh", "Chinese", 50},
      {"vi", "Vietnamese", 194}, {"ko", "Korean", 110},
  };
  const auto all = Language::allCases();
  // ASSERT stops the test on a size mismatch, before the loop could index past the shorter list.
  ASSERT_EQ(all.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].code);
    EXPECT_EQ(all[i].rawValue(), table[i].code);
    EXPECT_EQ(all[i].englishName(), table[i].name);
    EXPECT_EQ(all[i].tokenId(), table[i].token);
    EXPECT_EQ(Language::fromRawValue(table[i].code), all[i]);
  }
  EXPECT_EQ(Language::fromRawValue("el"), Language::greek);
  // Codes match exactly: upper case, an empty string and a trailing space give nullopt, with no
  // folding or trimming.
  EXPECT_EQ(Language::fromRawValue("EN"), std::nullopt);
  EXPECT_EQ(Language::fromRawValue(""), std::nullopt);
  EXPECT_EQ(Language::fromRawValue("en "), std::nullopt);
}

// The language fills positions 4 and 5 of the ten ids, counted from 0; the other eight stay the
// same for English (62) and Spanish (169).
TEST(CohereAsrConfigTests, PromptRepeatsTheLanguageTokenBetweenFixedIds) {
  EXPECT_EQ(Language(Language::english).promptSequence(),
            (std::vector<int>{13764, 7, 4, 16, 62, 62, 5, 9, 11, 13}));
  EXPECT_EQ(Language(Language::spanish).promptSequence(),
            (std::vector<int>{13764, 7, 4, 16, 169, 169, 5, 9, 11, 13}));
}

TEST(CohereAsrConfigTests, LanguagesHashByTheirCode) {
  const auto all = Language::allCases();
  const std::unordered_set<Language> languages(all.begin(), all.end());
  EXPECT_EQ(languages.size(), 14u);
  // The hash must equal that of the bare code text.
  EXPECT_EQ(std::hash<Language>()(Language::korean), std::hash<std::string_view>()("ko"));
}

TEST(CohereAsrErrorTests, DescriptionsArePrefixAndText) {
  struct Row {
    CohereAsrError error;
    CohereAsrError::Kind kind;
    const char* prefix;
  };
  const std::vector<Row> rows = {
      {CohereAsrError::modelNotFound("x"), CohereAsrError::Kind::modelNotFound, "Model not found: "},
      {CohereAsrError::encodingFailed("x"), CohereAsrError::Kind::encodingFailed, "Encoding failed: "},
      {CohereAsrError::decodingFailed("x"), CohereAsrError::Kind::decodingFailed, "Decoding failed: "},
      {CohereAsrError::invalidInput("x"), CohereAsrError::Kind::invalidInput, "Invalid input: "},
      {CohereAsrError::generationFailed("x"), CohereAsrError::Kind::generationFailed, "Generation failed: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.prefix);
    EXPECT_EQ(row.error.kind(), row.kind);
    EXPECT_EQ(row.error.errorDescription(), std::string(row.prefix) + "x");
    EXPECT_EQ(std::string(row.error.what()), std::string(row.prefix) + "x");
  }
  EXPECT_EQ(CohereAsrError::invalidInput("Audio too short to extract mel features").errorDescription(),
            "Invalid input: Audio too short to extract mel features");
  // An empty text still leaves the prefix, with its trailing space.
  EXPECT_EQ(CohereAsrError::decodingFailed("").errorDescription(), "Decoding failed: ");
  // Kept as another error's cause, a copy keeps the case and the text.
  const auto copy = CohereAsrError::modelNotFound("gone").clone();
  EXPECT_EQ(copy->errorDescription(), "Model not found: gone");
}

}  // namespace
}  // namespace sonarelle
