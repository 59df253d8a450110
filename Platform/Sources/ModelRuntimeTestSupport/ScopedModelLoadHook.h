// ScopedModelLoadHook installs a load hook of the model runtime for its own lifetime, so code
// that loads models from directories runs the real models wrapped the way a test needs (for
// example in a FaultInjectingModel). Hooks nest: the one installed before comes back when this
// one ends. Install and remove from one thread, outside the code under test.
#pragma once

#include "ModelRuntime/ModelRuntimeSwitches.h"

namespace platform {

class ScopedModelLoadHook {
 public:
  explicit ScopedModelLoadHook(ModelRuntimeSwitches::LoadHook hook);
  ~ScopedModelLoadHook();
  ScopedModelLoadHook(const ScopedModelLoadHook&) = delete;
  ScopedModelLoadHook& operator=(const ScopedModelLoadHook&) = delete;

 private:
  ModelRuntimeSwitches::LoadHook previous_;
};

}  // namespace platform
