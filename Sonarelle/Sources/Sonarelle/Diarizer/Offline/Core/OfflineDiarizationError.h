// OfflineDiarizationError is the error every stage of the offline diarization pipeline throws.
// Each kind but noSpeechDetected carries a message that follows the kind's fixed prefix.
#pragma once

#include <string>

#include "Shared/ComponentError.h"

namespace sonarelle {

class OfflineDiarizationError : public ComponentError<OfflineDiarizationError> {
 public:
  enum class Kind {
    modelNotLoaded,        // "Model not loaded: "
    invalidConfiguration,  // "Invalid configuration: "
    invalidBatchSize,      // "Invalid batch size: "
    processingFailed,      // "Processing failed: "
    exportFailed,          // "Failed to export data: "
    invalidSpan,           // "Invalid span: "
    noSpeechDetected,      // "No speech detected in audio", no message
  };

  OfflineDiarizationError(Kind kind, std::string message);
  // noSpeechDetected.
  static OfflineDiarizationError noSpeechDetected();

  std::string errorDescription() const override;
};

}  // namespace sonarelle
