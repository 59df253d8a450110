// InferenceFunction is one loaded function of a Core AI bundle. A run reads its named input
// tensors, updates the named state tensors in place and writes the outputs asked for into the
// tensors given for them. A run blocks until it is done; the function may be shared between
// threads like the model it came from.
#pragma once

#include <map>
#include <string>

#include "ModelRuntime/CoreAI/NDArray.h"

namespace platform {

class InferenceFunction {
 public:
  using Inputs = std::map<std::string, const NDArray*>;
  using MutableViews = std::map<std::string, NDArray*>;

  virtual ~InferenceFunction() = default;

  // run throws the runtime's errors; states may be partly updated by a failed run.
  virtual void run(const Inputs& inputs, MutableViews& states, MutableViews& outputViews) = 0;
};

}  // namespace platform
