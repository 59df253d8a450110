// Helpers shared by the kernel families: broadcasting, axis handling, type checks and the
// parallel split of outer loops.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../OpContext.h"
#include "../Tensor.h"
#include "../ThreadPool.h"

namespace platform::mil {

// NumPy broadcasting of two shapes; -1 (unknown) dimensions stay unknown unless the other side
// fixes them. Throws OpError for incompatible shapes.
Shape broadcastShapes(const Shape& a, const Shape& b);

// Element strides of `shape` read as `target` after broadcasting (0 on stretched dimensions),
// aligned to target's rank.
Shape broadcastStrides(const Shape& shape, const Shape& target);

// Calls body(outIndex, offsetA, offsetB) for every element of `target`, walking the innermost
// dimension in the callback's loop: body(outStart, aStart, aStep, bStart, bStep, length).
using BinaryRun = std::function<void(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t)>;
void forEachBroadcastRun(const Shape& target, const Shape& stridesA, const Shape& stridesB,
                         const BinaryRun& run);

// Splits [0, count) over the pool when the work (count × costPerItem) is worth it.
void parallelRange(ThreadPool& pool, int64_t count, int64_t costPerItem,
                   const std::function<void(int64_t, int64_t)>& body);

// Bytes of the largest set of scratch one chunk of a convolution's loop has held; every chunk
// running at once holds a set.
size_t largestConvolutionScratchBytes();

// Sums and products of sizes read from a model; OpError when they overflow 64 bits.
int64_t addSizes(int64_t a, int64_t b);
int64_t multiplySizes(int64_t a, int64_t b);

// Product of dims [begin, end).
int64_t product(const Shape& shape, size_t begin, size_t end);

// Checks that the argument is a float tensor (fp16/fp32), else OpError.
void requireFloat(const OpContext& c, const std::string& name);
// Checks that two arguments have the same data type.
void requireSameType(const OpContext& c, const std::string& a, const std::string& b);

// The value of input `name` as dense fp32 (a copy only when the storage is not float).
Tensor asFloat(const Tensor& t);

// Strides of [N, C, spatial...] with the channel innermost.
Shape channelsLastStrides(const Shape& shape);
// A rank 3 or 4 fp32 tensor whose memory is channel-innermost (the layout convolutions leave
// for readers that take it); with one channel, dense tensors are too.
bool isChannelsLast(const Tensor& t);
// Uninitialised fp32 storage of `shape` laid out channels-last.
Tensor channelsLastTensor(const Shape& shape);

// Scratch floats whose contents start undefined, from the runtime's block cache (no zeroing, no
// fresh pages for repeated sizes).
class ScratchFloats {
 public:
  ScratchFloats() = default;
  explicit ScratchFloats(int64_t count) { resize(count); }
  void resize(int64_t count);
  float* data() { return data_; }
  int64_t size() const { return size_; }

 private:
  std::shared_ptr<void> owner_;
  float* data_ = nullptr;
  int64_t size_ = 0;
};

// Applies f to every element of float input "x" into output 0, in parallel chunks.
template <typename F>
void mapFloats(OpContext& c, F f) {
  const Tensor& x = c.in("x");
  const float* a = x.f32();
  float* o = c.out(0).f32();
  parallelRange(c.pool(), x.count(), 2, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) o[i] = f(a[i]);
  });
}

// Rounds `count` floats to their nearest fp16 values, from `source` into `destination` (which may
// be the same), in pieces split over the pool.
void roundToHalfOnPool(ThreadPool& pool, const float* source, float* destination, int64_t count);

// Rank-agnostic normalisation of a list of axes.
std::vector<int64_t> normalizedAxes(const std::vector<int64_t>& axes, int64_t rank);

// The dtype named by a cast/output_dtype string ("fp16", "int32", ...), else OpError.
DataType dataTypeArgument(const OpContext& c, const std::string& text);

}  // namespace platform::mil

namespace platform::mil {

// A dense copy of `t` with dimension i of the result taken from dimension perm[i] of `t`.
Tensor permuted(const Tensor& t, const std::vector<int64_t>& perm, ThreadPool& pool);
// The same into `out`, dense and of the permuted shape (not for strings).
void permuteInto(const Tensor& t, const std::vector<int64_t>& perm, Tensor& out, ThreadPool& pool);

}  // namespace platform::mil

namespace platform::mil {

// A view of dense `t` starting `offset` elements in, with the given shape and strides (may be
// negative). Clone it to get a dense tensor.
Tensor elementView(const Tensor& t, int64_t offset, Shape shape, Shape strides);
// Copies `source` into `destination` of the same shape, both read through their strides, in rows
// of the innermost dimension split over the pool (not for strings or blocks of channels).
void copyStrided(const Tensor& source, Tensor& destination, ThreadPool& pool);
// A dense copy of `t` (of a strided view, say), copied on the pool.
Tensor denseCopy(const Tensor& t, ThreadPool& pool);

}  // namespace platform::mil
