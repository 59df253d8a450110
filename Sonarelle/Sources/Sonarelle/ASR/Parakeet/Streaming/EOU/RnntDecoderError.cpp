#include "ASR/Parakeet/Streaming/EOU/RnntDecoderError.h"

namespace sonarelle {

RnntDecoderError::RnntDecoderError(Kind kind, std::string name)
    : Error("Sonarelle.RnntDecoderError", static_cast<long>(kind)), kind_(kind), name_(std::move(name)) {}

RnntDecoderError RnntDecoderError::missingOutput(std::string name) {
  return RnntDecoderError(Kind::missingOutput, std::move(name));
}

std::string RnntDecoderError::errorDescription() const {
  return "RNNT decoder missing expected output: " + name_;
}

std::shared_ptr<const platform::Error> RnntDecoderError::clone() const {
  return std::make_shared<RnntDecoderError>(*this);
}

}  // namespace sonarelle
