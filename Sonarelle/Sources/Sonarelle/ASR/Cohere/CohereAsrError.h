// CohereAsrError is the Cohere recogniser's own error: models that are missing or of the wrong
// shape, encoder and decoder outputs that are missing, and audio too short to transcribe. Every
// case carries one text; the description is the case's prefix followed by it.
#pragma once

#include <string>

#include "Shared/ComponentError.h"

namespace sonarelle {

class CohereAsrError : public ComponentError<CohereAsrError> {
 public:
  enum class Kind {
    modelNotFound,     // "Model not found: "
    encodingFailed,    // "Encoding failed: "
    decodingFailed,    // "Decoding failed: "
    invalidInput,      // "Invalid input: "
    generationFailed,  // "Generation failed: "; for callers, the pipeline never throws it
  };

  static CohereAsrError modelNotFound(std::string message);
  static CohereAsrError encodingFailed(std::string message);
  static CohereAsrError decodingFailed(std::string message);
  static CohereAsrError invalidInput(std::string message);
  static CohereAsrError generationFailed(std::string message);

  std::string errorDescription() const override;

 private:
  CohereAsrError(Kind kind, std::string message);
};

}  // namespace sonarelle
