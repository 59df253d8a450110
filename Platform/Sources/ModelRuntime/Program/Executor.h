// Executor runs a FunctionGraph: it binds the parameter values, runs each operation's infer (to
// size its outputs from the actual input shapes), checks the result against the declared types,
// runs the kernel and releases intermediate values after their last reader. It keeps no state
// between calls, so one graph may run on several threads at once.
#pragma once

#include <string>
#include <vector>

#include "FunctionGraph.h"
#include "OpContext.h"

namespace platform::mil {

class ThreadPool;
struct OpDefinition;

namespace Executor {

// `parameters` holds one dense tensor per graph parameter (for a state, a tensor over the
// state's storage). Returns the function's outputs in order. Throws PredictionError.
// Computed fp16 values are held unrounded between operations (every kernel computes in fp32);
// casts, state writes and the outputs round them, so what leaves a function holds fp16 values.
std::vector<Tensor> run(const FunctionGraph& graph, const std::vector<Tensor>& parameters,
                        ThreadPool& pool, const std::string& fileName = "model.mil");

// The arguments of `op` for its context: types, and values from the graph's constants and, when
// `env` is given, from the values computed so far (indexed like graph.values).
std::vector<OpContext::Input> contextInputs(const FunctionGraph& graph, const GraphOperation& op,
                                            const std::vector<Tensor>* env);

// Runs one operation whose context is in running mode: infer, allocation, kernel and, with
// `roundHalfOutputs`, fp16 rounding of the fresh outputs its kernel did not write exactly.
// Throws OpError/OpUnsupported.
std::vector<Tensor> runOperation(const OpDefinition& definition, OpContext& context, bool roundHalfOutputs = true);

}  // namespace Executor

}  // namespace platform::mil
