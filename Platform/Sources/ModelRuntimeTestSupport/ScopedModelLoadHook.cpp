/*
 * Saves the load hook in force, installs the given one, and puts the saved one back on
 * destruction.
 */
#include "ModelRuntimeTestSupport/ScopedModelLoadHook.h"

#include <utility>

namespace platform {

ScopedModelLoadHook::ScopedModelLoadHook(ModelRuntimeSwitches::LoadHook hook)
    : previous_(ModelRuntimeSwitches::loadHook()) {
  ModelRuntimeSwitches::setLoadHook(std::move(hook));
}

ScopedModelLoadHook::~ScopedModelLoadHook() { ModelRuntimeSwitches::setLoadHook(std::move(previous_)); }

}  // namespace platform
