// LSEENDError is the error of the LS-EEND diarizer, its model and its feature provider. Every
// kind but notInitialized carries a message, which is the whole of its description.
#pragma once

#include <memory>
#include <string>

#include "Foundation/Error.h"

namespace sonarelle {

class LSEENDError : public platform::Error {
 public:
  enum class Kind {
    initializationFailed,  // loading the model or reading its geometry
    inferenceFailed,       // a model step whose output cannot be read
    invalidInputSize,      // a step input of another size than the model's
    notInitialized,        // a diarizer operation before a model is loaded; no message
  };

  static LSEENDError initializationFailed(std::string message);
  static LSEENDError inferenceFailed(std::string message);
  static LSEENDError invalidInputSize(std::string message);
  static LSEENDError notInitialized();

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // The message; notInitialized has the platform's generic text.
  std::string errorDescription() const override;
  std::shared_ptr<const platform::Error> clone() const override;

 private:
  LSEENDError(Kind kind, std::string message);

  Kind kind_;
  std::string message_;
};

}  // namespace sonarelle
