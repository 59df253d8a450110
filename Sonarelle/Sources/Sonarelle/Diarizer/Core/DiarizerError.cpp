/*
 * Turns each error kind into its user-facing text and passes the kind and message on to the shared
 * error base.
 */
#include "Diarizer/Core/DiarizerError.h"

#include <utility>

namespace sonarelle {

DiarizerError::DiarizerError(Kind kind, std::string message)
    : ComponentError("Sonarelle.DiarizerError", kind, std::move(message)) {}

std::string DiarizerError::errorDescription() const {
  switch (kind()) {
    // The one case that reads message(); a message given with another kind does not show in the
    // description.
    case Kind::processingFailed: return "Processing failed: " + message();
    case Kind::notInitialized: return "Diarization system not initialized. Call initialize() first.";
    case Kind::modelDownloadFailed: return "Failed to download required models.";
    case Kind::modelCompilationFailed: return "Failed to compile CoreML models.";
    case Kind::embeddingExtractionFailed: return "Failed to extract speaker embedding from audio.";
    case Kind::invalidAudioData: return "Invalid audio data provided.";
    case Kind::memoryAllocationFailed: return "Failed to allocate ANE-aligned memory.";
    case Kind::invalidArrayBounds: return "Array bounds exceeded for zero-copy view.";
  }
  // Reached only if kind() holds a value outside the enumeration, since each enumerator returns
  // above.
  return {};
}

}  // namespace sonarelle
