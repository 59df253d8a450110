// ModelNotSupportedError is the load error for a model that is valid but uses an operation or a
// data type this runtime does not implement. It is an MLModelError (io) like every load error,
// and a distinct type so callers can keep a cached copy of such a model.
#pragma once

#include "ModelRuntime/MLModelError.h"

namespace platform {

class ModelNotSupportedError : public MLModelError {
 public:
  explicit ModelNotSupportedError(std::string description);
  std::shared_ptr<const Error> clone() const override;
};

}  // namespace platform
