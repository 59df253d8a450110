#include "Executor.h"

#include <new>
#include <optional>
#include <stdexcept>

#include "Half.h"
#include "OpRegistry.h"
#include "ProgramError.h"

namespace platform::mil {

namespace {

std::string opLabel(const GraphOperation& op, const std::string& file) {
  return file + ":" + std::to_string(op.line) + ": " + op.type + " '" + op.name + "'";
}

void checkAgainstDeclared(const GraphOperation& op, const FunctionGraph& graph,
                          const std::vector<ValueType>& computed, const std::string& file) {
  for (size_t i = 0; i < op.outputs.size() && i < computed.size(); ++i) {
    const ValueType& declared = graph.values[op.outputs[i]].type;
    if (!declared.accepts(computed[i])) {
      throw PredictionError(PredictionError::Kind::badInput,
                            opLabel(op, file) + " computed " + computed[i].text() +
                                " but the program declares " + declared.text());
    }
  }
}

}  // namespace

std::vector<OpContext::Input> Executor::contextInputs(const FunctionGraph& graph, const GraphOperation& op,
                                                    const std::vector<Tensor>* env) {
  std::vector<OpContext::Input> inputs;
  inputs.reserve(op.inputs.size());
  for (const GraphArgument& arg : op.inputs) {
    OpContext::Input in;
    in.name = arg.name;
    in.isTuple = arg.isTuple;
    in.isConstant = !arg.values.empty() && graph.values[arg.values[0]].isConstant;
    for (int v : arg.values) {
      const GraphValue& gv = graph.values[v];
      in.types.push_back(&gv.type);
      in.values.push_back(gv.isConstant ? &gv.constant : env ? &(*env)[v] : nullptr);
    }
    inputs.push_back(std::move(in));
  }
  return inputs;
}

std::vector<Tensor> Executor::runOperation(const OpDefinition& definition, OpContext& context) {
  definition.infer(context);
  // Every size is known now: refuse negative or oversized outputs before a kernel sizes loops by them.
  for (const ValueType& t : context.outputTypes()) {
    if (t.isTensor()) checkedElementCount(t.shape, storageBits(t.dataType));
  }
  definition.run(context);
  std::vector<Tensor>& outputs = context.outputs();
  outputs.resize(context.outputTypes().size());
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (outputs[i].empty()) context.outZeroed(i);
    Tensor& t = outputs[i];
    if (t.dataType() == DataType::fp16 && !context.outputWasSet(i)) {
      roundToHalf(t.f32(), static_cast<size_t>(t.count()));
    }
  }
  return std::move(outputs);
}

std::vector<Tensor> Executor::run(const FunctionGraph& graph, const std::vector<Tensor>& parameters,
                                  ThreadPool& pool, const std::string& file) {
  std::vector<Tensor> env(graph.values.size());
  for (size_t i = 0; i < graph.parameters.size(); ++i) env[graph.parameters[i]] = parameters[i];
  auto valueOf = [&](int v) -> const Tensor* {
    const GraphValue& gv = graph.values[v];
    return gv.isConstant ? &gv.constant : &env[v];
  };
  for (const GraphOperation& op : graph.operations) {
    std::vector<OpContext::Input> inputs = contextInputs(graph, op, &env);
    // Types of the actual values: flexible inputs make the declared ones incomplete.
    std::vector<std::vector<ValueType>> actual(inputs.size());
    for (size_t a = 0; a < inputs.size(); ++a) {
      for (size_t b = 0; b < inputs[a].values.size(); ++b) {
        const ValueType& declared = *inputs[a].types[b];
        if (!declared.isTensor()) continue;
        actual[a].push_back(ValueType::tensor(declared.dataType, inputs[a].values[b]->shape()));
      }
      for (size_t b = 0; b < actual[a].size(); ++b) inputs[a].types[b] = &actual[a][b];
    }
    OpContext context(op.type, std::move(inputs), &pool, true);
    context.setCache(op.cache.get());
    std::vector<Tensor> outputs;
    try {
      outputs = runOperation(*op.definition, context);
    } catch (const OpError& e) {
      throw PredictionError(PredictionError::Kind::failed, opLabel(op, file) + ": " + e.what());
    } catch (const OpUnsupported& e) {
      throw PredictionError(PredictionError::Kind::failed, opLabel(op, file) + ": " + e.what());
    } catch (const TensorSizeError& e) {
      throw PredictionError(PredictionError::Kind::failed, opLabel(op, file) + ": " + e.what());
    } catch (const std::bad_alloc&) {
      throw PredictionError(PredictionError::Kind::failed, opLabel(op, file) + ": out of memory for its values");
    } catch (const std::bad_optional_access&) {
      throw PredictionError(PredictionError::Kind::failed, opLabel(op, file) + ": a required argument is missing");
    } catch (const std::out_of_range&) {
      throw PredictionError(PredictionError::Kind::failed, opLabel(op, file) + ": an argument is out of range");
    }
    checkAgainstDeclared(op, graph, context.outputTypes(), file);
    for (size_t i = 0; i < op.outputs.size() && i < outputs.size(); ++i) {
      env[op.outputs[i]] = std::move(outputs[i]);
    }
    for (int v : op.releaseAfter) env[v] = Tensor();
  }
  std::vector<Tensor> results;
  results.reserve(graph.outputs.size());
  for (int v : graph.outputs) results.push_back(*valueOf(v));
  return results;
}

}  // namespace platform::mil
