/*
 * Fixes the kind to io, and overrides cloning so that a copy keeps this distinct type.
 */
#include "ModelRuntime/ModelNotSupportedError.h"

namespace platform {

ModelNotSupportedError::ModelNotSupportedError(std::string description)
    : MLModelError(Kind::io, std::move(description)) {}

std::shared_ptr<const Error> ModelNotSupportedError::clone() const {
  return std::make_shared<ModelNotSupportedError>(*this);
}

}  // namespace platform
