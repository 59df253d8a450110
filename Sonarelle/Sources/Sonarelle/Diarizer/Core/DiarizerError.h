// DiarizerError is the error of the online diarizer and of the components it runs. Only
// processingFailed carries a message, which follows its fixed prefix.
#pragma once

#include <string>

#include "Shared/ComponentError.h"

namespace sonarelle {

class DiarizerError : public ComponentError<DiarizerError> {
 public:
  enum class Kind {
    processingFailed,           // "Processing failed: " and the message
    notInitialized,             // "Diarization system not initialized. Call initialize() first."
    modelDownloadFailed,        // "Failed to download required models."
    modelCompilationFailed,     // "Failed to compile CoreML models."
    embeddingExtractionFailed,  // "Failed to extract speaker embedding from audio."
    invalidAudioData,           // "Invalid audio data provided."
    memoryAllocationFailed,     // "Failed to allocate ANE-aligned memory."
    invalidArrayBounds,         // "Array bounds exceeded for zero-copy view."
  };

  explicit DiarizerError(Kind kind, std::string message = {});
  static DiarizerError processingFailed(std::string message) {
    return DiarizerError(Kind::processingFailed, std::move(message));
  }

  std::string errorDescription() const override;
};

}  // namespace sonarelle
