/*
 * Adds vocabulary boosting to finished transcripts in two stages. Construction runs prepare, which
 * fills in missing CTC ids and builds the spotter, and then hands the resulting bundle to the
 * private constructor, which builds the rescorer on top of it. Each rescore call then spots terms
 * in the audio, passes the log-probabilities and word timings to the rescorer, and separately
 * condenses the spotter's hits into a list of heard terms. The effective boost weight and
 * similarity floor combine the caller's thresholds with values chosen by vocabulary size.
 */
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyBoostingSession.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <unordered_set>
#include <utility>

#include "ASR/Parakeet/SlidingWindow/CTC/CtcTokenizer.h"
#include "ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.h"
#include "Foundation/Error.h"
#include "Foundation/UnicodeText.h"

namespace sonarelle {

namespace {

constexpr const char* kCategory = "VocabBoosting";

// Platform errors are logged by their localized description, other exceptions by what(). The
// pointer form of dynamic_cast yields null for a foreign type instead of throwing.
std::string describe(const std::exception& error) {
  if (const auto* platformError = dynamic_cast<const platform::Error*>(&error)) {
    return platformError->localizedDescription();
  }
  return error.what();
}

// An empty id list counts as missing, so such a term also sends the vocabulary through the
// tokenizer.
bool hasCtcTokenIds(const CustomVocabularyTerm& term) {
  return term.ctcTokenIds() && !term.ctcTokenIds()->empty();
}

}  // namespace

// Carries the results of prepare into the private constructor, so that the members can be
// initialised from finished parts. The folder travels along because the rescorer loads its
// tokenizer from the same place.
struct VocabularyBoostingSession::Prepared {
  CustomVocabularyContext vocabulary;
  CtcKeywordSpotter spotter;
  std::filesystem::path folder;
};

VocabularyBoostingSession::Prepared VocabularyBoostingSession::prepare(const CustomVocabularyContext& vocabulary,
                                                                       const CtcModels& ctcModels,
                                                                       const AppLogger& logger) {
  // The blank is the class after the vocabulary's last; without a vocabulary it would be class 0,
  // a real token.
  if (ctcModels.vocabulary.empty()) {
    throw AsrModelsError::loadingFailed("CTC model vocabulary is empty; the blank id would be 0");
  }
  const std::filesystem::path folder = CtcModels::defaultCacheDirectory(ctcModels.variant);

  CustomVocabularyContext usable = vocabulary;
  // One term without ids is enough to load the tokenizer; when every term has them, or there are
  // no terms, nothing is loaded here.
  if (!std::all_of(vocabulary.terms.begin(), vocabulary.terms.end(), hasCtcTokenIds)) {
    const std::shared_ptr<const CtcTokenizer> tokenizer = CtcTokenizer::load(folder);
    CustomVocabularyContext::TokenizingResult tokenized = vocabulary.tokenizingMissingCtcTokens(
        [&tokenizer](const std::string& text) { return tokenizer->encode(text); });
    usable = std::move(tokenized.context);
    logger.info("Tokenized " + std::to_string(tokenized.tokenized) + " vocabulary term(s) with the CTC tokenizer");
    for (const std::string& dropped : tokenized.dropped) {
      logger.warning("Vocabulary term '" + dropped + "' produced no CTC tokens; dropped");
    }
  }
  // Tested after the dropping, so it also catches a vocabulary whose terms all gave no tokens.
  // This is only a warning: the session is still built.
  if (usable.terms.empty()) {
    logger.warning("Vocabulary boosting configured with no usable terms; rescoring will be a no-op");
  }
  CtcKeywordSpotter spotter(ctcModels, static_cast<int>(ctcModels.vocabulary.size()));
  return Prepared{std::move(usable), std::move(spotter), folder};
}

// Uses a temporary logger, since logger_ does not exist until the delegated constructor runs.
VocabularyBoostingSession::VocabularyBoostingSession(const CustomVocabularyContext& vocabulary,
                                                     const CtcModels& ctcModels,
                                                     const std::optional<VocabularyRescorer::Config>& config,
                                                     const Thresholds& thresholds)
    : VocabularyBoostingSession(prepare(vocabulary, ctcModels, AppLogger(kCategory)), config, thresholds) {}

// Members are initialised in their declaration order, which must keep vocabulary_ and spotter_
// ahead of rescorer_ and vocabSizeConfig_, as those two read them. The size tier is chosen from
// the usable terms, after dropping.
VocabularyBoostingSession::VocabularyBoostingSession(Prepared prepared,
                                                     const std::optional<VocabularyRescorer::Config>& config,
                                                     const Thresholds& thresholds)
    : logger_(kCategory),
      vocabulary_(std::move(prepared.vocabulary)),
      thresholds_(thresholds),
      spotter_(std::move(prepared.spotter)),
      rescorer_(VocabularyRescorer::create(spotter_, vocabulary_, config.value_or(VocabularyRescorer::Config::default_()),
                                           prepared.folder)),
      vocabSizeConfig_(ContextBiasingConstants::rescorerConfig(static_cast<int>(vocabulary_.terms.size()))) {}

// The values match Config's fields by position, so a change to that struct's order must be
// repeated here. Unlike Config::default_(), the two rescue similarities are fixed numbers and the
// last flag is off.
const VocabularyRescorer::Config& VocabularyBoostingSession::itnDefaultConfig() {
  // Read once: the environment of the first use holds for the life of the process.
  static const VocabularyRescorer::Config config{
      true,
      3,
      ContextBiasingConstants::defaultShortTermCbwTaperPivot(),
      ContextBiasingConstants::defaultShortTermCbwTaperExponent(),
      0.3f,
      0.5f,
      ContextBiasingConstants::defaultSpotterRescueEnabled(),
      false,
  };
  return config;
}

// Presence decides, not the value: an explicit weight of 0 still overrides the tier.
float VocabularyBoostingSession::effectiveCbw() const { return thresholds_.cbw.value_or(vocabSizeConfig_.cbw); }

float VocabularyBoostingSession::effectiveMinSimilarity() const {
  // Thresholds can raise the vocabulary's own floor but not lower it: with 0.6 in the vocabulary,
  // a threshold of 0.5 gives 0.6 and one of 0.7 gives 0.7.
  return std::max(vocabulary_.minSimilarity, thresholds_.minSimilarity.value_or(vocabSizeConfig_.minSimilarity));
}

bool VocabularyBoostingSession::hasCTCRescoringCandidates(const std::string& text,
                                                          const std::vector<TokenTiming>& tokenTimings) const {
  // Uses the same floor as rescore, so that the cheap check and the full pass judge candidates
  // alike.
  return rescorer_.hasCTCRescoringCandidates(text, tokenTimings, effectiveMinSimilarity());
}

std::optional<VocabularyRescorer::RescoreOutput> VocabularyBoostingSession::rescore(
    const std::string& text, const std::vector<TokenTiming>& tokenTimings,
    const std::vector<float>& audioSamples) const {
  if (tokenTimings.empty() || audioSamples.empty()) return std::nullopt;

  CtcKeywordSpotter::SpotKeywordsResult spotted;
  std::vector<CtcKeywordSpotter::TermHit> hits;
  try {
    // Fills `hits` and returns the log-probabilities from one run, so detection and rescoring rest
    // on the same evidence.
    spotted = spotter_.spotTermHitsWithLogProbs(audioSamples, vocabulary_, std::nullopt, hits);
  } catch (const std::exception& error) {
    logger_.warning("Vocabulary rescoring failed: " + describe(error));
    return std::nullopt;
  }
  if (spotted.logProbs.empty()) {
    logger_.debug("Vocabulary rescoring skipped: no log probs from CTC");
    return std::nullopt;
  }

  const std::vector<VocabularyRescorer::WordTiming> words = VocabularyRescorer::buildWordTimings(tokenTimings);
  // The frame duration comes with the log-probabilities, so word times are converted on the scale
  // of those very frames.
  VocabularyRescorer::RescoreOutput output = rescorer_.rescoreWithChosenPass(
      text, words, spotted.logProbs, spotted.frameDuration, effectiveCbw(), thresholds_.marginSeconds,
      effectiveMinSimilarity(), nullptr, nullptr);
  // Worked out before the outcome is known, because both the modified and the unmodified result
  // report it.
  std::vector<std::string> detected = detectedTermTexts(hits, spotted.frameDuration, thresholds_.detectionMinScore);

  if (output.wasModified) {
    logger_.info("Vocabulary rescoring applied " + std::to_string(output.replacements.size()) + " replacement(s)");
    for (const RescoringResult& replacement : output.replacements) {
      if (!replacement.shouldReplace) continue;
      logger_.debug("  '" + replacement.originalWord + "' \u2192 '" + replacement.replacementWord.value_or("") + "'");
    }
    output.detectedTerms = std::move(detected);
    return output;
  }
  if (!detected.empty()) {
    // Nothing was replaced but terms were heard: the input text goes back marked as unmodified, so
    // that the detections still reach the caller.
    return VocabularyRescorer::RescoreOutput{text, std::move(output.replacements), false, std::move(detected)};
  }
  return std::nullopt;
}

std::vector<std::string> VocabularyBoostingSession::detectedTermTexts(
    const std::vector<CtcKeywordSpotter::TermHit>& hits, double frameDuration, float minScore) const {
  // Holds pointers into `hits`, which avoids copying them and needs that vector to stay untouched
  // until the end.
  std::vector<const CtcKeywordSpotter::TermHit*> ordered;
  for (const auto& hit : hits) {
    // A score equal to the minimum is kept; a NaN score fails the comparison and is left out.
    if (hit.score >= minScore) ordered.push_back(&hit);
  }
  // The sort is stable, so hits with equal start times stay in the order in which they were
  // passed.
  std::stable_sort(ordered.begin(), ordered.end(), [frameDuration](const auto* a, const auto* b) {
    return frameDuration * a->startFrame < frameDuration * b->startFrame;
  });
  std::vector<std::string> texts;
  // A hit's `term` is a position in vocabulary_.terms, so the hits must come from spotting with
  // this same vocabulary.
  std::vector<bool> termSeen(vocabulary_.terms.size(), false);
  std::unordered_set<std::string> seen;
  for (const auto* hit : ordered) {
    if (termSeen[hit->term]) continue;
    termSeen[hit->term] = true;
    const CustomVocabularyTerm& term = vocabulary_.terms[hit->term];
    // Separate entries may differ only in case: of "Ada" and "ADA", the one heard first is
    // reported and the other skipped.
    if (!seen.insert(term.textLowercased()).second) continue;
    texts.push_back(term.text());
  }
  return texts;
}

}  // namespace sonarelle
