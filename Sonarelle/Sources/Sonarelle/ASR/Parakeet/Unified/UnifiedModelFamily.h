// UnifiedModelFamily is one of the two unified model families: the multilingual Nemotron
// family, which carries its language prompt, or the English Parakeet family. The family fixes
// the prefix of its model file names; the language changes none of them.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "ASR/Parakeet/Unified/NemotronUnifiedLanguage.h"
#include "ASR/Parakeet/Unified/UnifiedEncoderPrecision.h"
#include "ModelNames/Repo.h"

namespace sonarelle {

class UnifiedModelFamily {
 public:
  struct NemotronMultilingual {
    NemotronUnifiedLanguage language;
    bool operator==(const NemotronMultilingual&) const = default;
  };
  struct ParakeetEnglish {
    bool operator==(const ParakeetEnglish&) const = default;
  };

  static UnifiedModelFamily nemotronMultilingual(NemotronUnifiedLanguage language);
  static UnifiedModelFamily parakeetEnglish();

  // "Parakeet Unified 0.6B", or "Nemotron Unified ASR 0.6B (<language code>)".
  std::string displayName() const;
  // The streaming encoder of one encoder context: the family prefix, "_encoder_streaming_",
  // `contextSuffix` (for example "70_13_13"), then "_int8.mlmodelc" or ".mlmodelc" (fp16).
  std::string streamingEncoderFile(UnifiedEncoderPrecision precision,
                                   const std::string& contextSuffix) const;
  // The offline encoder's file: the family prefix followed by "_encoder.mlmodelc" for fp16 or
  // "_encoder_int8.mlmodelc" for int8.
  std::string offlineEncoderFile(UnifiedEncoderPrecision precision) const;
  std::string decoderFile() const;        // prefix + "_decoder.mlmodelc"
  std::string jointDecisionFile() const;  // prefix + "_joint_decision_single_step.mlmodelc"
  std::string vocab() const { return "vocab.json"; }
  std::string metadata() const { return "metadata.json"; }
  // The language's prompt id for the multilingual family; none for the English one.
  std::optional<int> promptId() const;
  Repo repo() const;  // parakeetUnified or nemotronUnified, whatever the language
  int blankIdx() const;  // 1024 (English) or 4095 (multilingual)

  // Equal when the same family and, for the multilingual family, the same language.
  bool operator==(const UnifiedModelFamily&) const = default;

  const std::variant<NemotronMultilingual, ParakeetEnglish>& value() const { return value_; }

 private:
  explicit UnifiedModelFamily(std::variant<NemotronMultilingual, ParakeetEnglish> value)
      : value_(value) {}

  // "parakeet_unified" or "nemotron_unified".
  std::string filePrefix() const;

  std::variant<NemotronMultilingual, ParakeetEnglish> value_;
};

}  // namespace sonarelle
