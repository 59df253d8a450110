#include "GraphOptimizer.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "FunctionGraph.h"
#include "FusedArguments.h"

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

int addConstant(FunctionGraph& g, Tensor value, ValueType type) {
  const int index = addConstant(g, std::move(value));
  g.values[index].type = std::move(type);
  return index;
}

// fp32 or fp16: both compute in fp32 (fp16 values are rounded only where they leave a function),
// so the same fusions and layouts serve both.
bool isFloatTensor(const FunctionGraph& g, int value) {
  const ValueType& t = g.values[value].type;
  return t.isTensor() && (t.dataType == DataType::fp32 || t.dataType == DataType::fp16);
}

// Who reads each value: operation indices (a reader may appear once per argument it binds).
std::vector<std::vector<int>> readersOf(const FunctionGraph& g) {
  std::vector<std::vector<int>> readers(g.values.size());
  for (size_t i = 0; i < g.operations.size(); ++i) {
    for (const GraphArgument& a : g.operations[i].inputs) {
      for (int v : a.values) readers[v].push_back(static_cast<int>(i));
    }
  }
  return readers;
}

std::vector<bool> returnedValues(const FunctionGraph& g) {
  std::vector<bool> returned(g.values.size(), false);
  for (int v : g.outputs) returned[v] = true;
  return returned;
}

// The activation `op` computes, when a producer can absorb it; empty otherwise.
std::string fusableActivation(const FunctionGraph& g, const GraphOperation& op, float* alpha) {
  const std::string& t = op.type;
  if (t == "relu" || t == "abs" || t == "sigmoid" || t == "tanh" || t == "silu") return op.inputs.size() == 1 ? t : "";
  if (t == "leaky_relu") {
    const Tensor* a = constant(g, op, "alpha");
    if (!a || a->count() != 1) return "";
    *alpha = static_cast<float>(a->number(0));
    return t;
  }
  if (t == "gelu") {
    const GraphArgument* mode = argument(op, "mode");
    if (!mode) return t;
    const Tensor* m = constant(g, op, "mode");
    return m && m->dataType() == DataType::string && m->strings().size() == 1 && m->strings()[0] == "EXACT" ? t : "";
  }
  return "";
}

bool absorbsResidual(const GraphOperation& op) { return op.type == "conv" || op.type == "linear"; }

bool absorbsActivation(const GraphOperation& op) {
  return absorbsResidual(op) || op.type == "batch_norm" || op.type == "instance_norm" || op.type == "layer_norm";
}

bool hasArgument(const GraphOperation& op, const char* name) { return argument(op, name) != nullptr; }

// Fuses, for every conv or linear whose output has one reader, an add of a tensor of the same
// shape and then an activation; for a normalisation, the activation. The fused operation takes the place of the last absorbed one,
// where every operand (the residual included) is computed.
void fuseEpilogues(FunctionGraph& g) {
  bool changed = true;
  while (changed) {
    changed = false;
    const std::vector<std::vector<int>> readers = readersOf(g);
    const std::vector<bool> returned = returnedValues(g);
    for (size_t i = 0; i < g.operations.size() && !changed; ++i) {
      GraphOperation& op = g.operations[i];
      if (!absorbsActivation(op) || op.outputs.size() != 1 || hasArgument(op, fused::activation)) continue;
      const int out = op.outputs[0];
      if (returned[out] || readers[out].size() != 1 || !isFloatTensor(g, out)) continue;
      const size_t next = static_cast<size_t>(readers[out][0]);
      GraphOperation& reader = g.operations[next];
      if (reader.outputs.size() != 1 || g.values[reader.outputs[0]].type.dataType != g.values[out].type.dataType) continue;
      float alpha = 0;
      const std::string activation = fusableActivation(g, reader, &alpha);
      if (!activation.empty()) {
        setArgument(op, fused::activation, addConstant(g, Tensor::text({activation}, {}), ValueType::tensor(DataType::string, {})));
        if (activation == "leaky_relu") setArgument(op, fused::alpha, addConstant(g, Tensor::scalarFloat(alpha)));
      } else if (reader.type == "add" && absorbsResidual(op) && !hasArgument(op, fused::residual)) {
        const GraphArgument* x = argument(reader, "x");
        const GraphArgument* y = argument(reader, "y");
        if (!x || !y || x->values[0] == y->values[0]) continue;
        const int other = x->values[0] == out ? y->values[0] : x->values[0];
        if (g.values[other].type.dataType != g.values[out].type.dataType || g.values[other].type.shape != g.values[out].type.shape) continue;
        setArgument(op, fused::residual, other);
      } else {
        continue;
      }
      op.outputs = reader.outputs;
      g.operations[next] = std::move(op);
      g.operations.erase(g.operations.begin() + static_cast<std::ptrdiff_t>(i));
      changed = true;
    }
  }
}

// Marks residuals whose storage the fused operation may take over: computed by an operation of
// this graph (not a parameter, constant or state), not returned, read by nothing later and by
// the fused operation only as its residual.
void markResidualsInPlace(FunctionGraph& g) {
  const std::vector<std::vector<int>> readers = readersOf(g);
  const std::vector<bool> returned = returnedValues(g);
  std::vector<bool> computed(g.values.size(), false);
  for (const GraphOperation& op : g.operations) {
    for (int v : op.outputs) computed[v] = true;
  }
  for (size_t i = 0; i < g.operations.size(); ++i) {
    GraphOperation& op = g.operations[i];
    const GraphArgument* r = argument(op, fused::residual);
    if (!r) continue;
    const int v = r->values[0];
    const int self = static_cast<int>(i);
    const bool readLater = std::any_of(readers[v].begin(), readers[v].end(), [self](int r) { return r > self; });
    if (!computed[v] || returned[v] || readLater || std::count(readers[v].begin(), readers[v].end(), self) != 1) continue;
    setArgument(op, fused::residualInPlace, addConstant(g, Tensor::scalarBool(true)));
  }
}

bool readsChannelsLast(const GraphOperation& reader, const std::string& argument) {
  if (reader.type == "conv") return argument == "x" || argument == fused::residual;
  const bool pool = reader.type == "max_pool" || reader.type == "avg_pool" || reader.type == "l2_pool";
  return pool && argument == "x";
}

// Whether `op` may read and write rank-4 float values channels-last as they lie: a split or
// concat along the channel axis (copying the channels of each position), an add of two values
// of the output's shape (element by element wherever they lie), a pool or a nearest upsampling
// (whose windows and copies take each position's channels together).
bool movesChannels(const FunctionGraph& g, const GraphOperation& op) {
  const bool pool = op.type == "max_pool" || op.type == "avg_pool" || op.type == "l2_pool";
  if (pool || op.type == "upsample_nearest_neighbor") {
    return op.outputs.size() == 1 && g.values[op.outputs[0]].type.shape.size() == 4 && isFloatTensor(g, op.outputs[0]);
  }
  if (op.type == "add") {
    const GraphArgument* x = argument(op, "x");
    const GraphArgument* y = argument(op, "y");
    if (!x || !y || op.outputs.size() != 1) return false;
    const ValueType& out = g.values[op.outputs[0]].type;
    return out.shape.size() == 4 && isFloatTensor(g, op.outputs[0]) && g.values[x->values[0]].type.shape == out.shape &&
           g.values[y->values[0]].type.shape == out.shape;
  }
  if ((op.type != "split" && op.type != "concat") || op.outputs.empty()) return false;
  const Tensor* axis = constant(g, op, "axis");
  if (!axis || axis->count() != 1 || (axis->number(0) != 1 && axis->number(0) != -3)) return false;
  if (op.type == "concat" && hasArgument(op, "interleave")) {
    const Tensor* interleave = constant(g, op, "interleave");
    if (!interleave || interleave->number(0) != 0) return false;
  }
  for (int v : op.outputs) {
    if (g.values[v].type.shape.size() != 4 || !isFloatTensor(g, v)) return false;
  }
  return true;
}

// Whether argument `name` of `op` is a tensor it moves: concat's values, add's x and y, the x of
// the others.
bool isMoved(const GraphOperation& op, const std::string& name) {
  if (op.type == "concat") return name == "values";
  if (op.type == "add") return name == "x" || name == "y";
  return name == "x";
}

std::vector<int> movedValues(const GraphOperation& op) {
  std::vector<int> moved;
  for (const GraphArgument& a : op.inputs) {
    if (isMoved(op, a.name)) moved.insert(moved.end(), a.values.begin(), a.values.end());
  }
  return moved;
}

// Values laid out channels-last: convolution outputs, and the outputs of the operations of
// movesChannels whose inputs all are; each read only by convolutions (as input or residual),
// pools, and such operations. A convolution output that only convolutions read may be
// held in blocks of channels.
void markChannelsLast(FunctionGraph& g) {
  const std::vector<std::vector<int>> readers = readersOf(g);
  const std::vector<bool> returned = returnedValues(g);
  std::vector<bool> channelsLast(g.values.size(), false), moving(g.operations.size(), false);
  for (size_t i = 0; i < g.operations.size(); ++i) {
    const GraphOperation& op = g.operations[i];
    if (op.type == "conv" && op.outputs.size() == 1) {
      const int out = op.outputs[0];
      const size_t rank = g.values[out].type.shape.size();
      channelsLast[out] = !returned[out] && !readers[out].empty() && isFloatTensor(g, out) && rank >= 3 && rank <= 4;
    } else if (movesChannels(g, op)) {
      moving[i] = true;
      for (int v : op.outputs) channelsLast[v] = !returned[v];
    }
  }
  // Drop what breaks the rules until nothing does: a reader that takes no channels-last value, an
  // operation of movesChannels with an input or output that is not channels-last.
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t i = 0; i < g.operations.size(); ++i) {
      if (!moving[i]) continue;
      const GraphOperation& op = g.operations[i];
      const std::vector<int> moved = movedValues(op);
      const bool all = std::all_of(moved.begin(), moved.end(), [&](int v) { return channelsLast[v]; }) &&
                       std::all_of(op.outputs.begin(), op.outputs.end(), [&](int v) { return channelsLast[v]; });
      if (all) continue;
      moving[i] = false;
      for (int v : op.outputs) channelsLast[v] = false;
      changed = true;
    }
    for (size_t v = 0; v < g.values.size(); ++v) {
      if (!channelsLast[v]) continue;
      for (int r : readers[v]) {
        const GraphOperation& reader = g.operations[static_cast<size_t>(r)];
        for (const GraphArgument& a : reader.inputs) {
          const bool reads = std::find(a.values.begin(), a.values.end(), static_cast<int>(v)) != a.values.end();
          const bool moved = moving[static_cast<size_t>(r)] && isMoved(reader, a.name);
          if (reads && !moved && !readsChannelsLast(reader, a.name)) channelsLast[v] = false;
        }
      }
      changed = changed || !channelsLast[v];
    }
  }
  for (size_t i = 0; i < g.operations.size(); ++i) {
    GraphOperation& op = g.operations[i];
    if (moving[i]) {
      setArgument(op, fused::channelsLast, addConstant(g, Tensor::scalarBool(true)));
      continue;
    }
    if (op.type != "conv" || op.outputs.size() != 1 || !channelsLast[op.outputs[0]]) continue;
    const int out = op.outputs[0];
    const bool convolutionsOnly = std::all_of(readers[out].begin(), readers[out].end(), [&](int r) {
      return g.operations[static_cast<size_t>(r)].type == "conv";
    });
    setArgument(op, fused::channelsLast, addConstant(g, Tensor::scalarBool(true)));
    if (convolutionsOnly && g.values[out].type.shape.size() == 4) {
      setArgument(op, fused::channelBlocks, addConstant(g, Tensor::scalarBool(true)));
    }
  }
}

// Whether `op` swaps axes 1 and 2 of a rank-4 value: [batch, L, heads, E] to [batch, heads, L, E]
// and back, what splitting a sequence into attention heads and joining them again takes.
bool swapsHeadAxes(const FunctionGraph& g, const GraphOperation& op) {
  if (op.type != "transpose" || op.outputs.size() != 1) return false;
  const Tensor* perm = constant(g, op, "perm");
  const GraphArgument* x = argument(op, "x");
  if (!perm || !x || g.values[x->values[0]].type.shape.size() != 4) return false;
  const std::vector<int64_t> p = perm->toInts();
  return p == std::vector<int64_t>{0, 2, 1, 3};
}

// Leaves to scaled_dot_product_attention the head transposes of its operands and of its output
// when nothing else reads the transposed value: the kernel reads and writes the heads in place,
// which saves copying every operand and the result once.
void fuseHeadTransposes(FunctionGraph& g) {
  const std::vector<std::vector<int>> readers = readersOf(g);
  const std::vector<bool> returned = returnedValues(g);
  std::vector<int> producer(g.values.size(), -1);
  for (size_t i = 0; i < g.operations.size(); ++i) {
    for (int v : g.operations[i].outputs) producer[v] = static_cast<int>(i);
  }
  // Read once, by `reader` alone, and not returned.
  auto onlyReader = [&](int value, size_t reader) {
    return !returned[value] && readers[value].size() == 1 && readers[value][0] == static_cast<int>(reader);
  };
  std::vector<bool> removed(g.operations.size(), false);
  for (size_t i = 0; i < g.operations.size(); ++i) {
    if (g.operations[i].type != "scaled_dot_product_attention" || g.operations[i].outputs.size() != 1) continue;
    const std::pair<const char*, const char*> operands[] = {
        {"query", fused::queryHeadsInner}, {"key", fused::keyHeadsInner}, {"value", fused::valueHeadsInner}};
    for (const auto& [name, flag] : operands) {
      const GraphArgument* a = argument(g.operations[i], name);
      if (!a) continue;
      const int value = a->values[0];
      const int source = producer[value];
      if (source < 0 || removed[source] || !swapsHeadAxes(g, g.operations[source]) || !onlyReader(value, i)) continue;
      setArgument(g.operations[i], name, argument(g.operations[source], "x")->values[0]);
      setArgument(g.operations[i], flag, addConstant(g, Tensor::scalarBool(true)));
      removed[source] = true;
    }
    const int out = g.operations[i].outputs[0];
    if (returned[out] || readers[out].size() != 1) continue;
    const size_t next = static_cast<size_t>(readers[out][0]);
    if (!swapsHeadAxes(g, g.operations[next])) continue;
    g.operations[i].outputs = g.operations[next].outputs;
    setArgument(g.operations[i], fused::outputHeadsInner, addConstant(g, Tensor::scalarBool(true)));
    removed[next] = true;
  }
  std::vector<GraphOperation> kept;
  for (size_t i = 0; i < g.operations.size(); ++i) {
    if (!removed[i]) kept.push_back(std::move(g.operations[i]));
  }
  g.operations = std::move(kept);
}

// Drops a tile whose copies a broadcasting arithmetic operation makes anyway: x op tile(n), where
// n has one entry on every tiled axis and x the tiled size there (a norm tiled to the shape of
// what it divides, as converted programs spell a normalisation). The operation reads n itself, and
// a tile nothing else reads goes. Every shape must be known, and the tile's declared shape what
// its repetitions make.
void dropBroadcastTiles(FunctionGraph& g) {
  std::vector<int> producer(g.values.size(), -1);
  for (size_t i = 0; i < g.operations.size(); ++i) {
    for (int v : g.operations[i].outputs) producer[v] = static_cast<int>(i);
  }
  auto known = [](const Shape& s) { return std::all_of(s.begin(), s.end(), [](int64_t d) { return d >= 0; }); };
  // The tile's input when tiling `value` only repeats it along axes where `other` has the full size.
  auto untiled = [&](int value, int other) -> int {
    const int source = producer[value];
    if (source < 0 || g.operations[static_cast<size_t>(source)].type != "tile") return -1;
    const GraphOperation& tile = g.operations[static_cast<size_t>(source)];
    const GraphArgument* in = argument(tile, "x");
    const Tensor* reps = constant(g, tile, "reps");
    if (!in || !reps || !isFloatTensor(g, in->values[0])) return -1;
    const Shape& from = g.values[in->values[0]].type.shape;
    const Shape& to = g.values[value].type.shape;
    const Shape& full = g.values[other].type.shape;
    if (!known(from) || !known(to) || !known(full) || from.size() != to.size() || full.size() != to.size()) return -1;
    if (reps->count() != static_cast<int64_t>(to.size())) return -1;
    const std::vector<int64_t> r = reps->toInts();
    for (size_t d = 0; d < to.size(); ++d) {
      int64_t tiled = 0;
      if (__builtin_mul_overflow(from[d], r[d], &tiled) || tiled != to[d]) return -1;
      if (r[d] != 1 && (from[d] != 1 || full[d] != to[d])) return -1;
    }
    return in->values[0];
  };
  for (GraphOperation& op : g.operations) {
    static const char* const kBroadcasting[] = {"add", "sub", "mul", "real_div", "maximum", "minimum"};
    if (std::none_of(std::begin(kBroadcasting), std::end(kBroadcasting), [&](const char* t) { return op.type == t; })) continue;
    const GraphArgument* x = argument(op, "x");
    const GraphArgument* y = argument(op, "y");
    if (!x || !y) continue;
    const int xv = x->values[0], yv = y->values[0];
    if (const int n = untiled(yv, xv); n >= 0) setArgument(op, "y", n);
    else if (const int m = untiled(xv, yv); m >= 0) setArgument(op, "x", m);
  }
  const std::vector<std::vector<int>> readers = readersOf(g);
  const std::vector<bool> returned = returnedValues(g);
  std::vector<GraphOperation> kept;
  for (GraphOperation& op : g.operations) {
    const bool unread = op.type == "tile" && op.outputs.size() == 1 && readers[op.outputs[0]].empty() && !returned[op.outputs[0]];
    if (!unread) kept.push_back(std::move(op));
  }
  g.operations = std::move(kept);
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
  fuseHeadTransposes(g);
  dropBroadcastTiles(g);
  fuseEpilogues(g);
  markResidualsInPlace(g);
  markChannelsLast(g);
}

}  // namespace platform::mil
