#include "Diarizer/Core/DiarizerError.h"

#include <utility>

namespace sonarelle {

DiarizerError::DiarizerError(Kind kind, std::string message)
    : platform::Error("Sonarelle.DiarizerError", static_cast<long>(kind)),
      kind_(kind),
      message_(std::move(message)) {}

std::string DiarizerError::errorDescription() const {
  switch (kind_) {
    case Kind::processingFailed: return "Processing failed: " + message_;
    case Kind::notInitialized: return "Diarization system not initialized. Call initialize() first.";
    case Kind::modelDownloadFailed: return "Failed to download required models.";
    case Kind::modelCompilationFailed: return "Failed to compile CoreML models.";
    case Kind::embeddingExtractionFailed: return "Failed to extract speaker embedding from audio.";
    case Kind::invalidAudioData: return "Invalid audio data provided.";
    case Kind::memoryAllocationFailed: return "Failed to allocate ANE-aligned memory.";
    case Kind::invalidArrayBounds: return "Array bounds exceeded for zero-copy view.";
  }
  return {};
}

std::shared_ptr<const platform::Error> DiarizerError::clone() const {
  return std::make_shared<DiarizerError>(*this);
}

}  // namespace sonarelle
