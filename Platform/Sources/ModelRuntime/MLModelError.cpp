/*
 * The kind doubles as the base error's numeric code, and cloning keeps the concrete type behind a
 * base pointer.
 */
#include "ModelRuntime/MLModelError.h"

namespace platform {

MLModelError::MLModelError(Kind kind, std::string description)
    : Error(kMLModelErrorDomain, static_cast<long>(kind), std::move(description)), kind_(kind) {}

std::shared_ptr<const Error> MLModelError::clone() const {
  return std::make_shared<MLModelError>(*this);
}

}  // namespace platform
