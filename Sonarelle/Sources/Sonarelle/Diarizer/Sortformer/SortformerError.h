// SortformerError is the error of the Sortformer diarizers, their model step and their
// speaker-cache update. Each kind but notInitialized and invalidAudioData carries a message that
// follows the kind's fixed prefix in errorDescription().
#pragma once

#include <string>

#include "Shared/ComponentError.h"

namespace sonarelle {

class SortformerError : public ComponentError<SortformerError> {
 public:
  enum class Kind {
    modelLoadFailed,          // "Failed to load Sortformer model: "
    preprocessorFailed,       // "Preprocessor failed: "
    inferenceFailed,          // "Inference failed: "
    invalidState,             // "Invalid state: "
    configurationError,       // "Configuration error: "
    insufficientChunkLength,  // "Insufficient chunk length: "
    insufficientPredsLength,  // "Insufficient preds length: "
    notInitialized,           // fixed text, no message
    invalidAudioData,         // fixed text, no message
  };

  SortformerError(Kind kind, std::string message = {});

  static SortformerError modelLoadFailed(std::string message);
  static SortformerError inferenceFailed(std::string message);
  static SortformerError invalidState(std::string message);
  static SortformerError configurationError(std::string message);
  static SortformerError insufficientChunkLength(std::string message);
  static SortformerError insufficientPredsLength(std::string message);
  static SortformerError notInitialized();

  std::string errorDescription() const override;
};

}  // namespace sonarelle
