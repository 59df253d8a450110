// Weight decompression evaluated at load: affine dequantisation, casts, look-up tables, sparse
// masks and blockwise shift-and-scale, in both the older and the newer argument layouts, and the
// newer sparse forms that decompress only the nonzero values (mask and values as two outputs).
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
      // Bits beyond the last byte read as zero instead of running off the buffer. With 3-bit
      // values, value 2 takes bits 6 to 8: the top two bits of byte 0, then the lowest bit of byte
      // 1 as its highest bit.
      if (bit / 8 < static_cast<int64_t>(packed.size()) && (packed[bit / 8] >> (bit % 8)) & 1) v |= int64_t{1} << b;
    }
    out[i] = v;
  }
  return out;
}

// Stores v by the output's storage kind, not its data type: f32 narrows, i32 goes through
// saturatingInt32, and what remains is reduced to 0 or 1.
void writeFloat(Tensor& out, int64_t i, double v) {
  if (out.storage() == StorageKind::f32) out.f32()[i] = static_cast<float>(v);
  else if (out.storage() == StorageKind::i32) out.i32()[i] = saturatingInt32(v);
  else out.u8()[i] = v != 0;
}

// --- affine dequantise ---

void inferAffine(OpContext& c) {
  // The output takes scale's type, and runAffine writes it through f32(), hence the float check.
  requireFloat(c, "scale");
  c.addOutput(c.dataType("scale"), c.shape("quantized_data"));
}

// Computes scale · (value − zero_point), with the channel found from the flat index. For shape {2,
// 3} and axis 0, inner is 3, so element 4 belongs to channel 4 / 3 = 1; with axis 1, inner is 1
// and its channel is 4 % 3 = 1.
void runAffine(OpContext& c) {
  const Tensor& q = c.in("quantized_data");
  Tensor scale = asFloat(c.in("scale")), zero = asFloat(c.in("zero_point"));
  const int64_t axis = normalizedAxis(c.intArg("axis", 0), q.rank());
  const int64_t inner = product(q.shape(), static_cast<size_t>(axis) + 1, q.shape().size());
  const int64_t length = q.shape()[axis];
  // Scale and zero_point are checked separately, so one may be a single value while the other is
  // per channel.
  for (const Tensor* t : {&scale, &zero}) {
    if (t->count() != 1 && t->count() != length) c.fail("scale and zero_point need one value or one per channel of the axis");
  }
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
  // Finds the smallest width that covers the table, then insists on an exact fit: 16 entries give
  // 4 bits, while 6 entries stop at 3 bits (8 values) and fail. One entry gives 0 bits, for which
  // unpackBits returns all zeros.
  int bits = 0;
  while ((int64_t{1} << bits) < entries) ++bits;
  if ((int64_t{1} << bits) != entries) c.fail("the look-up table size is not a power of two");
  return bits;
}

// The dense shape a look-up table of the newer layout gives `indices`: the lut's leading dims
// divide the indices' into blocks, and a vector size V widens vector_axis V times.
Shape paletteShape(const OpContext& c, const Shape& indices) {
  const Shape& lut = c.shape("lut");
  if (lut.size() != indices.size() + 2) c.fail("lut must have the rank of indices plus two");
  for (size_t d = 0; d < indices.size(); ++d) {
    // A negative dimension is not yet known, so its divisibility is left unchecked; the table's
    // own dimensions must be positive here.
    if (lut[d] <= 0 || (indices[d] >= 0 && indices[d] % lut[d])) c.fail("the lut's blocks do not divide the indices' dimensions");
  }
  if (lut[indices.size()] <= 0 || lut.back() <= 0) c.fail("the lut has no entries");
  Shape out = indices;
  const int64_t vector = lut.back();
  // The last lut dimension is the vector size V. Indices {4, 6} with a lut of {2, 1, 16, 2} and
  // vector_axis 0 give {8, 6}; an unknown axis length stays unknown.
  if (vector > 1) {
    const int64_t axis = normalizedAxis(c.intArg("vector_axis", 0), static_cast<int64_t>(out.size()));
    if (out[axis] >= 0) out[axis] = multiplySizes(out[axis], vector);
  }
  return out;
}

// The row-major position in `shape` widened V times along `axis` of element `position`'s copy v.
int64_t widenedPosition(int64_t position, const Shape& shape, int64_t axis, int64_t vector, int64_t v) {
  // Rebuilds the flat position from the innermost dimension out, with strides of the widened
  // shape. For shape {2, 3}, axis 1 and V = 2, element 4 is at (1, 1); its copy v = 1 moves to (1,
  // 3) of {2, 6}, position 9. With axis -1 and V = 1 the position comes back unchanged.
  int64_t rest = position, o = 0, stride = 1;
  for (size_t d = shape.size(); d-- > 0;) {
    int64_t cd = rest % shape[d], size = shape[d];
    rest /= shape[d];
    if (static_cast<int64_t>(d) == axis) {
      cd = cd * vector + v;
      size *= vector;
    }
    o += cd * stride;
    stride *= size;
  }
  return o;
}

// Writes lut values for integer `indices` (shape `is`) into the dense `out`, the newer layout.
void expandPalette(const OpContext& c, const Shape& is, const std::vector<int64_t>& idx, const Tensor& lut,
                   Tensor& out) {
  const Shape& ls = lut.shape();
  const size_t rank = is.size();
  const int64_t entries = ls[rank], vector = ls[rank + 1];
  // vector_axis is read only when vectors are longer than one; -1 matches no dimension in
  // widenedPosition.
  const int64_t axis = vector > 1 ? normalizedAxis(c.intArg("vector_axis", 0), static_cast<int64_t>(rank)) : -1;
  const Shape lutStrides = denseStrides(ls);
  std::vector<int64_t> coord(rank);
  for (int64_t i = 0; i < static_cast<int64_t>(idx.size()); ++i) {
    int64_t rest = i, block = 0;
    for (size_t d = rank; d-- > 0;) {
      coord[d] = rest % is[d];
      rest /= is[d];
      // is[d] / ls[d] is the block's length along d, so the quotient is the block number. With 4
      // rows and 2 blocks, row 3 falls in block 3 / 2 = 1.
      block += (coord[d] / (is[d] / ls[d])) * lutStrides[d];
    }
    // Without this check, an index past the end could silently read the table of the next block.
    if (idx[i] < 0 || idx[i] >= entries) c.fail("look-up index out of range");
    // One index step skips a whole vector, whose values lie next to each other in the lut.
    const int64_t base = block + idx[i] * lutStrides[rank];
    for (int64_t v = 0; v < vector; ++v) writeFloat(out, widenedPosition(i, is, axis, vector, v), lut.number(base + v));
  }
}

void inferLut(OpContext& c) {
  // The presence of a shape argument selects the older layout, here and in runLut, so both must
  // test it alike.
  if (c.has("shape")) {
    c.addOutput(c.dataType("lut"), c.intsArg("shape").value());
    return;
  }
  c.addOutput(c.dataType("lut"), paletteShape(c, c.shape("indices")));
}

void runLut(OpContext& c) {
  Tensor& out = c.out(0);
  const Tensor& lut = c.in("lut");
  if (c.has("shape")) {
    const int bits = lutBits(c, lut.count());
    // Indices of this width stay below the table size, which lutBits has found to be exactly
    // 2^bits, so they need no range check.
    std::vector<int64_t> idx = unpackBits(c.in("indices"), bits, out.count());
    for (int64_t i = 0; i < out.count(); ++i) writeFloat(out, i, lut.number(idx[i]));
    return;
  }
  const Tensor& indices = c.in("indices");
  expandPalette(c, indices.shape(), indices.toInts(), lut, out);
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
  // Only positions with a set mask bit are written below, so the rest must start at zero.
  Tensor& out = c.outZeroed(0);
  const Tensor& data = c.in("nonzero_data");
  // The older layout packs the mask one bit per element; the newer one holds an element for each
  // position.
  std::vector<int64_t> mask = c.has("shape") ? unpackBits(c.in("mask"), 1, out.count()) : c.in("mask").toInts();
  // Values are consumed in mask order: mask 0, 1, 0, 1 with values 5, 7 gives 0, 5, 0, 7.
  int64_t next = 0;
  for (int64_t i = 0; i < out.count(); ++i) {
    if (!mask[i]) continue;
    if (next >= data.count()) c.fail("the mask has more set bits than nonzero values");
    writeFloat(out, i, data.number(next++));
  }
}

// --- blockwise shift and scale ---

// Checks scale (and offset) against the dense shape `data` they dequantise in blocks.
void checkBlocks(const OpContext& c, const Shape& data) {
  requireFloat(c, "scale");
  const Shape& scale = c.shape("scale");
  if (scale.size() != data.size()) c.fail("scale must have the rank of data");
  for (size_t d = 0; d < data.size(); ++d) {
    if (scale[d] <= 0 || (data[d] >= 0 && data[d] % scale[d])) c.fail("data dimensions must be multiples of the scale's");
  }
  // One block number indexes both scale and offset in BlockDequantiser, so their shapes must be
  // equal.
  if (c.has("offset") && c.shape("offset") != scale) c.fail("offset must have the shape of scale");
}

void inferBlockwise(OpContext& c) {
  checkBlocks(c, c.shape("data"));
  c.addOutput(c.dataType("scale"), c.shape("data"));
}

// scale[block] · (value − offset[block]) for the element at dense position `i` of shape `ds`.
class BlockDequantiser {
 public:
  // Keeps a reference to ds, so that shape must outlive this object; the callers pass the shape of
  // an input tensor they hold throughout. An absent offset becomes an empty tensor, read as zero.
  BlockDequantiser(const OpContext& c, const Shape& ds)
      : ds_(ds),
        scale_(asFloat(c.in("scale"))),
        offset_(c.has("offset") ? asFloat(c.in("offset")) : Tensor()),
        strides_(denseStrides(scale_.shape())) {}

  // Finds the block by dividing each coordinate by the block length. For ds {4, 6} and scale {2,
  // 3}, position 15 is (2, 3), which lies in block (1, 1), flat index 4. checkBlocks must have
  // passed first, since the divisions rely on exact blocks.
  float operator()(int64_t i, double value) const {
    const Shape& ss = scale_.shape();
    int64_t rest = i, block = 0;
    for (size_t d = ds_.size(); d-- > 0;) {
      block += ((rest % ds_[d]) / (ds_[d] / ss[d])) * strides_[d];
      rest /= ds_[d];
    }
    const float o = offset_.empty() ? 0.0f : offset_.f32()[block];
    return scale_.f32()[block] * (static_cast<float>(value) - o);
  }

 private:
  const Shape& ds_;
  Tensor scale_, offset_;
  Shape strides_;
};

void runBlockwise(OpContext& c) {
  const Tensor& data = c.in("data");
  const BlockDequantiser dequantise(c, data.shape());
  Tensor& out = c.out(0);
  for (int64_t i = 0; i < data.count(); ++i) out.f32()[i] = dequantise(i, data.number(i));
}

// --- sparse forms with two outputs: the mask and the decompressed nonzero values ---

// The dense positions of the set bits of `mask`, in row-major order.
std::vector<int64_t> setPositions(const Tensor& mask) {
  // Entry k is the dense position of the k-th nonzero value, which ties the compact vectors to the
  // dense shape.
  std::vector<int64_t> positions;
  const std::vector<int64_t> bits = mask.toInts();
  for (size_t i = 0; i < bits.size(); ++i) {
    if (bits[i]) positions.push_back(static_cast<int64_t>(i));
  }
  return positions;
}

void requireMask(const OpContext& c, const std::string& name) {
  if (c.dataType(name) != DataType::uint1) c.fail("'" + name + "' must be a uint1 mask");
  if (c.shape(name).empty()) c.fail("'" + name + "' needs a rank of one or more");
}

// The length may be negative while unknown; inferLutToSparse handles that case before multiplying.
int64_t nonzeroCount(const OpContext& c, const std::string& name) {
  const Shape& s = c.shape(name);
  if (s.size() != 1) c.fail("'" + name + "' must be a vector");
  return s[0];
}

void inferSparseBlockwise(OpContext& c) {
  requireMask(c, "data_mask");
  checkBlocks(c, c.shape("data_mask"));
  c.addOutput(DataType::uint1, c.shape("data_mask"));
  c.addOutput(c.dataType("scale"), {nonzeroCount(c, "nonzero_data")});
}

void runSparseBlockwise(OpContext& c) {
  const Tensor& mask = c.in("data_mask");
  const Tensor& data = c.in("nonzero_data");
  const std::vector<int64_t> positions = setPositions(mask);
  // The loop writes one value per set bit into an output sized from nonzero_data, so the counts
  // must agree.
  if (static_cast<int64_t>(positions.size()) != data.count()) c.fail("the mask's set bits do not match the nonzero values");
  const BlockDequantiser dequantise(c, mask.shape());
  c.setOutput(0, mask);
  Tensor& values = c.out(1);
  for (size_t k = 0; k < positions.size(); ++k) {
    // The value comes from compact index k, but its block depends on where it sits in the dense
    // shape.
    values.f32()[k] = dequantise(positions[k], data.number(static_cast<int64_t>(k)));
  }
}

void inferLutToSparse(OpContext& c) {
  requireMask(c, "indices_mask");
  const Shape out = paletteShape(c, c.shape("indices_mask"));
  const int64_t nonzero = nonzeroCount(c, "indices_nonzero_data");
  c.addOutput(DataType::uint1, out);
  // Each nonzero index expands to V values, so 5 indices with vectors of 2 give 10.
  c.addOutput(c.dataType("lut"), {nonzero < 0 ? -1 : multiplySizes(nonzero, c.shape("lut").back())});
}

// The nonzero entries are palettised as if dense; the values come out in the row-major order of
// the widened mask's set bits, which is what constexpr_sparse_to_dense reads.
void runLutToSparse(OpContext& c) {
  const Tensor& mask = c.in("indices_mask");
  const Tensor& nonzero = c.in("indices_nonzero_data");
  const std::vector<int64_t> positions = setPositions(mask);
  if (static_cast<int64_t>(positions.size()) != nonzero.count()) c.fail("the mask's set bits do not match the nonzero indices");
  const std::vector<int64_t> values = nonzero.toInts();
  // Positions outside the mask keep index 0, which passes expandPalette's range check; what it
  // writes there is dropped by the widened mask below.
  std::vector<int64_t> indices(static_cast<size_t>(mask.count()), 0);
  for (size_t k = 0; k < positions.size(); ++k) indices[static_cast<size_t>(positions[k])] = values[k];
  const Tensor& lut = c.in("lut");
  const Shape& wide = c.outputTypes()[0].shape;
  Tensor dense = Tensor::zeros(lut.dataType(), wide);
  expandPalette(c, mask.shape(), indices, lut, dense);
  // The widened mask: each bit repeated along the vector axis, as the values were.
  const Shape& ms = mask.shape();
  const int64_t vector = lut.shape().back();
  const int64_t axis = vector > 1 ? normalizedAxis(c.intArg("vector_axis", 0), static_cast<int64_t>(ms.size())) : -1;
  Tensor widenedMask = Tensor::zeros(DataType::uint1, wide);
  // Distinct pairs of position and copy land on distinct places, so the widened mask has exactly V
  // set bits per nonzero index, the count inferLutToSparse gave output 1.
  for (int64_t position : positions) {
    for (int64_t v = 0; v < vector; ++v) widenedMask.i32()[widenedPosition(position, ms, axis, vector, v)] = 1;
  }
  c.setOutput(0, widenedMask);
  Tensor& out = c.out(1);
  int64_t k = 0;
  // Scanning the wide mask sets the order, since copies may interleave. For a full {1, 2} mask
  // widened by 2 along axis 0, element 0 goes to positions 0 and 2 and element 1 to 1 and 3, so
  // the output alternates between them.
  for (int64_t i = 0; i < widenedMask.count(); ++i) {
    if (widenedMask.i32()[i]) writeFloat(out, k++, dense.number(i));
  }
}

}  // namespace

// Each operation pairs an infer function, which declares output types and shapes, with a run
// function that fills them; a change to one layout has to be made in both.
void registerConstexprOps(OpRegistry& r) {
  r.add("constexpr_affine_dequantize", inferAffine, runAffine);
  r.add("constexpr_cast", inferConstexprCast, runConstexprCast);
  r.add("constexpr_lut_to_dense", inferLut, runLut);
  r.add("constexpr_sparse_to_dense", inferSparse, runSparse);
  r.add("constexpr_blockwise_shift_scale", inferBlockwise, runBlockwise);
  r.add("constexpr_sparse_blockwise_shift_scale", inferSparseBlockwise, runSparseBlockwise);
  r.add("constexpr_lut_to_sparse", inferLutToSparse, runLutToSparse);
}

}  // namespace platform::mil
