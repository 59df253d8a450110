/*
 * Builds the two configuration values that depend on the caller's choice: a prompt, whose language
 * pair is checked before any token is laid out, and a segmentation preset in which just the
 * closing silence varies.
 */
#include "ASR/Canary/CanaryConfig.h"

#include <limits>
#include <string>

#include "ASR/Parakeet/AsrTypes.h"

namespace sonarelle::CanaryConfig {

std::vector<std::int32_t> makePrompt(CanaryLanguage source, CanaryLanguage target, bool pnc) {
  if (target != CanaryLanguage::english && source != CanaryLanguage::english && source != target) {
    std::string message = "canary-1b-v2 only supports translation to or from English; ";
    message.append(source.rawValue()).append("\u2192").append(target.rawValue());
    message.append(" is not a trained task");
    throw ASRError::processingFailed(message);
  }
  // English to German with pnc gives 16053, 7, 4, 16, 64, 78, 5, 9, 11, 13.
  return {16053, 7, 4, 16, source.tokenId(), target.tokenId(), pnc ? 5 : 6, 9, 11, 13};
}

VadSegmentationConfig vadSegmentation(double minSilence) {
  return VadSegmentationConfig(0.15, minSilence, std::numeric_limits<double>::infinity(), 0.1, 0.3f,
                               std::nullopt, 0.15f, 0.098, true);
}

}  // namespace sonarelle::CanaryConfig
