/*
 * Tests the result type: joining words into text, grouping them into speaker turns, the speed
 * factor, and the JSON form of a word. All of it works on values built by hand, with no model or
 * audio. The distinction between an absent speaker and speaker 0 runs through both tests.
 */
#include "ASR/NemotronTranscribeLite/NemotronTranscribeLiteResult.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Foundation/JSONCoding.h"
#include "Foundation/JSONWriter.h"

namespace sonarelle {
namespace {

using Word = NemotronTranscribeLiteWord;
using Turn = NemotronTranscribeLiteResult::Turn;

// The defaults give a speed factor of 2 s / 0.5 s = 4.
NemotronTranscribeLiteResult resultOf(std::vector<Word> words, double duration = 2, double total = 0.5) {
  NemotronTranscribeLiteResult result;
  result.words = std::move(words);
  result.durationSeconds = duration;
  result.timings.totalSeconds = total;
  return result;
}

TEST(NemotronTranscribeLiteResultTests, TextTurnsAndSpeed) {
  const auto empty = resultOf({});
  EXPECT_EQ(empty.text(), "");
  EXPECT_TRUE(empty.turns().empty());
  EXPECT_DOUBLE_EQ(empty.rtfx(), 4.0);
  // A total time of zero gives 0 instead of a division by zero.
  EXPECT_EQ(resultOf({}, 2, 0).rtfx(), 0.0);

  const Word a{"hello", 0.0, 0}, b{"there", 0.4, 0}, c{"hi", 1.2, 1}, d{"again", 2.0, 0};
  const auto labelled = resultOf({a, b, c, d});
  EXPECT_EQ(labelled.text(), "hello there hi again");
  const std::vector<Turn> turns = labelled.turns();
  // A turn ends when the speaker changes, so speaker 0 gets a new turn after speaker 1. Each turn
  // starts at its first word's time.
  EXPECT_EQ(turns, (std::vector<Turn>{{0, 0.0, {a, b}}, {1, 1.2, {c}}, {0, 2.0, {d}}}));
  EXPECT_EQ(turns[0].text(), "hello there");

  const Word plain1{"one", 0.08, std::nullopt}, plain2{"two", 0.5, std::nullopt};
  EXPECT_EQ(resultOf({plain1, plain2}).turns(), (std::vector<Turn>{{std::nullopt, 0.08, {plain1, plain2}}}));
  // An absent speaker differs from every index.
  EXPECT_EQ(resultOf({plain1, a}).turns().size(), 2u);
}

TEST(NemotronTranscribeLiteResultTests, WordsCodeAsJSON) {
  const auto encoded = [](const Word& word) {
    platform::JSONWriter writer;
    word.encode(writer);
    return writer.text();
  };
  // An absent speaker leaves the key out; it isn't written as null.
  EXPECT_EQ(encoded({"go", 0.12, std::nullopt}), R"({"text":"go","start":0.12})");
  EXPECT_EQ(encoded({"go", 1.0, 3}), R"({"text":"go","start":1.0,"speaker":3})");

  using platform::JSONObjectDecoder;
  // A missing key and a null both decode to no speaker, and unknown keys are ignored.
  EXPECT_EQ(Word::decode(JSONObjectDecoder::parse(R"({"text":"go","start":0.12})")), (Word{"go", 0.12, std::nullopt}));
  EXPECT_EQ(Word::decode(JSONObjectDecoder::parse(R"({"text":"go","start":1,"speaker":null})")),
            (Word{"go", 1.0, std::nullopt}));
  EXPECT_EQ(Word::decode(JSONObjectDecoder::parse(R"({"text":"go","start":1,"speaker":2,"confidence":0.9})")),
            (Word{"go", 1.0, 2}));
  const Word round{"x", 2.96, 7};
  EXPECT_EQ(Word::decode(JSONObjectDecoder::parse(encoded(round))), round);
  // Rejected: a missing required key, a number given as a string, a fractional speaker, and 2^32,
  // which doesn't fit a 32-bit int.
  for (const char* text : {R"({"start":1})", R"({"text":"go"})", R"({"text":"go","start":"1"})",
                           R"({"text":"go","start":1,"speaker":1.5})", R"({"text":"go","start":1,"speaker":4294967296})"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(Word::decode(JSONObjectDecoder::parse(text)), platform::DecodingError);
  }
  EXPECT_NE((Word{"go", 1.0, std::nullopt}), (Word{"go", 1.0, 0}));
}

}  // namespace
}  // namespace sonarelle
