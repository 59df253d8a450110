/*
 * Builds each kind of LS-EEND error through its own factory, which moves the message into the
 * shared error base, and chooses the text shown for it.
 */
#include "Diarizer/LS-EEND/LSEENDError.h"

#include <utility>

namespace sonarelle {

LSEENDError::LSEENDError(Kind kind, std::string message)
    : ComponentError("Sonarelle.LSEENDError", kind, std::move(message)) {}

LSEENDError LSEENDError::initializationFailed(std::string message) {
  return {Kind::initializationFailed, std::move(message)};
}

LSEENDError LSEENDError::inferenceFailed(std::string message) {
  return {Kind::inferenceFailed, std::move(message)};
}

LSEENDError LSEENDError::invalidInputSize(std::string message) {
  return {Kind::invalidInputSize, std::move(message)};
}

LSEENDError LSEENDError::notInitialized() { return {Kind::notInitialized, {}}; }

std::string LSEENDError::errorDescription() const {
  // This kind has no message of its own; the qualified call goes straight to the platform's text.
  if (kind() == Kind::notInitialized) return platform::Error::errorDescription();
  return message();
}

}  // namespace sonarelle
