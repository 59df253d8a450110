// TdtDecoderV2 adapts the recognition settings to the models whose blank token is 1,024 (v2 and
// the fused-front-end model); they decode with the same decoder otherwise.
#pragma once

#include "ASR/Parakeet/AsrTypes.h"

namespace sonarelle::TdtDecoderV2 {

inline constexpr int blankId = 1024;

// adaptConfigForV2 returns `config` with tdtConfig.blankId 1,024. Any other blank id makes it
// rebuild the settings through the ASRConfig initialiser, whose lower bounds apply again.
ASRConfig adaptConfigForV2(const ASRConfig& config);

}  // namespace sonarelle::TdtDecoderV2
