#include "ASR/Cohere/CohereAsrError.h"

#include <utility>

namespace sonarelle {

CohereAsrError::CohereAsrError(Kind kind, std::string message)
    : Error("Sonarelle.CohereAsrError", static_cast<long>(kind)),
      kind_(kind),
      message_(std::move(message)) {}

CohereAsrError CohereAsrError::modelNotFound(std::string message) {
  return CohereAsrError(Kind::modelNotFound, std::move(message));
}

CohereAsrError CohereAsrError::encodingFailed(std::string message) {
  return CohereAsrError(Kind::encodingFailed, std::move(message));
}

CohereAsrError CohereAsrError::decodingFailed(std::string message) {
  return CohereAsrError(Kind::decodingFailed, std::move(message));
}

CohereAsrError CohereAsrError::invalidInput(std::string message) {
  return CohereAsrError(Kind::invalidInput, std::move(message));
}

CohereAsrError CohereAsrError::generationFailed(std::string message) {
  return CohereAsrError(Kind::generationFailed, std::move(message));
}

std::string CohereAsrError::errorDescription() const {
  switch (kind_) {
    case Kind::modelNotFound: return "Model not found: " + message_;
    case Kind::encodingFailed: return "Encoding failed: " + message_;
    case Kind::decodingFailed: return "Decoding failed: " + message_;
    case Kind::invalidInput: return "Invalid input: " + message_;
    case Kind::generationFailed: return "Generation failed: " + message_;
  }
  return message_;
}

std::shared_ptr<const platform::Error> CohereAsrError::clone() const {
  return std::make_shared<CohereAsrError>(*this);
}

}  // namespace sonarelle
