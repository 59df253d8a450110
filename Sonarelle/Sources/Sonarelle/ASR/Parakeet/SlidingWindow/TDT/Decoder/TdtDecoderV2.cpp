#include "ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV2.h"

namespace sonarelle::TdtDecoderV2 {

ASRConfig adaptConfigForV2(const ASRConfig& config) {
  if (config.tdtConfig().blankId == blankId) return config;
  TdtConfig tdtConfig = config.tdtConfig();
  tdtConfig.blankId = blankId;
  return ASRConfig(config.sampleRate(), tdtConfig, config.encoderHiddenSize(),
                   config.parallelChunkConcurrency(), config.streamingEnabled(),
                   config.streamingThreshold(), config.melChunkContextOverride(),
                   config.dualDecodeArbitration(), config.seamGapRepair(),
                   config.seamGapRepairMinGapSeconds(), config.seamTimingRealignment());
}

}  // namespace sonarelle::TdtDecoderV2
