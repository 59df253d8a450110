#include "Diarizer/Sortformer/SortformerError.h"

#include <utility>

namespace sonarelle {

SortformerError::SortformerError(Kind kind, std::string message)
    : platform::Error("Sonarelle.SortformerError", static_cast<long>(kind)),
      kind_(kind),
      message_(std::move(message)) {}

SortformerError SortformerError::modelLoadFailed(std::string message) {
  return {Kind::modelLoadFailed, std::move(message)};
}

SortformerError SortformerError::inferenceFailed(std::string message) {
  return {Kind::inferenceFailed, std::move(message)};
}

SortformerError SortformerError::invalidState(std::string message) {
  return {Kind::invalidState, std::move(message)};
}

SortformerError SortformerError::configurationError(std::string message) {
  return {Kind::configurationError, std::move(message)};
}

SortformerError SortformerError::insufficientChunkLength(std::string message) {
  return {Kind::insufficientChunkLength, std::move(message)};
}

SortformerError SortformerError::insufficientPredsLength(std::string message) {
  return {Kind::insufficientPredsLength, std::move(message)};
}

SortformerError SortformerError::notInitialized() {
  return SortformerError(Kind::notInitialized);
}

std::string SortformerError::errorDescription() const {
  switch (kind_) {
    case Kind::modelLoadFailed: return "Failed to load Sortformer model: " + message_;
    case Kind::preprocessorFailed: return "Preprocessor failed: " + message_;
    case Kind::inferenceFailed: return "Inference failed: " + message_;
    case Kind::invalidState: return "Invalid state: " + message_;
    case Kind::configurationError: return "Configuration error: " + message_;
    case Kind::insufficientChunkLength: return "Insufficient chunk length: " + message_;
    case Kind::insufficientPredsLength: return "Insufficient preds length: " + message_;
    case Kind::notInitialized:
      return "Sortformer diarizer not initialized. Call initialize() first.";
    case Kind::invalidAudioData: return "Invalid audio data provided.";
  }
  return {};
}

std::shared_ptr<const platform::Error> SortformerError::clone() const {
  return std::make_shared<SortformerError>(*this);
}

}  // namespace sonarelle
