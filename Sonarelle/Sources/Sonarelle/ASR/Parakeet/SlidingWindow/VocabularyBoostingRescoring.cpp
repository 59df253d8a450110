/*
 * Passes each rescore request straight to the owned session and repacks its answer as the
 * recogniser's output type, adding no decisions of its own.
 */
#include "ASR/Parakeet/SlidingWindow/VocabularyBoostingRescoring.h"

#include <utility>

namespace sonarelle {

VocabularyBoostingRescoring::VocabularyBoostingRescoring(const CustomVocabularyContext& vocabulary,
                                                         const CtcModels& ctcModels,
                                                         const std::optional<VocabularyRescorer::Config>& config,
                                                         const VocabularyBoostingSession::Thresholds& thresholds)
    : session_(vocabulary, ctcModels, config, thresholds), termCount_(static_cast<int>(vocabulary.terms.size())) {}

// An empty result from the session stays empty, so the caller can tell "no rescoring" from an
// output whose wasModified is false.
std::optional<SlidingWindowRescoreOutput> VocabularyBoostingRescoring::rescore(
    const std::string& text, const std::vector<TokenTiming>& tokenTimings, const std::vector<float>& audioSamples) {
  std::optional<VocabularyRescorer::RescoreOutput> output = session_.rescore(text, tokenTimings, audioSamples);
  if (!output) return std::nullopt;
  // The values are given by position, so their order must match SlidingWindowRescoreOutput.
  return SlidingWindowRescoreOutput{std::move(output->text), std::move(output->replacements), output->wasModified,
                                    std::move(output->detectedTerms)};
}

}  // namespace sonarelle
