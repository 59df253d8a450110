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
  const char* ending = precision == UnifiedEncoderPrecision::fp16 ? "_encoder.mlmodelc"
                                                                  : "_encoder_int8.mlmodelc";
  return filePrefix() + ending;
}

}  // namespace sonarelle
