/*
 * Describes the runtime's tensors to oneDNN, runs primitives over them on one CPU engine, and
 * applies the residual and activation fused into a kernel. A tensor's shape and strides become a
 * descriptor, wrap turns that into a memory borrowing the tensor's storage, and executePrimitive
 * runs on it and returns once the work is done. cpuEngine has to come before other oneDNN calls on
 * a thread, because it also fixes that thread's OpenMP team size. Packed weights are shared
 * between callers through a table guarded by a mutex.
 */
#include "OneDnn.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "KernelSupport.h"
#include "VectorMath.h"

namespace platform::mil {

namespace {

// relu and leaky_relu share one algorithm because postOps passes the negative slope separately.
// tanh is the fall-through, so a new activation needs a line here as well as a branch in activate.
dnnl::algorithm eltwiseAlgorithm(const std::string& activation) {
  if (activation == "relu" || activation == "leaky_relu") return dnnl::algorithm::eltwise_relu;
  if (activation == "abs") return dnnl::algorithm::eltwise_abs;
  if (activation == "gelu") return dnnl::algorithm::eltwise_gelu_erf;
  if (activation == "sigmoid") return dnnl::algorithm::eltwise_logistic;
  if (activation == "silu") return dnnl::algorithm::eltwise_swish;
  return dnnl::algorithm::eltwise_tanh;
}

}  // namespace

dnnl::engine& cpuEngine() {
  // oneDNN sizes a primitive's OpenMP team when it makes the primitive, from the calling
  // thread's team size, and every oneDNN call of ours names the engine first: so each thread
  // asks for a team of one here, before its first primitive, and no team is ever started.
  thread_local const bool alone = [] {
    omp_set_num_threads(1);
    return true;
  }();
  (void)alone;
  // Made with one primitive, so oneDNN's own lazily built state (its primitive cache) exists
  // before any second thread asks for it, under this guard, which every thread passes.
  static dnnl::engine engine = [] {
    dnnl::engine made(dnnl::engine::kind::cpu, 0);
    const dnnl::memory::desc one({1}, dnnl::memory::data_type::f32, dnnl::memory::format_tag::x);
    float from = 0, to = 0;
    dnnl::memory a(one, made, &from), b(one, made, &to);
    dnnl::stream stream(made);
    dnnl::reorder(a, b).execute(stream, a, b);
    stream.wait();
    return made;
  }();
  return engine;
}

void executePrimitive(const dnnl::primitive& primitive, const std::unordered_map<int, dnnl::memory>& args) {
  // One stream per thread, so concurrent callers never queue work on the same one.
  thread_local dnnl::stream stream(cpuEngine());
  primitive.execute(stream, args);
  // Callers pass memories over local or scratch storage, which they may release as soon as this
  // returns.
  stream.wait();
}

dnnl::memory::desc describe(const Shape& shape, const Shape& strides) {
  return dnnl::memory::desc(dnnl::memory::dims(shape.begin(), shape.end()), dnnl::memory::data_type::f32,
                            dnnl::memory::dims(strides.begin(), strides.end()));
}

namespace {

// A channels-last tensor with one channel is described as such, so primitives see one layout.
Shape layoutStrides(const Tensor& t) { return isChannelsLast(t) ? channelsLastStrides(t.shape()) : t.strides(); }

}  // namespace

dnnl::memory::desc describe(const Tensor& t) {
  // The blocked layout is given by a format tag rather than by strides, so it has to be tested
  // before the strides are used.
  if (t.isChannelBlocked()) return describeBlocked(t.shape());
  return describe(t.shape(), layoutStrides(t));
}

dnnl::memory::desc describeBlocked(const Shape& shape) {
  return dnnl::memory::desc(dnnl::memory::dims(shape.begin(), shape.end()), dnnl::memory::data_type::f32,
                            dnnl::memory::format_tag::nChw16c);
}

dnnl::memory::desc describeEntry(const Tensor& t) {
  Shape entry = t.shape();
  entry[0] = 1;
  return t.isChannelBlocked() ? describeBlocked(entry) : describe(entry, pieceStrides(layoutStrides(t), entry));
}

int64_t entryFloats(const Tensor& t) {
  // The max keeps an empty batch from dividing by zero. In a strided layout the step is simply the
  // batch stride, which may exceed the entry's element count.
  return t.isChannelBlocked() ? elementCount(t.shape()) / std::max<int64_t>(1, t.shape()[0]) : layoutStrides(t)[0];
}

Shape pieceStrides(const Shape& full, const Shape& piece) {
  Shape strides = full;
  // Only the batch stride changes: a [1, 8, 3, 4] piece gets 96. Callers must still use the full
  // tensor's strides to find where a piece starts.
  strides[0] = elementCount(piece);
  return strides;
}

dnnl::memory wrap(const dnnl::memory::desc& desc, const void* data) {
  // oneDNN takes a mutable pointer even for sources, hence the cast; the data must outlive the
  // memory returned.
  return dnnl::memory(desc, cpuEngine(), const_cast<void*>(data));
}

dnnl::reorder reorderBetween(const dnnl::memory::desc& from, const dnnl::memory::desc& to) {
  return dnnl::reorder(dnnl::reorder::primitive_desc(cpuEngine(), from, cpuEngine(), to));
}

dnnl::memory packedCopy(const dnnl::memory& plain, const dnnl::memory::desc& layout) {
  dnnl::memory packed(layout, cpuEngine());
  executePrimitive(dnnl::reorder(plain, packed), {{DNNL_ARG_FROM, plain}, {DNNL_ARG_TO, packed}});
  return packed;
}

std::shared_ptr<const SharedPackedWeights> sharedPackedCopy(const dnnl::memory& plain, const dnnl::memory::desc& layout,
                                                            const std::shared_ptr<void>& owner) {
  auto make = [&] {
    auto made = std::make_shared<SharedPackedWeights>();
    made->packed = packedCopy(plain, layout);
    made->plainLayout = plain.get_desc();
    made->owner = owner;
    return made;
  };
  // Without an owner nothing guarantees that the address stays with these weights, so the copy is
  // not entered in the table.
  if (!owner) return make();
  static std::mutex mutex;
  static std::map<const void*, std::vector<std::weak_ptr<const SharedPackedWeights>>> copies;  // by plain data
  // The lock is held while packing too, so a second caller with the same weights waits and then
  // finds the finished copy instead of packing again.
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<std::weak_ptr<const SharedPackedWeights>>& same = copies[plain.get_data_handle()];
  // The table holds weak pointers, so a copy dies with its last user and its dead entry is dropped
  // the next time this address is asked for.
  same.erase(std::remove_if(same.begin(), same.end(), [](const auto& w) { return w.expired(); }), same.end());
  for (const auto& weak : same) {
    std::shared_ptr<const SharedPackedWeights> copy = weak.lock();
    // The address alone does not identify a copy: the same storage may be viewed in another plain
    // layout or packed for a different primitive, so owner and both layouts must match.
    if (copy && copy->owner == owner && copy->plainLayout == plain.get_desc() && copy->packed.get_desc() == layout) return copy;
  }
  std::shared_ptr<const SharedPackedWeights> copy = make();
  same.push_back(copy);
  for (auto it = copies.begin(); it != copies.end();) it = it->second.empty() ? copies.erase(it) : std::next(it);
  return copy;
}

// rfind with position 0 matches only at the start, so "ref:any" counts while a name merely
// containing "ref" further on does not.
bool isReference(const dnnl::primitive_desc_base& pd) { return std::string(pd.impl_info_str()).rfind("ref", 0) == 0; }

dnnl::memory scratchpadOver(size_t bytes, void* data) {
  const dnnl::memory::desc desc({static_cast<dnnl::memory::dim>(bytes)}, dnnl::memory::data_type::u8,
                                dnnl::memory::format_tag::x);
  return wrap(desc, data);
}

dnnl::memory scratchpadMemory(size_t bytes, ScratchFloats& holder) {
  // Rounds up to whole floats: 10 bytes take 3. The memory points into holder, which must
  // therefore outlive its use and not be resized meanwhile.
  holder.resize(static_cast<int64_t>((bytes + 3) / 4));
  return scratchpadOver(bytes, holder.data());
}

dnnl::memory channelBias(const dnnl::memory::desc& desc, const Tensor& bias, int64_t channels, int64_t first) {
  dnnl::memory memory(desc, cpuEngine());
  float* b = static_cast<float*>(memory.get_data_handle());
  // With 8 bias values, first = 4 and channels = 4, this copies values 4 to 7; a single value is
  // repeated instead. The values are written consecutively, so desc must be a dense f32 layout.
  for (int64_t o = 0; o < channels; ++o) b[o] = bias.f32()[bias.count() == 1 ? 0 : first + o];
  return memory;
}

void reorderInto(const Tensor& from, Tensor& to, ThreadPool& pool) {
  const Shape& shape = from.shape();
  if (from.isChannelBlocked() || to.isChannelBlocked()) {
    // Blocks of channels hold each batch entry whole: one reorder serves every entry.
    const dnnl::memory::desc source = describeEntry(from), destination = describeEntry(to);
    // The threads share this primitive, and each call supplies its own memories for the entry it
    // copies.
    const dnnl::reorder entry = reorderBetween(source, destination);
    const int64_t fromStep = entryFloats(from), toStep = entryFloats(to);
    pool.parallelFor(shape[0], 1, [&](int64_t begin, int64_t end) {
      for (int64_t b = begin; b < end; ++b) {
        const std::unordered_map<int, dnnl::memory> args = {{DNNL_ARG_FROM, wrap(source, from.f32() + b * fromStep)},
                                                            {DNNL_ARG_TO, wrap(destination, to.f32() + b * toStep)}};
        executePrimitive(entry, args);
      }
    });
    return;
  }
  // Tensors of lower rank have no dimension 2 to cut, and empty ones would give the code below a
  // zero divisor or an empty clamp range.
  if (shape.size() < 3 || elementCount(shape) == 0) {
    const dnnl::memory source = wrap(describe(from), from.raw());
    const dnnl::memory destination = wrap(describe(to), to.raw());
    executePrimitive(dnnl::reorder(source, destination), {{DNNL_ARG_FROM, source}, {DNNL_ARG_TO, destination}});
    return;
  }
  // Pieces are runs of dimension 2 of one batch entry: strided views of both tensors with the
  // same layout, so at most two primitives (two run lengths) serve them all.
  const int64_t batch = shape[0], length = shape[2];
  // Aims at about three items per thread. With 4 threads and a batch of 5 this gives (12 + 4) / 5
  // = 3 runs per entry; a length of 10 is then cut into runs of 3, 3 and 4.
  const int64_t runs = std::clamp<int64_t>((3 * pool.threads() + batch - 1) / batch, 1, length);
  const Shape fromStrides = layoutStrides(from), toStrides = layoutStrides(to);
  std::map<int64_t, dnnl::reorder> byLength;
  for (int64_t i = 0; i < runs; ++i) {
    const int64_t n = length * (i + 1) / runs - length * i / runs;
    if (byLength.count(n)) continue;
    Shape piece = shape;
    piece[0] = 1;
    piece[2] = n;
    // All primitives are made before the loop starts, so the workers only read the map and need no
    // lock.
    byLength.emplace(n, reorderBetween(describe(piece, pieceStrides(fromStrides, piece)), describe(piece, pieceStrides(toStrides, piece))));
  }
  pool.parallelFor(batch * runs, 1, [&](int64_t begin, int64_t end) {
    for (int64_t item = begin; item < end; ++item) {
      const int64_t b = item / runs, i = item % runs;
      // Must stay the same formula as in the loop above, or byLength.at would throw for a length
      // that has no primitive.
      const int64_t start = length * i / runs, n = length * (i + 1) / runs - start;
      Shape piece = shape;
      piece[0] = 1;
      piece[2] = n;
      // Offsets use the full tensors' strides, since pieceStrides replaces the batch stride.
      const float* source = from.f32() + b * fromStrides[0] + start * fromStrides[2];
      float* destination = to.f32() + b * toStrides[0] + start * toStrides[2];
      const std::unordered_map<int, dnnl::memory> args = {
          {DNNL_ARG_FROM, wrap(describe(piece, pieceStrides(fromStrides, piece)), source)},
          {DNNL_ARG_TO, wrap(describe(piece, pieceStrides(toStrides, piece)), destination)}};
      executePrimitive(byLength.at(n), args);
    }
  });
}

FusedEpilogue FusedEpilogue::of(const OpContext& c) {
  FusedEpilogue e;
  // Without any of these three arguments the default epilogue stands, and alpha or residualInPlace
  // alone has no effect.
  if (!c.has(fused::activation) && !c.has(fused::residual) && !c.has(fused::channelsLast)) return e;
  e.activation = c.stringArg(fused::activation, "");
  e.alpha = static_cast<float>(c.floatArg(fused::alpha, 0));
  // A borrowed pointer: the epilogue must not be used after the tensor it points to is gone.
  e.residual = c.value(fused::residual);
  e.residualInPlace = c.boolArg(fused::residualInPlace, false);
  e.channelsLastOutput = c.boolArg(fused::channelsLast, false);
  return e;
}

dnnl::post_ops FusedEpilogue::postOps() const {
  dnnl::post_ops ops;
  // The sum has to precede the activation, giving activation(result + residual), the same order as
  // residualAndActivation.
  if (residual) ops.append_sum(1.0f);
  if (!activation.empty()) {
    // leaky_relu's slope; swish is x · sigmoid(alpha · x)
    const float slope = activation == "leaky_relu" ? alpha : activation == "silu" ? 1.0f : 0.0f;
    ops.append_eltwise(1.0f, eltwiseAlgorithm(activation), slope, 0.0f);
  }
  return ops;
}

void FusedEpilogue::activate(float* v, size_t n) const {
  if (activation.empty()) return;
  if (activation == "relu") {
    // A NaN fails the comparison and becomes 0, whereas leaky_relu's product below keeps it.
    for (size_t i = 0; i < n; ++i) v[i] = v[i] > 0 ? v[i] : 0.0f;
  } else if (activation == "leaky_relu") {
    for (size_t i = 0; i < n; ++i) v[i] = v[i] >= 0 ? v[i] : alpha * v[i];
  } else if (activation == "abs") {
    for (size_t i = 0; i < n; ++i) v[i] = std::fabs(v[i]);
  } else if (activation == "sigmoid") {
    vectorSigmoid(v, v, n);
  } else if (activation == "silu") {
    vectorSilu(v, v, n);
  } else if (activation == "tanh") {
    vectorTanh(v, v, n);
  } else if (activation == "gelu") {
    // The erf argument needs a buffer of its own because v is still a factor in the result, 0.5 ·
    // v · (1 + erf(v / √2)). For v = 1, erf(0.7071) is about 0.6827, which gives 0.8413.
    std::vector<float> e(v, v + n);
    for (size_t i = 0; i < n; ++i) e[i] *= 0.70710678118654752f;
    vectorErf(e.data(), e.data(), n);
    for (size_t i = 0; i < n; ++i) v[i] = 0.5f * v[i] * (1.0f + e[i]);
  }
}

void FusedEpilogue::residualAndActivation(OpContext& c, Tensor& y) const {
  if (empty()) return;
  // r stays alive through the loop because add points into its storage. The residual is added
  // element by element without broadcasting, so it needs as many values as y.
  Tensor r = residual ? residual->contiguous() : Tensor();
  float* out = y.f32();
  const float* add = residual ? r.f32() : nullptr;
  parallelRange(c.pool(), y.count(), 4, [&](int64_t begin, int64_t end) {
    float* v = out + begin;
    const size_t n = static_cast<size_t>(end - begin);
    if (add) {
      for (size_t i = 0; i < n; ++i) v[i] += add[begin + static_cast<int64_t>(i)];
    }
    // Each chunk activates its own range right after adding the residual, so no second pass over y
    // is needed.
    activate(v, n);
  });
}

}  // namespace platform::mil
