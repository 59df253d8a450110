// RnntDecoderError is the error of the end-of-utterance recogniser's RNNT decoder: a model output
// without a feature the decoder reads.
#pragma once

#include <memory>
#include <string>

#include "Foundation/Error.h"

namespace sonarelle {

class RnntDecoderError : public platform::Error {
 public:
  enum class Kind { missingOutput };

  // "RNNT decoder missing expected output: " + name.
  static RnntDecoderError missingOutput(std::string name);

  Kind kind() const { return kind_; }
  const std::string& name() const { return name_; }

  std::string errorDescription() const override;
  std::shared_ptr<const platform::Error> clone() const override;

 private:
  RnntDecoderError(Kind kind, std::string name);

  Kind kind_;
  std::string name_;
};

}  // namespace sonarelle
