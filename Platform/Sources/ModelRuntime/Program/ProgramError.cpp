/*
 * Builds the load and prediction errors: both load errors share a base that formats the place, and
 * they differ in the prefix put before it and in the type their clone returns.
 */
#include "ProgramError.h"

namespace platform::mil {

LocatedModelError::LocatedModelError(std::string file, int line, std::string message)
    : Error(kModelErrorDomain, 0), file_(std::move(file)), line_(line), message_(std::move(message)) {}

std::string LocatedModelError::place() const {
  std::string text = file_;
  if (line_ > 0) text.append(":").append(std::to_string(line_));
  return text.append(": ").append(message_);
}

ModelFormatError::ModelFormatError(std::string file, int line, std::string message)
    : LocatedModelError(std::move(file), line, std::move(message)) {}

std::string ModelFormatError::errorDescription() const { return "Invalid model: " + place(); }

std::shared_ptr<const Error> ModelFormatError::clone() const {
  // Copies the full derived object, so a holder of the base pointer keeps this type's text and
  // place.
  return std::make_shared<ModelFormatError>(*this);
}

UnsupportedModelError::UnsupportedModelError(std::string file, int line, std::string message)
    : LocatedModelError(std::move(file), line, std::move(message)) {}

std::string UnsupportedModelError::errorDescription() const {
  return "The model is valid but not supported by this runtime: " + place();
}

std::shared_ptr<const Error> UnsupportedModelError::clone() const {
  return std::make_shared<UnsupportedModelError>(*this);
}

// The code separates failed (0) from the other kinds (1); kind() keeps the exact one.
PredictionError::PredictionError(Kind kind, std::string message)
    : Error(kModelErrorDomain, kind == Kind::failed ? 0 : 1), kind_(kind), message_(std::move(message)) {}

std::string PredictionError::errorDescription() const { return message_; }

std::shared_ptr<const Error> PredictionError::clone() const {
  return std::make_shared<PredictionError>(*this);
}

}  // namespace platform::mil
