#include "Diarizer/LS-EEND/LSEENDError.h"

#include <utility>

namespace sonarelle {

LSEENDError::LSEENDError(Kind kind, std::string message)
    : platform::Error("Sonarelle.LSEENDError", static_cast<long>(kind)),
      kind_(kind),
      message_(std::move(message)) {}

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
  if (kind_ == Kind::notInitialized) return platform::Error::errorDescription();
  return message_;
}

std::shared_ptr<const platform::Error> LSEENDError::clone() const {
  return std::make_shared<LSEENDError>(*this);
}

}  // namespace sonarelle
