// OfflineDiarizationError is the error every stage of the offline diarization pipeline throws.
// Each kind but noSpeechDetected carries a message that follows the kind's fixed prefix.
#pragma once

#include <memory>
#include <string>

#include "Foundation/Error.h"

namespace sonarelle {

class OfflineDiarizationError : public platform::Error {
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

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  std::string errorDescription() const override;
  std::shared_ptr<const platform::Error> clone() const override;

 private:
  Kind kind_;
  std::string message_;
};

}  // namespace sonarelle
