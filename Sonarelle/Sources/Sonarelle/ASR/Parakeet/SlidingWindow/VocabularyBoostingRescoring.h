// VocabularyBoostingRescoring lets a recogniser rescore with a vocabulary boosting session: it
// builds the session from the caller's vocabulary and CTC models and hands its outputs on.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/CTC/CtcModels.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyBoostingSession.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorer.h"
#include "ASR/Parakeet/SlidingWindow/SlidingWindowVocabularyRescoring.h"

namespace sonarelle {

class VocabularyBoostingRescoring : public SlidingWindowVocabularyRescoring {
 public:
  // Throws the session's errors. termCount() is the number of terms given, before the session
  // drops those without CTC tokens.
  VocabularyBoostingRescoring(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                              const std::optional<VocabularyRescorer::Config>& config,
                              const VocabularyBoostingSession::Thresholds& thresholds);

  std::optional<SlidingWindowRescoreOutput> rescore(const std::string& text,
                                                    const std::vector<TokenTiming>& tokenTimings,
                                                    const std::vector<float>& audioSamples) override;
  int termCount() const override { return termCount_; }

  const VocabularyBoostingSession& session() const { return session_; }

 private:
  VocabularyBoostingSession session_;
  int termCount_;
};

}  // namespace sonarelle
