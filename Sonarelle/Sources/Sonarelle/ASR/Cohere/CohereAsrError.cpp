/*
 * Builds the errors of the Cohere recogniser through one factory per kind and turns each into
 * readable text.
 */
#include "ASR/Cohere/CohereAsrError.h"

#include <utility>

namespace sonarelle {

// The domain string is fixed here and the kind is handed to the base class, which errorDescription
// later asks for both kind and message.
CohereAsrError::CohereAsrError(Kind kind, std::string message)
    : ComponentError("Sonarelle.CohereAsrError", kind, std::move(message)) {}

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

// The prefix is added only when the description is asked for, so message() stays bare. A kind
// outside the switch yields the message alone.
std::string CohereAsrError::errorDescription() const {
  switch (kind()) {
    case Kind::modelNotFound: return "Model not found: " + message();
    case Kind::encodingFailed: return "Encoding failed: " + message();
    case Kind::decodingFailed: return "Decoding failed: " + message();
    case Kind::invalidInput: return "Invalid input: " + message();
    case Kind::generationFailed: return "Generation failed: " + message();
  }
  return message();
}

}  // namespace sonarelle
