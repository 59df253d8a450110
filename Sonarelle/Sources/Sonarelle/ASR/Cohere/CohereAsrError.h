// CohereAsrError is the Cohere recogniser's own error: models that are missing or of the wrong
// shape, encoder and decoder outputs that are missing, and audio too short to transcribe. Every
// case carries one text; the description is the case's prefix followed by it.
#pragma once

#include <memory>
#include <string>

#include "Foundation/Error.h"

namespace sonarelle {

class CohereAsrError : public platform::Error {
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

  Kind kind() const { return kind_; }
  // The case's text, without the prefix.
  const std::string& message() const { return message_; }

  std::string errorDescription() const override;
  std::shared_ptr<const platform::Error> clone() const override;

 private:
  CohereAsrError(Kind kind, std::string message);

  Kind kind_;
  std::string message_;
};

}  // namespace sonarelle
