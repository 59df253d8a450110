#include "Foundation/RegularExpression.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/UnicodeText.h"

namespace {

using platform::RegularExpression;

std::vector<std::string> matchedTexts(const RegularExpression& expression, const std::string& text,
                                      std::size_t group = 0) {
  std::u16string units = platform::UnicodeText::utf16(text);
  std::vector<std::string> texts;
  for (const RegularExpression::Match& match : expression.matches(std::u16string_view(units))) {
    texts.push_back(RegularExpression::substring(units, match.range(group)));
  }
  return texts;
}

TEST(RegularExpressionTests, RangesAreUtf16OffsetsWithCaptureGroups) {
  RegularExpression tags("<\\|([^|]*)\\|>");
  // The emoji takes two UTF-16 units, so "<|en|>" starts at 2.
  const std::string text = "\xF0\x9F\x98\x80<|en|>hi<|NEUTRAL|><|>";
  std::vector<RegularExpression::Match> found = tags.matches(text);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(tags.numberOfCaptureGroups(), 1u);
  EXPECT_EQ(found[0].range(), (RegularExpression::Range{2, 6}));
  EXPECT_EQ(found[0].range(1), (RegularExpression::Range{4, 2}));
  EXPECT_EQ(matchedTexts(tags, text, 1), (std::vector<std::string>{"en", "NEUTRAL"}));
}

TEST(RegularExpressionTests, AGroupThatTookNoPartIsNotFound) {
  RegularExpression expression("a(b)?c");
  std::optional<RegularExpression::Match> match = expression.firstMatch(std::string("ac"));
  ASSERT_TRUE(match);
  EXPECT_FALSE(match->range(1).found());
  EXPECT_EQ(RegularExpression::substring(u"ac", match->range(1)), "");
  EXPECT_FALSE(expression.firstMatch(std::string("xyz")));
}

TEST(RegularExpressionTests, TokenizerStylePatternsMatchOverUnicodeClasses) {
  // Inline case folding, letter and number classes and a look-ahead at the end of a space run.
  RegularExpression split("(?i:'s|'t)|\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+");
  EXPECT_EQ(matchedTexts(split, "It'S caf\xC3\xA9 42  ok"),
            (std::vector<std::string>{"It", "'S", " ", "caf\xC3\xA9", " ", "4", "2", " ", " ", "ok"}));
}

TEST(RegularExpressionTests, ReplacesEveryMatchWithGroupReferences) {
  EXPECT_EQ(RegularExpression(" {2,}").replacingMatches("a  b     c d", " "), "a b c d");
  EXPECT_EQ(RegularExpression("<\\|[^|]*\\|>").replacingMatches("<|en|>hello<|x|>", ""), "hello");
  EXPECT_EQ(RegularExpression("(\\w+)@(\\w+)").replacingMatches("me@host", "$2 at $1 \\$"),
            "host at me $");
}

TEST(RegularExpressionTests, OptionsChangeHowThePatternReads) {
  RegularExpression meetingCode("\\b[a-z]{3}-[a-z]{4}-[a-z]{3}\\b", RegularExpression::caseInsensitive);
  EXPECT_TRUE(meetingCode.matchesAnywhere("Join ABC-defg-HIJ now"));
  EXPECT_FALSE(meetingCode.matchesAnywhere("abc-defgh-ijk"));
  EXPECT_FALSE(RegularExpression("[a-z]{3}").matchesAnywhere("ABC"));
  EXPECT_TRUE(RegularExpression("a.b", RegularExpression::ignoreMetacharacters).matchesAnywhere("xa.by"));
  EXPECT_FALSE(RegularExpression("a.b", RegularExpression::ignoreMetacharacters).matchesAnywhere("axb"));
}

TEST(RegularExpressionTests, EmptyMatchesAdvanceOneCodePointAtATime) {
  RegularExpression empty("x*");
  // Before "a", before the emoji (one code point of two units) and at the end.
  std::vector<RegularExpression::Match> found = empty.matches(std::string("a\xF0\x9F\x98\x80"));
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[1].range().location, 1u);
  EXPECT_EQ(found[2].range().location, 3u);
}

TEST(RegularExpressionTests, APatternThatDoesNotCompileThrowsAFormattingError) {
  for (const char* pattern : {"(", "[a-", "a{2,1}", "(?<"}) {
    SCOPED_TRACE(pattern);
    try {
      RegularExpression expression(pattern);
      ADD_FAILURE() << "compiled";
    } catch (const platform::RegularExpressionError& error) {
      EXPECT_EQ(error.domain(), platform::kCocoaErrorDomain);
      EXPECT_EQ(error.code(), 2048);
      EXPECT_EQ(error.pattern(), pattern);
      EXPECT_NE(error.errorDescription().find("U_REGEX"), std::string::npos);
    }
  }
}

}  // namespace
