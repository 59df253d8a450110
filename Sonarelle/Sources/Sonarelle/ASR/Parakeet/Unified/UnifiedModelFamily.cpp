/*
 * Derives everything that depends on the model family from the variant it holds: file names,
 * repository, prompt and blank id. The file names share one prefix and differ in their endings, so
 * they must match the names in the model repository exactly. Only the display name and the prompt
 * id look at the language.
 */
#include "ASR/Parakeet/Unified/UnifiedModelFamily.h"

namespace sonarelle {

UnifiedModelFamily UnifiedModelFamily::nemotronMultilingual(NemotronUnifiedLanguage language) {
  return UnifiedModelFamily(NemotronMultilingual{language});
}

UnifiedModelFamily UnifiedModelFamily::parakeetEnglish() {
  return UnifiedModelFamily(ParakeetEnglish{});
}

std::string UnifiedModelFamily::filePrefix() const {
  return std::holds_alternative<ParakeetEnglish>(value_) ? "parakeet_unified" : "nemotron_unified";
}

std::string UnifiedModelFamily::offlineEncoderFile(UnifiedEncoderPrecision precision) const {
  // Only int8 is marked in the name: the multilingual files are
  // "nemotron_unified_encoder.mlmodelc" for fp16 and "nemotron_unified_encoder_int8.mlmodelc" for
  // int8.
  const char* ending = precision == UnifiedEncoderPrecision::fp16 ? "_encoder.mlmodelc"
                                                                  : "_encoder_int8.mlmodelc";
  return filePrefix() + ending;
}

std::string UnifiedModelFamily::displayName() const {
  // get_if gives null when the variant holds the English family, which then falls through to the
  // fixed name.
  if (const auto* multilingual = std::get_if<NemotronMultilingual>(&value_)) {
    std::string name = "Nemotron Unified ASR 0.6B (";
    name += multilingual->language.rawValue();
    name += ")";
    return name;
  }
  return "Parakeet Unified 0.6B";
}

std::string UnifiedModelFamily::streamingEncoderFile(UnifiedEncoderPrecision precision,
                                                     const std::string& contextSuffix) const {
  // English int8 with the context "70_13_13" gives
  // "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc". The suffix goes in unchecked, so
  // it has to be spelt as UnifiedConfig::contextSuffix() spells it.
  std::string name = filePrefix();
  name += "_encoder_streaming_";
  name += contextSuffix;
  name += precision == UnifiedEncoderPrecision::fp16 ? ".mlmodelc" : "_int8.mlmodelc";
  return name;
}

std::string UnifiedModelFamily::decoderFile() const { return filePrefix() + "_decoder.mlmodelc"; }

std::string UnifiedModelFamily::jointDecisionFile() const {
  return filePrefix() + "_joint_decision_single_step.mlmodelc";
}

std::optional<int> UnifiedModelFamily::promptId() const {
  if (const auto* multilingual = std::get_if<NemotronMultilingual>(&value_)) {
    return multilingual->language.promptId();
  }
  return std::nullopt;
}

Repo UnifiedModelFamily::repo() const {
  return std::holds_alternative<ParakeetEnglish>(value_) ? Repo::parakeetUnified : Repo::nemotronUnified;
}

// UnifiedConfig falls back on this when no blank id is given, and the greedy decoder then uses it
// both as its start token and as the sign to leave a frame.
int UnifiedModelFamily::blankIdx() const {
  return std::holds_alternative<ParakeetEnglish>(value_) ? 1024 : 4095;
}

}  // namespace sonarelle
