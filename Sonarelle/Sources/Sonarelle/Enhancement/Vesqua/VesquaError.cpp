/*
 * Builds each kind of Vesqua error through its own factory and words it on request. The factories
 * fill the fields a kind does not use with 0 or an empty string, and errorDescription reads just
 * the fields that belong to its kind.
 */
#include "Enhancement/Vesqua/VesquaError.h"

#include <utility>

namespace sonarelle {

VesquaError::VesquaError(Kind kind, std::string message, long long mic, long long reference)
    : ComponentError("Sonarelle.VesquaError", kind, std::move(message)),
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
  // There is no default label, so a compiler can warn about a new kind without a text; the return
  // after the switch serves only a value outside the enum.
  switch (kind()) {
    case Kind::modelLoadingFailed: return "Failed to load Vesqua model: " + message();
    case Kind::lengthMismatch:
      return "Vesqua mic (" + std::to_string(mic_) + ") and reference (" + std::to_string(reference_) +
             ") sample counts differ";
    case Kind::modelProcessingFailed: return "Vesqua processing failed: " + message();
    case Kind::notInitialized: return "Vesqua not initialized";
  }
  return {};
}

}  // namespace sonarelle
