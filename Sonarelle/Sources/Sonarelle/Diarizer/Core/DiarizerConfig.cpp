/*
 * Builds the default configuration on the first call and returns that same object ever after.
 */
#include "Diarizer/Core/DiarizerConfig.h"

namespace sonarelle {

const DiarizerConfig& DiarizerConfig::default_() {
  static const DiarizerConfig config;
  return config;
}

}  // namespace sonarelle
