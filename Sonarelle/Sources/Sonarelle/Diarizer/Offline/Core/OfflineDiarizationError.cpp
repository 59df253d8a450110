/*
 * Builds the errors of the offline diarization stages and turns each kind into readable text. The
 * kind picks a fixed prefix and the stored message follows it, except for missing speech, whose
 * sentence stands alone.
 */
#include "Diarizer/Offline/Core/OfflineDiarizationError.h"

#include <utility>

namespace sonarelle {

OfflineDiarizationError::OfflineDiarizationError(Kind kind, std::string message)
    : ComponentError("Sonarelle.OfflineDiarizationError", kind, std::move(message)) {}

OfflineDiarizationError OfflineDiarizationError::noSpeechDetected() {
  return OfflineDiarizationError(Kind::noSpeechDetected, {});
}

std::string OfflineDiarizationError::errorDescription() const {
  switch (kind()) {
    case Kind::modelNotLoaded: return "Model not loaded: " + message();
    case Kind::invalidConfiguration: return "Invalid configuration: " + message();
    case Kind::invalidBatchSize: return "Invalid batch size: " + message();
    case Kind::processingFailed: return "Processing failed: " + message();
    case Kind::exportFailed: return "Failed to export data: " + message();
    case Kind::invalidSpan: return "Invalid span: " + message();
    case Kind::noSpeechDetected: return "No speech detected in audio";
  }
  // Reached only when kind() holds a value outside the enumerators; the switch has no default, so
  // a new kind needs its own case or its description is empty.
  return {};
}

}  // namespace sonarelle
