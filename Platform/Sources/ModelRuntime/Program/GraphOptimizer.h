// GraphOptimizer rewrites a compiled function graph into an equivalent cheaper one at load:
// a batch_norm whose only input is a convolution with constant weights is folded into that
// convolution's weights and bias, saving a full pass over the activation.
#pragma once

namespace platform::mil {

struct FunctionGraph;

namespace GraphOptimizer {

void optimize(FunctionGraph& graph);

}  // namespace GraphOptimizer

}  // namespace platform::mil
