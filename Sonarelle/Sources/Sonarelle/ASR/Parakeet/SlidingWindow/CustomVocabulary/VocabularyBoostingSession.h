// VocabularyBoostingSession applies a user's custom vocabulary to a transcript a recogniser has
// already decoded. Made once per vocabulary (terms without CTC ids are tokenised here, terms that
// give no tokens dropped), it takes each finished text with its token timings and the audio
// behind them, runs the CTC spotting models over the audio through the keyword spotter, lets the
// rescorer replace words where the CTC evidence favours a term, and reports the terms the
// spotter heard.
//
// A session is an immutable value: rescore leaves it unchanged, and any number of calls may run
// at once on copies of one session (they share only the read-only models and tokenizer).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ASR/Parakeet/AsrTypes.h"
#include "ASR/Parakeet/SlidingWindow/CTC/CtcKeywordSpotter.h"
#include "ASR/Parakeet/SlidingWindow/CTC/CtcModels.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorer.h"
#include "Shared/AppLogger.h"

namespace sonarelle {

class VocabularyBoostingSession {
 public:
  // The caller's thresholds. Absent optionals take the vocabulary-size tier's values.
  struct Thresholds {
    static constexpr float defaultDetectionMinScore = -6.5f;

    std::optional<float> cbw = std::nullopt;            // base boost weight
    std::optional<float> minSimilarity = std::nullopt;  // similarity floor of candidate words
    double marginSeconds = 0.5;          // seconds searched around a span
    float detectionMinScore = defaultDetectionMinScore;  // lowest spotter score counted as heard

    // No cbw or similarity floor, a margin of 0.5 s and detections from −6.5.
    static Thresholds default_() { return {}; }

    friend bool operator==(const Thresholds&, const Thresholds&) = default;
  };

  // Prepares the vocabulary (with the tokenizer of the variant's default CTC model folder when a
  // term lacks CTC ids), builds the spotter over `ctcModels` (blank id: the size of their
  // vocabulary) and the rescorer, which loads its own tokenizer from that folder. `config`
  // defaults to VocabularyRescorer::Config::default_(). Throws AsrModelsError::loadingFailed for
  // models with an empty vocabulary and CtcTokenizer::Error when a tokenizer cannot be loaded.
  VocabularyBoostingSession(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                            const std::optional<VocabularyRescorer::Config>& config,
                            const Thresholds& thresholds);

  // rescore corrects `text`, whose token times are seconds from the first of `audioSamples`
  // (16 kHz mono). Absent when there is nothing to report: no timings or audio, no
  // log-probabilities, or nothing replaced and no term detected. Otherwise the corrected text
  // (the input when nothing changed), the applied replacements and the detected terms (each
  // once, by first start, scores from detectionMinScore). Never throws: a failing spotter is a
  // warning and an absent result.
  std::optional<VocabularyRescorer::RescoreOutput> rescore(const std::string& text,
                                                           const std::vector<TokenTiming>& tokenTimings,
                                                           const std::vector<float>& audioSamples) const;

  // Whether rescoring `text` could find a candidate at all; runs no model.
  bool hasCTCRescoringCandidates(const std::string& text, const std::vector<TokenTiming>& tokenTimings) const;

  // The configuration of recognisers that pass none (the unified ones): built once per process,
  // thread-safely, from SONEL_CBW_TAPER_PIVOT, SONEL_CBW_TAPER_EXP and SONEL_SPOTTER_RESCUE, with
  // rescue similarities 0.3 and 0.5 and no confident-word gate.
  static const VocabularyRescorer::Config& itnDefaultConfig();

  const AppLogger& logger() const { return logger_; }
  // The usable vocabulary: every term carries CTC token ids.
  const CustomVocabularyContext& vocabulary() const { return vocabulary_; }
  const Thresholds& thresholds() const { return thresholds_; }
  const CtcKeywordSpotter& spotter() const { return spotter_; }
  const VocabularyRescorer& rescorer() const { return rescorer_; }
  const ContextBiasingConstants::VocabSizeConfig& vocabSizeConfig() const { return vocabSizeConfig_; }

  // The boost weight handed to the rescorer: thresholds' cbw, else the tier's.
  float effectiveCbw() const;
  // The similarity floor handed to the rescorer: the larger of the vocabulary's and (thresholds'
  // floor, else the tier's).
  float effectiveMinSimilarity() const;

 private:
  struct Prepared;
  VocabularyBoostingSession(Prepared prepared, const std::optional<VocabularyRescorer::Config>& config,
                            const Thresholds& thresholds);
  static Prepared prepare(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                          const AppLogger& logger);

  // The texts of the detections scoring at least `minScore`, in order of start, each term once
  // by its lower-cased text (the first spelling kept).
  std::vector<std::string> detectedTermTexts(const std::vector<CtcKeywordSpotter::TermHit>& hits,
                                             double frameDuration, float minScore) const;

  AppLogger logger_;
  CustomVocabularyContext vocabulary_;
  Thresholds thresholds_;
  CtcKeywordSpotter spotter_;
  VocabularyRescorer rescorer_;
  ContextBiasingConstants::VocabSizeConfig vocabSizeConfig_;
};

}  // namespace sonarelle
