// GraphOptimizer rewrites a compiled function graph into an equivalent cheaper one at load:
// a batch_norm whose only input is a convolution with constant weights is folded into that
// convolution's weights and bias; an add of a same-shaped tensor and an activation that follow a
// convolution or linear layer alone, and an activation that follows a normalisation alone, are
// fused into it (fp32 only, where no fp16 rounding sits between them); and a convolution whose
// readers are all convolutions or pools leaves its output channels-last, the layout
// convolutions compute in. Fused parts travel as the arguments of FusedArguments.h.
#pragma once

namespace platform::mil {

struct FunctionGraph;

namespace GraphOptimizer {

void optimize(FunctionGraph& graph);

}  // namespace GraphOptimizer

}  // namespace platform::mil
