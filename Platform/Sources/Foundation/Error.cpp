/*
 * Implements the base error, its cancellation subclass and the conversion from errno values. An
 * error without its own description gets a generic sentence built from its domain and code.
 */
#include "Error.h"

#include <cstring>

namespace platform {

Error::Error(std::string domain, long code, std::string description,
             std::shared_ptr<const Error> underlyingError)
    : domain_(std::move(domain)),
      code_(code),
      description_(std::move(description)),
      underlying_(std::move(underlyingError)) {}

std::string Error::errorDescription() const {
  if (!description_.empty()) return description_;
  return "The operation couldn\u2019t be completed. (" + domain_ + " error " +
         std::to_string(code_) + ".)";
}

// The text is kept in a member so that the returned pointer outlives the call; the next what()
// call rewrites it. Building the text can throw, which noexcept forbids, hence the fixed fallback.
const char* Error::what() const noexcept {
  try {
    what_ = errorDescription();
  } catch (...) {
    return "error";
  }
  return what_.c_str();
}

// This copies only the Error part, so subclasses override it to keep their type and fields.
std::shared_ptr<const Error> Error::clone() const { return std::make_shared<Error>(*this); }

CancellationError::CancellationError()
    : Error(kCancellationErrorDomain, 1, "The operation was cancelled.") {}

std::shared_ptr<const Error> CancellationError::clone() const {
  return std::make_shared<CancellationError>(*this);
}

Error posixError(int code, const std::string& context) {
  std::string text = std::strerror(code);
  if (!context.empty()) text = context + ": " + text;
  return Error(kPOSIXErrorDomain, code, text);
}

}  // namespace platform
