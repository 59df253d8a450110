/*
 * Checks the building blocks under the rescoring passes, most of them without a model or audio:
 * text normalisation and similarity, the forms of terms and aliases, capitalisation, word timings
 * made from tokens, boost weights, JSON records and loading of the tokenizer. The helpers at the
 * top make bare terms, a vocabulary and a rescorer on default models, which is enough for methods
 * that work on text alone. The default configuration is built once per process from environment
 * variables. Tests that depend on it therefore run in child processes, which set the variables
 * before the first use and report through their exit status.
 */
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "CtcFixtureModels.h"
#include "Foundation/JSONCoding.h"
#include "Foundation/JSONWriter.h"
#include "TemporaryDirectory.h"
#include "ThrownError.h"

namespace sonarelle {
namespace {

namespace fs = std::filesystem;
using Forms = std::vector<VocabularyRescorer::NormalizedForm>;
using testing::thrownDescription;
using IndexRange = VocabularyRescorer::IndexRange;

// Only the text and the aliases are set. Without token ids such a term serves the text methods,
// not an acoustic comparison.
CustomVocabularyTerm term(const std::string& text,
                          std::optional<std::vector<std::string>> aliases = std::nullopt) {
  return CustomVocabularyTerm(text, std::nullopt, std::move(aliases), std::nullopt, std::nullopt,
                              std::nullopt);
}

// The numbers are passed by position, so a field moved in CustomVocabularyContext would silently
// change their meaning here.
CustomVocabularyContext vocabulary(std::vector<CustomVocabularyTerm> terms) {
  return CustomVocabularyContext{std::move(terms), 0.5f, -12.0f, 0.52f, 0.54f, 3};
}

// Uses the constructor rather than create, so no tokenizer file is needed.
VocabularyRescorer rescorer(CustomVocabularyContext context) {
  return VocabularyRescorer(CtcKeywordSpotter(CtcModels{}, 20), std::move(context), nullptr, true,
                            false, nullptr, 3, VocabularyRescorer::Config{});
}

TEST(VocabularyRescorerTextTests, NormalizesForComparison) {
  // Most punctuation is removed without leaving a space, so "e.g." becomes "eg". Hyphens and the
  // plain apostrophe stay, while the curly apostrophe and the no-break space vanish, which runs
  // "rock", "n" and "roll" together. Text of punctuation alone becomes empty, and callers have to
  // expect that.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Foo   Bar\t", "foo bar"},
      {"Dr. Smith's", "dr smith's"},
      {"co-op", "co-op"},
      {"a\r\nb", "a b"},
      {"\u00bfQu\u00e9?", "qu\u00e9"},
      {"!!!", ""},
      {"e.g.", "eg"},
      {"Hello, World!", "hello world"},
      {"rock\u2019n\u00a0roll", "rocknroll"},
      {"\u00c9T\u00c9 2024", "\u00e9t\u00e9 2024"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(VocabularyRescorer::normalizeForSimilarity(text), expected) << text;
  }
}

TEST(VocabularyRescorerTextTests, MeasuresSimilarityOverCharacters) {
  struct Case {
    std::string a, b;
    float similarity;
  };
  // Similarity is 1 minus the edits over the longer length, ignoring case: "flaw" to "lawn" takes
  // two edits over four characters, 0.5. Two empty strings are defined as equal, where the formula
  // would divide by zero. The accented letter written as one or as two code points counts as one
  // equal character, so neither bytes nor code points are compared.
  const std::vector<Case> cases = {
      {"", "", 1.0f},
      {"", "abc", 0.0f},
      {"Flaw", "lawn", 0.5f},
      {"\u00e9", "e\u0301", 1.0f},  // canonically equivalent
      {"Kelso", "kelso", 1.0f},
      {"abcd", "abce", 0.75f},
  };
  for (const Case& test : cases) {
    EXPECT_FLOAT_EQ(VocabularyRescorer::stringSimilarity(test.a, test.b), test.similarity)
        << test.a << " / " << test.b;
  }
}

TEST(VocabularyRescorerTextTests, BuildsTheFormsOfTermsAndAliases) {
  // Each form holds the normalised text, its word count and the alias it came from, which is
  // absent for the term itself. The alias "wi-fi" repeats the term's form and is dropped; "WiFi"
  // normalises to "wifi", without the hyphen, and stays.
  EXPECT_EQ(VocabularyRescorer::normalizedForms("Wi-Fi", {"wi-fi", "WiFi"}),
            (Forms{{"wi-fi", 1, std::nullopt}, {"wifi", 1, "WiFi"}}));
  // "?!" normalises to nothing and yields no form; an empty form would have no words to match.
  EXPECT_EQ(VocabularyRescorer::normalizedForms("New York City", {"?!", "NYC"}),
            (Forms{{"new york city", 3, std::nullopt}, {"nyc", 1, "NYC"}}));

  // Terms equal in lower case share their aliases; each keeps its own text first.
  const VocabularyRescorer shared = rescorer(vocabulary(
      {term("Kelso", std::vector<std::string>{"kelsoe"}), term("kelso", std::vector<std::string>{"calso"}), term("orca")}));
  EXPECT_EQ(shared.buildNormalizedForms(shared.vocabulary().terms[0]),
            (Forms{{"kelso", 1, std::nullopt}, {"kelsoe", 1, "kelsoe"}, {"calso", 1, "calso"}}));
  EXPECT_EQ(shared.buildNormalizedForms(shared.vocabulary().terms[1]),
            (Forms{{"kelso", 1, std::nullopt}, {"kelsoe", 1, "kelsoe"}, {"calso", 1, "calso"}}));
  // The set gathers the forms of all terms and aliases once, so the two spellings of "kelso" add a
  // single entry.
  EXPECT_EQ(shared.vocabularyNormalizedSet(),
            (std::unordered_set<std::string>{"kelso", "kelsoe", "calso", "orca"}));
  // A term the rescorer was not made with is worked out against its vocabulary.
  EXPECT_EQ(shared.buildNormalizedForms(term("KELSO", std::vector<std::string>{"k. l."})),
            (Forms{{"kelso", 1, std::nullopt}, {"kelsoe", 1, "kelsoe"}, {"calso", 1, "calso"}, {"k l", 2, "k. l."}}));

  const VocabularyRescorer::TermFormKeyHash hash;
  // The aliases are compared in order, so the same aliases in another order make a different key.
  const VocabularyRescorer::TermFormKey key{"Kelso", {"a", "b"}};
  EXPECT_EQ(key, (VocabularyRescorer::TermFormKey{"Kelso", {"a", "b"}}));
  EXPECT_NE(key, (VocabularyRescorer::TermFormKey{"Kelso", {"b", "a"}}));
  EXPECT_EQ(hash(key), hash({"Kelso", {"a", "b"}}));
  // The hash has to mark where one alias ends, or "a", "b" and "ab" would run together. Equality
  // would still part them, but they would share a bucket.
  EXPECT_NE(hash(key), hash({"Kelso", {"ab"}}));
}

TEST(VocabularyRescorerTextTests, KeepsTheCapitalOfTheReplacedWord) {
  const VocabularyRescorer plain = rescorer(vocabulary({}));
  // Only the first letter is ever raised, and only when the replaced word starts with a capital:
  // "Iphone" turns "iPhone" into "IPhone", and "NASA" gives "Nasa", not all capitals. Raising the
  // sharp s yields two letters, so the result can be longer than the replacement. An empty string
  // on either side, or a leading digit, changes nothing.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"Paris", "paris", "Paris"},     {"paris", "paris", "paris"},  {"Iphone", "iPhone", "IPhone"},
      {"Strasse", "\u00dfo", "SSo"},   {"Word", "", ""},             {"", "word", "word"},
      {"NASA", "nasa", "Nasa"},        {"Paris", "Paris", "Paris"},  {"1st", "first", "first"},
  };
  for (const auto& [original, replacement, expected] : cases) {
    EXPECT_EQ(plain.preserveCapitalization(original, replacement), expected) << original;
  }
  EXPECT_TRUE(isWordBoundary("\u2581the"));
  EXPECT_TRUE(isWordBoundary(" the"));
  EXPECT_FALSE(isWordBoundary("the"));
  // A piece that is only the marker strips to an empty string, which callers must be ready for.
  EXPECT_EQ(stripWordBoundaryPrefix("\u2581"), "");
  EXPECT_EQ(stripWordBoundaryPrefix(" x"), "x");
  EXPECT_EQ(stripWordBoundaryPrefix("x"), "x");
}

// Each token lasts 0.1 s, so a word's expected end is the start of its last token plus 0.1.
TokenTiming token(const std::string& piece, double start, float confidence = 0.9f) {
  return TokenTiming{piece, 0, start, start + 0.1, confidence};
}

TEST(VocabularyRescorerTests, BuildsWordTimingsFromTokens) {
  using WordTiming = VocabularyRescorer::WordTiming;
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::string name;
    std::vector<TokenTiming> tokens;
    std::vector<WordTiming> words;
  };
  // A word runs from its first token's start to its last token's end and takes the lowest
  // confidence: 0.5 and 0.7 give 0.5 for "best". The token range excludes its end and exists only
  // for neighbouring tokens; "ke" and "lso" around a blank have none, while blanks after a word
  // leave its range intact. Confidences that are all infinite give no value, and a NaN is passed
  // over. A marker or spaces alone add no word.
  const std::vector<Case> cases = {
      {"marked, marked, unmarked",
       {token("\u2581a", 0), token("\u2581be", 1, 0.5f), token("st", 2, 0.7f)},
       {{"a", 0, 0.1, IndexRange{0, 1}, 0.9f}, {"best", 1, 2.1, IndexRange{1, 3}, 0.5f}}},
      {"a blank interrupts", {token("\u2581ke", 0), token("<blank>", 1), token("lso", 2)},
       {{"kelso", 0, 2.1, std::nullopt, 0.9f}}},
      {"a marker alone", {token("\u2581", 0), token("word", 1)}, {{"word", 1, 1.1, IndexRange{1, 2}, 0.9f}}},
      {"unmarked first token", {token("word", 0), token("s", 1)}, {{"words", 0, 1.1, IndexRange{0, 2}, 0.9f}}},
      {"trailing blanks", {token(" go", 0), token("<pad>", 1), token("", 2)}, {{"go", 0, 0.1, IndexRange{0, 1}, 0.9f}}},
      {"infinite confidences", {token("\u2581a", 0, inf), token("b", 1, inf)}, {{"ab", 0, 1.1, IndexRange{0, 2}, std::nullopt}}},
      {"a NaN confidence is ignored", {token("\u2581a", 0, std::nanf("")), token("b", 1, 0.4f)},
       {{"ab", 0, 1.1, IndexRange{0, 2}, 0.4f}}},
      {"only spaces", {token("\u2581  ", 0), token(" \t", 1), token("\u2581<unk>", 2)},
       {{"<unk>", 2, 2.1, IndexRange{2, 3}, 0.9f}}},
      {"nothing", {}, {}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(VocabularyRescorer::buildWordTimings(test.tokens), test.words);
  }
}

TEST(VocabularyRescorerTests, AdaptsTheBoostWeightToTheTermLength) {
  VocabularyRescorer::Config config;
  // Below the pivot the weight shrinks with the square of the ratio at the default exponent: 4 x
  // (2/4)² = 1.0 for two tokens, and 4 x (1/4)² = 0.25 for one.
  config.shortTermCbwTaperPivot = 4;
  EXPECT_FLOAT_EQ(config.adaptiveCbw(4.0f, 2), 1.0f);
  EXPECT_FLOAT_EQ(config.adaptiveCbw(4.0f, 0), 0.25f);  // counted as one token
  // A pivot of 1 switches the taper off, as no term has fewer tokens. What remains is the growth
  // for long terms: three tokens keep 4.0, six get 1.3 times as much, 5.2.
  config.shortTermCbwTaperPivot = 1;
  EXPECT_FLOAT_EQ(config.adaptiveCbw(4.0f, 1), 4.0f);
  EXPECT_FLOAT_EQ(config.adaptiveCbw(4.0f, 3), 4.0f);
  EXPECT_FLOAT_EQ(config.adaptiveCbw(4.0f, 6), 5.2f);
  // With the flag off the weight comes back unscaled whatever the token count.
  config.useAdaptiveThresholds = false;
  EXPECT_FLOAT_EQ(config.adaptiveCbw(4.0f, 6), 4.0f);
}

TEST(VocabularyRescorerTests, RecordsRoundTripAndRawValuesAreExact) {
  // The two absent values are the replacement word and its score. They must be left out of the
  // JSON rather than written as null, and decoding has to bring them back as absent.
  const VocabularyRescorer::RescoringResult result{"helo", -3.5f, std::nullopt, std::nullopt, false, "kept"};
  platform::JSONWriter writer;
  result.encode(writer);
  EXPECT_EQ(writer.text(), R"({"originalWord":"helo","originalScore":-3.5,"shouldReplace":false,"reason":"kept"})");
  EXPECT_EQ(VocabularyRescorer::RescoringResult::decode(platform::JSONObjectDecoder::parse(writer.text())), result);

  EXPECT_EQ(VocabularyRescorer::CandidateOrigin::fromRawValue("spotterRescue"),
            VocabularyRescorer::CandidateOrigin::spotterRescue);
  // Raw values are matched with case; an unknown one gives nothing rather than a default.
  EXPECT_EQ(VocabularyRescorer::CandidateOrigin::fromRawValue("SpotterRescue"), std::nullopt);
  EXPECT_EQ(VocabularyRescorer::LegacyApplicationOutcome::fromRawValue("supersededByOverlap"),
            VocabularyRescorer::LegacyApplicationOutcome::supersededByOverlap);
  EXPECT_EQ(VocabularyRescorer::LegacyApplicationOutcome::fromRawValue("APPLIED"), std::nullopt);
}

TEST(VocabularyRescorerTests, CreateLoadsTheTokenizer) {
  platform::testing::TemporaryDirectory temp;
  const CtcKeywordSpotter spotter(CtcModels{}, 20);
  const CustomVocabularyContext context = vocabulary({term("Kelso")});
  // The directory exists but is empty, and the message has to name it.
  EXPECT_EQ(thrownDescription([&] { VocabularyRescorer::create(spotter, context, {}, temp.path()); }),
            "tokenizer.json not found at " + temp.path().string());
  // The stream is a temporary, so the file is flushed and closed at the end of the statement,
  // before create reads it.
  std::ofstream(temp / "tokenizer.json") << R"({"model": {"type": "WordPiece"}})";
  EXPECT_EQ(thrownDescription([&] { VocabularyRescorer::create(spotter, context, {}, temp.path()); }),
            "Failed to initialize HuggingFace tokenizer: Unsupported tokenizer type: WordPiece. Only "
            "'BPE' is supported.");
  std::ofstream(temp / "tokenizer.json", std::ios::trunc) << testing::ctcFixtureTokenizerJson();
  const VocabularyRescorer made = VocabularyRescorer::create(spotter, context, {}, temp.path());
  // Fatal on purpose, since the next line dereferences the tokenizer.
  ASSERT_TRUE(made.ctcTokenizer());
  EXPECT_EQ(made.ctcTokenizer()->encode("kelso"), testing::CtcFixtureTerms::kelso);
  // By default there is no tree, although the maximum distance for one is still set to 3.
  EXPECT_FALSE(made.debugMode() || made.useBKTree() || made.bkTree());
  EXPECT_EQ(made.bkTreeMaxDistance(), 3);
  EXPECT_EQ(made.vocabularyNormalizedSet(), std::unordered_set<std::string>{"kelso"});
  EXPECT_EQ(made.logger().category(), "VocabularyRescorer");
}

// Config::default_() is fixed at its first use, so each environment runs in a child process; the
// child's exit status tells what it read.
int defaultReadIn(const char* name, const char* value, const std::function<int(const VocabularyRescorer::Config&)>& read) {
  ::setenv(name, value, 1);
  // The variable must be in place before this call, because the first use fixes the configuration
  // for the life of the process.
  return read(VocabularyRescorer::Config::default_());
}

TEST(VocabularyRescorerDeathTest, DefaultConfigurationReadsTheEnvironmentOnce) {
  // In this style the child starts the test program afresh instead of continuing a plain fork. A
  // configuration already built in the parent would otherwise be inherited, and the variable would
  // have no effect.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Neither answer is 0, so a child that simply ends normally cannot be taken for a result.
  const auto rescue = [](const VocabularyRescorer::Config& c) { return c.spotterRescueEnabled ? 1 : 2; };
  const auto pivot = [](const VocabularyRescorer::Config& c) { return static_cast<int>(c.shortTermCbwTaperPivot); };
  // The value is read without regard to case; a word that is not recognised, like "maybe" below,
  // leaves the rescue on.
  EXPECT_EXIT(std::_Exit(defaultReadIn("SONEL_SPOTTER_RESCUE", "Off", rescue)), ::testing::ExitedWithCode(2), "");
  EXPECT_EXIT(std::_Exit(defaultReadIn("SONEL_SPOTTER_RESCUE", "maybe", rescue)), ::testing::ExitedWithCode(1), "");
  // A leading plus sign is accepted. "3x" below is refused as a whole instead of being read as 3,
  // and the pivot stays at 1.
  EXPECT_EXIT(std::_Exit(defaultReadIn("SONEL_CBW_TAPER_PIVOT", "+3", pivot)), ::testing::ExitedWithCode(3), "");
  EXPECT_EXIT(std::_Exit(defaultReadIn("SONEL_CBW_TAPER_PIVOT", "3x", pivot)), ::testing::ExitedWithCode(1), "");
  // The variable changes between two reads in one process. Both must give 3.5, which shows that
  // the second read does not go back to the environment. The codes 7 and 8 keep a wrong value
  // apart from a crash or a normal end.
  EXPECT_EXIT(
      {
        ::setenv("SONEL_CBW_TAPER_EXP", "3.5", 1);
        const float first = VocabularyRescorer::Config::default_().shortTermCbwTaperExponent;
        ::setenv("SONEL_CBW_TAPER_EXP", "1.0", 1);
        const float second = VocabularyRescorer::Config::default_().shortTermCbwTaperExponent;
        std::_Exit(first == 3.5f && second == 3.5f ? 7 : 8);
      },
      ::testing::ExitedWithCode(7), "");
}

// Eight threads race to the first use of what is built once; each must see it whole, as the
// environment of that first use made it. 0 when all agree.
int raceToFirstUse() {
  ::setenv("SONEL_CBW_TAPER_PIVOT", "5", 1);
  ::setenv("SONEL_CBW_TAPER_EXP", "2.5", 1);
  // Byte ranges, end excluded. The opening curly quote takes three bytes, so "Hi" is 3 to 5; the
  // closing quote, comma and space bring the next word to 10. "#tag" ends at 14: the hash sign
  // belongs to the word, the full stop does not.
  const std::vector<std::optional<IndexRange>> expected{IndexRange{3, 5}, IndexRange{10, 14}};
  // The count must equal the number of threads: with fewer arrivals the latch would never open.
  // Releasing all of them together makes it likely that they meet in the first use.
  std::latch start(8);
  // Atomic because all threads add to them; otherwise the counting itself would be a data race.
  std::atomic<int> configs = 0;
  std::atomic<int> ranges = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      const VocabularyRescorer::Config& config = VocabularyRescorer::Config::default_();
      if (config.shortTermCbwTaperPivot == 5 && config.shortTermCbwTaperExponent == 2.5f) ++configs;
      if (VocabularyRescorer::alignBaseWordsToUTF8Ranges("\u201cHi\u201d, #tag.", {"\u201cHi\u201d,", "#tag."}) ==
          expected) {
        ++ranges;
      }
    });
  }
  // The threads hold references to the locals above, so they must finish before the function
  // returns and before the counters are read.
  for (auto& thread : threads) thread.join();
  // One bit per check: 1 if a thread saw a wrong configuration, 2 if a range was wrong, 3 for
  // both. The exit status thus tells which part failed.
  return (configs == 8 ? 0 : 1) + (ranges == 8 ? 0 : 2);
}

// In a child process, where nothing has been built yet.
TEST(VocabularyRescorerTests, FirstUseFromManyThreadsAgrees) {
  // As above, a freshly started child is needed; another test in the same process may already have
  // used the code under test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(raceToFirstUse()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace sonarelle
