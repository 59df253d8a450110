#include "ProgramError.h"

namespace platform::mil {

namespace {

std::string located(const std::string& file, int line) {
  return line > 0 ? file + ":" + std::to_string(line) : file;
}

}  // namespace

ModelFormatError::ModelFormatError(std::string file, int line, std::string message)
    : Error(kModelErrorDomain, 0), file_(std::move(file)), line_(line), message_(std::move(message)) {}

std::string ModelFormatError::errorDescription() const {
  return "Invalid model: " + located(file_, line_) + ": " + message_;
}

std::shared_ptr<const Error> ModelFormatError::clone() const {
  return std::make_shared<ModelFormatError>(*this);
}

UnsupportedModelError::UnsupportedModelError(std::string file, int line, std::string message)
    : Error(kModelErrorDomain, 0), file_(std::move(file)), line_(line), message_(std::move(message)) {}

std::string UnsupportedModelError::errorDescription() const {
  return "The model is valid but not supported by this runtime: " + located(file_, line_) + ": " +
         message_;
}

std::shared_ptr<const Error> UnsupportedModelError::clone() const {
  return std::make_shared<UnsupportedModelError>(*this);
}

PredictionError::PredictionError(Kind kind, std::string message)
    : Error(kModelErrorDomain, kind == Kind::failed ? 0 : 1), kind_(kind), message_(std::move(message)) {}

std::string PredictionError::errorDescription() const { return message_; }

std::shared_ptr<const Error> PredictionError::clone() const {
  return std::make_shared<PredictionError>(*this);
}

}  // namespace platform::mil
