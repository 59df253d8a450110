// Candidate matching and the protection of what the transcript already says.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <latch>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorer.h"

namespace sonarelle {
namespace {

using Rescorer = VocabularyRescorer;
using IndexRange = Rescorer::IndexRange;
using Candidate = Rescorer::CTCMatchCandidate;

// minSimilarity is the term's own floor. When set, it takes the place of the floor that the caller
// passes to the search.
CustomVocabularyTerm term(const std::string& text, std::optional<float> minSimilarity = std::nullopt) {
  return CustomVocabularyTerm(text, std::nullopt, std::nullopt, std::nullopt, std::nullopt, minSimilarity);
}

// This variant has no tree, so each query is compared with the whole term list. There is no
// tokenizer either, since these tests stop before any acoustic scoring.
Rescorer scanRescorer(std::vector<CustomVocabularyTerm> terms) {
  return Rescorer(CtcKeywordSpotter(CtcModels{}, 20),
                  CustomVocabularyContext{std::move(terms), 0.5f, -12.0f, 0.52f, 0.54f, 3}, nullptr,
                  false, false, nullptr, 3, Rescorer::Config{});
}

Rescorer indexRescorer(std::vector<CustomVocabularyTerm> terms) {
  // The tree has to be built first, because the context below moves the terms out of the vector.
  // The 3 passed after the tree is the cap on the edit distance that the index tests rely on.
  auto tree = std::make_shared<const BKTree>(terms);
  return Rescorer(CtcKeywordSpotter(CtcModels{}, 20),
                  CustomVocabularyContext{std::move(terms), 0.5f, -12.0f, 0.52f, 0.54f, 3}, nullptr,
                  false, true, std::move(tree), 3, Rescorer::Config{});
}

struct Found {
  std::string text;
  float similarity;
  int spanLength;
  friend bool operator==(const Found& a, const Found& b) {
    // Similarities come from divisions and a square root, so they are compared within 1e-6, while
    // text and span length must match exactly.
    return a.text == b.text && std::fabs(a.similarity - b.similarity) < 1e-6f && a.spanLength == b.spanLength;
  }
};
// GoogleTest uses this operator to print a failed comparison readably.
std::ostream& operator<<(std::ostream& out, const Found& found) {
  return out << found.text << "/" << found.similarity << "/" << found.spanLength;
}

// The order of the matches is kept, so comparing the result also checks the ranking.
std::vector<Found> found(const std::vector<Rescorer::CandidateMatch>& matches) {
  std::vector<Found> result;
  for (const auto& match : matches) result.push_back({match.term.text(), match.similarity, match.spanLength});
  return result;
}

TEST(VocabularyRescorerCandidateTests, ScanModeJoinsSplitCompoundsAndKeepsTheSingleOnlyAtItsFloor) {
  const Rescorer rescorer = scanRescorer({term("Kubernetes")});
  // "kuber" lacks five of the ten letters, so alone it reaches 0.5 and just meets the floor.
  // Joined with "netes" it equals the term apart from case. Raising the floor to 0.6 below drops
  // only the single word.
  EXPECT_EQ(found(rescorer.findCandidateTermsForWord("kuber", {"netes"}, 0.5f, std::nullopt)),
            (std::vector<Found>{{"Kubernetes", 1.0f, 2}, {"Kubernetes", 0.5f, 1}}));
  EXPECT_EQ(found(rescorer.findCandidateTermsForWord("kuber", {"netes"}, 0.6f, std::nullopt)),
            (std::vector<Found>{{"Kubernetes", 1.0f, 2}}));
  // Two neighbours joined: "kuber" + "ne" + "tes".
  EXPECT_EQ(found(rescorer.findCandidateTermsForWord("kuber", {"ne", "tes"}, 0.9f, std::nullopt)),
            (std::vector<Found>{{"Kubernetes", 1.0f, 3}}));
  // An empty first neighbour joins nothing.
  EXPECT_TRUE(rescorer.findCandidateTermsForWord("kuber", {"", "netes"}, 0.6f, std::nullopt).empty());

  // A joined run of two neighbours shorter than 6 characters is never scored.
  const Rescorer abc = scanRescorer({term("abc")});
  for (const auto& match : abc.findCandidateTermsForWord("a", {"b", "c"}, 0.0f, std::nullopt)) {
    EXPECT_NE(match.spanLength, 3);
  }
  // The two matches are "a" alone and "ab". "abc" would equal the term, but it joins two
  // neighbours and has only three characters.
  EXPECT_EQ(abc.findCandidateTermsForWord("a", {"b", "c"}, 0.0f, std::nullopt).size(), 2u);
}

TEST(VocabularyRescorerCandidateTests, PhrasesAndEachTermsOwnFloor) {
  // 20 characters, 3 and 13 edits: similarities 0.85 and 0.35.
  const Rescorer rescorer = scanRescorer({term("abcdefghijklmnopqxyz", 0.9f),
                                          term("abcdefgzzzzzzzzzzzzz", 0.3f), term("acme corp"),
                                          term("!!!")});
  // The first term reaches 0.85 but asks for 0.9, so it is dropped. The second reaches only 0.35,
  // under the caller's 0.5, yet its own floor of 0.3 lets it in. A term's floor therefore works in
  // both directions.
  EXPECT_EQ(found(rescorer.findCandidateTermsForWord("abcdefghijklmnopqrst", {}, 0.5f, std::nullopt)),
            (std::vector<Found>{{"abcdefgzzzzzzzzzzzzz", 0.35f, 1}}));
  // Phrases of the word and one to three neighbours; an empty neighbour leaves a double space.
  EXPECT_EQ(found(rescorer.findCandidateTermsForWord("acme", {"corp", "x"}, 0.8f, std::nullopt)),
            (std::vector<Found>{{"acme corp", 1.0f, 2}, {"acme corp", 9.0f / 11.0f, 3}}));
  EXPECT_EQ(found(rescorer.findCandidateTermsForWord("acme", {"", "corp"}, 0.8f, std::nullopt)),
            (std::vector<Found>{{"acme corp", 0.9f, 3}}));
}

TEST(VocabularyRescorerCandidateTests, OrderIsBySimilarityThenSpanThenDiscovery) {
  const Rescorer rescorer = scanRescorer({term("Kelso"), term("Kelsox"), term("KELSO")});
  // A joined query that differs in length from the term is also scaled by the square root of the
  // length ratio. "kelsox" against "kelso" is one edit in six, 0.833, times 0.913 gives 0.761. The
  // single word "kelso" against "Kelsox" keeps the full 0.833.
  const float joinedShort = (1.0f - 1.0f / 6.0f) * std::sqrt(5.0f / 6.0f);
  // Three matches tie at 1.0. The one spanning two words comes first, and the two single ones
  // follow in the order of the term list. Terms that differ only in case stay separate entries.
  EXPECT_EQ(found(rescorer.findCandidateTermsForWord("kelso", {"x"}, 0.5f, std::nullopt)),
            (std::vector<Found>{{"Kelsox", 1.0f, 2},
                                {"Kelso", 1.0f, 1},
                                {"KELSO", 1.0f, 1},
                                {"Kelsox", 1.0f - 1.0f / 6.0f, 1},
                                {"Kelso", joinedShort, 2},
                                {"KELSO", joinedShort, 2}}));
  EXPECT_TRUE(rescorer.findCandidateTermsForWord("", {"x"}, 0.0f, std::nullopt).empty());
  EXPECT_TRUE(scanRescorer({}).findCandidateTermsForWord("kelso", {}, 0.0f, std::nullopt).empty());
}

TEST(VocabularyRescorerCandidateTests, IndexModeRadiusComesFromTheLowerFloorAndTheCap) {
  // "kubrnts" is 3 edits (similarity 0.7) from "kubernetes".
  const Rescorer rescorer = indexRescorer({term("Kubernetes", 0.6f), term("kubernetes")});
  // A floor of 0.8 allows about two edits in ten letters, so the search never reaches a term three
  // edits away, even though "Kubernetes" would accept 0.7.
  EXPECT_TRUE(rescorer.findCandidateTermsForWord("kubrnts", {}, 0.8f, std::nullopt).empty());
  // The extra argument of 0.5 widens the search but not the acceptance. Both terms are now within
  // reach, "Kubernetes" passes its own floor of 0.6, and "kubernetes", which has none, is still
  // held to 0.8.
  EXPECT_EQ(found(rescorer.findCandidateTermsForWord("kubrnts", {}, 0.8f, 0.5f)),
            (std::vector<Found>{{"Kubernetes", 0.7f, 1}}));

  // With the cap of 3, phrases reach 4 edits, single and joined queries only 3.
  const Rescorer capped = indexRescorer({term("acme corp"), term("abcdefgh")});
  // "ucne cark" differs from "acme corp" in four of nine characters. The next two queries are also
  // four edits from "abcdefgh", but as a single and a joined word they find nothing. "abcdwxyh" is
  // three edits away and scores 1 - 3/8 = 0.625.
  EXPECT_EQ(found(capped.findCandidateTermsForWord("ucne", {"cark"}, 0.0f, std::nullopt)),
            (std::vector<Found>{{"acme corp", 1.0f - 4.0f / 9.0f, 2}}));
  EXPECT_TRUE(capped.findCandidateTermsForWord("abcdwxyz", {}, 0.0f, std::nullopt).empty());
  EXPECT_TRUE(capped.findCandidateTermsForWord("abcd", {"wxyz"}, 0.0f, std::nullopt).empty());
  EXPECT_EQ(found(capped.findCandidateTermsForWord("abcdwxyh", {}, 0.0f, std::nullopt)),
            (std::vector<Found>{{"abcdefgh", 0.625f, 1}}));
  // The scan compares the same word with every term whatever the distance.
  EXPECT_EQ(scanRescorer({term("abcdefgh")}).findCandidateTermsForWord("abcdwxyz", {}, 0.0f, std::nullopt).size(), 1u);
}

TEST(VocabularyRescorerCandidateTests, IndexModeSurvivesFloorsThatAreNotNumbers) {
  const Rescorer rescorer = indexRescorer({term("kelso", 0.5f), term("kelsa")});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float infinity = std::numeric_limits<float>::infinity();
  // A NaN floor searches at radius 0 and keeps only terms with floors of their own.
  EXPECT_EQ(found(rescorer.findCandidateTermsForWord("kelso", {}, nan, std::nullopt)),
            (std::vector<Found>{{"kelso", 1.0f, 1}}));
  // Minus infinity as the lower floor must still give a usable radius. It finds both terms, and
  // "kelsa" at 0.8 then passes the caller's 0.5.
  EXPECT_EQ(found(rescorer.findCandidateTermsForWord("kelso", {}, 0.5f, -infinity)),
            (std::vector<Found>{{"kelso", 1.0f, 1}, {"kelsa", 0.8f, 1}}));
  // No similarity reaches an infinite floor, so again only the term with its own floor remains.
  EXPECT_EQ(found(rescorer.findCandidateTermsForWord("kelso", {}, infinity, nan)),
            (std::vector<Found>{{"kelso", 1.0f, 1}}));
}

// Words start one step apart and last nine tenths of it, which leaves a gap before the next one.
// With the defaults, word 1 runs from 0.5 s to 0.95 s.
std::vector<Rescorer::WordTiming> timings(const std::vector<std::string>& words, double start = 0.0,
                                          double step = 0.5) {
  std::vector<Rescorer::WordTiming> result;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const double from = start + step * static_cast<double>(i);
    result.push_back({words[i], from, from + step * 0.9, std::nullopt, std::nullopt});
  }
  return result;
}

TEST(VocabularyRescorerSpanTests, RecognizedSpansFindTermsWithPossessivesAndSkipEmptyKeys) {
  const auto spans = Rescorer::recognizedVocabularySpans(
      timings({"we", "use", "Acme\u2019s", "tools", "for", "Acme"}), {term("Acme"), term("Use Acme"), term("x y z w q r s")});
  // Ranges are word indices with the end excluded, and they may overlap: "use Acme's" is {1, 3}
  // and the "Acme's" inside it is {2, 3}. The map holds the same ranges under the lower-case term.
  EXPECT_EQ(spans.ranges, (std::vector<IndexRange>{{1, 3}, {2, 3}, {5, 6}}));
  EXPECT_EQ(spans.rangesByTermKey,
            (std::map<std::string, std::vector<IndexRange>>{{"acme", {{2, 3}, {5, 6}}}, {"use acme", {{1, 3}}}}));

  EXPECT_EQ(Rescorer::recognizedVocabularySpans(timings({"acme"}), {term("Acme Corp")}),
            Rescorer::RecognizedVocabularySpans{});
  // A word of punctuation alone is not skipped over. It separates "acme" from "corp", so the
  // phrase is not recognised.
  EXPECT_EQ(Rescorer::recognizedVocabularySpans(timings({"acme", "!!", "corp"}), {term("Acme Corp")}),
            Rescorer::RecognizedVocabularySpans{});
  EXPECT_EQ(Rescorer::recognizedVocabularySpans({}, {term("Acme")}), Rescorer::RecognizedVocabularySpans{});
}

TEST(VocabularyRescorerSpanTests, PossessiveCarryOver) {
  // The ending is copied as the source writes it, with its curly apostrophe or capital S, but
  // without the comma that follows. A bare apostrophe is carried to "Jones", which ends in s, and
  // not to "Acme". A replacement that already has the possessive does not get a second one.
  const std::vector<std::array<std::string, 3>> cases = {
      {"Acme", "akme\u2019s,", "Acme\u2019s"},
      {"James", "jame's", "James"},
      {"Jones", "jonas'", "Jones'"},
      {"Acme", "acme bob's", "Acme"},
      {"Acme", "'s", "Acme"},
      {"Acme", "AKME'S", "Acme'S"},
      {"Acme's", "akme's", "Acme's"},
      {"Acme", "akme", "Acme"},
      {"Acme", "akmes'", "Acme"},
      {"Acme Corp", "akme korp's", "Acme Corp's"},
      {"", "akme's", "'s"},
  };
  for (const auto& [replacement, source, expected] : cases) {
    EXPECT_EQ(Rescorer::preservingPossessive(replacement, source), expected) << replacement << " / " << source;
  }
}

TEST(VocabularyRescorerSpanTests, BoundaryPunctuationCarryOver) {
  struct Case {
    std::string replacement;
    std::vector<std::string> spanWords;
    std::string expected;
  };
  // Leading marks come from the first word that is not empty and trailing marks from the last.
  // Marks the replacement already ends with are not doubled: "Acme!" with "acme!?" gains only the
  // question mark. A last word that is nothing but punctuation adds nothing, and an empty
  // replacement stays empty.
  const std::vector<Case> cases = {
      {"Kubernetes", {"(cube", "netties),"}, "(Kubernetes),"},
      {"Acme.", {"acme."}, "Acme."},
      {"Acme", {"acme", "\u2026"}, "Acme"},
      {"Acme", {"\u00bfacme?"}, "\u00bfAcme?"},
      {"Acme", {"\"acme\""}, "\"Acme\""},
      {"Acme", {"", "acme!", ""}, "Acme!"},
      {"Acme", {}, "Acme"},
      {"", {"acme."}, ""},
      {"Acme!", {"acme!?"}, "Acme!?"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Rescorer::preservingBoundaryPunctuation(c.replacement, c.spanWords), c.expected) << c.replacement;
  }
}

TEST(VocabularyRescorerSpanTests, TextTests) {
  EXPECT_TRUE(Rescorer::isCanonicalMatch("acme's", "acme"));
  // Only the apostrophe goes from a plural possessive, so "acmes'" matches "acmes" but not "acme".
  EXPECT_TRUE(Rescorer::isCanonicalMatch("acmes'", "acmes"));
  EXPECT_TRUE(Rescorer::isCanonicalMatch("acme", "acme"));
  EXPECT_FALSE(Rescorer::isCanonicalMatch("acmes'", "acme"));
  EXPECT_FALSE(Rescorer::isCanonicalMatch("acme's", "acme's x"));
  // Words are joined in the order of the indices, not of the list, and the empty word leaves no
  // extra space.
  EXPECT_EQ(Rescorer::lexicalPhrase({"a", "", "c"}, {2, 1, 0}), "c a");

  struct Case {
    std::string original;
    std::string term;
    std::optional<std::string> alias;
    float similarity;
    bool repetition;
    bool close;
  };
  // The two tests have different limits. Below similarity 1, the repetitions accepted here are one
  // edit from the term or its alias, once the possessive is gone. A close spelling allows two
  // edits in ten letters, so "kubernetiz" at 0.8 is close but no repetition, and "kubernotiz" at
  // 0.7 is neither. The stored similarity can also decide alone, as the "zzz" rows show.
  const std::vector<Case> cases = {
      {"zzz", "Acme", std::nullopt, 1.0f, true, true},
      {"akme's", "Acme", std::nullopt, 0.5f, true, false},
      {"akmy", "Acme", std::nullopt, 0.5f, false, false},
      {"akmy", "Acme", "akm", 0.5f, true, false},
      {"kubernetis", "Kubernetes", std::nullopt, 0.5f, true, true},
      {"kubernetiz", "Kubernetes", std::nullopt, 0.5f, false, true},
      {"kubernotiz", "Kubernetes", std::nullopt, 0.5f, false, false},
      {"zzz", "Acme", std::nullopt, 0.8f, false, true},
  };
  for (const Case& c : cases) {
    Candidate candidate;
    candidate.originalPhrase = c.original;
    candidate.vocabTerm = c.term;
    candidate.matchedAlias = c.alias;
    candidate.similarity = c.similarity;
    EXPECT_EQ(Rescorer::isTextSupportedRepetition(candidate), c.repetition) << c.original;
    EXPECT_EQ(Rescorer::isCloseSpelling(candidate), c.close) << c.original;
  }
}

Candidate candidateOn(const std::vector<int>& indices, const std::string& original, const std::string& vocabTerm,
                      double start, double end) {
  Candidate candidate;
  candidate.originalPhrase = original;
  candidate.vocabTerm = vocabTerm;
  candidate.spanIndices = indices;
  // The length follows from the indices, so the two cannot disagree. Similarity and tokens keep
  // their defaults because the span tests do not need them.
  candidate.spanLength = static_cast<int>(indices.size());
  candidate.spanStartTime = start;
  candidate.spanEndTime = end;
  return candidate;
}

TEST(VocabularyRescorerSpanTests, SpanPreservation) {
  const auto words = timings({"kelso", "orca", "tern"});
  const auto spans = Rescorer::recognizedVocabularySpans(words, {term("orca"), term("orca tern")});
  ASSERT_EQ(spans.ranges, (std::vector<IndexRange>{{1, 2}, {1, 3}}));
  // Cuts "orca tern" in half.
  EXPECT_FALSE(Rescorer::preservesRecognizedSpans(candidateOn({0, 1}, "kelso orca", "Kelsorca", 0, 1), spans, words));
  const auto orcaOnly = Rescorer::recognizedVocabularySpans(words, {term("orca")});
  // "orca" stands at the end of the span and of the replacement.
  EXPECT_TRUE(Rescorer::preservesRecognizedSpans(candidateOn({0, 1}, "kelso orca", "Kelsorca", 0, 1), orcaOnly, words));
  // "orca" ends the span but only starts this replacement, so it has moved and does not count as
  // kept. "Orcakelsorca" passes because it also ends with the word.
  EXPECT_FALSE(Rescorer::preservesRecognizedSpans(candidateOn({0, 1}, "kelso orca", "Orcakelso", 0, 1), orcaOnly, words));
  EXPECT_TRUE(Rescorer::preservesRecognizedSpans(candidateOn({0, 1}, "kelso orca", "Orcakelsorca", 0, 1), orcaOnly, words));
  EXPECT_FALSE(Rescorer::preservesRecognizedSpans(candidateOn({0, 1}, "kelso orca", "!!!", 0, 1), orcaOnly, words));
  // The candidate now covers both recognised spans completely, and the replacement contains each
  // at its place.
  EXPECT_TRUE(Rescorer::preservesRecognizedSpans(candidateOn({0, 1, 2}, "kelso orca tern", "Kelso Orca Tern", 0, 1), spans, words));
  // Untouched spans and no spans at all.
  EXPECT_TRUE(Rescorer::preservesRecognizedSpans(candidateOn({0}, "kelso", "Kelsa", 0, 1), spans, words));
  EXPECT_TRUE(Rescorer::preservesRecognizedSpans(candidateOn({1}, "orca", "Orka", 0, 1), {}, words));
  // A candidate without word indices is refused even when there is nothing to protect.
  EXPECT_FALSE(Rescorer::preservesRecognizedSpans(candidateOn({}, "orca", "Orka", 0, 1), {}, words));
}

TEST(VocabularyRescorerSpanTests, ProtectedSearchWindow) {
  const std::vector<Rescorer::WordTiming> words = {
      {"acme", 0.5, 0.95, std::nullopt, std::nullopt},
      {"akme", 1.0, 1.5, std::nullopt, std::nullopt},
      {"korp", 1.6, 2.0, std::nullopt, std::nullopt},
      {"acme", 2.1, 2.5, std::nullopt, std::nullopt},
  };
  const auto spans = Rescorer::recognizedVocabularySpans(words, {term("Acme")});
  const Candidate candidate = candidateOn({1}, "akme", "Acme", 1.0, 1.5);
  using Window = Rescorer::ProtectedSearchWindow;
  // Span and margin are converted to whole frames separately: 1.0 s is frame 12 and 1.5 s is frame
  // 18, and the margin of 0.1 s is one frame, which gives 11 to 19. Adding the margin to the time
  // first would end at 20. The next call has only 15 frames and is cut there.
  EXPECT_EQ(Rescorer::protectedSearchWindow(candidate, words, {}, 0.08, 100, 0.1), (Window{{11, 19}, false}));
  EXPECT_EQ(Rescorer::protectedSearchWindow(candidate, words, {}, 0.08, 15, 0.1), (Window{{11, 15}, false}));
  // The occurrence before ends at 0.95 s: 0.05 s away, within the margin.
  EXPECT_EQ(Rescorer::protectedSearchWindow(candidate, words, spans, 0.08, 100, 0.1), (Window{{12, 19}, true}));
  // The occurrence on the candidate's own words: an empty window at the lower frame.
  EXPECT_EQ(Rescorer::protectedSearchWindow(candidateOn({0, 1}, "acme akme", "Acme", 0.5, 1.5), words, spans, 0.08, 100, 0.1),
            (Window{{5, 5}, false}));
  // A shorter term that the longer one starts with is kept clear of before the span (the window
  // starts at 0.95 s), one it ends with after the span (the window stops at 2.1 s).
  const Candidate phrase = candidateOn({1, 2}, "akme korp", "Acme Corp", 1.0, 2.0);
  // The margin alone would give frames 8 to 22. The occurrence before moves the start to 9.5
  // rounded up, 10, and the "acme" at 2.1 s does not matter because this term does not end with
  // it. For "Corp Acme" below it is the other way round, 8 to 21.
  EXPECT_EQ(Rescorer::protectedSearchWindow(phrase, words, spans, 0.1, 100, 0.2), (Window{{10, 22}, true}));
  const Candidate ending = candidateOn({1, 2}, "akme korp", "Corp Acme", 1.0, 2.0);
  EXPECT_EQ(Rescorer::protectedSearchWindow(ending, words, spans, 0.1, 100, 0.2), (Window{{8, 21}, true}));

  // Without span indices only the margin applies.
  EXPECT_EQ(Rescorer::protectedSearchWindow(candidateOn({}, "akme", "Acme", 1.0, 1.5), words, spans, 0.08, 100, 0.1),
            (Window{{11, 19}, false}));
  // Unusable frame durations and absurd times give empty windows, never a crash.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const double duration : {0.0, -0.08, nan, std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(Rescorer::protectedSearchWindow(candidate, words, spans, duration, 100, 0.1), Window{}) << duration;
  }
  // The huge margin outweighs the unusable span times, and the window is clamped to the whole
  // range of frames. With a normal margin, times far past the end give an empty window at frame
  // 100.
  EXPECT_EQ(Rescorer::protectedSearchWindow(candidateOn({1}, "akme", "Acme", 1e300, nan), words, {}, 0.08, 100, 1e300),
            (Window{{0, 100}, false}));
  EXPECT_EQ(Rescorer::protectedSearchWindow(candidateOn({1}, "akme", "Acme", 1e300, 2e300), words, {}, 0.08, 100, 0.1),
            (Window{{100, 100}, false}));
}

// Eight threads race to the first use of the character and word sets; each must see them
// whole. 0 when all agree.
int raceToFirstUseOfTheSets() {
  // Each thread waits until all eight have arrived, so their first calls overlap as closely as
  // possible.
  std::latch start(8);
  std::atomic<int> texts = 0;
  std::atomic<int> sets = 0;
  // Each thread writes only its own element, and the values are read after the joins, so no lock
  // is needed.
  std::vector<std::size_t> sizes(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      if (Rescorer::preservingBoundaryPunctuation("Acme", {"(akme", "korp),"}) == "(Acme),") ++texts;
      const auto& words = Rescorer::stopwords();
      const auto& multiWord = Rescorer::multiWordStopwords();
      if (words.contains("went") && words.contains("the") && multiWord.contains("the") && !multiWord.contains("went")) {
        ++sets;
      }
      // Both sizes are packed into one number: 122 and 83 words give 122083. This stays
      // unambiguous while the second set has fewer than 1000 words.
      sizes[i] = words.size() * 1000 + multiWord.size();
    });
  }
  for (auto& thread : threads) thread.join();
  const bool sameSizes = std::all_of(sizes.begin(), sizes.end(), [&](std::size_t n) { return n == sizes[0]; });
  // Each failed check adds its own bit, so the exit code tells them apart: 5 would mean a wrong
  // text and differing sizes.
  return (texts == 8 ? 0 : 1) + (sets == 8 ? 0 : 2) + (sameSizes ? 0 : 4);
}

// In a child process, where none is built yet.
TEST(VocabularyRescorerSpanTests, TheCharacterAndWordSetsAreBuiltOnceFromManyThreads) {
  // In this style the child runs the test binary afresh instead of continuing from a fork, so sets
  // that earlier tests have built are not inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _Exit passes the result on as the exit code and ends the process without running static
  // destructors.
  EXPECT_EXIT(std::_Exit(raceToFirstUseOfTheSets()), ::testing::ExitedWithCode(0), "");
}

TEST(VocabularyRescorerSpanDeathTest, InconsistentRangesStopInsteadOfReadingOutOfBounds) {
  const auto words = timings({"orca"});
  Rescorer::RecognizedVocabularySpans spans;
  // These ranges are written by hand, since the scan could not produce them from a list of one
  // word. Range {0, 2} and candidate index 1 both reach past "orca", and the calls must abort with
  // their message before reading there.
  spans.ranges = {{0, 2}};
  spans.rangesByTermKey = {{"orca", {{1, 2}}}};
  const Candidate candidate = candidateOn({0, 1}, "orca tern", "Orca", 0, 1);
  EXPECT_DEATH(Rescorer::preservesRecognizedSpans(candidate, spans, words), "recognised range outside the word list");
  EXPECT_DEATH(Rescorer::protectedSearchWindow(candidate, words, spans, 0.1, 10, 0.1), "candidate span outside the word list");
  EXPECT_DEATH(Rescorer::lexicalPhrase({"a"}, {1}), "lexicalPhrase index outside the word list");
}

}  // namespace
}  // namespace sonarelle
