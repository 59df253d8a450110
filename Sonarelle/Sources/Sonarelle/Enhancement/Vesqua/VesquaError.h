// VesquaError is the error of Vesqua voice enhancement (VesquaManager, VesquaStream).
#pragma once

#include <string>

#include "Shared/ComponentError.h"

namespace sonarelle {

class VesquaError : public ComponentError<VesquaError> {
 public:
  enum class Kind {
    modelLoadingFailed,     // "Failed to load Vesqua model: " + message
    lengthMismatch,         // "Vesqua mic (<mic>) and reference (<reference>) sample counts differ"
    modelProcessingFailed,  // "Vesqua processing failed: " + message
    notInitialized,         // "Vesqua not initialized"
  };

  static VesquaError modelLoadingFailed(std::string message);
  static VesquaError lengthMismatch(long long mic, long long reference);
  static VesquaError modelProcessingFailed(std::string message);
  static VesquaError notInitialized();

  // The sample counts of lengthMismatch; 0 otherwise.
  long long mic() const { return mic_; }
  long long reference() const { return reference_; }

  std::string errorDescription() const override;

 private:
  VesquaError(Kind kind, std::string message, long long mic, long long reference);

  long long mic_;
  long long reference_;
};

}  // namespace sonarelle
