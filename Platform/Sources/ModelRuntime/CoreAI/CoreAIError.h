// CoreAIError is the error of the Core AI stand-in: tensors whose shapes do not fit their
// descriptors, and runs given the wrong tensors.
#pragma once

#include <memory>
#include <string>

#include "Foundation/Error.h"

namespace platform {

inline constexpr const char* kCoreAIErrorDomain = "CoreAIErrorDomain";

class CoreAIError : public Error {
 public:
  explicit CoreAIError(std::string description);
  std::shared_ptr<const Error> clone() const override;
};

}  // namespace platform
