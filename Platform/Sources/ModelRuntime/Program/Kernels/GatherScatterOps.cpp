// gather, gather_along_axis, gather_nd, scatter, scatter_along_axis and scatter_nd.
#include <cstring>

#include "../OpRegistry.h"
#include "KernelSupport.h"

namespace platform::mil {

namespace {

// Negative indices count from the end: with size 5, -1 becomes 4, while -6 is still negative after
// the shift and fails. For size 0 every index fails.
int64_t wrapIndex(const OpContext& c, int64_t i, int64_t size) {
  if (i < 0) i += size;
  if (i < 0 || i >= size) c.fail("index " + std::to_string(i) + " is out of range for size " + std::to_string(size));
  return i;
}

void requireIntegerIndices(const OpContext& c) {
  if (!isInteger(c.dataType("indices"))) c.fail("indices must be integers");
}

// --- gather ---

void inferGather(OpContext& c) {
  requireIntegerIndices(c);
  const Shape& x = c.shape("x");
  const Shape& idx = c.shape("indices");
  const int64_t axis = normalizedAxis(c.intArg("axis", 0), static_cast<int64_t>(x.size()));
  const int64_t batchDims = c.intArg("batch_dims", 0);
  // Batch dimensions lead both x and indices, so they cannot exceed the rank of indices, and they
  // must all lie before the gathered axis.
  if (batchDims < 0 || batchDims > axis || batchDims > static_cast<int64_t>(idx.size())) c.fail("bad batch_dims");
  // The axis of x is replaced by the non-batch dimensions of indices. With x [2, 3, 4] and axis 1,
  // indices [5] give [2, 5, 4], and so do indices [2, 5] with batch_dims 1.
  Shape out(x.begin(), x.begin() + axis);
  out.insert(out.end(), idx.begin() + batchDims, idx.end());
  out.insert(out.end(), x.begin() + axis + 1, x.end());
  c.addOutput(c.dataType("x"), out);
}

void runGather(OpContext& c) {
  const Tensor& x = c.in("x");
  const Tensor& indices = c.in("indices");
  const int64_t axis = normalizedAxis(c.intArg("axis", 0), x.rank());
  const int64_t batchDims = c.intArg("batch_dims", 0);
  // x is viewed as four blocks, batch * outer * length * inner, where length is the gathered axis.
  // With x [2, 3, 4], axis 2 and batch_dims 1 these are 2, 3, 4 and 1.
  const int64_t batch = product(x.shape(), 0, static_cast<size_t>(batchDims));
  const int64_t outer = product(x.shape(), static_cast<size_t>(batchDims), static_cast<size_t>(axis));
  const int64_t length = x.shape()[axis];
  const int64_t inner = product(x.shape(), static_cast<size_t>(axis) + 1, x.shape().size());
  // An empty batch would otherwise divide by zero.
  const int64_t perBatch = batch ? indices.count() / batch : 0;
  const size_t size = x.elementSize();
  std::vector<int64_t> idx = indices.toInts();
  for (int64_t& i : idx) i = wrapIndex(c, i, length);  // refused before any copy starts
  auto* dst = static_cast<uint8_t*>(c.out(0).raw());
  const auto* src = static_cast<const uint8_t*>(x.raw());
  const auto bytes = static_cast<int64_t>(size);
  // Rows of `inner` elements, (batch, outer, index) in output order, split over the pool.
  parallelRange(c.pool(), batch * outer * perBatch, inner, [&](int64_t begin, int64_t end) {
    for (int64_t at = begin; at < end; ++at) {
      // Splits a row number into its index position j, its combined batch and outer block bo, and
      // its batch b. With perBatch 5 and outer 3, row 17 has j = 2, bo = 3 and b = 1, so it uses
      // idx[7]. If perBatch or outer is 0 there are no rows, so neither division meets a zero.
      const int64_t j = at % perBatch, bo = at / perBatch, b = bo / outer;
      std::memcpy(dst + at * inner * bytes, src + (bo * length + idx[static_cast<size_t>(b * perBatch + j)]) * inner * bytes,
                  static_cast<size_t>(inner) * size);
    }
  });
  c.markWrittenExactly(0);
}

// --- gather_along_axis / scatter_along_axis ---

void inferGatherAlongAxis(OpContext& c) {
  requireIntegerIndices(c);
  const Shape& x = c.shape("x");
  const Shape& idx = c.shape("indices");
  // alongAxisOffset reads one coordinate of indices per dimension of x, so the ranks must match.
  // The output takes the shape of indices, one element for each index.
  if (idx.size() != x.size()) c.fail("indices must have the rank of x");
  normalizedAxis(c.intArg("axis", 0), static_cast<int64_t>(x.size()));
  c.addOutput(c.dataType("x"), idx);
}

// Offset in `shape` (dense) of index `i` of `indexShape`, with the axis coordinate replaced.
int64_t alongAxisOffset(const Shape& shape, const Shape& indexShape, int64_t i, int64_t axis, int64_t axisValue) {
  int64_t offset = 0, stride = 1;
  // Splits i into coordinates from the last dimension to the first using indexShape, and rebuilds
  // the offset using shape. With shape [3, 4], indexShape [2, 4] and i = 5, the coordinates are
  // (1, 1); axis 0 with axisValue 2 makes them (2, 1), so the offset is 2 * 4 + 1 = 9.
  for (size_t d = indexShape.size(); d-- > 0;) {
    int64_t coordinate = i % indexShape[d];
    i /= indexShape[d];
    // Replaced only after i has been divided, so the remaining dimensions still decode correctly.
    if (static_cast<int64_t>(d) == axis) coordinate = axisValue;
    offset += coordinate * stride;
    stride *= shape[d];
  }
  return offset;
}

void runGatherAlongAxis(OpContext& c) {
  const Tensor& x = c.in("x");
  const Tensor& indices = c.in("indices");
  const int64_t axis = normalizedAxis(c.intArg("axis", 0), x.rank());
  const size_t size = x.elementSize();
  std::vector<int64_t> idx = indices.toInts();
  auto* dst = static_cast<uint8_t*>(c.out(0).raw());
  for (int64_t i = 0; i < indices.count(); ++i) {
    const int64_t a = wrapIndex(c, idx[i], x.shape()[axis]);
    const int64_t offset = alongAxisOffset(x.shape(), indices.shape(), i, axis, a);
    std::memcpy(dst + i * static_cast<int64_t>(size), static_cast<const uint8_t*>(x.raw()) + offset * static_cast<int64_t>(size), size);
  }
}

enum class Mode { update, add, sub, mul, div, max, min };

// With no mode argument the updates are added. inferScatterLike calls this too, so an unknown name
// is refused before any kernel runs.
Mode scatterMode(const OpContext& c) {
  const std::string m = c.stringArg("mode", "add");
  if (m == "update") return Mode::update;
  if (m == "add") return Mode::add;
  if (m == "sub") return Mode::sub;
  if (m == "mul") return Mode::mul;
  if (m == "div") return Mode::div;
  if (m == "max") return Mode::max;
  if (m == "min") return Mode::min;
  c.fail("unknown scatter mode '" + m + "'");
}

template <typename T>
T combine(Mode m, T old, T v) {
  switch (m) {
    case Mode::update: return v;
    case Mode::add: return old + v;
    case Mode::sub: return old - v;
    case Mode::mul: return old * v;
    // Division by zero leaves the old element as it was, for floats as well as integers.
    case Mode::div: return v == 0 ? old : old / v;
    case Mode::max: return old > v ? old : v;
    case Mode::min: return old < v ? old : v;
  }
  return v;
}

// Both positions count elements in flat order. The old value is read from the output, not from
// data, so repeated indices build on each other: 1 with updates 2 and 3 added at the same place
// gives 6. Elements in u8 storage are overwritten whatever the mode is.
void scatterElement(Tensor& out, int64_t at, const Tensor& updates, int64_t from, Mode m) {
  if (out.storage() == StorageKind::f32) out.f32()[at] = combine(m, out.f32()[at], updates.f32()[from]);
  else if (out.storage() == StorageKind::i32) out.i32()[at] = combine(m, out.i32()[at], updates.i32()[from]);
  else out.u8()[at] = updates.u8()[from];
}

// Each scatter kernel begins with this copy, so elements that no index names keep their value from
// data. The byte count fits because inferScatterLike gives the output the type and shape of data.
Tensor& copyOfData(OpContext& c) {
  const Tensor& data = c.in("data");
  Tensor& out = c.out(0);
  std::memcpy(out.raw(), data.raw(), static_cast<size_t>(data.count()) * data.elementSize());
  return out;
}

// The output has the shape of data, not of indices. The result of scatterMode is dropped; the call
// is there to refuse a bad name early.
void inferScatterLike(OpContext& c) {
  requireIntegerIndices(c);
  requireSameType(c, "data", "updates");
  scatterMode(c);
  c.addOutput(c.dataType("data"), c.shape("data"));
}

void runScatterAlongAxis(OpContext& c) {
  Tensor& out = copyOfData(c);
  const Tensor& indices = c.in("indices");
  const Tensor& updates = c.in("updates");
  const int64_t axis = normalizedAxis(c.intArg("axis", 0), out.rank());
  const Mode m = scatterMode(c);
  std::vector<int64_t> idx = indices.toInts();
  // Each index owns the update at the same flat position. The loop runs in order, so in update
  // mode the last of several equal indices wins.
  for (int64_t i = 0; i < indices.count(); ++i) {
    const int64_t a = wrapIndex(c, idx[i], out.shape()[axis]);
    scatterElement(out, alongAxisOffset(out.shape(), indices.shape(), i, axis, a), updates, i, m);
  }
}

// scatter: updates = D[:axis] + I + D[axis+1:], slices written at indices along axis.
void runScatter(OpContext& c) {
  Tensor& out = copyOfData(c);
  const Tensor& indices = c.in("indices");
  const Tensor& updates = c.in("updates");
  const int64_t axis = normalizedAxis(c.intArg("axis", 0), out.rank());
  const Mode m = scatterMode(c);
  const int64_t outer = product(out.shape(), 0, static_cast<size_t>(axis));
  const int64_t length = out.shape()[axis];
  const int64_t inner = product(out.shape(), static_cast<size_t>(axis) + 1, out.shape().size());
  std::vector<int64_t> idx = indices.toInts();
  const int64_t n = static_cast<int64_t>(idx.size());
  // Compares element counts, which is what keeps the reads of updates below in range.
  if (updates.count() != outer * n * inner) c.fail("updates do not match the indices");
  for (int64_t o = 0; o < outer; ++o) {
    for (int64_t j = 0; j < n; ++j) {
      const int64_t i = wrapIndex(c, idx[j], length);
      for (int64_t k = 0; k < inner; ++k) {
        // With data [2, 3], axis 1 and indices [2, 0], outer is 2, length 3, n 2 and inner 1. For
        // o = 1 and j = 0, update 1 * 2 + 0 = 2 goes to element 1 * 3 + 2 = 5.
        scatterElement(out, (o * length + i) * inner + k, updates, (o * n + j) * inner + k, m);
      }
    }
  }
}

// --- gather_nd / scatter_nd ---

void inferGatherNd(OpContext& c) {
  requireIntegerIndices(c);
  const Shape& x = c.shape("x");
  const Shape& idx = c.shape("indices");
  const int64_t batchDims = c.intArg("batch_dims", 0);
  // The last dimension is the length of one index tuple and decides the output rank, so it must be
  // known when shapes are inferred.
  if (idx.empty() || idx.back() < 0) c.fail("indices need a known last dimension");
  const int64_t k = idx.back();
  if (batchDims + k > static_cast<int64_t>(x.size())) c.fail("indices address too many dimensions");
  // Each tuple is replaced by the slice it addresses. With x [4, 5, 6], indices [7, 2] give [7,
  // 6]; with x [2, 4, 5] and batch_dims 1, indices [2, 3, 1] give [2, 3, 5].
  Shape out(idx.begin(), idx.end() - 1);
  out.insert(out.end(), x.begin() + batchDims + k, x.end());
  c.addOutput(c.dataType("x"), out);
}

void runGatherNd(OpContext& c) {
  const Tensor& x = c.in("x");
  const Tensor& indices = c.in("indices");
  const int64_t batchDims = c.intArg("batch_dims", 0);
  const int64_t k = indices.shape().back();
  const int64_t batch = product(x.shape(), 0, static_cast<size_t>(batchDims));
  const int64_t inner = product(x.shape(), static_cast<size_t>(batchDims + k), x.shape().size());
  const int64_t perBatchX = product(x.shape(), static_cast<size_t>(batchDims), x.shape().size());
  const int64_t tuples = k ? indices.count() / k : 0;
  const int64_t perBatch = batch ? tuples / batch : 0;
  const Shape strides = denseStrides(x.shape());
  std::vector<int64_t> idx = indices.toInts();
  const size_t size = x.elementSize();
  auto* dst = static_cast<uint8_t*>(c.out(0).raw());
  for (int64_t t = 0; t < tuples; ++t) {
    // Starts at the batch the tuple belongs to. With x [2, 4, 5], batch_dims 1 and six tuples of
    // length 1, perBatch is 3 and perBatchX 20; tuple 4 is in batch 1, so an index of 2 gives 20 +
    // 2 * 5 = 30, from where 5 elements are copied.
    int64_t offset = (t / std::max<int64_t>(1, perBatch)) * perBatchX;
    for (int64_t j = 0; j < k; ++j) {
      // Tuple entries address the dimensions that follow the batch dimensions, so both the range
      // check and the stride are taken from there.
      const size_t d = static_cast<size_t>(batchDims + j);
      offset += wrapIndex(c, idx[t * k + j], x.shape()[d]) * strides[d];
    }
    std::memcpy(dst + t * inner * static_cast<int64_t>(size), static_cast<const uint8_t*>(x.raw()) + offset * static_cast<int64_t>(size), static_cast<size_t>(inner) * size);
  }
}

void runScatterNd(OpContext& c) {
  Tensor& out = copyOfData(c);
  const Tensor& indices = c.in("indices");
  const Tensor& updates = c.in("updates");
  const Mode m = scatterMode(c);
  const int64_t k = indices.shape().back();
  // Elements in the slice that one tuple addresses. For data [4, 5] and tuples of length 1 this is
  // 5, so tuple (2) writes elements 10 to 14.
  const int64_t inner = product(out.shape(), static_cast<size_t>(k), out.shape().size());
  const int64_t tuples = k ? indices.count() / k : 0;
  const Shape strides = denseStrides(out.shape());
  std::vector<int64_t> idx = indices.toInts();
  for (int64_t t = 0; t < tuples; ++t) {
    int64_t offset = 0;
    for (int64_t j = 0; j < k; ++j) offset += wrapIndex(c, idx[t * k + j], out.shape()[j]) * strides[j];
    // Updates hold one slice per tuple, in tuple order, so slice t starts at t * inner.
    for (int64_t i = 0; i < inner; ++i) scatterElement(out, offset + i, updates, t * inner + i, m);
  }
}

}  // namespace

// The three scatter operations share one inference function since each returns a tensor like data;
// they differ only in how their kernels turn indices into positions.
void registerGatherScatterOps(OpRegistry& r) {
  r.add("gather", inferGather, runGather);
  r.add("gather_along_axis", inferGatherAlongAxis, runGatherAlongAxis);
  r.add("gather_nd", inferGatherNd, runGatherNd);
  r.add("scatter", inferScatterLike, runScatter);
  r.add("scatter_along_axis", inferScatterLike, runScatterAlongAxis);
  r.add("scatter_nd", inferScatterLike, runScatterNd);
}

}  // namespace platform::mil
