/*
 * Holds the rescorer's setup and its supporting pieces: the key hash and raw names of its records,
 * the scaling of the boost weight by term length, construction, and the grouping of tokens into
 * words. Construction derives the normalized term forms from the stored vocabulary, and from these
 * a flat set for lookups. Word grouping needs no rescorer state; it walks the token timings once,
 * keeping one open word that it closes when the next begins. Each resulting word keeps its times
 * and, where they can be given, its token range and lowest confidence.
 */
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorer.h"

#include <cmath>
#include <limits>

#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.h"
#include "ModelNames/CaseLookup.h"

namespace sonarelle {

namespace {

// Flattens the lists of all terms into one set; a form shared by several terms is kept once.
std::unordered_set<std::string> normalizedSet(const VocabularyRescorer::NormalizedTermForms& forms) {
  std::unordered_set<std::string> set;
  for (const auto& [key, list] : forms) {
    for (const auto& form : list) set.insert(form.normalized);
  }
  return set;
}

// The text of a word so far, with what is needed to close it.
struct OpenWord {
  std::string text;
  double startTime = 0;
  double endTime = 0;
  int firstToken = 0;
  int lastToken = 0;
  // Turns false when a skipped piece lies between two tokens of the word; the word then gets no
  // token range, since a range would take in the skipped piece.
  bool contiguous = true;
  // Infinity stands for no confidence seen yet. It gives way to any finite value in std::min and
  // becomes an absent value on closing.
  float lowestConfidence = std::numeric_limits<float>::infinity();
};

bool isSkippedPiece(const std::string& piece) {
  return piece.empty() || piece == "<blank>" || piece == "<pad>";
}

// Strips only spaces and tabs, so a line break at either end stays. Text made of nothing else
// gives an empty string.
std::string trimmingSpacesAndTabs(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

}  // namespace

// ---- Records ----------------------------------------------------------------------------------

std::size_t VocabularyRescorer::TermFormKeyHash::operator()(const TermFormKey& key) const {
  // Mixes the text, the number of aliases and then each alias. The mixing depends on order, so the
  // same aliases arranged differently will generally hash differently.
  std::size_t hash = std::hash<std::string>()(key.text);
  const auto combine = [&hash](std::size_t value) {
    hash ^= value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
  };
  combine(key.aliases.size());
  for (const std::string& alias : key.aliases) combine(std::hash<std::string>()(alias));
  return hash;
}

std::optional<VocabularyRescorer::CandidateOrigin> VocabularyRescorer::CandidateOrigin::fromRawValue(
    std::string_view rawValue) {
  return caseWithRawValue<CandidateOrigin>(rawValue);
}

std::string_view VocabularyRescorer::CandidateOrigin::rawValue() const {
  switch (value_) {
    case wordCentric: return "wordCentric";
    case termCentricSingleWord: return "termCentricSingleWord";
    case termCentricMultiWord: return "termCentricMultiWord";
    case spotterRescue: return "spotterRescue";
  }
  // Reached only by a value that matches no case above, since each case returns.
  return {};
}

std::optional<VocabularyRescorer::LegacyApplicationOutcome>
VocabularyRescorer::LegacyApplicationOutcome::fromRawValue(std::string_view rawValue) {
  return caseWithRawValue<LegacyApplicationOutcome>(rawValue);
}

std::string_view VocabularyRescorer::LegacyApplicationOutcome::rawValue() const {
  switch (value_) {
    case applied: return "applied";
    case rejectedByComparison: return "rejectedByComparison";
    case unavailableEvidence: return "unavailableEvidence";
    case supersededByOverlap: return "supersededByOverlap";
  }
  return {};
}

// ---- Configuration ----------------------------------------------------------------------------

const VocabularyRescorer::Config& VocabularyRescorer::Config::default_() {
  // Read once: the environment of the first use holds for the life of the process.
  static const Config config{
      true,
      ContextBiasingConstants::defaultReferenceTokenCount,
      ContextBiasingConstants::defaultShortTermCbwTaperPivot(),
      ContextBiasingConstants::defaultShortTermCbwTaperExponent(),
      ContextBiasingConstants::defaultSpotterRescueMinSimilarity(),
      ContextBiasingConstants::defaultSpotterRescueMultiWordMinSimilarity(),
      ContextBiasingConstants::defaultSpotterRescueEnabled(),
      true,
  };
  return config;
}

// Scales the boost weight by term length. With a base of 3.0, a pivot of 4 and an exponent of 1,
// two tokens give 3.0 × 2/4 = 1.5. With a reference of 3, six tokens give 3.0 × (1 + 0.3 ×
// log2(2)) = 3.9.
float VocabularyRescorer::Config::adaptiveCbw(float baseCbw, int tokenCount) const {
  if (!useAdaptiveThresholds) return baseCbw;
  // A pivot below 2 turns the taper off. This test comes first, so with a pivot of 6 and a
  // reference of 3, a term of 4 tokens is tapered, not raised.
  if (shortTermCbwTaperPivot >= 2 && tokenCount < shortTermCbwTaperPivot) {
    // A count of zero or less is treated as 1, which keeps the ratio above zero for the power.
    const float ratio = static_cast<float>(std::max(tokenCount, 1)) /
                        static_cast<float>(shortTermCbwTaperPivot);
    return baseCbw * std::pow(ratio, shortTermCbwTaperExponent);
  }
  if (tokenCount > referenceTokenCount) {
    const float ratio = static_cast<float>(tokenCount) / static_cast<float>(referenceTokenCount);
    return baseCbw * (1.0f + 0.3f * std::log2(ratio));
  }
  // Lengths from the pivot up to the reference count keep the base weight.
  return baseCbw;
}

// ---- Construction -----------------------------------------------------------------------------

VocabularyRescorer VocabularyRescorer::create(
    const CtcKeywordSpotter& spotter, const CustomVocabularyContext& vocabulary,
    const Config& config, const std::optional<std::filesystem::path>& ctcModelDirectory) {
  std::shared_ptr<CtcTokenizer> tokenizer =
      ctcModelDirectory ? CtcTokenizer::load(*ctcModelDirectory) : CtcTokenizer::load();
  // Rescorers made here run without debug mode and without a BK-tree; the maximum distance is
  // stored all the same.
  return VocabularyRescorer(spotter, vocabulary, std::move(tokenizer), false, false, nullptr,
                            ContextBiasingConstants::bkTreeMaxDistance, config);
}

// The forms are built from the member vocabulary_, because the parameter has been moved from by
// then, and the set is built from the forms. The members must therefore be declared in that order.
VocabularyRescorer::VocabularyRescorer(CtcKeywordSpotter spotter,
                                       CustomVocabularyContext vocabulary,
                                       std::shared_ptr<const CtcTokenizer> ctcTokenizer,
                                       bool debugMode, bool useBKTree,
                                       std::shared_ptr<const BKTree> bkTree,
                                       int bkTreeMaxDistance, Config config)
    : logger_("VocabularyRescorer"),
      spotter_(std::move(spotter)),
      vocabulary_(std::move(vocabulary)),
      ctcTokenizer_(std::move(ctcTokenizer)),
      debugMode_(debugMode),
      normalizedTermForms_(prepareNormalizedForms(vocabulary_)),
      vocabularyNormalizedSet_(normalizedSet(normalizedTermForms_)),
      useBKTree_(useBKTree),
      bkTree_(std::move(bkTree)),
      bkTreeMaxDistance_(bkTreeMaxDistance),
      config_(config) {}

// ---- Word timings -----------------------------------------------------------------------------

std::vector<VocabularyRescorer::WordTiming> VocabularyRescorer::buildWordTimings(
    const std::vector<TokenTiming>& tokenTimings) {
  // For a boundary token "hel", then "lo", "<blank>", a boundary token "wor" and "ld", the result
  // is "hello" with tokens 0 up to 2 and "world" with tokens 3 up to 5, ends excluded. The blank
  // falls between words, so both keep their ranges.
  std::vector<WordTiming> words;
  OpenWord current;
  bool skipped = false;
  const auto close = [&words](const OpenWord& word) {
    std::string text = trimmingSpacesAndTabs(word.text);
    // Drops words without visible text, including the empty one that is open before the first
    // token.
    if (text.empty()) return;
    const float lowest = word.lowestConfidence;
    words.push_back({std::move(text), word.startTime, word.endTime,
                     word.contiguous ? std::optional<IndexRange>({word.firstToken, word.lastToken + 1})
                                     : std::nullopt,
                     std::isfinite(lowest) ? std::optional<float>(lowest) : std::nullopt});
  };

  for (std::size_t i = 0; i < tokenTimings.size(); ++i) {
    const TokenTiming& token = tokenTimings[i];
    const int index = static_cast<int>(i);
    if (isSkippedPiece(token.token)) {
      // Only remembered here: the gap matters if the next real token continues the open word, not
      // if it starts a new one.
      skipped = true;
      continue;
    }
    // A token without a boundary also starts a word when no text is open, as at the start of the
    // list or after a boundary token that stripped to nothing. The word then takes its start time
    // from this token.
    if (isWordBoundary(token.token) || current.text.empty()) {
      close(current);
      // NaN is stored as infinity because std::min would keep a NaN held as its first argument,
      // hiding the later confidences.
      current = OpenWord{isWordBoundary(token.token) ? stripWordBoundaryPrefix(token.token) : token.token,
                         token.startTime, token.endTime, index, index, true,
                         std::isnan(token.confidence) ? std::numeric_limits<float>::infinity()
                                                      : token.confidence};
    } else {
      current.text += token.token;
      current.endTime = token.endTime;
      current.lastToken = index;
      if (!std::isnan(token.confidence)) {
        current.lowestConfidence = std::min(current.lowestConfidence, token.confidence);
      }
      if (skipped) current.contiguous = false;
    }
    skipped = false;
  }
  // No boundary follows the last word, so it is closed here. For an empty token list this adds
  // nothing and the result is empty.
  close(current);
  return words;
}

}  // namespace sonarelle
