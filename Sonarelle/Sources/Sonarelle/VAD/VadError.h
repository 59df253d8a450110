// VadError is the error of the recurrent voice activity detector VadManager.
#pragma once

#include <string>

#include "Shared/ComponentError.h"

namespace sonarelle {

class VadError : public ComponentError<VadError> {
 public:
  enum class Kind {
    modelProcessingFailed,  // "Model processing failed: " + message
    notInitialized,         // "VAD system not initialized"
    modelLoadingFailed,     // "Failed to load VAD model"
  };

  static VadError modelProcessingFailed(std::string message);
  // The kinds without a message.
  explicit VadError(Kind kind);

  std::string errorDescription() const override;

 private:
  VadError(Kind kind, std::string message);
};

}  // namespace sonarelle
