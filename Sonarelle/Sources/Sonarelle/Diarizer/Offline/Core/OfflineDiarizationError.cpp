#include "Diarizer/Offline/Core/OfflineDiarizationError.h"

#include <utility>

namespace sonarelle {

OfflineDiarizationError::OfflineDiarizationError(Kind kind, std::string message)
    : platform::Error("Sonarelle.OfflineDiarizationError", static_cast<long>(kind)),
      kind_(kind),
      message_(std::move(message)) {}

OfflineDiarizationError OfflineDiarizationError::noSpeechDetected() {
  return OfflineDiarizationError(Kind::noSpeechDetected, {});
}

std::string OfflineDiarizationError::errorDescription() const {
  switch (kind_) {
    case Kind::modelNotLoaded: return "Model not loaded: " + message_;
    case Kind::invalidConfiguration: return "Invalid configuration: " + message_;
    case Kind::invalidBatchSize: return "Invalid batch size: " + message_;
    case Kind::processingFailed: return "Processing failed: " + message_;
    case Kind::exportFailed: return "Failed to export data: " + message_;
    case Kind::invalidSpan: return "Invalid span: " + message_;
    case Kind::noSpeechDetected: return "No speech detected in audio";
  }
  return {};
}

std::shared_ptr<const platform::Error> OfflineDiarizationError::clone() const {
  return std::make_shared<OfflineDiarizationError>(*this);
}

}  // namespace sonarelle
