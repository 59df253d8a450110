// ModelRuntimeSwitches are process-wide test switches of the program runtime, for behaviour a
// program cannot express: outputs whose rows are padded (non-dense strides) and a runtime that
// refuses output backings. Both are off by default; tests set them and put them back.
#pragma once

#include <cstddef>

namespace platform::ModelRuntimeSwitches {

// Pads every freshly made output's innermost rows to a multiple of `bytes` (0: dense).
void setOutputRowAlignment(std::size_t bytes);
std::size_t outputRowAlignment();

// Makes every prediction with a non-empty outputBackings map fail with MLModelError (generic).
void setRefuseOutputBackings(bool refuse);
bool refuseOutputBackings();

}  // namespace platform::ModelRuntimeSwitches
