/*
 * Covers the script test for token text, the choice of the best candidate in a wanted script, and
 * the table of languages. The filter builds on the script test: it looks up each candidate's text
 * by id, passes over those in another script and reports the winner's softmax share.
 */
#include "Shared/TokenLanguageFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sonarelle {
namespace {

// Text with no letters, such as "12-3" or the empty string, suits each script. Mixed text suits
// none of them, and a tab is refused everywhere.
TEST(TokenLanguageFilterTests, MatchesScriptRanges) {
  struct Case {
    const char* text;
    bool latin;
    bool cyrillic;
    bool greek;
  };
  const Case cases[] = {
      {"", true, true, true},
      {"hello", true, false, false},
      {"caf\u00E9", true, false, false},
      {"\u043F\u0440\u0438\u0432\u0435\u0442", false, true, false},        // привет
      {"\u043F\u0440\u0438\u0432\u0435\u0442x", false, false, false},      // with a Latin letter
      {"12-3", true, true, true},
      {"\u03BA\u03B1\u03BB\u03AC", false, false, true},                    // καλά, with tonos
      {"\u1F00", false, false, true},                                      // extended Greek
      {"a\tb", false, false, false},
      {"\u4E2D", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TokenLanguageFilter::matches(c.text, Script::latin), c.latin);
    EXPECT_EQ(TokenLanguageFilter::matches(c.text, Script::cyrillic), c.cyrillic);
    EXPECT_EQ(TokenLanguageFilter::matches(c.text, Script::greek), c.greek);
  }
}

TEST(TokenLanguageFilterTests, FilterTopKKeepsTheBestAcceptedCandidateWithItsShareOfAll) {
  const std::unordered_map<int, std::string> vocabulary = {
      {10, "\u2581\u0434\u0430"}, {20, "\u2581yes"}, {30, "\u2581"}, {40, "\u2581no"}};

  // Token 10 has the higher logit but is Cyrillic, so 20 wins. Its share still counts both: e^-1 /
  // (1 + e^-1), about 0.27.
  const auto latin = TokenLanguageFilter::filterTopK({10, 20}, {5, 4}, vocabulary, Script::latin);
  ASSERT_TRUE(latin);
  EXPECT_EQ(latin->tokenId, 20);
  EXPECT_NEAR(latin->probability, std::exp(-1.0) / (1 + std::exp(-1.0)), 1e-6);

  // The bare word marker belongs to no script, so it is accepted for Greek although 10 scores
  // higher.
  const auto marker = TokenLanguageFilter::filterTopK({30, 10}, {1, 2}, vocabulary, Script::greek);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->tokenId, 30);

  // The earlier of two equal logits stays; lengths are cut to the shorter list.
  const auto tie = TokenLanguageFilter::filterTopK({20, 40, 10}, {3, 3}, vocabulary, Script::latin);
  // Token 10 has no logit and drops out, leaving two equal candidates with 0.5 each.
  ASSERT_TRUE(tie);
  EXPECT_EQ(tie->tokenId, 20);
  EXPECT_FLOAT_EQ(tie->probability, 0.5f);

  const float infinity = std::numeric_limits<float>::infinity();
  // An infinite logit on a refused candidate must leave the winner a share of 0, not NaN.
  const auto unbounded = TokenLanguageFilter::filterTopK({10, 20}, {infinity, 1}, vocabulary, Script::latin);
  ASSERT_TRUE(unbounded);
  EXPECT_EQ(*unbounded, (TokenLanguageFilter::Candidate{20, 0}));

  // Id 99 has no vocabulary text and so cannot be accepted.
  EXPECT_FALSE(TokenLanguageFilter::filterTopK({10, 99}, {1, 2}, vocabulary, Script::latin));
  EXPECT_FALSE(TokenLanguageFilter::filterTopK({20}, {1}, {}, Script::latin));
  EXPECT_FALSE(TokenLanguageFilter::filterTopK({}, {}, vocabulary, Script::latin));
}

TEST(TokenLanguageFilterTests, LanguagesHaveCodesAndScripts) {
  ASSERT_EQ(LanguageInfo::allCases().size(), 28u);
  EXPECT_EQ(LanguageInfo::allCases().front(), Language::english);
  EXPECT_EQ(LanguageInfo::rawValue(Language::bosnian), "bs");
  EXPECT_EQ(LanguageInfo::fromRawValue("el"), Language::greek);
  EXPECT_EQ(LanguageInfo::script(Language::greek), Script::greek);
  EXPECT_EQ(LanguageInfo::script(Language::serbian), Script::cyrillic);
  EXPECT_EQ(LanguageInfo::script(Language::maltese), Script::latin);
  EXPECT_FALSE(LanguageInfo::fromRawValue("EN"));
  EXPECT_FALSE(LanguageInfo::fromRawValue("zz"));
  // Would also catch two languages sharing a code, since one of them would come back as the other.
  for (Language language : LanguageInfo::allCases()) {
    EXPECT_EQ(LanguageInfo::fromRawValue(LanguageInfo::rawValue(language)), language);
  }
}

}  // namespace
}  // namespace sonarelle
