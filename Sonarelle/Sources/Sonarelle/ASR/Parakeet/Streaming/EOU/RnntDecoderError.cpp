/*
 * Keeps only the feature name as the base class's message, so name() can return it bare while
 * errorDescription() adds the prefix on demand.
 */
#include "ASR/Parakeet/Streaming/EOU/RnntDecoderError.h"

namespace sonarelle {

RnntDecoderError::RnntDecoderError(Kind kind, std::string name)
    : ComponentError("Sonarelle.RnntDecoderError", kind, std::move(name)) {}

RnntDecoderError RnntDecoderError::missingOutput(std::string name) {
  return RnntDecoderError(Kind::missingOutput, std::move(name));
}

std::string RnntDecoderError::errorDescription() const {
  return "RNNT decoder missing expected output: " + message();
}

}  // namespace sonarelle
