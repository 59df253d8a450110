#include "VAD/VadError.h"

#include <utility>

namespace sonarelle {

VadError::VadError(Kind kind) : VadError(kind, {}) {}

VadError::VadError(Kind kind, std::string message)
    : platform::Error("Sonarelle.VadError", static_cast<long>(kind)),
      kind_(kind),
      message_(std::move(message)) {}

VadError VadError::modelProcessingFailed(std::string message) {
  return VadError(Kind::modelProcessingFailed, std::move(message));
}

std::string VadError::errorDescription() const {
  switch (kind_) {
    case Kind::modelProcessingFailed: return "Model processing failed: " + message_;
    case Kind::notInitialized: return "VAD system not initialized";
    case Kind::modelLoadingFailed: return "Failed to load VAD model";
  }
  return {};
}

std::shared_ptr<const platform::Error> VadError::clone() const {
  return std::make_shared<VadError>(*this);
}

}  // namespace sonarelle
