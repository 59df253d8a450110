// LSEENDError is the error of the LS-EEND diarizer, its model and its feature provider. Every
// kind but notInitialized carries a message, which is the whole of its description.
#pragma once

#include <string>

#include "Shared/ComponentError.h"

namespace sonarelle {

class LSEENDError : public ComponentError<LSEENDError> {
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

  // The message; notInitialized has the platform's generic text.
  std::string errorDescription() const override;

 private:
  LSEENDError(Kind kind, std::string message);
};

}  // namespace sonarelle
