// RnntDecoderError is the error of the end-of-utterance recogniser's RNNT decoder: a model output
// without a feature the decoder reads.
#pragma once

#include <string>

#include "Shared/ComponentError.h"

namespace sonarelle {

class RnntDecoderError : public ComponentError<RnntDecoderError> {
 public:
  enum class Kind { missingOutput };

  // "RNNT decoder missing expected output: " + name.
  static RnntDecoderError missingOutput(std::string name);

  const std::string& name() const { return message(); }

  std::string errorDescription() const override;

 private:
  RnntDecoderError(Kind kind, std::string name);
};

}  // namespace sonarelle
