#include "GraphOptimizer.h"

#include <cmath>
#include <vector>

#include "FunctionGraph.h"

namespace platform::mil {

namespace {

const GraphArgument* argument(const GraphOperation& op, const char* name) {
  for (const GraphArgument& a : op.inputs) {
    if (a.name == name && a.values.size() == 1) return &a;
  }
  return nullptr;
}

// The constant value of an argument, or null when it is absent or not constant.
const Tensor* constant(const FunctionGraph& g, const GraphOperation& op, const char* name) {
  const GraphArgument* a = argument(op, name);
  if (!a || !g.values[a->values[0]].isConstant) return nullptr;
  return &g.values[a->values[0]].constant;
}

int addConstant(FunctionGraph& g, Tensor value) {
  GraphValue v;
  v.type = ValueType::tensor(value.dataType(), value.shape());
  v.isConstant = true;
  v.constant = std::move(value);
  g.values.push_back(std::move(v));
  return static_cast<int>(g.values.size()) - 1;
}

void setArgument(GraphOperation& op, const char* name, int value) {
  for (GraphArgument& a : op.inputs) {
    if (a.name == name) {
      a.values = {value};
      return;
    }
  }
  GraphArgument a;
  a.name = name;
  a.values = {value};
  op.inputs.push_back(std::move(a));
}

// Folds batch_norm(conv(x, w, b)) into conv(x, w', b') when every parameter is constant and
// nothing else reads the convolution's output. Returns whether it changed `bn`'s producer.
bool foldBatchNorm(FunctionGraph& g, size_t convIndex, size_t bnIndex) {
  GraphOperation& conv = g.operations[convIndex];
  const GraphOperation& bn = g.operations[bnIndex];
  const Tensor* w = constant(g, conv, "weight");
  const Tensor* mean = constant(g, bn, "mean");
  const Tensor* var = constant(g, bn, "variance");
  if (!w || !mean || !var || w->storage() != StorageKind::f32) return false;
  const Tensor* gamma = constant(g, bn, "gamma");
  const Tensor* beta = constant(g, bn, "beta");
  const Tensor* eps = constant(g, bn, "epsilon");
  const Tensor* bias = constant(g, conv, "bias");
  if ((argument(bn, "gamma") && !gamma) || (argument(bn, "beta") && !beta) || (argument(bn, "epsilon") && !eps) ||
      (argument(conv, "bias") && !bias)) {
    return false;
  }
  const int64_t channels = w->shape()[0];
  if (mean->count() != channels || var->count() != channels) return false;
  const float epsilon = eps ? static_cast<float>(eps->number(0)) : 1e-5f;
  Tensor weights = w->clone();
  Tensor shift = Tensor::zeros(w->dataType(), {channels});
  const int64_t per = w->count() / channels;
  for (int64_t c = 0; c < channels; ++c) {
    const float g0 = gamma ? static_cast<float>(gamma->number(gamma->count() == 1 ? 0 : c)) : 1.0f;
    const float b0 = beta ? static_cast<float>(beta->number(beta->count() == 1 ? 0 : c)) : 0.0f;
    const float scale = g0 / std::sqrt(static_cast<float>(var->number(c)) + epsilon);
    for (int64_t i = 0; i < per; ++i) weights.f32()[c * per + i] *= scale;
    const float b = bias ? static_cast<float>(bias->number(bias->count() == 1 ? 0 : c)) : 0.0f;
    shift.f32()[c] = (b - static_cast<float>(mean->number(c))) * scale + b0;
  }
  setArgument(conv, "weight", addConstant(g, std::move(weights)));
  setArgument(conv, "bias", addConstant(g, std::move(shift)));
  conv.outputs = bn.outputs;
  return true;
}

}  // namespace

void GraphOptimizer::optimize(FunctionGraph& g) {
  std::vector<int> readers(g.values.size(), 0);
  for (const GraphOperation& op : g.operations) {
    for (const GraphArgument& a : op.inputs) {
      for (int v : a.values) ++readers[v];
    }
  }
  for (int v : g.outputs) readers[v] += 2;  // a returned value keeps its producer
  std::vector<int> producer(g.values.size(), -1);
  for (size_t i = 0; i < g.operations.size(); ++i) {
    for (int v : g.operations[i].outputs) producer[v] = static_cast<int>(i);
  }
  std::vector<bool> removed(g.operations.size(), false);
  for (size_t i = 0; i < g.operations.size(); ++i) {
    const GraphOperation& op = g.operations[i];
    if (op.type != "batch_norm") continue;
    const GraphArgument* x = argument(op, "x");
    if (!x) continue;
    const int source = producer[x->values[0]];
    if (source < 0 || g.operations[source].type != "conv" || readers[x->values[0]] != 1) continue;
    if (g.values[x->values[0]].type.dataType != g.values[op.outputs[0]].type.dataType) continue;
    if (foldBatchNorm(g, static_cast<size_t>(source), i)) removed[i] = true;
  }
  std::vector<GraphOperation> kept;
  for (size_t i = 0; i < g.operations.size(); ++i) {
    if (!removed[i]) kept.push_back(std::move(g.operations[i]));
  }
  g.operations = std::move(kept);
}

}  // namespace platform::mil
