// ModelRuntimeSwitches are process-wide test switches of the program runtime, for behaviour a
// program cannot express: outputs whose rows are padded (non-dense strides), a runtime that
// refuses output backings, a working-memory budget of batch predictions small enough to show on
// small programs, and a hook that wraps every loaded model. All are off by default; tests set
// them and put them back.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>

namespace platform {
class MLModel;
}

namespace platform::ModelRuntimeSwitches {

// Pads every freshly made output's innermost rows to a multiple of `bytes` (0: dense).
void setOutputRowAlignment(std::size_t bytes);
std::size_t outputRowAlignment();

// Makes every prediction with a non-empty outputBackings map fail with MLModelError (generic).
void setRefuseOutputBackings(bool refuse);
bool refuseOutputBackings();

// The working memory that the entries of a batch running side by side may hold together
// (0: the runtime's own budget).
void setBatchWorkingBytes(std::size_t bytes);
std::size_t batchWorkingBytes();

// A load hook sees every model MLModel::load returns, with the directory it came from, and
// returns the model the caller gets (the same one, or a wrapper that injects faults). An empty
// hook turns it off. Prefer ScopedModelLoadHook (model runtime test support).
using LoadHook = std::function<std::shared_ptr<MLModel>(std::shared_ptr<MLModel>,
                                                        const std::filesystem::path&)>;
void setLoadHook(LoadHook hook);
LoadHook loadHook();

}  // namespace platform::ModelRuntimeSwitches
