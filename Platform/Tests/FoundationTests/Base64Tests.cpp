/*
 * Checks strict Base64 decoding, the lenient variant that first drops foreign characters, and the
 * encoder. Strict decoding takes whole groups of four from the standard alphabet with padding at
 * the end only, and the lenient form differs just in what it discards beforehand.
 */
#include "Foundation/Base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::Base64::decoded;
using platform::Base64::encoded;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64Tests, DecodesOnlyStrictPaddedText) {
  struct Row {
    const char* text;
    std::optional<std::string> decoded;
  };
  const std::vector<Row> rows = {
      {"", ""},
      {"aGVsbG8=", "hello"},
      {"aGVsbG8h", "hello!"},
      {"aGk=", "hi"},
      {"aA==", "h"},
      {"+/8=", "\xfb\xff"},
      {"aGVsbG8", std::nullopt},     // not whole groups
      {"aGk", std::nullopt},
      {"aGVs bG8=", std::nullopt},   // white space
      {"aGVsbG8=\n", std::nullopt},  // line break
      {"aGVs*G8=", std::nullopt},    // outside the alphabet
      {"aGVs-G8_", std::nullopt},    // the URL alphabet
      {"aA==aA==", std::nullopt},    // padding before the end
      {"a===", std::nullopt},
      {"====", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::optional<std::vector<std::uint8_t>> result = decoded(row.text);
    // Asserting here stops the test before a missing result would be dereferenced below.
    ASSERT_EQ(result.has_value(), row.decoded.has_value());
    if (row.decoded) {
      EXPECT_EQ(*result, bytes(*row.decoded));
    }
  }
}

TEST(Base64Tests, IgnoringUnknownCharactersDropsThemBeforeStrictDecoding) {
  using platform::Base64::decodedIgnoringUnknownCharacters;
  EXPECT_EQ(decodedIgnoringUnknownCharacters("aGVs\nbG8=\r\n"), bytes("hello"));
  // The spaces and the asterisk go, but the padding is kept, leaving aGVsbG8= for the strict
  // decoder.
  EXPECT_EQ(decodedIgnoringUnknownCharacters(" aG Vs*bG8= "), bytes("hello"));
  EXPECT_EQ(decodedIgnoringUnknownCharacters("\n\t "), bytes(""));
  EXPECT_EQ(decodedIgnoringUnknownCharacters("aGVsbG8"), std::nullopt);  // still whole groups
  EXPECT_EQ(decodedIgnoringUnknownCharacters("aA==\naA=="), std::nullopt);  // padding stays
}

TEST(Base64Tests, EncodingRoundTripsEveryLength) {
  std::string text;
  // Lengths 0 to 7 cover every remainder modulo three, and so zero, one and two padding
  // characters. The bytes added start at 0xf0, so each has its top bit set and would show a sign
  // extension mistake.
  for (int length = 0; length < 8; ++length) {
    SCOPED_TRACE(length);
    EXPECT_EQ(encoded(text).size() % 4, 0u);
    EXPECT_EQ(decoded(encoded(text)), bytes(text));
    text.push_back(static_cast<char>(0xf0 + length));
  }
  EXPECT_EQ(encoded("hello"), "aGVsbG8=");
}

}  // namespace
