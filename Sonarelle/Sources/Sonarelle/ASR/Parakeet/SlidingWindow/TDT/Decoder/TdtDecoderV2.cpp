/*
 * Swaps the blank id on a copy of the TDT settings and rebuilds the recognition settings around
 * it.
 */
#include "ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV2.h"

#include <utility>

namespace sonarelle::TdtDecoderV2 {

ASRConfig adaptConfigForV2(const ASRConfig& config) {
  if (config.tdtConfig().blankId == blankId) return config;
  TdtConfig tdtConfig = config.tdtConfig();
  tdtConfig.blankId = blankId;
  return config.withTdtConfig(std::move(tdtConfig));
}

}  // namespace sonarelle::TdtDecoderV2
