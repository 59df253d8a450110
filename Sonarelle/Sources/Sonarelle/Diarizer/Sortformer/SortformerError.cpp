/*
 * Builds the Sortformer errors and turns them into readable text. The factories pair a kind with
 * its message, the constructor hands both to ComponentError under a fixed domain string, and
 * errorDescription later puts the kind's prefix in front of the stored message.
 */
#include "Diarizer/Sortformer/SortformerError.h"

#include <utility>

namespace sonarelle {

SortformerError::SortformerError(Kind kind, std::string message)
    : ComponentError("Sonarelle.SortformerError", kind, std::move(message)) {}

// The braced return relies on the constructor not being explicit; marking it explicit would stop
// this and the similar factories from compiling.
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

// The message stays at its empty default, because errorDescription gives this kind a fixed
// sentence and ignores any message.
SortformerError SortformerError::notInitialized() {
  return SortformerError(Kind::notInitialized);
}

std::string SortformerError::errorDescription() const {
  switch (kind()) {
    case Kind::modelLoadFailed: return "Failed to load Sortformer model: " + message();
    case Kind::preprocessorFailed: return "Preprocessor failed: " + message();
    case Kind::inferenceFailed: return "Inference failed: " + message();
    case Kind::invalidState: return "Invalid state: " + message();
    case Kind::configurationError: return "Configuration error: " + message();
    case Kind::insufficientChunkLength: return "Insufficient chunk length: " + message();
    case Kind::insufficientPredsLength: return "Insufficient preds length: " + message();
    case Kind::notInitialized:
      return "Sortformer diarizer not initialized. Call initialize() first.";
    case Kind::invalidAudioData: return "Invalid audio data provided.";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so compilers that
  // check enum coverage can warn when a new kind lacks a text.
  return {};
}

}  // namespace sonarelle
