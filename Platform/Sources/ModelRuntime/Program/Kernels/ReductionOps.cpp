// Reductions over a set of axes, and arg-max/arg-min over one axis.
#include <algorithm>
#include <cmath>
#include <limits>

#include "../OpRegistry.h"
#include "KernelSupport.h"

namespace platform::mil {

namespace {

// Both inference and execution call this, so the declared output shape and the reduction itself
// agree on the axes. With no axes argument, every dimension is reduced.
std::vector<int64_t> reductionAxes(const OpContext& c, int64_t rank) {
  std::optional<std::vector<int64_t>> axes = c.intsArg("axes");
  if (!axes) {
    std::vector<int64_t> all;
    for (int64_t i = 0; i < rank; ++i) all.push_back(i);
    return all;
  }
  return normalizedAxes(*axes, rank);
}

// Axes are compared directly with dimension numbers, so they must already be non-negative. For {2,
// 3, 4} with axes {1}, the result is {2, 4}, or {2, 1, 4} when keep is set.
Shape reducedShape(const Shape& shape, const std::vector<int64_t>& axes, bool keep) {
  Shape out;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool reduced = std::find(axes.begin(), axes.end(), static_cast<int64_t>(i)) != axes.end();
    if (!reduced) out.push_back(shape[i]);
    else if (keep) out.push_back(1);
  }
  return out;
}

void inferReduce(OpContext& c) {
  DataType t = c.dataType("x");
  if (!isFloat(t) && t != DataType::int32) c.fail("needs fp16, fp32 or int32 input");
  const Shape& shape = c.shape("x");
  std::vector<int64_t> axes = reductionAxes(c, static_cast<int64_t>(shape.size()));
  c.addOutput(t, reducedShape(shape, axes, c.boolArg("keep_dims", false)));
}

// Moves the reduced axes last, so every output element reduces one contiguous run.
Tensor reducedLast(const Tensor& x, const std::vector<int64_t>& axes, ThreadPool& pool,
                   int64_t* length) {
  // Kept axes stay in their original order, so run number i of the permuted tensor belongs to
  // output element i. The size-1 dimensions of keep_dims do not disturb that order.
  std::vector<int64_t> perm;
  for (int64_t i = 0; i < x.rank(); ++i) {
    if (std::find(axes.begin(), axes.end(), i) == axes.end()) perm.push_back(i);
  }
  *length = 1;
  // For {2, 3, 4} with axes {1} the permutation becomes {0, 2, 1} and the length 3. With no axes
  // to reduce the length stays 1, so each element is its own run.
  for (int64_t a : axes) {
    perm.push_back(a);
    *length *= x.shape()[a];
  }
  return permuted(x, perm, pool);
}

// The op name selects the formula. Anything not matched by name falls through to the plain sum at
// the end.
double reduceRun(const std::string& op, const float* v, int64_t n) {
  if (op == "reduce_max" || op == "reduce_min") {
    bool max = op == "reduce_max";
    // Starting from the opposite infinity lets the first element win, and is also what an empty
    // run returns. fmax and fmin ignore a NaN operand, so NaN elements are skipped.
    double best = max ? -INFINITY : INFINITY;
    for (int64_t i = 0; i < n; ++i) best = max ? std::fmax(best, v[i]) : std::fmin(best, v[i]);
    return best;
  }
  if (op == "reduce_prod") {
    double p = 1;
    for (int64_t i = 0; i < n; ++i) p *= v[i];
    return p;
  }
  if (op == "reduce_log_sum_exp") {
    // Subtracting the maximum first keeps the exponents at or below zero for finite input, so exp
    // cannot overflow. For {1000, 1000} this gives 1000 + log(2), where exp(1000) itself would be
    // infinite.
    double m = -INFINITY;
    for (int64_t i = 0; i < n; ++i) m = std::fmax(m, v[i]);
    double s = 0;
    for (int64_t i = 0; i < n; ++i) s += std::exp(v[i] - m);
    return m + std::log(s);
  }
  float s = 0;
  if (op == "reduce_l1_norm") {
    for (int64_t i = 0; i < n; ++i) s += std::fabs(v[i]);
    return s;
  }
  if (op == "reduce_l2_norm" || op == "reduce_sum_square") {
    for (int64_t i = 0; i < n; ++i) s += v[i] * v[i];
    return op == "reduce_l2_norm" ? std::sqrt(s) : s;
  }
  for (int64_t i = 0; i < n; ++i) s += v[i];
  // The mean of an empty run is NaN, while its sum is 0.
  if (op == "reduce_mean") return n ? s / static_cast<float>(n) : NAN;
  if (op == "reduce_log_sum") return std::log(s);
  return s;
}

void runReduce(OpContext& c) {
  const Tensor& input = c.in("x");
  std::vector<int64_t> axes = reductionAxes(c, input.rank());
  int64_t length = 1;
  // Integer input is reduced through its float form too. The call also sets length, which the loop
  // below needs to find the runs.
  Tensor x = reducedLast(asFloat(input), axes, c.pool(), &length);
  Tensor& out = c.out(0);
  const int64_t count = out.count();
  const std::string& op = c.opType();
  parallelRange(c.pool(), count, length, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      // Output i reads elements i * length up to (i + 1) * length and writes one slot, so pool
      // threads do not share output elements.
      double r = reduceRun(op, x.f32() + i * length, length);
      if (out.storage() == StorageKind::i32) {
        // Integer results round to nearest, halves away from zero: the int32 mean of {1, 2} is 1.5
        // and becomes 2.
        out.i32()[i] = static_cast<int32_t>(std::llround(r));
      } else {
        out.f32()[i] = static_cast<float>(r);
      }
    }
  });
}

void inferArgReduce(OpContext& c) {
  const Shape& shape = c.shape("x");
  // The default of -1 means the last axis. Unlike the other reductions, exactly one axis is taken.
  int64_t axis = normalizedAxis(c.intArg("axis", -1), static_cast<int64_t>(shape.size()));
  DataType t = dataTypeArgument(c, c.stringArg("output_dtype", "int32"));
  c.addOutput(t, reducedShape(shape, {axis}, c.boolArg("keep_dims", false)));
}

void runArgReduce(OpContext& c) {
  const Tensor& input = c.in("x");
  int64_t axis = normalizedAxis(c.intArg("axis", -1), input.rank());
  int64_t length = 1;
  Tensor x = reducedLast(asFloat(input), {axis}, c.pool(), &length);
  Tensor& out = c.out(0);
  const bool max = c.opType() == "reduce_argmax";
  for (int64_t i = 0; i < out.count(); ++i) {
    const float* v = x.f32() + i * length;
    int64_t best = 0;
    for (int64_t j = 1; j < length; ++j) {
      // The strict comparison keeps the first of equal values: arg-max over {3, 7, 7} gives 1.
      if (max ? v[j] > v[best] : v[j] < v[best]) best = j;
    }
    out.i32()[i] = static_cast<int32_t>(best);
  }
}

}  // namespace

// Several names share one kernel, which reads the op name back at run time. A name added to the
// list therefore also needs a branch in reduceRun, or it computes a sum.
void registerReductionOps(OpRegistry& r) {
  for (const char* name : {"reduce_sum", "reduce_mean", "reduce_max", "reduce_min", "reduce_prod",
                           "reduce_l1_norm", "reduce_l2_norm", "reduce_log_sum",
                           "reduce_log_sum_exp", "reduce_sum_square"}) {
    r.add(name, inferReduce, runReduce);
  }
  r.add("reduce_argmax", inferArgReduce, runArgReduce);
  r.add("reduce_argmin", inferArgReduce, runArgReduce);
}

}  // namespace platform::mil
