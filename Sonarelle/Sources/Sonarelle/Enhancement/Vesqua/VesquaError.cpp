#include "Enhancement/Vesqua/VesquaError.h"

#include <utility>

namespace sonarelle {

VesquaError::VesquaError(Kind kind, std::string message, long long mic, long long reference)
    : platform::Error("Sonarelle.VesquaError", static_cast<long>(kind)),
      kind_(kind),
      message_(std::move(message)),
      mic_(mic),
      reference_(reference) {}

VesquaError VesquaError::modelLoadingFailed(std::string message) {
  return VesquaError(Kind::modelLoadingFailed, std::move(message), 0, 0);
}

VesquaError VesquaError::lengthMismatch(long long mic, long long reference) {
  return VesquaError(Kind::lengthMismatch, {}, mic, reference);
}

VesquaError VesquaError::modelProcessingFailed(std::string message) {
  return VesquaError(Kind::modelProcessingFailed, std::move(message), 0, 0);
}

VesquaError VesquaError::notInitialized() { return VesquaError(Kind::notInitialized, {}, 0, 0); }

std::string VesquaError::errorDescription() const {
  switch (kind_) {
    case Kind::modelLoadingFailed: return "Failed to load Vesqua model: " + message_;
    case Kind::lengthMismatch:
      return "Vesqua mic (" + std::to_string(mic_) + ") and reference (" + std::to_string(reference_) +
             ") sample counts differ";
    case Kind::modelProcessingFailed: return "Vesqua processing failed: " + message_;
    case Kind::notInitialized: return "Vesqua not initialized";
  }
  return {};
}

std::shared_ptr<const platform::Error> VesquaError::clone() const {
  return std::make_shared<VesquaError>(*this);
}

}  // namespace sonarelle
