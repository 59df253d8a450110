/*
 * Provides the arithmetic on shapes and strides, the argument checks and the bulk copies that
 * tensor kernels build on. Strides count elements, not bytes, and a stride of 0 rereads the same
 * element, which is how broadcasting avoids copying. A broadcast goes in three steps: the common
 * shape, then each operand's strides against it, then a walk that hands out one innermost run at a
 * time. Rounding, permuting and strided copying pass their loops to parallelRange, which picks the
 * calling thread or the pool. Both row copiers derive a chunk's starting index from its first row
 * number, so chunks can run in any order.
 */
#include "KernelSupport.h"

#include "../Half.h"

#include <algorithm>
#include <cstring>

namespace platform::mil {

// Shapes are aligned at their last dimension and missing leading ones count as 1, so {3,1} with
// {4} gives {3,4}. The tests for 1 come before those for negative sizes: -1 against 1 stays -1,
// while -1 against 5 becomes 5.
Shape broadcastShapes(const Shape& a, const Shape& b) {
  size_t rank = std::max(a.size(), b.size());
  Shape out(rank, 1);
  for (size_t i = 0; i < rank; ++i) {
    int64_t da = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
    int64_t db = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
    if (da == db) {
      out[i] = da;
    } else if (da == 1) {
      out[i] = db;
    } else if (db == 1) {
      out[i] = da;
    } else if (da < 0) {
      out[i] = db;
    } else if (db < 0) {
      out[i] = da;
    } else {
      throw OpError("shapes " + shapeText(a) + " and " + shapeText(b) + " do not broadcast");
    }
  }
  return out;
}

// The target's rank must be at least the shape's, or the unsigned offset wraps. For example, {3,1}
// against {2,3,4} gives {0,1,0}: the added leading dimension and the stretched last one both stay
// in place.
Shape broadcastStrides(const Shape& shape, const Shape& target) {
  Shape strides(target.size(), 0);
  Shape dense = denseStrides(shape);
  size_t offset = target.size() - shape.size();
  for (size_t i = 0; i < shape.size(); ++i) {
    strides[i + offset] = shape[i] == 1 ? 0 : dense[i];
  }
  return strides;
}

void forEachBroadcastRun(const Shape& target, const Shape& sa, const Shape& sb,
                         const BinaryRun& run) {
  const size_t rank = target.size();
  if (rank == 0) {
    // A scalar has no innermost dimension to walk, so it is a single run of length 1.
    run(0, 0, 0, 0, 0, 1);
    return;
  }
  const int64_t inner = target[rank - 1];
  const int64_t total = elementCount(target);
  if (total == 0) return;
  std::vector<int64_t> index(rank, 0);
  for (int64_t out = 0; out < total; out += inner) {
    int64_t oa = 0, ob = 0;
    for (size_t d = 0; d + 1 < rank; ++d) {
      oa += index[d] * sa[d];
      ob += index[d] * sb[d];
    }
    run(out, oa, sa[rank - 1], ob, sb[rank - 1], inner);
    // Steps the outer index like an odometer: the last outer dimension moves first, and one that
    // reaches its size returns to 0 and carries into the dimension before it.
    for (size_t d = rank - 1; d-- > 0;) {
      if (++index[d] < target[d]) break;
      index[d] = 0;
    }
  }
}

void parallelRange(ThreadPool& pool, int64_t count, int64_t costPerItem,
                   const std::function<void(int64_t, int64_t)>& body) {
  constexpr int64_t kMinimumWork = 32768;
  // Below this the loop runs on its caller: helpers take longer to join (a wake-up, often
  // milliseconds on a loaded virtual machine) than the work takes, and the caller then waits for
  // a chunk a late helper took.
  constexpr int64_t kSerialWork = 4 * kMinimumWork;
  // A cost below 1 is raised to 1, which keeps the divisions below valid.
  const int64_t cost = std::max<int64_t>(1, costPerItem);
  // A team still spinning from the layer before joins at once, so loops an eighth the size share
  // out there (what the caller would compute alone, the team would spend waiting).
  const int64_t div = ThreadPool::spinningTeam() > 1 ? 8 : 1;
  int64_t grain = std::max<int64_t>(1, kMinimumWork / div / cost);
  // With a cost of 2, up to 65536 items stay on the caller and larger loops are cut with a grain
  // of 16384; with a spinning team these become 8192 and 2048. The lower bound of 1 keeps a single
  // item on the caller however costly it is. A count of 0 also lands here, so the body is called
  // with an empty range.
  if (count <= std::max<int64_t>(1, kSerialWork / div / cost)) {
    body(0, count);
    return;
  }
  pool.parallelFor(count, grain, body);
}

void roundToHalfOnPool(ThreadPool& pool, const float* source, float* destination, int64_t count) {
  parallelRange(pool, count, 1, [&](int64_t begin, int64_t end) {
    // roundToHalf works in place, so each chunk is copied first and rounded while still in the
    // cache. The two buffers must be identical or disjoint, since memcpy does not allow partial
    // overlap.
    if (source != destination) std::memcpy(destination + begin, source + begin, static_cast<size_t>(end - begin) * 4);
    roundToHalf(destination + begin, static_cast<size_t>(end - begin));
  });
}

int64_t addSizes(int64_t a, int64_t b) {
  int64_t r = 0;
  // The builtin reports overflow instead of performing a signed addition whose overflow would be
  // undefined.
  if (__builtin_add_overflow(a, b, &r)) throw OpError("a size overflows 64 bits");
  return r;
}

int64_t multiplySizes(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) throw OpError("a size overflows 64 bits");
  return r;
}

// An empty range gives 1, and an end beyond the rank is cut to the rank.
int64_t product(const Shape& shape, size_t begin, size_t end) {
  int64_t p = 1;
  for (size_t i = begin; i < end && i < shape.size(); ++i) p *= shape[i];
  return p;
}

void requireFloat(const OpContext& c, const std::string& name) {
  DataType t = c.dataType(name);
  if (!isFloat(t)) {
    c.fail("'" + name + "' must be fp16 or fp32, not " + std::string(dataTypeName(t)));
  }
}

void requireSameType(const OpContext& c, const std::string& a, const std::string& b) {
  if (c.dataType(a) != c.dataType(b)) {
    c.fail("'" + a + "' is " + std::string(dataTypeName(c.dataType(a))) + " but '" + b + "' is " +
           std::string(dataTypeName(c.dataType(b))));
  }
}

// Below rank 3 there is no spatial dimension, so the dense strides are returned. For {2,3,4,5} the
// step starts at 3 channels and the result is {60,1,15,3}.
Shape channelsLastStrides(const Shape& shape) {
  Shape strides(shape.size(), 1);
  if (shape.size() < 3) return denseStrides(shape);
  const int64_t channels = shape[1];
  int64_t step = channels;
  for (size_t d = shape.size(); d-- > 2;) {
    strides[d] = step;
    step *= shape[d];
  }
  strides[1] = 1;
  strides[0] = step;
  return strides;
}

bool isChannelsLast(const Tensor& t) {
  if (t.isChannelBlocked()) return false;
  if (t.rank() < 3 || t.rank() > 4 || t.storage() != StorageKind::f32) return false;
  if (t.shape()[1] == 1 && t.isContiguous()) return true;
  const Shape expected = channelsLastStrides(t.shape());
  for (size_t d = 0; d < expected.size(); ++d) {
    // A dimension of size 1 is only indexed at 0, so its stride has no effect and may differ.
    if (t.shape()[d] != 1 && t.strides()[d] != expected[d]) return false;
  }
  return true;
}

Tensor channelsLastTensor(const Shape& shape) {
  std::shared_ptr<void> storage = allocateStorage(static_cast<size_t>(elementCount(shape)) * sizeof(float), false);
  // The pointer is read before the call because argument evaluation order is unspecified, and the
  // move could otherwise empty the owner first.
  void* data = storage.get();
  return Tensor::view(DataType::fp32, shape, channelsLastStrides(shape), data, std::move(storage));
}

// Only grows: a smaller request keeps the block, so size() can exceed the last count asked for.
// Growing replaces the block without carrying its contents over, so fetch data() again afterwards.
void ScratchFloats::resize(int64_t count) {
  if (count <= size_) return;
  checkedElementCount({count}, 32);
  owner_ = allocateStorage(static_cast<size_t>(count) * sizeof(float), false);
  data_ = static_cast<float*>(owner_.get());
  size_ = count;
}

Tensor asFloat(const Tensor& t) {
  // The test is on how the values are stored, not on the declared data type.
  if (t.storage() == StorageKind::f32) return t.contiguous();
  Tensor out = Tensor::zeros(DataType::fp32, t.shape());
  for (int64_t i = 0; i < t.count(); ++i) out.f32()[i] = static_cast<float>(t.number(i));
  return out;
}

// The result is in ascending order whatever order was given, and duplicates are kept.
std::vector<int64_t> normalizedAxes(const std::vector<int64_t>& axes, int64_t rank) {
  std::vector<int64_t> out;
  for (int64_t a : axes) out.push_back(normalizedAxis(a, rank));
  std::sort(out.begin(), out.end());
  return out;
}

DataType dataTypeArgument(const OpContext& c, const std::string& text) {
  std::optional<DataType> t = dataTypeFromName(text);
  if (!t) {
    if (text == "float16") return DataType::fp16;
    if (text == "float32") return DataType::fp32;
    // This call must not return, because the optional dereferenced below is empty here.
    c.fail("unknown data type '" + text + "'");
  }
  return *t;
}

}  // namespace platform::mil

namespace platform::mil {

// The output's rows (its innermost dimension) gathered from x, through its strides, on the
// pool: a permutation is a pure copy, which one thread alone would leave memory-bound and serial.
// A row whose source is dense too (the innermost axis stays, as in splitting heads) is one memcpy.
void permuteInto(const Tensor& x, const std::vector<int64_t>& perm, Tensor& out, ThreadPool& pool) {
  const size_t rank = perm.size();
  const Shape& shape = out.shape();
  Shape from(rank);
  // Holds, for each output dimension, the source stride of the dimension it is taken from.
  for (size_t i = 0; i < rank; ++i) from[i] = x.strides()[static_cast<size_t>(perm[i])];
  const int64_t inner = shape[rank - 1], step = from[rank - 1];
  const int64_t rows = out.count() / inner;
  const size_t size = out.elementSize();
  const auto* src = static_cast<const uint8_t*>(x.raw());
  auto* dst = static_cast<uint8_t*>(out.raw());
  parallelRange(pool, rows, 2 * inner, [&](int64_t begin, int64_t end) {
    std::vector<int64_t> index(rank - 1);
    int64_t rest = begin, offset = 0;
    // Turns the chunk's first row number into an outer index and its source offset. With an output
    // of {2,3,4}, row 4 becomes index {1,1}.
    for (size_t d = rank - 1; d-- > 0;) {
      index[d] = rest % shape[d];
      rest /= shape[d];
      offset += index[d] * from[d];
    }
    for (int64_t r = begin; r < end; ++r) {
      const uint8_t* s = src + offset * static_cast<int64_t>(size);
      uint8_t* o = dst + r * inner * static_cast<int64_t>(size);
      if (step == 1) {
        std::memcpy(o, s, static_cast<size_t>(inner) * size);
      } else if (size == 4) {
        const auto* s4 = reinterpret_cast<const uint32_t*>(s);
        auto* o4 = reinterpret_cast<uint32_t*>(o);
        for (int64_t i = 0; i < inner; ++i) o4[i] = s4[i * step];
      } else {
        for (int64_t i = 0; i < inner; ++i) std::memcpy(o + static_cast<size_t>(i) * size, s + i * step * static_cast<int64_t>(size), size);
      }
      // The offset is updated along with the index instead of being recomputed for each row. On a
      // wrap index[d] equals shape[d], so the subtraction takes back every step made along that
      // dimension.
      for (size_t d = rank - 1; d-- > 0;) {
        offset += from[d];
        if (++index[d] < shape[d]) break;
        offset -= index[d] * from[d];
        index[d] = 0;
      }
    }
  });
}

Tensor permuted(const Tensor& t, const std::vector<int64_t>& perm, ThreadPool& pool) {
  const size_t rank = perm.size();
  bool identity = true;
  for (size_t i = 0; i < rank; ++i) identity = identity && perm[i] == static_cast<int64_t>(i);
  if (identity) return t.contiguous();
  Shape shape(rank);
  for (size_t i = 0; i < rank; ++i) shape[i] = t.shape()[perm[i]];
  if (t.dataType() == DataType::string) {
    // A strided view of the source in the new order; clone() walks it densely.
    Shape source = denseStrides(t.shape()), strides(rank);
    for (size_t i = 0; i < rank; ++i) strides[i] = source[perm[i]];
    return Tensor::view(t.dataType(), shape, strides, const_cast<void*>(t.raw()), t.owner()).clone();
  }
  Tensor out = Tensor::uninitialized(t.dataType(), shape);
  // permuteInto divides by the innermost size and takes remainders by the outer ones, so an empty
  // result must not reach it.
  if (out.count() > 0) permuteInto(t, perm, out, pool);
  return out;
}

}  // namespace platform::mil

namespace platform::mil {

// The offset is scaled to bytes here while the strides stay in elements. Passing on the owner
// keeps the storage alive, and writes through the view reach t. Five elements are read backwards
// with offset 4 and stride -1.
Tensor elementView(const Tensor& t, int64_t offset, Shape shape, Shape strides) {
  auto* base = static_cast<uint8_t*>(const_cast<void*>(t.raw())) +
               offset * static_cast<int64_t>(t.elementSize());
  return Tensor::view(t.dataType(), std::move(shape), std::move(strides), base, t.owner());
}

void copyStrided(const Tensor& source, Tensor& destination, ThreadPool& pool) {
  const Shape& shape = destination.shape();
  const size_t size = destination.elementSize();
  const auto* src = static_cast<const uint8_t*>(source.raw());
  auto* dst = static_cast<uint8_t*>(destination.raw());
  if (shape.empty()) {
    std::memcpy(dst, src, size);
    return;
  }
  const size_t last = shape.size() - 1;
  const int64_t inner = shape[last];
  // Needed before the division by inner below.
  if (inner == 0) return;
  const int64_t rows = destination.count() / inner;
  const int64_t from = source.strides()[last], to = destination.strides()[last];
  const auto bytes = static_cast<int64_t>(size);
  parallelRange(pool, rows, inner, [&](int64_t begin, int64_t end) {
    std::vector<int64_t> index(last, 0);
    for (size_t d = last, rest = static_cast<size_t>(begin); d-- > 0;) {
      index[d] = static_cast<int64_t>(rest % static_cast<size_t>(shape[d]));
      rest /= static_cast<size_t>(shape[d]);
    }
    for (int64_t r = begin; r < end; ++r) {
      // Both offsets are rebuilt from the index for each row, since source and destination may
      // have unrelated strides.
      int64_t a = 0, b = 0;
      for (size_t d = 0; d < last; ++d) {
        a += index[d] * source.strides()[d];
        b += index[d] * destination.strides()[d];
      }
      const uint8_t* s = src + a * bytes;
      uint8_t* o = dst + b * bytes;
      // One memcpy per row is possible only when both sides are dense along the innermost
      // dimension.
      if (from == 1 && to == 1) {
        std::memcpy(o, s, static_cast<size_t>(inner) * size);
      } else if (size == 4) {
        for (int64_t i = 0; i < inner; ++i) std::memcpy(o + i * to * 4, s + i * from * 4, 4);
      } else {
        for (int64_t i = 0; i < inner; ++i) std::memcpy(o + i * to * bytes, s + i * from * bytes, size);
      }
      for (size_t d = last; d-- > 0;) {
        if (++index[d] < shape[d]) break;
        index[d] = 0;
      }
    }
  });
}

Tensor denseCopy(const Tensor& t, ThreadPool& pool) {
  // Strings and channel blocks cannot go through copyStrided, and a contiguous tensor has no
  // strides to resolve, so these are cloned.
  if (t.dataType() == DataType::string || t.isChannelBlocked() || t.isContiguous()) return t.clone();
  Tensor out = Tensor::uninitialized(t.dataType(), t.shape());
  copyStrided(t, out, pool);
  return out;
}

}  // namespace platform::mil
