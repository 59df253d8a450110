#include "ItemwisePrefix.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "Executor.h"
#include "FunctionGraph.h"
#include "FusedArguments.h"
#include "OpContext.h"
#include "OpRegistry.h"

namespace platform::mil {

namespace {

// Operations whose one computed input x gives an output of the same batch, entry by entry,
// when every other argument is a constant.
bool entrywiseOnX(const std::string& type) {
  static const std::set<std::string> types = {
      // pools and per-item normalisations
      "max_pool", "avg_pool", "l2_pool", "instance_norm", "batch_norm",
      // activations
      "relu", "relu6", "sigmoid", "silu", "softsign", "softplus", "gelu", "leaky_relu", "elu", "clamped_relu",
      "linear_activation", "scaled_tanh", "sigmoid_hard", "thresholded_relu", "prelu", "softplus_parametric",
      // element-wise functions
      "abs", "sign", "square", "exp", "exp2", "tanh", "sqrt", "erf", "sin", "cos", "rsqrt", "inverse", "log",
      "ceil", "floor", "round", "clip", "threshold"};
  return types.count(type) > 0;
}

bool binaryArithmetic(const std::string& type) {
  static const std::set<std::string> types = {"add", "sub", "mul", "real_div", "pow", "maximum", "minimum"};
  return types.count(type) > 0;
}

// A constant operand broadcast against a batch: it must not reach the first axis.
bool keepsBatchApart(const FunctionGraph& g, int constant, int other) {
  const Shape& c = g.values[constant].type.shape;
  const Shape& o = g.values[other].type.shape;
  return c.size() < o.size() || (c.size() == o.size() && !c.empty() && c[0] == 1);
}

bool isComputed(const FunctionGraph& g, int value) { return !g.values[value].isConstant; }

// Whether `op` computes each batch entry from the same entry of its computed inputs, all of which
// `inPrefix` holds.
bool itemwise(const FunctionGraph& g, const GraphOperation& op, const std::vector<bool>& inPrefix) {
  if (op.outputs.size() != 1) return false;
  bool readsComputed = false;
  int x = -1, y = -1;
  for (const GraphArgument& a : op.inputs) {
    if (a.isTuple) return false;
    if (a.name == "x" && a.values.size() == 1) x = a.values[0];
    if (a.name == "y" && a.values.size() == 1) y = a.values[0];
    for (int v : a.values) {
      if (!isComputed(g, v)) continue;
      // Only these arguments may be computed; weights, scales and the rest stay constants.
      const bool data = a.name == "x" || a.name == "y" || a.name == fused::residual;
      if (!inPrefix[v] || !data) return false;
      readsComputed = true;
    }
  }
  if (!readsComputed) return false;
  if (op.type == "conv" || entrywiseOnX(op.type)) return y < 0 || !isComputed(g, y);
  if (!binaryArithmetic(op.type) || x < 0 || y < 0) return false;
  if (isComputed(g, x) && isComputed(g, y)) return g.values[x].type.shape == g.values[y].type.shape;
  return isComputed(g, x) ? keepsBatchApart(g, y, x) : keepsBatchApart(g, x, y);
}

int64_t tensorBytes(const ValueType& t) {
  if (!t.isTensor()) return 0;
  return checkedElementCount(t.shape, storageBits(t.dataType), true) * storageBits(t.dataType) / 8;
}

}  // namespace

ItemwisePrefix ItemwisePrefix::find(const FunctionGraph& g) {
  ItemwisePrefix prefix;
  if (g.operations.empty()) return prefix;
  // The parameter the first operation takes as x: the one the run may slice.
  int parameter = -1;
  for (const GraphArgument& a : g.operations[0].inputs) {
    if (a.name == "x" && a.values.size() == 1) parameter = a.values[0];
  }
  if (parameter < 0 || std::find(g.parameters.begin(), g.parameters.end(), parameter) == g.parameters.end()) {
    return prefix;
  }
  const ValueType& type = g.values[parameter].type;
  if (!type.isTensor() || type.shape.size() != 3) return prefix;

  std::vector<bool> inPrefix(g.values.size(), false);
  inPrefix[parameter] = true;
  size_t longest = 0;
  while (longest < g.operations.size() && itemwise(g, g.operations[longest], inPrefix)) {
    for (int v : g.operations[longest].outputs) inPrefix[v] = true;
    ++longest;
  }
  // The end that leaves one value read later (liveness marks returned values past the end).
  for (size_t end = longest; end > 0; --end) {
    int escaping = -1, count = 0;
    for (size_t i = 0; i < end; ++i) {
      for (int v : g.operations[i].outputs) {
        if (g.values[v].lastUse >= static_cast<int>(end)) {
          escaping = v;
          ++count;
        }
      }
    }
    if (count == 1) return {static_cast<int>(end), parameter, escaping};
  }
  return prefix;
}

int64_t ItemwisePrefix::itemsPerSlice(int64_t batch, int64_t entryBytes) {
  return batch >= 2 && entryBytes > 0 ? std::clamp<int64_t>(kSliceBytes / entryBytes, 1, batch) : batch;
}

int64_t ItemwisePrefix::entryBytes(const FunctionGraph& g, const Tensor& input, ThreadPool& pool) const {
  if (end == 0 || input.rank() == 0) return 0;
  // The run's types for a single entry, from the operations' own shape rules, and the bytes each
  // operation's computed inputs and outputs take.
  std::vector<ValueType> types(g.values.size());
  Shape one = input.shape();
  one[0] = 1;
  types[parameter] = ValueType::tensor(input.dataType(), one);
  int64_t largest = 0;
  try {
    for (int i = 0; i < end; ++i) {
      const GraphOperation& op = g.operations[static_cast<size_t>(i)];
      std::vector<OpContext::Input> inputs = Executor::contextInputs(g, op, nullptr);
      int64_t total = 0;
      for (size_t a = 0; a < inputs.size(); ++a) {
        for (size_t b = 0; b < inputs[a].types.size(); ++b) {
          const int v = op.inputs[a].values[b];
          if (g.values[v].isConstant) continue;
          inputs[a].types[b] = &types[v];
          total += tensorBytes(types[v]);
        }
      }
      OpContext context(op.type, std::move(inputs), &pool, false);
      op.definition->infer(context);
      const std::vector<ValueType>& out = context.outputTypes();
      for (size_t k = 0; k < out.size() && k < op.outputs.size(); ++k) {
        types[op.outputs[k]] = out[k];
        total += tensorBytes(out[k]);
      }
      largest = std::max(largest, total);
    }
  } catch (const std::exception&) {
    return 0;  // the run itself reports what is wrong
  }
  return largest;
}

}  // namespace platform::mil
