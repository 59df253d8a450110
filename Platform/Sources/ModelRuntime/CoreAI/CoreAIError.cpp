/*
 * Gives each CoreAIError the same domain and code 1, so the description alone tells failures
 * apart.
 */
#include "ModelRuntime/CoreAI/CoreAIError.h"

#include <utility>

namespace platform {

CoreAIError::CoreAIError(std::string description) : Error(kCoreAIErrorDomain, 1, std::move(description)) {}

std::shared_ptr<const Error> CoreAIError::clone() const { return std::make_shared<CoreAIError>(*this); }

}  // namespace platform
