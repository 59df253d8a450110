/*
 * Builds the detector's errors and words them by kind, with both public ways of making one ending
 * in the private constructor that fills ComponentError.
 */
#include "VAD/VadError.h"

#include <utility>

namespace sonarelle {

VadError::VadError(Kind kind) : VadError(kind, {}) {}

VadError::VadError(Kind kind, std::string message)
    : ComponentError("Sonarelle.VadError", kind, std::move(message)) {}

VadError VadError::modelProcessingFailed(std::string message) {
  return VadError(Kind::modelProcessingFailed, std::move(message));
}

std::string VadError::errorDescription() const {
  switch (kind()) {
    case Kind::modelProcessingFailed: return "Model processing failed: " + message();
    case Kind::notInitialized: return "VAD system not initialized";
    case Kind::modelLoadingFailed: return "Failed to load VAD model";
  }
  // Reached only by a value outside the three kinds; with no default label, compilers can warn
  // about an unhandled new kind.
  return {};
}

}  // namespace sonarelle
