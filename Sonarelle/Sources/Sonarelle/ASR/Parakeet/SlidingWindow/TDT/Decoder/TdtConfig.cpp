/*
 * Builds the default settings on the first call, thread-safely, and shares them.
 */
#include "ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtConfig.h"

namespace sonarelle {

const TdtConfig& TdtConfig::default_() {
  static const TdtConfig config;
  return config;
}

}  // namespace sonarelle
