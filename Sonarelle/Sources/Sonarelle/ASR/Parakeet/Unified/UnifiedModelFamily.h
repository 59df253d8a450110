// UnifiedModelFamily is one of the two unified model families: the multilingual Nemotron
// family, which carries its language prompt, or the English Parakeet family. The family fixes
// the prefix of its model file names; the language changes none of them.
#pragma once

#include <string>
#include <variant>

#include "ASR/Parakeet/Unified/NemotronUnifiedLanguage.h"
#include "ASR/Parakeet/Unified/UnifiedEncoderPrecision.h"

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

  // The offline encoder's file: the family prefix followed by "_encoder.mlmodelc" for fp16 or
  // "_encoder_int8.mlmodelc" for int8.
  std::string offlineEncoderFile(UnifiedEncoderPrecision precision) const;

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
