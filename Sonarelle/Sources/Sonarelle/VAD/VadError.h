// VadError is the error of the recurrent voice activity detector VadManager.
#pragma once

#include <memory>
#include <string>

#include "Foundation/Error.h"

namespace sonarelle {

class VadError : public platform::Error {
 public:
  enum class Kind {
    modelProcessingFailed,  // "Model processing failed: " + message
    notInitialized,         // "VAD system not initialized"
    modelLoadingFailed,     // "Failed to load VAD model"
  };

  static VadError modelProcessingFailed(std::string message);
  // The kinds without a message.
  explicit VadError(Kind kind);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  std::string errorDescription() const override;
  std::shared_ptr<const platform::Error> clone() const override;

 private:
  VadError(Kind kind, std::string message);

  Kind kind_;
  std::string message_;
};

}  // namespace sonarelle
