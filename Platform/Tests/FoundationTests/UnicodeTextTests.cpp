/*
 * Pins down the UTF-8 text functions with literal inputs and expected results, from grapheme
 * splitting and normalization through folding, categories and trimming to decoding and
 * transcoding. The table-driven tests walk an array of rows and put the current row in a
 * SCOPED_TRACE, so a failure shows which row it came from. Non-ASCII characters are written as
 * escapes, which keeps precomposed and decomposed spellings of the same text distinct in the
 * source.
 */
#include "Foundation/UnicodeText.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

namespace text = platform::UnicodeText;
using text::CharacterSet;
using text::GeneralCategory;

TEST(UnicodeTextTests, CountsExtendedGraphemeClusters) {
  // U+200D glues the three family emoji into one cluster, and regional indicators pair up, so four
  // of them make two flags. CR LF is one cluster, which makes "a\r\nb" three, but LF CR is two.
  // The literal "\xFF" "a" is in two pieces because a hex escape would otherwise take the a as
  // another digit.
  const struct {
    const char* name;
    std::string text;
    size_t count;
  } cases[] = {
      {"empty", "", 0},
      {"ascii", "abc", 3},
      {"combining marks", "e\u0301\u0323x", 2},
      {"family ZWJ sequence", "\U0001F468\u200D\U0001F469\u200D\U0001F467", 1},
      {"skin tone", "\U0001F44D\U0001F3FD", 1},
      {"two flags", "\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA", 2},
      {"CR LF", "a\r\nb", 3},
      {"LF CR", "\n\r", 2},
      {"ill-formed byte", "\xFF" "a", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::characterCount(c.text), c.count);
  }
  EXPECT_EQ(text::characters("e\u0301\U0001F1EB\U0001F1F7\r\n!"),
            (std::vector<std::string>{"e\u0301", "\U0001F1EB\U0001F1F7", "\r\n", "!"}));
}

TEST(UnicodeTextTests, SplitsCharactersOnSeveralThreadsAtOnce) {
  // Each thread adds to its own element, so the counts need no lock. The vector must keep its size
  // while the threads hold references into it.
  std::vector<size_t> counts(4);
  std::vector<std::thread> threads;
  for (size_t& count : counts) {
    threads.emplace_back([&count] {
      for (int round = 0; round < 200; ++round) {
        // Four clusters per call: the accented e, the flag, the space and the precomposed letter.
        // 200 rounds therefore add up to 800 per thread.
        count += text::characterCount("e\u0301\U0001F1EB\U0001F1F7 \u00E9");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counts, std::vector<size_t>(4, 200 * 4));
}

TEST(UnicodeTextTests, ComparesTextsByCanonicalEquivalence) {
  EXPECT_TRUE(text::canonicallyEquivalent("caf\u00E9", "cafe\u0301"));
  // U+0323 has combining class 220 and U+0307 has 230, so canonical ordering puts the dot below
  // first in both texts.
  EXPECT_TRUE(text::canonicallyEquivalent("s\u0323\u0307", "s\u0307\u0323"));  // mark order
  EXPECT_TRUE(text::canonicallyEquivalent("\u212B", "\u00C5"));                // Angstrom sign
  EXPECT_FALSE(text::canonicallyEquivalent("\u00E9", "e"));
  EXPECT_FALSE(text::canonicallyEquivalent("\uFB01", "fi"));  // only compatibility-equivalent

  EXPECT_EQ(text::nfc("e\u0301"), "\u00E9");
  EXPECT_EQ(text::nfd("\u00E9"), "e\u0301");
  EXPECT_EQ(text::nfc("\uFB01"), "\uFB01");
  // Unlike NFC in the line before, NFKC applies compatibility mappings too: the ligature, the
  // full-width A and the circled 1 become plain characters. It still composes the e with its
  // accent.
  EXPECT_EQ(text::nfkc("\uFB01\uFF21\u2460e\u0301"), "fiA1\u00E9");
}

TEST(UnicodeTextTests, MapsCaseFullyOneScalarAtATime) {
  // Full mappings can lengthen the text: the sharp s becomes two letters, and so does the
  // ligature.
  EXPECT_EQ(text::uppercased("stra\u00DFe \uFB01"), "STRASSE FI");
  // U+0130 becomes i followed by U+0307, two scalars from one.
  EXPECT_EQ(text::lowercased("\u00C0B \uFF21 \u0130"), "\u00E0b \uFF41 i\u0307");
  // No context: a word-final capital sigma lower-cases like any other.
  EXPECT_EQ(text::lowercased("\u039F\u0394\u039F\u03A3"), "\u03BF\u03B4\u03BF\u03C3");
}

TEST(UnicodeTextTests, FoldsAwayOnlyTheChosenDistinctions) {
  const text::FoldingOptions none;
  const text::FoldingOptions diacritics{.diacriticInsensitive = true};
  const text::FoldingOptions cases{.caseInsensitive = true};
  const text::FoldingOptions widths{.widthInsensitive = true};
  const text::FoldingOptions all{true, true, true};
  // Diacritic folding drops nonspacing marks after decomposition. U+00F8 and U+0142 have no
  // decomposition and U+093F is a spacing mark, so they stay. What is left is composed again, as
  // the Hangul row shows. Width folding touches only full-width and half-width forms, so the
  // ligature and the circled digit survive it. An ill-formed byte comes out as U+FFFD.
  const struct {
    const char* name;
    std::string text;
    text::FoldingOptions options;
    std::string folded;
  } rows[] = {
      {"nothing chosen", "Caf\u00E9 \uFF21", none, "Caf\u00E9 \uFF21"},
      {"precomposed accent", "Caf\u00E9", diacritics, "Cafe"},
      {"combining marks, any order", "e\u0323\u0301x", diacritics, "ex"},
      {"ring above and cedilla", "\u00C5\u00E7", diacritics, "Ac"},
      {"letters without a decomposition stay", "\u00F8\u0142", diacritics, "\u00F8\u0142"},
      {"spacing marks stay", "\u0915\u093F", diacritics, "\u0915\u093F"},
      {"diacritics keep case and width", "\u00C9\uFF21", diacritics, "E\uFF21"},
      {"Hangul recomposes", "\u1100\u1161", diacritics, "\uAC00"},
      {"full case folding", "Stra\u00DFe \u03A3", cases, "strasse \u03C3"},
      {"case keeps accents", "\u00C9", cases, "\u00E9"},
      {"full and half width", "\uFF21\uFF42\uFF11\uFF76 a", widths, "Ab1\u30AB a"},
      {"width keeps other compatibility forms", "\uFB01\u2460", widths, "\uFB01\u2460"},
      {"everything at once", "\uFF23\u00C0f\u00C9", all, "cafe"},
      {"ill-formed bytes", "\xC3" "a", diacritics, "\uFFFDa"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(text::folding(row.text, row.options), row.folded);
  }
}

TEST(UnicodeTextTests, ReportsGeneralCategories) {
  // One scalar for each general category of the Unicode standard except surrogate. U+0378 is an
  // unassigned gap in the Greek block, so its row depends on the Unicode data in use.
  const struct {
    char32_t scalar;
    GeneralCategory category;
  } cases[] = {
      {U'A', GeneralCategory::uppercaseLetter},     {U'a', GeneralCategory::lowercaseLetter},
      {0x01C5, GeneralCategory::titlecaseLetter},   {0x02B0, GeneralCategory::modifierLetter},
      {0x4E2D, GeneralCategory::otherLetter},       {0x0301, GeneralCategory::nonspacingMark},
      {0x0903, GeneralCategory::spacingMark},       {0x20DD, GeneralCategory::enclosingMark},
      {U'7', GeneralCategory::decimalNumber},       {0x2160, GeneralCategory::letterNumber},
      {0x00BD, GeneralCategory::otherNumber},       {U'_', GeneralCategory::connectorPunctuation},
      {U'-', GeneralCategory::dashPunctuation},     {U'(', GeneralCategory::openPunctuation},
      {U')', GeneralCategory::closePunctuation},    {0x00AB, GeneralCategory::initialPunctuation},
      {0x00BB, GeneralCategory::finalPunctuation},  {U'!', GeneralCategory::otherPunctuation},
      {U'+', GeneralCategory::mathSymbol},          {U'$', GeneralCategory::currencySymbol},
      {U'^', GeneralCategory::modifierSymbol},      {0x2581, GeneralCategory::otherSymbol},
      {0x3000, GeneralCategory::spaceSeparator},    {0x2028, GeneralCategory::lineSeparator},
      {0x2029, GeneralCategory::paragraphSeparator}, {U'\n', GeneralCategory::control},
      {0x200B, GeneralCategory::format},            {0xE000, GeneralCategory::privateUse},
      {0x0378, GeneralCategory::unassigned},
  };
  for (const auto& c : cases) {
    // C++20 deletes output of char32_t to narrow streams; the cast makes the trace show the code
    // point as a number.
    SCOPED_TRACE(static_cast<uint32_t>(c.scalar));
    EXPECT_EQ(text::generalCategory(c.scalar), c.category);
  }
  // U+0085 has the White_Space property although its category is control. U+200B, despite being
  // called a zero width space, is a format character without that property.
  EXPECT_TRUE(text::isWhiteSpace(0x0085));
  EXPECT_FALSE(text::isWhiteSpace(0x200B));
  EXPECT_TRUE(text::isUppercase(U'\u00C0'));
  EXPECT_FALSE(text::isLowercase(U'1'));
}

TEST(UnicodeTextTests, CharacterSetsHoldTheirScalars) {
  // Each row pairs a member with a scalar that must stay outside. The sets are wider than some
  // names suggest: letters takes in the combining mark U+0301, alphanumerics the fraction U+00BD
  // that decimalDigits refuses, and controlCharacters the format character U+200B.
  const struct {
    CharacterSet set;
    char32_t member;
    char32_t nonMember;
  } cases[] = {
      {CharacterSet::whitespaces, U'\t', U'\n'},
      {CharacterSet::whitespaces, 0x00A0, 0x0085},
      {CharacterSet::newlines, 0x0085, U' '},
      {CharacterSet::newlines, U'\v', 0x200B},
      {CharacterSet::whitespacesAndNewlines, 0x2029, 0x200B},
      {CharacterSet::letters, 0x0301, U'1'},
      {CharacterSet::decimalDigits, 0x0663, 0x00BD},
      {CharacterSet::alphanumerics, 0x00BD, U'_'},
      {CharacterSet::punctuationCharacters, U'_', U'$'},
      {CharacterSet::symbols, 0x2581, U'-'},
      {CharacterSet::controlCharacters, 0x200B, U' '},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.member));
    EXPECT_TRUE(text::contains(c.set, c.member));
    EXPECT_FALSE(text::contains(c.set, c.nonMember));
  }
}

TEST(UnicodeTextTests, TrimsTheScalarsOfASetAtBothEnds) {
  // Trimming stops at the first scalar outside the set. In the first row that is the final
  // newline, so the U+3000 before it stays as well. Spaces between letters are untouched, and a
  // text made up wholly of members becomes empty.
  const struct {
    std::string text;
    CharacterSet set;
    std::string trimmed;
  } cases[] = {
      {" \t\u00A0a  b\u3000\n", CharacterSet::whitespaces, "a  b\u3000\n"},
      {"\r\n\u2028 a  b\u3000\n\v\f\u0085", CharacterSet::whitespacesAndNewlines, "a  b"},
      {"a \u0301", CharacterSet::whitespaces, "a \u0301"},  // a trailing mark is kept
      {" \t\u2000", CharacterSet::whitespaces, ""},
      {"", CharacterSet::whitespacesAndNewlines, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text::trimmingCharacters(c.text, c.set), c.trimmed);
  }
}

TEST(UnicodeTextTests, ReplacesEachMaximalIllFormedSubpart) {
  // One U+FFFD replaces each longest piece that could still begin a well-formed sequence. E2 82 is
  // such a piece and gives one. ED cannot be followed by A0, nor F4 by 90, so in those rows every
  // byte is replaced by itself: three and four marks.
  const struct {
    const char* name;
    std::string bytes;
    std::string decoded;
  } cases[] = {
      {"cut lead before ASCII", "\xC3" "a", "\uFFFDa"},
      {"cut three-byte character at the end", "x\xE2\x82", "x\uFFFD"},
      {"cut four-byte character", "\xF0\x9F\x98" "x", "\uFFFDx"},
      {"surrogate", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"overlong", "\xC0\xAF", "\uFFFD\uFFFD"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"stray bytes", "\x80\xFF", "\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(text::isValidUTF8(c.bytes));
    EXPECT_EQ(text::decodingUTF8Lossy(c.bytes), c.decoded);
  }
  // U+FFFF is a noncharacter but still a valid scalar value, so it must pass through unchanged.
  const std::string valid = "caf\u00E9 \U0001F600 \uFFFF";
  EXPECT_TRUE(text::isValidUTF8(valid));
  EXPECT_EQ(text::decodingUTF8Lossy(valid), valid);
}

TEST(UnicodeTextTests, ConvertsBetweenUTF8UTF16AndScalars) {
  const std::string sample = "a\U0001F600\u00E9";
  EXPECT_EQ(text::utf16(sample), u"a\U0001F600\u00E9");
  // The emoji needs a surrogate pair, so the units are 1 + 2 + 1.
  EXPECT_EQ(text::utf16Count(sample), 4u);
  EXPECT_EQ(text::fromUTF16(text::utf16(sample)), sample);
  EXPECT_EQ(text::unicodeScalars(sample), U"a\U0001F600\u00E9");
  EXPECT_EQ(text::fromUnicodeScalars(text::unicodeScalars(sample)), sample);

  // A low surrogate with no high one before it and a high one at the end of the text are each
  // replaced, and the letter between them is kept.
  EXPECT_EQ(text::fromUTF16(std::u16string{0xDE00, u'a', 0xD83D}), "\uFFFDa\uFFFD");
  // 0xD800 is a surrogate and 0x110000 lies past the last code point, so neither has a UTF-8 form.
  EXPECT_EQ(text::fromUnicodeScalars(std::u32string{U'a', 0xD800, 0x110000}), "a\uFFFD\uFFFD");
  EXPECT_EQ(text::utf16("\xC3"), u"\uFFFD");
}

}  // namespace
