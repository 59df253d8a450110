// The acoustic verdict on hand-built log-probability frames, and the threshold rules before it.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorer.h"
#include "CtcFixtureModels.h"
#include "Logging/LogCapture.h"
#include "TemporaryDirectory.h"

namespace sonarelle {
namespace {

using Rescorer = VocabularyRescorer;
using IndexRange = Rescorer::IndexRange;
using Candidate = Rescorer::CTCMatchCandidate;
using LogProbs = std::vector<std::vector<float>>;

constexpr int kBlank = 20;  // the fixture tokenizer has 20 pieces; the blank follows them
// Each matrix entry is one of these two log-probabilities, so a mean over tokens shows how many of
// them met their frame: two hits average -0.1, one hit and one miss average -5.05.
constexpr float kLikely = -0.1f;
constexpr float kUnlikely = -10.0f;
// At 0.1 s per frame, 1.0 s is frame 10, and the 0.1 s margin widens a span by one frame on each
// side.
constexpr double kFrame = 0.1;
constexpr double kMargin = 0.1;

// The tokenizer is loaded on the first call and shared by the later ones. The temporary directory
// is gone once the lambda returns, so load has to take in what it needs from the file before then.
std::shared_ptr<const CtcTokenizer> fixtureTokenizer() {
  static const std::shared_ptr<const CtcTokenizer> tokenizer = [] {
    platform::testing::TemporaryDirectory temp;
    // The stream is an unnamed temporary, so it is flushed and closed at the end of this
    // statement. A named stream could still hold the text in its buffer when load opens the file.
    std::ofstream(temp.path() / "tokenizer.json") << testing::ctcFixtureTokenizerJson();
    return std::shared_ptr<const CtcTokenizer>(CtcTokenizer::load(temp.path()));
  }();
  return tokenizer;
}

// The context has no terms and the models are empty, because the tests pass the candidate and the
// frames straight to evaluateCTCMatch. Only the tokenizer and the config change what these tests
// see.
Rescorer makeRescorer(bool withTokenizer = true, Rescorer::Config config = {}) {
  return Rescorer(CtcKeywordSpotter(CtcModels{}, kBlank),
                  CustomVocabularyContext{{}, 0.5f, -12.0f, 0.52f, 0.54f, 3},
                  withTokenizer ? fixtureTokenizer() : nullptr, true, false, nullptr, 3, config);
}

// 30 frames of silence with `tokens` (id per frame, from `first`) spoken in between.
LogProbs frames(int first, const std::vector<int>& tokens, int count = 30) {
  LogProbs matrix(static_cast<std::size_t>(count), std::vector<float>(kBlank + 1, kUnlikely));
  for (auto& row : matrix) row[kBlank] = kLikely;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // Nothing checks the range here: first plus the number of tokens must not exceed count. With
    // first 11 and tokens 14 and 15, frame 11 favours piece 14, frame 12 favours piece 15, and the
    // other frames stay blank.
    auto& row = matrix[static_cast<std::size_t>(first) + i];
    row[kBlank] = kUnlikely;
    row[static_cast<std::size_t>(tokens[i])] = kLikely;
  }
  return matrix;
}

// One transcript word from 1.0 s to 1.5 s, after "cola" from 0.5 s to 0.95 s.
struct Scene {
  std::vector<Rescorer::WordTiming> words;
  Candidate candidate;
};

// The similarity is 0.5 whatever the original is, so differences between scenes come from the
// text, the confidence and the neighbours. A test that swaps the words must keep spanIndices,
// spanLength and the span times in step with them.
Scene scene(const std::string& original, std::optional<float> confidence = std::nullopt) {
  Scene s;
  s.words = {{"cola", 0.5, 0.95, std::nullopt, std::nullopt}, {original, 1.0, 1.5, std::nullopt, confidence}};
  s.candidate.originalPhrase = original;
  s.candidate.vocabTerm = "kelso";
  s.candidate.vocabTokens = testing::CtcFixtureTerms::kelso;
  s.candidate.similarity = 0.5f;
  s.candidate.spanLength = 1;
  s.candidate.spanIndices = {1};
  s.candidate.spanStartTime = 1.0;
  s.candidate.spanEndTime = 1.5;
  return s;
}

Rescorer::CTCMatchResult evaluate(const Rescorer& rescorer, const Scene& s, const LogProbs& logProbs,
                                  float cbw = 1.0f, double frameDuration = kFrame,
                                  const Rescorer::RecognizedVocabularySpans& spans = {}) {
  return rescorer.evaluateCTCMatch(s.candidate, s.words, spans, logProbs, frameDuration, cbw, kMargin);
}

// "kelsa" encodes as ▁kel (14), s (10), a (2); "kelso" as ▁kel (14), so (15), or without the
// marker as k (5), el (13), so (15).
TEST(VocabularyRescorerEvaluationTests, TheBoostedTermMustBeatTheOriginal) {
  const Rescorer rescorer = makeRescorer();
  const Scene s = scene("kelsa");
  const auto term = evaluate(rescorer, s, frames(11, {14, 15}));
  EXPECT_TRUE(term.shouldReplace);
  EXPECT_TRUE(term.comparisonWasPerformed);
  // Both term tokens hit, so the mean is (-0.1 - 0.1) / 2, which is exactly kLikely again. The
  // original has one hit and two misses, -20.1 / 3 = -6.70, and the division rounds, hence the
  // tolerance on the next line.
  EXPECT_EQ(term.rawVocabularyCTCScore, kLikely);
  EXPECT_NEAR(term.originalScore, (kLikely + 2 * kUnlikely) / 3, 1e-5);
  EXPECT_EQ(term.effectiveBoost, 1.0f);
  EXPECT_EQ(term.boostedVocabScore, kLikely + 1.0f);
  EXPECT_EQ(term.reason, "CTC-vs-CTC: 'kelso'=0.90 > 'kelsa'=-6.70");
  EXPECT_EQ(term.replacement, "kelso");
  // Ranges exclude their end: the term was heard in frames 11 and 12. The source range is the
  // transcript span itself, 1.0 s to 1.5 s, without the margin.
  EXPECT_EQ(term.acousticFrameRange, (IndexRange{11, 13}));
  EXPECT_EQ(term.sourceFrameRange, (IndexRange{10, 15}));

  // Now the frames say "kelsa". The term only finds its first piece, so it averages -5.05, and the
  // boost of 1.0 lifts it to -4.05, still under the original's -0.10.
  const auto original = evaluate(rescorer, s, frames(11, {14, 10, 2}));
  EXPECT_FALSE(original.shouldReplace);
  EXPECT_EQ(original.reason, "CTC-vs-CTC: 'kelso'=-4.05 <= 'kelsa'=-0.10");

  // Equal best alignments: the earlier end wins.
  LogProbs twice = frames(10, {14, 15});
  const LogProbs later = frames(13, {14, 15});
  // Only rows 13 and 14 are copied, so the matrix holds the term twice, in frames 10 to 11 and 13
  // to 14, with the same score of -0.1.
  std::copy(later.begin() + 13, later.begin() + 15, twice.begin() + 13);
  EXPECT_EQ(evaluate(rescorer, s, twice).acousticFrameRange, (IndexRange{10, 12}));

  // A sequence of wildcards only is not divided by its (zero) token count.
  Scene wildcard = s;
  wildcard.candidate.vocabTokens = {-1};
  EXPECT_EQ(evaluate(rescorer, wildcard, frames(11, {14, 15})).rawVocabularyCTCScore, 0.0f);
}

TEST(VocabularyRescorerEvaluationTests, TheTermsEncodingWithoutTheMarkerCanWin) {
  const Rescorer rescorer = makeRescorer();
  // The capture has to exist before the evaluation, since the log lines are read back from it
  // afterwards.
  platform::LogCapture capture;
  // The frames hold k, el, so. The encoding with the marker finds only its last piece there and
  // averages -5.05, while the one without it hits three times and averages -0.1. None of the
  // pieces of "kelsa" is spoken, so the original scores -10.
  const auto result = evaluate(rescorer, scene("kelsa"), frames(11, {5, 13, 15}));
  EXPECT_TRUE(result.shouldReplace);
  EXPECT_EQ(result.acousticFrameRange, (IndexRange{11, 14}));
  std::vector<std::string> lines;
  for (const platform::LogRecord& record : capture.records()) {
    if (record.category != "VocabularyRescorer") continue;
    EXPECT_EQ(record.type, platform::OSLogType::debug);
    lines.push_back(record.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "  'kelsa' vs 'kelso' (sim=0.50, span=1)",
                       "    TDT span: [1.00-1.50s]",
                       "    CTC('kelsa')= -10.00",
                       "    CTC('kelso' [no-boundary])= -0.10 + cbw=effective=1.00 (base=1.0, tokens=3) = 0.90",
                       "    -> REPLACE (vocab > original)",
                   }));
}

TEST(VocabularyRescorerEvaluationTests, BoostGates) {
  // Two separate rules can cut the boost to zero: a confidently heard word whose spelling is far
  // from the term, and a neighbouring occurrence of the same term that the text does not back up.
  // Each zero row is followed by rows that change one condition and get the boost back.
  struct Case {
    const char* name;
    std::string original;
    std::optional<float> confidence;
    bool gate;
    float cbw;
    bool recognizedBefore;
    float boost;
  };
  // The confidence limit lies above 0.98 and no higher than 0.99. "cola" is far from "kelso",
  // while "kelsa" is one letter away and so keeps its boost in both situations. A negative boost
  // is a penalty, and the gate leaves it in place.
  const std::vector<Case> cases = {
      {"confident, far spelling", "cola", 0.99f, true, 3.0f, false, 0.0f},
      {"less confident", "cola", 0.98f, true, 3.0f, false, 3.0f},
      {"gate off", "cola", 0.99f, false, 3.0f, false, 3.0f},
      {"close spelling", "kelsa", 0.99f, true, 3.0f, false, 3.0f},
      {"no confidence", "cola", std::nullopt, true, 3.0f, false, 3.0f},
      {"negative boost passes", "cola", 0.99f, true, -1.0f, false, -1.0f},
      {"next to the same term", "cola", std::nullopt, true, 3.0f, true, 0.0f},
      {"repetition the text supports", "kelsa", std::nullopt, true, 3.0f, true, 3.0f},
  };
  for (const Case& c : cases) {
    Rescorer::Config config;
    config.confidentWordBiasGate = c.gate;
    const Rescorer rescorer = makeRescorer(true, config);
    Scene s = scene(c.original, c.confidence);
    // The rename must come before the spans are computed from the same words. "Kelso" then counts
    // as recognised up to 0.95 s, 0.05 s ahead of the candidate. In the other rows neither word
    // equals the term, and spans is empty.
    if (c.recognizedBefore) s.words[0].word = "Kelso";
    const auto spans = Rescorer::recognizedVocabularySpans(
        s.words, {CustomVocabularyTerm("kelso", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt)});
    EXPECT_EQ(evaluate(rescorer, s, frames(11, {14, 15}), c.cbw, kFrame, spans).effectiveBoost, c.boost) << c.name;
  }
}

TEST(VocabularyRescorerEvaluationTests, ReplacementTextReasonAndFrames) {
  const Rescorer rescorer = makeRescorer();
  Scene s = scene("Kelsa");
  s.candidate.spanStartTime = 1.0;
  s.candidate.spanEndTime = 1.5;
  // The span is rounded outwards to whole frames: 1.0 / 0.08 = 12.5 goes down to 12, and 1.5 /
  // 0.08 = 18.75 goes up to 19.
  EXPECT_EQ(evaluate(rescorer, s, frames(11, {14, 15}), 1.0f, 0.08).sourceFrameRange, (IndexRange{12, 19}));
  // The capital comes from the transcript: "Kelsa" turns the term "kelso" into "Kelso", where
  // "kelsa" left it in lower case.
  EXPECT_EQ(evaluate(rescorer, s, frames(11, {14, 15})).replacement, "Kelso");

  Scene multi = scene("Kel sa");
  multi.candidate.spanLength = 2;
  multi.words = {{"Kel", 1.0, 1.2, std::nullopt, std::nullopt}, {"sa", 1.3, 1.5, std::nullopt, std::nullopt}};
  // The list no longer starts with "cola", so the span is words 0 and 1. Their times still run
  // from 1.0 s to 1.5 s, which matches the candidate.
  multi.candidate.spanIndices = {0, 1};
  const auto result = evaluate(rescorer, multi, frames(11, {14, 15}));
  EXPECT_EQ(result.replacement, "Kelso");
  // rfind with position 0 can only match at the start, so this is a prefix test. It leaves the
  // score of the original open.
  EXPECT_EQ(result.reason.rfind("CTC-vs-CTC (multi-word): 'kelso'=0.90 > 'Kel sa'=", 0), 0u) << result.reason;

  // A possessive in the transcript carries over to the term that is scored and written.
  const auto possessive = evaluate(rescorer, scene("kelsa's"), frames(11, {14, 15}));
  EXPECT_EQ(possessive.replacement, "kelso's");
  EXPECT_EQ(possessive.reason.rfind("CTC-vs-CTC: 'kelso's'=", 0), 0u) << possessive.reason;
}

TEST(VocabularyRescorerEvaluationTests, MissingEvidence) {
  platform::LogCapture capture;
  const auto none = evaluate(makeRescorer(false), scene("kelsa"), frames(11, {14, 15}));
  EXPECT_FALSE(none.shouldReplace);
  EXPECT_FALSE(none.comparisonWasPerformed);
  EXPECT_EQ(none.reason, "No tokenizer available");
  // Without a tokenizer the original cannot be encoded, but the candidate brings its own tokens,
  // so the term is still scored. No boost is added, which is why the boosted score equals the raw
  // one below.
  EXPECT_EQ(none.replacement, "kelso");
  EXPECT_EQ(none.originalScore, -std::numeric_limits<float>::infinity());
  EXPECT_EQ(none.boostedVocabScore, kLikely);
  EXPECT_EQ(none.rawVocabularyCTCScore, kLikely);
  // An optional is true when it holds a value, even 0, so this requires all four to be absent.
  EXPECT_FALSE(none.rawOriginalCTCScore || none.effectiveBoost || none.acousticFrameRange || none.sourceFrameRange);
  ASSERT_FALSE(capture.records().empty());
  EXPECT_EQ(capture.records().back().message, "  [WARN] No tokenizer - skipping CTC comparison for 'kelsa'");

  const Rescorer rescorer = makeRescorer();
  // An original with more tokens than its window has frames cannot be scored: the finite term
  // side replaces, and the missing score shows.
  const auto unscorable = evaluate(rescorer, scene("kelsa kelsa kelsa"), frames(11, {14, 15}));
  EXPECT_TRUE(unscorable.shouldReplace);
  EXPECT_FALSE(unscorable.rawOriginalCTCScore);
  EXPECT_EQ(unscorable.reason, "CTC-vs-CTC: 'kelso'=0.90 > 'kelsa kelsa kelsa'=-inf");

  // Both windows lie past the last frame: no score on either side, no replacement.
  const auto past = evaluate(rescorer, scene("kelsa"), frames(0, {}, 5));
  EXPECT_FALSE(past.shouldReplace);
  EXPECT_FALSE(past.rawVocabularyCTCScore || past.rawOriginalCTCScore);
  EXPECT_EQ(past.sourceFrameRange, (IndexRange{5, 5}));

  // A frame duration that cannot convert times, and absurd times: no replacement, no crash.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const double duration : {0.0, -0.1, nan}) {
    const auto result = evaluate(rescorer, scene("kelsa"), frames(11, {14, 15}), 1.0f, duration);
    EXPECT_FALSE(result.shouldReplace) << duration;
    EXPECT_FALSE(result.sourceFrameRange) << duration;
  }
  // Converting a NaN or an out-of-range double to an integer is undefined in C++, so such times
  // have to be caught before the cast.
  for (const auto& [start, end] : std::vector<std::pair<double, double>>{{1e300, 2e300}, {nan, nan}}) {
    Scene absurd = scene("kelsa");
    absurd.candidate.spanStartTime = start;
    absurd.candidate.spanEndTime = end;
    EXPECT_FALSE(evaluate(rescorer, absurd, frames(11, {14, 15})).shouldReplace) << start;
  }
  // Times beyond any frame saturate into the frames: the whole matrix is searched.
  Scene everything = scene("kelsa");
  everything.candidate.spanStartTime = -1e300;
  everything.candidate.spanEndTime = 1e300;
  const auto whole = evaluate(rescorer, everything, frames(11, {14, 15}));
  EXPECT_EQ(whole.sourceFrameRange, (IndexRange{0, 30}));
  EXPECT_EQ(whole.acousticFrameRange, (IndexRange{11, 13}));
  EXPECT_FALSE(evaluate(rescorer, scene("kelsa"), {}).shouldReplace);
}

TEST(VocabularyRescorerEvaluationTests, ConfidentlyHeard) {
  Scene s = scene("kelsa", 0.99f);
  // The first word now has confidence too, so the spans below differ only in which words they
  // name. The steps change one shared scene and depend on their order.
  s.words[0].minConfidence = 1.0f;
  EXPECT_TRUE(Rescorer::isConfidentlyHeard(s.candidate, s.words));
  s.candidate.spanIndices = {0, 1};
  EXPECT_TRUE(Rescorer::isConfidentlyHeard(s.candidate, s.words));
  // Index 2 is past the two-word list. That gives false, as do a span without words and a word
  // without a confidence.
  s.candidate.spanIndices = {1, 2};
  EXPECT_FALSE(Rescorer::isConfidentlyHeard(s.candidate, s.words));
  s.candidate.spanIndices = {};
  EXPECT_FALSE(Rescorer::isConfidentlyHeard(s.candidate, s.words));
  s.candidate.spanIndices = {0};
  s.words[0].minConfidence = std::nullopt;
  EXPECT_FALSE(Rescorer::isConfidentlyHeard(s.candidate, s.words));
}

TEST(VocabularyRescorerEvaluationTests, LengthRatioAndStopwordRules) {
  const Rescorer rescorer = makeRescorer();
  {
    // The block ends this capture before the second one below begins, so the length messages do
    // not appear among the stopword lines.
    platform::LogCapture capture;
    // 3 of 8 characters is 0.375, logged as 0.38, and the floor rises from 0.5 to 0.80. The next
    // call returns the same floor for a similarity of 0.4, which already misses 0.5, and adds no
    // message.
    EXPECT_EQ(rescorer.checkLengthRatioRules("abc", "abcdefgh", 0.9f, 0.5f), 0.8f);
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].message, "    [LENGTH] 'abc' too short (ratio=0.38), raising threshold to 0.80");
    EXPECT_EQ(rescorer.checkLengthRatioRules("abc", "abcdefgh", 0.4f, 0.5f), 0.8f);
    EXPECT_EQ(capture.records().size(), 1u);
  }
  // A floor already above 0.80 is not lowered. Next, "abcde" is half as long as its term but keeps
  // 0.5, because five characters are not too short, and "abc" against "abcd" has a ratio of 0.75.
  // An empty term must not lead to a division by its length.
  EXPECT_EQ(rescorer.checkLengthRatioRules("abcd", "abcdefg", 0.9f, 0.9f), 0.9f);
  EXPECT_EQ(rescorer.checkLengthRatioRules("abcde", "abcdefghij", 0.9f, 0.5f), 0.5f);
  EXPECT_EQ(rescorer.checkLengthRatioRules("abc", "abcd", 0.9f, 0.5f), 0.5f);
  EXPECT_EQ(rescorer.checkLengthRatioRules("\u00e9t\u00e9", "abcd", 0.9f, 0.5f), 0.5f);
  EXPECT_EQ(rescorer.checkLengthRatioRules("abc", "", 0.9f, 0.5f), 0.5f);

  // The sizes are pinned, so adding or removing a stopword means updating these numbers as well.
  EXPECT_EQ(Rescorer::stopwords().size(), 122u);
  EXPECT_EQ(Rescorer::multiWordStopwords().size(), 83u);
  platform::LogCapture capture;
  // For a single word, a stopword blocks the replacement outright, even at similarity 1.0. In a
  // longer span it only raises the floor to at least 0.85.
  const auto the = rescorer.checkStopwordRules("the", 1, {"the"}, "Thea", 1.0f, 0.5f);
  EXPECT_TRUE(the.shouldSkip);
  EXPECT_EQ(the.adjustedMinSimilarity, 0.5f);
  EXPECT_TRUE(rescorer.checkStopwordRules("went", 1, {"went"}, "Wendt", 1.0f, 0.5f).shouldSkip);
  EXPECT_FALSE(rescorer.checkStopwordRules("kelso", 1, {"kelso"}, "Kelso", 1.0f, 0.5f).shouldSkip);
  const auto span = rescorer.checkStopwordRules("the", 2, {"the", "kelso", "a"}, "The Kelso", 1.0f, 0.6f);
  EXPECT_FALSE(span.shouldSkip);
  EXPECT_EQ(span.adjustedMinSimilarity, 0.85f);
  // "went" blocks a single word above but is not in the multi-word set, so this floor stays at 0.6
  // and nothing is logged.
  EXPECT_EQ(rescorer.checkStopwordRules("kelso", 2, {"kelso", "went"}, "Kelso Went", 1.0f, 0.6f).adjustedMinSimilarity, 0.6f);
  EXPECT_EQ(rescorer.checkStopwordRules("the", 2, {"the", "kelso"}, "The Kelso", 1.0f, 0.9f).adjustedMinSimilarity, 0.9f);
  std::vector<std::string> lines;
  for (const auto& record : capture.records()) lines.push_back(record.message);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "    [STOPWORD] 'the' is a stopword, skipping replacement with 'Thea'",
                       "    [STOPWORD] 'went' is a stopword, skipping replacement with 'Wendt'",
                       "    [STOPWORD] span 'the kelso a' contains stopword, raising threshold to 0.85",
                       "    [STOPWORD] span 'the kelso' contains stopword, raising threshold to 0.90",
                   }));
}

}  // namespace
}  // namespace sonarelle
