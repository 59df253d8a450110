// MLModelError is the error of the model layer: arrays that cannot be made, models that cannot
// be loaded, and predictions whose inputs or outputs do not fit the model.
#pragma once

#include <memory>
#include <string>

#include "Foundation/Error.h"

namespace platform {

inline constexpr const char* kMLModelErrorDomain = "MLModelErrorDomain";

class MLModelError : public Error {
 public:
  // The codes are the error codes of the domain.
  enum class Kind {
    generic = 0,      // an array or state that cannot be made, anything else
    featureType = 1,  // a missing input, or an input or output of the wrong type or shape
    io = 3,           // a model that cannot be read, compiled or loaded
  };

  MLModelError(Kind kind, std::string description);

  Kind kind() const { return kind_; }
  std::shared_ptr<const Error> clone() const override;

 private:
  Kind kind_;
};

}  // namespace platform
