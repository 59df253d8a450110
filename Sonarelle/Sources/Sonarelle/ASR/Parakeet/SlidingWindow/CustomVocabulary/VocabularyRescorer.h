// VocabularyRescorer corrects a finished transcript toward the user's vocabulary: its passes
// compare, with constrained-CTC scores over the log-probabilities of the CTC spotting model, each
// term against the transcript words that look like it, and swap words for terms where the term
// scores better. This header holds the rescorer's core, which every pass stands on: the one text
// normalisation and similarity all comparisons use, the searchable forms of the terms, the tuning
// record with its environment overrides, the records that leave the rescorer, the arbitration
// between competing replacements with its evidence records, and the alignment of transcript words
// to UTF-8 byte ranges. The passes themselves (word-centric with a term index, term-centric
// without, the spotter-anchored rescue and finalisation) are reached through ctcTokenRescore,
// ctcTokenEvaluateCandidates and hasCTCRescoringCandidates, and by the vocabulary boosting
// session.
//
// A rescorer is an immutable value; every operation is a pure function of its fields and
// arguments and may run on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ASR/Parakeet/AsrTypes.h"
#include "ASR/Parakeet/SlidingWindow/CTC/CtcKeywordSpotter.h"
#include "ASR/Parakeet/SlidingWindow/CTC/CtcTokenizer.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/RescoringResult.h"
#include "Shared/AppLogger.h"

namespace sonarelle {

class VocabularyBoostingSession;

// Whether a token piece begins a word: it starts with "▁" (U+2581) or a space.
bool isWordBoundary(std::string_view piece);
// The piece without its first character when it begins a word, else unchanged.
std::string stripWordBoundaryPrefix(std::string_view piece);

class VocabularyRescorer {
 public:
  // ---- Records ------------------------------------------------------------------------------

  // A half-open range lowerBound ..< upperBound of indices or offsets.
  struct IndexRange {
    int lowerBound = 0;
    int upperBound = 0;

    bool isEmpty() const { return upperBound <= lowerBound; }
    // Both ranges hold an index in common.
    bool overlaps(const IndexRange& other) const {
      return !isEmpty() && !other.isEmpty() && lowerBound < other.upperBound &&
             other.lowerBound < upperBound;
    }
    friend bool operator==(const IndexRange&, const IndexRange&) = default;
  };

  // One searchable form of a term: normalizeForSimilarity of its text or of an alias (never
  // empty), its number of space-separated words, and the alias as written (none for the text).
  struct NormalizedForm {
    std::string normalized;
    int wordCount = 0;
    std::optional<std::string> matchedAlias;

    friend bool operator==(const NormalizedForm&, const NormalizedForm&) = default;
  };

  // The key of a term's forms: its text and its aliases (none counting as empty).
  struct TermFormKey {
    std::string text;
    std::vector<std::string> aliases;

    friend bool operator==(const TermFormKey&, const TermFormKey&) = default;
  };
  struct TermFormKeyHash {
    std::size_t operator()(const TermFormKey& key) const;
  };
  using NormalizedTermForms =
      std::unordered_map<TermFormKey, std::vector<NormalizedForm>, TermFormKeyHash>;

  // The rescorer's tuning. default_() is built once per process, at its first use, from the
  // environment: SONEL_CBW_TAPER_PIVOT, SONEL_CBW_TAPER_EXP, SONEL_SPOTTER_MIN_SIM,
  // SONEL_SPOTTER_MIN_SIM_MULTI and SONEL_SPOTTER_RESCUE (a missing, empty or unparsable value
  // gives the fallback); later changes of the environment are not seen.
  struct Config {
    bool useAdaptiveThresholds = true;
    int referenceTokenCount = 3;
    std::int64_t shortTermCbwTaperPivot = 1;
    float shortTermCbwTaperExponent = 2.0f;
    float spotterRescueMinSimilarity = 0.0f;
    float spotterRescueMultiWordMinSimilarity = 0.0f;
    bool spotterRescueEnabled = true;
    bool confidentWordBiasGate = true;

    static const Config& default_();

    // adaptiveCbw is the boost weight for a term of `tokenCount` CTC tokens: `baseCbw` unless
    // adaptive thresholds are on and the term is short (below a pivot of at least 2: tapered by
    // (max(count, 1) ÷ pivot) ^ exponent) or long (above the reference count: raised by
    // 1 + 0.3 · log2(count ÷ reference)).
    float adaptiveCbw(float baseCbw, int tokenCount) const;

    friend bool operator==(const Config&, const Config&) = default;
  };

  // One transcript word as the decoder produced it.
  struct WordTiming {
    std::string word;
    double startTime = 0;  // seconds: start of the first token
    double endTime = 0;    // seconds: end of the last token
    // The word's tokens in the token timing array; none when "<blank>" or "<pad>" interrupt it.
    std::optional<IndexRange> tokenRange;
    // The lowest token confidence; none when it is infinite or not a number.
    std::optional<float> minConfidence;

    friend bool operator==(const WordTiming&, const WordTiming&) = default;
  };

  using RescoringResult = sonarelle::RescoringResult;

  struct RescoreOutput {
    std::string text;
    std::vector<RescoringResult> replacements;
    bool wasModified = false;
    std::vector<std::string> detectedTerms;
  };

  // The pass that proposed a candidate.
  class CandidateOrigin {
   public:
    enum Case : std::uint8_t { wordCentric, termCentricSingleWord, termCentricMultiWord, spotterRescue };
    constexpr CandidateOrigin(Case value) : value_(value) {}
    constexpr operator Case() const { return value_; }
    static constexpr std::array<CandidateOrigin, 4> allCases() {
      return {wordCentric, termCentricSingleWord, termCentricMultiWord, spotterRescue};
    }
    // The case whose raw value is exactly `rawValue` (case-sensitive), or none.
    static std::optional<CandidateOrigin> fromRawValue(std::string_view rawValue);
    // The case name: "wordCentric", …
    std::string_view rawValue() const;

   private:
    Case value_;
  };

  // What became of a candidate.
  class LegacyApplicationOutcome {
   public:
    enum Case : std::uint8_t { applied, rejectedByComparison, unavailableEvidence, supersededByOverlap };
    constexpr LegacyApplicationOutcome(Case value) : value_(value) {}
    constexpr operator Case() const { return value_; }
    static constexpr std::array<LegacyApplicationOutcome, 4> allCases() {
      return {applied, rejectedByComparison, unavailableEvidence, supersededByOverlap};
    }
    // The case whose raw value is exactly `rawValue` (case-sensitive), or none.
    static std::optional<LegacyApplicationOutcome> fromRawValue(std::string_view rawValue);
    std::string_view rawValue() const;

   private:
    Case value_;
  };

  // The diagnostic record of one evaluated candidate.
  struct CandidateEvidence {
    int candidateID = 0;  // position in its collector, from 0
    CandidateOrigin origin = CandidateOrigin::wordCentric;
    std::string basePhrase;
    std::string canonicalTerm;
    std::optional<std::string> matchedAlias;
    float similarity = 0;
    std::optional<float> rawVocabularyCTCScore;
    std::optional<float> rawOriginalCTCScore;
    std::optional<float> effectiveBoost;
    IndexRange wordRange;                         // replaced words among the transcript's words
    std::optional<IndexRange> tokenRange;         // their tokens
    std::optional<IndexRange> baseTextUTF8Range;  // their bytes in the transcript text
    std::optional<double> startTime;              // seconds
    std::optional<double> endTime;                // seconds
    bool comparisonPassed = false;
    LegacyApplicationOutcome legacyOutcome = LegacyApplicationOutcome::unavailableEvidence;
    std::string reason;

    friend bool operator==(const CandidateEvidence&, const CandidateEvidence&) = default;
  };

  struct CandidateEvidenceOutput {
    std::string baseText;
    std::vector<std::string> baseWords;
    std::vector<CandidateEvidence> candidates;

    friend bool operator==(const CandidateEvidenceOutput&, const CandidateEvidenceOutput&) = default;
  };

  // The proposal being judged.
  struct CTCMatchCandidate {
    CandidateOrigin origin = CandidateOrigin::wordCentric;
    std::string originalPhrase;  // the span's transcript words joined by single spaces
    std::string vocabTerm;       // the term's canonical text
    std::optional<std::string> matchedAlias;
    std::vector<int> vocabTokens;  // the term's CTC token ids
    float similarity = 0;
    int spanLength = 0;            // words
    std::vector<int> spanIndices;  // ascending, consecutive word indices
    std::optional<IndexRange> tokenRange;
    double spanStartTime = 0;  // seconds
    double spanEndTime = 0;    // seconds
  };

  // The verdict of a CTC comparison of a candidate.
  struct CTCMatchResult {
    bool shouldReplace = false;
    bool comparisonWasPerformed = false;
    float originalScore = 0;
    float boostedVocabScore = 0;
    std::optional<float> rawVocabularyCTCScore;
    std::optional<float> rawOriginalCTCScore;
    std::optional<float> effectiveBoost;
    std::string replacement;
    std::string reason;
    std::optional<IndexRange> acousticFrameRange;  // CTC frames of the term's best alignment
    std::optional<IndexRange> sourceFrameRange;    // CTC frames of the replaced words
  };

  // A candidate whose comparison passed, waiting for arbitration.
  struct PendingReplacement {
    std::optional<int> candidateID;  // its evidence record, when evidence is collected
    CTCMatchCandidate candidate;
    CTCMatchResult result;
    float similarity = 0;  // finite
  };

  // Where evaluated candidates leave their evidence.
  struct CandidateEvidenceCollector {
    std::string baseText;
    std::vector<std::string> baseWords;
    std::vector<std::optional<IndexRange>> baseWordUTF8Ranges;
    std::vector<CandidateEvidence> candidates;
  };

  // The arbitration's result: the replacements to apply, in order, and the evidence ids of the
  // candidates that lost.
  struct ReplacementArbitration {
    std::vector<PendingReplacement> accepted;
    std::set<int> supersededCandidateIDs;
  };

  // A term that a transcript word, alone or with the words after it, might be a misrecognition
  // of.
  struct CandidateMatch {
    CustomVocabularyTerm term;
    float similarity = 0;  // the score that passed the term's floor
    int spanLength = 1;    // transcript words covered, 1 to 4
  };

  // Where vocabulary terms already stand in a transcript, as ranges of word indices.
  struct RecognizedVocabularySpans {
    std::vector<IndexRange> ranges;  // each once, by lower then upper bound
    std::map<std::string, std::vector<IndexRange>> rangesByTermKey;  // in order of start

    friend bool operator==(const RecognizedVocabularySpans&, const RecognizedVocabularySpans&) = default;
  };

  // The frames a candidate's term may be searched in, and whether the term would then stand
  // right next to another occurrence of itself.
  struct ProtectedSearchWindow {
    IndexRange frames;
    bool createsAdjacentDuplicate = false;

    friend bool operator==(const ProtectedSearchWindow&, const ProtectedSearchWindow&) = default;
  };

  struct StopwordRuleResult {
    bool shouldSkip = false;
    float adjustedMinSimilarity = 0;
  };

  // ---- Rescoring ----------------------------------------------------------------------------
  //
  // Times are seconds from the first sample of the audio behind `logProbs` (one row of CTC
  // log-probabilities per frame of `frameDuration` seconds); `cbw` is the base boost weight,
  // `marginSeconds` how far around a span the term may be found, `minSimilarity` the floor of
  // terms without their own. Nothing here throws, and no text changes without a CTC comparison.

  // ctcTokenRescore runs the pass this rescorer uses (word-centric with useBKTree, else
  // term-centric) over the words of `tokenTimings`. Without timings or log-probabilities the
  // transcript comes back unchanged.
  RescoreOutput ctcTokenRescore(const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
                                const std::vector<std::vector<float>>& logProbs, double frameDuration,
                                float cbw, double marginSeconds, float minSimilarity) const;

  // ctcTokenEvaluateCandidates runs the same pass and gives the evidence of every candidate it
  // evaluated, with its outcome after arbitration, instead of the rescored text.
  CandidateEvidenceOutput ctcTokenEvaluateCandidates(const std::string& transcript,
                                                     const std::vector<TokenTiming>& tokenTimings,
                                                     const std::vector<std::vector<float>>& logProbs,
                                                     double frameDuration, float cbw,
                                                     double marginSeconds, float minSimilarity) const;

  // hasCTCRescoringCandidates tells, without audio, whether a pass would evaluate any candidate:
  // false without terms or timings; true at once when the rescue is on, the vocabulary has at
  // most 10 terms and there is no term index (the rescue may then find what the text does not
  // show); otherwise the pass runs on the text alone and stops at its first viable candidate.
  bool hasCTCRescoringCandidates(const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
                                 float minSimilarity) const;

  // ---- Construction -------------------------------------------------------------------------

  // create loads the CTC tokenizer of `ctcModelDirectory` (default: the default CTC model
  // folder), prepares the vocabulary's normalised forms and assembles a rescorer without a term
  // index (debugMode and useBKTree off, bkTreeMaxDistance 3). Throws CtcTokenizer::Error.
  static VocabularyRescorer create(const CtcKeywordSpotter& spotter,
                                   const CustomVocabularyContext& vocabulary, const Config& config,
                                   const std::optional<std::filesystem::path>& ctcModelDirectory);

  // The memberwise initialiser; the normalised forms and their set are prepared from
  // `vocabulary`.
  VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                     std::shared_ptr<const CtcTokenizer> ctcTokenizer, bool debugMode,
                     bool useBKTree, std::shared_ptr<const BKTree> bkTree, int bkTreeMaxDistance,
                     Config config);

  const AppLogger& logger() const { return logger_; }
  const CtcKeywordSpotter& spotter() const { return spotter_; }
  const CustomVocabularyContext& vocabulary() const { return vocabulary_; }
  // Null when the rescorer was made without one.
  const std::shared_ptr<const CtcTokenizer>& ctcTokenizer() const { return ctcTokenizer_; }
  bool debugMode() const { return debugMode_; }
  const NormalizedTermForms& normalizedTermForms() const { return normalizedTermForms_; }
  // Every normalised text of every form of the vocabulary.
  const std::unordered_set<std::string>& vocabularyNormalizedSet() const {
    return vocabularyNormalizedSet_;
  }
  bool useBKTree() const { return useBKTree_; }
  // Null when there is no term index.
  const std::shared_ptr<const BKTree>& bkTree() const { return bkTree_; }
  int bkTreeMaxDistance() const { return bkTreeMaxDistance_; }
  const Config& config() const { return config_; }

  // buildWordTimings turns decoder token timings into words: a piece beginning with "▁" or a
  // space (or any piece while the word so far is empty) starts a word; empty, "<blank>" and
  // "<pad>" pieces are skipped, and a skip inside a word leaves it without a token range. Words
  // are trimmed of spaces and tabs; one that trims to nothing is dropped. "<unk>" stays as text.
  static std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings);

  // ---- Text ---------------------------------------------------------------------------------

  // normalizeForSimilarity lower-cases `text`, keeps letters, marks, numbers, "'" and "-", turns
  // each run of spaces, tabs and line feeds that follows a kept scalar into one space, drops
  // everything else (punctuation, symbols, carriage returns, other spaces, "’") and trims the
  // ends. Empty when nothing is comparable.
  static std::string normalizeForSimilarity(std::string_view text);

  // stringSimilarity is 1 − (edit distance over lower-cased characters, canonically equivalent
  // ones equal) ÷ the longer length; 1.0 for two empty texts.
  static float stringSimilarity(std::string_view a, std::string_view b);

  // normalizedForms gives the forms of the term's text and then of each alias, skipping empty
  // and repeated normalisations.
  static std::vector<NormalizedForm> normalizedForms(const std::string& canonicalTerm,
                                                     const std::vector<std::string>& aliases);
  // prepareNormalizedForms gives every term its forms, with the aliases of every term whose text
  // is equal in lower case first (its own text still first of all).
  static NormalizedTermForms prepareNormalizedForms(const CustomVocabularyContext& vocabulary);
  // buildNormalizedForms gives the prepared forms of `term`, or computes them against the
  // vocabulary without storing them.
  std::vector<NormalizedForm> buildNormalizedForms(const CustomVocabularyTerm& term) const;

  // preserveCapitalization upper-cases the first character of `replacement` (possibly into
  // several, "ß" into "SS") when `original` begins with an upper-case character and
  // `replacement` with a lower-case one; otherwise `replacement` as it is.
  std::string preserveCapitalization(std::string_view original, std::string_view replacement) const;

  // ---- Arbitration and evidence -------------------------------------------------------------

  // arbitratePendingReplacements orders the candidates by similarity bucket (0.05 steps,
  // rounded), then fewer words, then similarity (stable otherwise), and accepts them one by one:
  // one that claims an occupied word loses, a loosely anchored duplicate of an accepted term at
  // overlapping audio loses, and an anchored one (its audio inside its own words) displaces
  // loosely anchored duplicates on other words. The caller's set is not changed; the accepted
  // spans are disjoint from each other and from `occupiedIndices`.
  static ReplacementArbitration arbitratePendingReplacements(
      const std::vector<PendingReplacement>& pending, const std::set<int>& occupiedIndices);

  // recordCandidateEvidence appends one record of `candidate` and `result` to `evidence` and
  // returns its id; none, and nothing changed, without a collector.
  static std::optional<int> recordCandidateEvidence(const CTCMatchCandidate& candidate,
                                                    const CTCMatchResult& result,
                                                    CandidateEvidenceCollector* evidence);

  // reconcileLegacyOutcomes marks every record whose comparison passed as applied when its id
  // is in `appliedCandidateIDs`, else as superseded by overlap.
  static void reconcileLegacyOutcomes(std::vector<CandidateEvidence>& candidates,
                                      const std::set<int>& appliedCandidateIDs);

  // tokenRange is the token range of consecutive words whose token ranges join end to start;
  // none otherwise (also for no indices or one outside `words`).
  static std::optional<IndexRange> tokenRange(const std::vector<int>& indices,
                                              const std::vector<WordTiming>& words);

  struct NearestWord {
    int index = 0;
    double delta = 0;  // seconds
  };
  // nearestWord is the word whose midpoint is closest to `center` (the earliest on ties).
  static std::optional<NearestWord> nearestWord(const std::vector<WordTiming>& words, double center);

  // nonNumericComparisonReason replaces a reason that quotes a comparison (" > " or " <= ") by
  // one that says which evidence was missing; any other reason stays.
  static std::string nonNumericComparisonReason(const std::string& legacyReason,
                                                bool comparisonWasPerformed, bool comparisonPassed);

  // ---- Candidate matching ------------------------------------------------------------------

  // findCandidateTermsForWord lists the terms `normalizedWord` might stand for: alone (span 1),
  // run together with the next one or two words against a one-word term (scored with a length
  // penalty), or followed by the next one to three words against a phrase. Each candidate
  // reaches its term's own floor, else `minSimilarity`; best first, longer spans first on ties,
  // otherwise in order of discovery. With a term index (useBKTree on) only the index's texts are
  // compared, within a radius that `searchFloor` may widen.
  std::vector<CandidateMatch> findCandidateTermsForWord(
      const std::string& normalizedWord, const std::vector<std::string>& adjacentNormalized,
      float minSimilarity, std::optional<float> searchFloor) const;

  // ---- Recognised spans and punctuation -----------------------------------------------------

  // recognizedVocabularySpans finds every run of words whose key (or whose key without a
  // possessive ending) is the key of a term.
  static RecognizedVocabularySpans recognizedVocabularySpans(
      const std::vector<WordTiming>& wordTimings, const std::vector<CustomVocabularyTerm>& canonicalTerms);

  // preservesRecognizedSpans holds when every recognised span that the candidate's words touch
  // lies inside them and its letters reappear at the matching place of the replacement.
  static bool preservesRecognizedSpans(const CTCMatchCandidate& candidate,
                                       const RecognizedVocabularySpans& recognizedSpans,
                                       const std::vector<WordTiming>& wordTimings);

  // protectedSearchWindow is the candidate's span widened by the margin, in frames, kept clear
  // of recognised occurrences it must not reach into; empty when the term already stands on the
  // candidate's words. A frame duration that is not positive and finite gives an empty window.
  static ProtectedSearchWindow protectedSearchWindow(const CTCMatchCandidate& candidate,
                                                     const std::vector<WordTiming>& wordTimings,
                                                     const RecognizedVocabularySpans& recognizedSpans,
                                                     double frameDuration, int frameCount,
                                                     double marginSeconds);

  // preservingPossessive carries the "'s" or "s'" ending of `source` over to `replacement` when
  // it belongs to the replaced word and is not the replacement's own final s.
  static std::string preservingPossessive(std::string_view replacement, std::string_view source);

  // preservingBoundaryPunctuation carries the opening punctuation of the first span word and
  // the closing punctuation of the last over to `replacement`, without doubling what it has.
  static std::string preservingBoundaryPunctuation(std::string_view replacement,
                                                   const std::vector<std::string>& spanWords);

  // isCanonicalMatch: the transcript's key is the term's key, possibly with a possessive ending.
  static bool isCanonicalMatch(std::string_view lexical, std::string_view canonicalKey);

  // lexicalPhrase joins the non-empty words at `indices` with single spaces.
  static std::string lexicalPhrase(const std::vector<std::string>& words, const std::vector<int>& indices);

  // isTextSupportedRepetition: the transcript spells the term (or its alias) within one edit.
  static bool isTextSupportedRepetition(const CTCMatchCandidate& candidate);
  // isCloseSpelling: the transcript spells the term (or its alias) with similarity 0.8 or more.
  static bool isCloseSpelling(const CTCMatchCandidate& candidate);

  // ---- Constrained-CTC evaluation -----------------------------------------------------------

  // evaluateCTCMatch scores the term's CTC tokens (with and without the word-start marker) in
  // the candidate's protected window and the original words' tokens in the span's own window,
  // each per token, adds the (gated, adaptive) boost to the term's score and replaces only when
  // the boosted term beats the original. Never fails; without a tokenizer or tokens for the
  // original no comparison is made.
  CTCMatchResult evaluateCTCMatch(const CTCMatchCandidate& candidate,
                                  const std::vector<WordTiming>& wordTimings,
                                  const RecognizedVocabularySpans& recognizedSpans,
                                  const std::vector<std::vector<float>>& logProbs,
                                  double frameDuration, float cbw, double marginSeconds) const;

  // isConfidentlyHeard: every word of the span was decoded with confidence 0.99 or more.
  static bool isConfidentlyHeard(const CTCMatchCandidate& candidate,
                                 const std::vector<WordTiming>& wordTimings);

  // checkLengthRatioRules raises the threshold of a short word (4 characters or fewer) matched
  // to a term more than a third longer to at least 0.8.
  float checkLengthRatioRules(std::string_view normalizedWord, std::string_view vocabTerm,
                              float currentSimilarity, float minSimilarity) const;

  // checkStopwordRules skips a one-word span that is a stopword and raises the threshold of a
  // longer span holding one to at least 0.85; `minSimilarity` is the threshold in force.
  StopwordRuleResult checkStopwordRules(std::string_view normalizedWord, int spanLength,
                                        const std::vector<std::string>& spanWords,
                                        std::string_view vocabTerm, float currentSimilarity,
                                        float minSimilarity) const;

  // The stopword lists, built once on first use from any thread.
  static const std::unordered_set<std::string>& stopwords();
  static const std::unordered_set<std::string>& multiWordStopwords();

  // ---- Alignment to UTF-8 ranges ------------------------------------------------------------

  // alignBaseWordsToUTF8Ranges places the words in order into `baseText`, each matched exactly
  // and starting at the cursor or after non-alphanumeric characters before the next letter or
  // digit, with nothing but non-alphanumeric characters after the last. With exactly one such
  // placement each word gets the byte range of its core (quotation marks and trailing sentence
  // punctuation trimmed; none unless the core begins and ends with a letter, number, math or
  // currency symbol or technical punctuation). No placement, two placements or an empty word
  // give no range for any word. Always one entry per word.
  static std::vector<std::optional<IndexRange>> alignBaseWordsToUTF8Ranges(
      const std::string& baseText, const std::vector<std::string>& baseWords);

  // substring is the text between two UTF-8 offsets; none when an offset is negative, past the
  // end, inside a character, or the lower one is above the upper one.
  static std::optional<std::string> substring(const std::string& text, IndexRange utf8Range);

 private:
  friend class VocabularyBoostingSession;

  using LogProbs = std::vector<std::vector<float>>;

  // One transcript word as finalisation rewrites it; replaced words after the first of a span
  // become empty.
  struct ModifiedWord {
    std::string word;
    double startTime = 0;  // seconds
    double endTime = 0;    // seconds
  };

  // The arguments of one pass, as the candidate pipeline needs them.
  struct PassArguments {
    const std::vector<WordTiming>& wordTimings;
    const LogProbs& logProbs;
    double frameDuration;
    float cbw;
    double marginSeconds;
    CandidateEvidenceCollector* candidateEvidence;  // null: no evidence is gathered
    bool* candidateFound;                           // null: not a dry run
  };

  // What a pass works on: its transcript words in their comparison forms, where terms already
  // stand, and the winners so far.
  struct PassState {
    std::vector<ModifiedWord> modifiedWords;
    std::set<int> replacedIndices;
    std::vector<RescoringResult> replacements;
    std::vector<PendingReplacement> pendingReplacements;
    std::vector<std::string> normalizedWords;
    std::vector<std::string> apostropheNormalizedWords;  // "’" read as "'" first
    RecognizedVocabularySpans recognizedSpans;
  };

  // The two passes. `candidateEvidence` (may be null) gathers the evidence of every evaluated
  // candidate; a non-null `candidateFound` makes the pass a dry run, which sets it at the first
  // candidate that passes the text filters and span protection and evaluates nothing.
  RescoreOutput rescoreWithConstrainedCTCWordCentric(
      const std::string& transcript, const std::vector<WordTiming>& wordTimings, const LogProbs& logProbs,
      double frameDuration, float cbw, double marginSeconds, float minSimilarity,
      CandidateEvidenceCollector* candidateEvidence, bool* candidateFound) const;
  RescoreOutput rescoreWithConstrainedCTCTermCentric(
      const std::string& transcript, const std::vector<WordTiming>& wordTimings, const LogProbs& logProbs,
      double frameDuration, float cbw, double marginSeconds, float minSimilarity,
      CandidateEvidenceCollector* candidateEvidence, bool* candidateFound) const;
  // The pass this rescorer uses.
  RescoreOutput rescoreWithChosenPass(const std::string& transcript, const std::vector<WordTiming>& wordTimings,
                                      const LogProbs& logProbs, double frameDuration, float cbw,
                                      double marginSeconds, float minSimilarity,
                                      CandidateEvidenceCollector* candidateEvidence,
                                      bool* candidateFound) const;

  // The shared frame of both passes: the unchanged output of a pass with nothing to do, the
  // working state, and the pipeline every proposal goes through. runCandidatePipeline returns
  // true when a dry run has found its candidate and the pass must end.
  static RescoreOutput unchangedOutput(const std::string& transcript);
  static PassState makePassState(const std::vector<WordTiming>& wordTimings,
                                 const std::vector<CustomVocabularyTerm>& terms);
  bool runCandidatePipeline(const CTCMatchCandidate& candidate, const PassArguments& arguments,
                            PassState& state) const;
  void logPassHeader(const char* title, const PassArguments& arguments, float minSimilarity,
                     bool termCentric) const;

  // collectSpotterAnchoredCandidates proposes, for every term the spotter detects in
  // `logProbs` (score −10 or better), the words under the detection, judged like any other
  // candidate; winners are appended to `pendingReplacements`.
  void collectSpotterAnchoredCandidates(const std::vector<WordTiming>& wordTimings, const LogProbs& logProbs,
                                        double frameDuration, float cbw, double marginSeconds,
                                        const std::unordered_set<std::string>& vocabularyNormalizedSet,
                                        const RecognizedVocabularySpans& recognizedSpans,
                                        std::vector<PendingReplacement>& pendingReplacements,
                                        CandidateEvidenceCollector* candidateEvidence) const;

  // wordIndices is the first run of consecutive words that touch [start, end]; with none, the
  // word whose midpoint is nearest the interval's when it lies within `fallbackRadius` seconds.
  // Empty for no words or an interval that does not run forward. `endsInOrder` says the words'
  // end times never fall, so the words that end before `start` are found by bisection.
  std::vector<int> wordIndices(const std::vector<WordTiming>& wordTimings, double start, double end,
                               double fallbackRadius, bool endsInOrder) const;

  // finalizeReplacements applies the arbitrated winners to `modifiedWords` (punctuation of the
  // replaced words carried over), records each in `replacements` and joins the words.
  RescoreOutput finalizeReplacements(const std::vector<PendingReplacement>& pendingReplacements,
                                     std::vector<ModifiedWord>& modifiedWords, std::set<int>& replacedIndices,
                                     std::vector<RescoringResult>& replacements,
                                     CandidateEvidenceCollector* candidateEvidence) const;

  AppLogger logger_;
  CtcKeywordSpotter spotter_;
  CustomVocabularyContext vocabulary_;
  std::shared_ptr<const CtcTokenizer> ctcTokenizer_;
  bool debugMode_;
  NormalizedTermForms normalizedTermForms_;
  std::unordered_set<std::string> vocabularyNormalizedSet_;
  bool useBKTree_;
  std::shared_ptr<const BKTree> bkTree_;
  int bkTreeMaxDistance_;
  Config config_;
};

}  // namespace sonarelle
