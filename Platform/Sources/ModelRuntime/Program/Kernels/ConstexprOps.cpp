// Weight decompression evaluated at load: affine dequantisation, casts, look-up tables, sparse
// masks and blockwise shift-and-scale, in both the older and the newer argument layouts.
#include <cmath>
#include <cstring>

#include "../OpRegistry.h"
#include "KernelSupport.h"

namespace platform::mil {

namespace {

// Bit-packed uint8 values (LSB first) as `count` integers of `bits` bits.
std::vector<int64_t> unpackBits(const Tensor& bytes, int bits, int64_t count) {
  std::vector<int64_t> packed = bytes.toInts();
  std::vector<int64_t> out(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    int64_t v = 0;
    for (int b = 0; b < bits; ++b) {
      const int64_t bit = i * bits + b;
      if (bit / 8 < static_cast<int64_t>(packed.size()) && (packed[bit / 8] >> (bit % 8)) & 1) v |= int64_t{1} << b;
    }
    out[i] = v;
  }
  return out;
}

void writeFloat(Tensor& out, int64_t i, double v) {
  if (out.storage() == StorageKind::f32) out.f32()[i] = static_cast<float>(v);
  else if (out.storage() == StorageKind::i32) out.i32()[i] = saturatingInt32(v);
  else out.u8()[i] = v != 0;
}

// --- affine dequantise ---

void inferAffine(OpContext& c) {
  requireFloat(c, "scale");
  c.addOutput(c.dataType("scale"), c.shape("quantized_data"));
}

void runAffine(OpContext& c) {
  const Tensor& q = c.in("quantized_data");
  Tensor scale = asFloat(c.in("scale")), zero = asFloat(c.in("zero_point"));
  const int64_t axis = normalizedAxis(c.intArg("axis", 0), q.rank());
  const int64_t inner = product(q.shape(), static_cast<size_t>(axis) + 1, q.shape().size());
  const int64_t length = q.shape()[axis];
  Tensor& out = c.out(0);
  for (int64_t i = 0; i < q.count(); ++i) {
    const int64_t ch = (i / inner) % length;
    const float s = scale.f32()[scale.count() == 1 ? 0 : ch];
    const float z = zero.f32()[zero.count() == 1 ? 0 : ch];
    out.f32()[i] = s * (static_cast<float>(q.number(i)) - z);
  }
}

// --- cast ---

void inferConstexprCast(OpContext& c) {
  c.addOutput(dataTypeArgument(c, c.stringArg("output_dtype", "fp32")), c.shape("source_val"));
}

void runConstexprCast(OpContext& c) {
  const Tensor& x = c.in("source_val");
  Tensor& out = c.out(0);
  for (int64_t i = 0; i < x.count(); ++i) writeFloat(out, i, x.number(i));
}

// --- look-up tables ---

int lutBits(const OpContext& c, int64_t entries) {
  int bits = 0;
  while ((int64_t{1} << bits) < entries) ++bits;
  if ((int64_t{1} << bits) != entries) c.fail("the look-up table size is not a power of two");
  return bits;
}

void inferLut(OpContext& c) {
  if (c.has("shape")) {
    c.addOutput(c.dataType("lut"), c.intsArg("shape").value());
    return;
  }
  const Shape& indices = c.shape("indices");
  const Shape& lut = c.shape("lut");
  if (lut.size() != indices.size() + 2) c.fail("lut must have the rank of indices plus two");
  Shape out = indices;
  const int64_t vector = lut.back();
  if (vector > 1) {
    const int64_t axis = normalizedAxis(c.intArg("vector_axis", 0), static_cast<int64_t>(out.size()));
    out[axis] *= vector;
  }
  c.addOutput(c.dataType("lut"), out);
}

void runLut(OpContext& c) {
  Tensor& out = c.out(0);
  const Tensor& lut = c.in("lut");
  if (c.has("shape")) {
    const int bits = lutBits(c, lut.count());
    std::vector<int64_t> idx = unpackBits(c.in("indices"), bits, out.count());
    for (int64_t i = 0; i < out.count(); ++i) writeFloat(out, i, lut.number(idx[i]));
    return;
  }
  const Tensor& indices = c.in("indices");
  const Shape& is = indices.shape();
  const Shape& ls = lut.shape();
  const size_t rank = is.size();
  const int64_t entries = ls[rank], vector = ls[rank + 1];
  const int64_t axis = vector > 1 ? normalizedAxis(c.intArg("vector_axis", 0), static_cast<int64_t>(rank)) : -1;
  const Shape lutStrides = denseStrides(ls);
  std::vector<int64_t> idx = indices.toInts();
  std::vector<int64_t> coord(rank);
  for (int64_t i = 0; i < indices.count(); ++i) {
    int64_t rest = i, block = 0;
    for (size_t d = rank; d-- > 0;) {
      coord[d] = rest % is[d];
      rest /= is[d];
      block += (coord[d] / (is[d] / ls[d])) * lutStrides[d];
    }
    const int64_t base = block + idx[i] * lutStrides[rank];
    if (idx[i] < 0 || idx[i] >= entries) c.fail("look-up index out of range");
    for (int64_t v = 0; v < vector; ++v) {
      // Output coordinate: the index's own, with the vector axis widened by V.
      int64_t o = 0, stride = 1;
      for (size_t d = rank; d-- > 0;) {
        int64_t cd = coord[d], size = is[d];
        if (static_cast<int64_t>(d) == axis) {
          cd = cd * vector + v;
          size *= vector;
        }
        o += cd * stride;
        stride *= size;
      }
      writeFloat(out, o, lut.number(base + v));
    }
  }
}

// --- sparse ---

void inferSparse(OpContext& c) {
  if (c.has("shape")) {
    c.addOutput(c.dataType("nonzero_data"), c.intsArg("shape").value());
    return;
  }
  c.addOutput(c.dataType("nonzero_data"), c.shape("mask"));
}

void runSparse(OpContext& c) {
  Tensor& out = c.outZeroed(0);
  const Tensor& data = c.in("nonzero_data");
  std::vector<int64_t> mask = c.has("shape") ? unpackBits(c.in("mask"), 1, out.count()) : c.in("mask").toInts();
  int64_t next = 0;
  for (int64_t i = 0; i < out.count(); ++i) {
    if (!mask[i]) continue;
    if (next >= data.count()) c.fail("the mask has more set bits than nonzero values");
    writeFloat(out, i, data.number(next++));
  }
}

// --- blockwise shift and scale ---

void inferBlockwise(OpContext& c) {
  requireFloat(c, "scale");
  const Shape& data = c.shape("data");
  const Shape& scale = c.shape("scale");
  if (scale.size() != data.size()) c.fail("scale must have the rank of data");
  for (size_t d = 0; d < data.size(); ++d) {
    if (scale[d] <= 0 || data[d] % scale[d]) c.fail("data dimensions must be multiples of the scale's");
  }
  c.addOutput(c.dataType("scale"), data);
}

void runBlockwise(OpContext& c) {
  const Tensor& data = c.in("data");
  Tensor scale = asFloat(c.in("scale"));
  Tensor offset = c.has("offset") ? asFloat(c.in("offset")) : Tensor();
  const Shape& ds = data.shape();
  const Shape& ss = scale.shape();
  const Shape scaleStrides = denseStrides(ss);
  Tensor& out = c.out(0);
  for (int64_t i = 0; i < data.count(); ++i) {
    int64_t rest = i, block = 0;
    for (size_t d = ds.size(); d-- > 0;) {
      block += ((rest % ds[d]) / (ds[d] / ss[d])) * scaleStrides[d];
      rest /= ds[d];
    }
    const float o = offset.empty() ? 0.0f : offset.f32()[block];
    out.f32()[i] = scale.f32()[block] * (static_cast<float>(data.number(i)) - o);
  }
}

}  // namespace

void registerConstexprOps(OpRegistry& r) {
  r.add("constexpr_affine_dequantize", inferAffine, runAffine);
  r.add("constexpr_cast", inferConstexprCast, runConstexprCast);
  r.add("constexpr_lut_to_dense", inferLut, runLut);
  r.add("constexpr_sparse_to_dense", inferSparse, runSparse);
  r.add("constexpr_blockwise_shift_scale", inferBlockwise, runBlockwise);
}

}  // namespace platform::mil
