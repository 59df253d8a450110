// Shape and data movement: reshape, transpose, expand_dims, squeeze, concat, split, stack,
// slicing, tile, pad, fill, range_1d, shape, flatten2d, reverse, sliding_windows, space/depth
// rearrangements, band_part, cumsum, topk, argsort, one_hot, non_zero.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

#include "../FusedArguments.h"
#include "../OpRegistry.h"
#include "KernelSupport.h"

namespace platform::mil {

namespace {

// --- reshape ---

Shape resolveReshape(const OpContext& c, const Shape& input, const std::vector<int64_t>& target) {
  // A 0 copies the input dimension at the same position, provided the ranks match, and one -1
  // stands for whatever is left over. Input {2, 3, 4} with target {0, -1, 2} has known product 4
  // and 24 elements in total, giving {2, 6, 2}.
  Shape out(target.begin(), target.end());
  int64_t known = 1, inferred = -1;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == 0 && out.size() == input.size()) out[i] = input[i];
    if (out[i] == -1) {
      if (inferred >= 0) c.fail("reshape has more than one -1");
      inferred = static_cast<int64_t>(i);
      continue;
    }
    if (out[i] < -1) c.fail("reshape to the negative dimension " + std::to_string(out[i]));
    known = out[i] < 0 || known < 0 ? -1 : multiplySizes(known, out[i]);
  }
  // One unknown input dimension makes the total unknown, which turns off the element count checks
  // below.
  const int64_t total = std::any_of(input.begin(), input.end(), [](int64_t d) { return d < 0; })
                            ? -1 : elementCount(input);
  if (inferred >= 0) {
    if (total >= 0 && known > 0 && total % known) c.fail("cannot reshape " + shapeText(input) + " to " + shapeText(out));
    // The inferred dimension stays -1 when the input size is unknown. It also does when the known
    // product is 0, which cannot be divided by.
    out[inferred] = total < 0 || known <= 0 ? -1 : total / known;
  } else if (total >= 0 && known >= 0 && known != total) {
    c.fail("cannot reshape " + shapeText(input) + " to " + shapeText(out));
  }
  return out;
}

void inferReshape(OpContext& c) {
  const Shape& x = c.shape("x");
  // If the target is already available at inference, it can be resolved fully. Otherwise only the
  // length of the shape vector is used, which still fixes the output's rank.
  if (const Tensor* shape = c.value("shape")) {
    c.addOutput(c.dataType("x"), resolveReshape(c, x, shape->toInts()));
    return;
  }
  const Shape& s = c.shape("shape");
  if (s.size() != 1 || s[0] < 0) c.unsupported("reshape to a shape of unknown rank");
  // A shape vector of length 3 gives {-1, -1, -1}: the rank is settled and the sizes wait.
  c.addOutput(c.dataType("x"), Shape(static_cast<size_t>(s[0]), -1));
}

// The element order does not change, so only the shape is replaced. flatten2d, expand_dims and
// squeeze use this too, as their inference has already worked out the new shape.
void runReshape(OpContext& c) { c.setOutput(0, c.in("x").reshaped(c.outputTypes()[0].shape)); }

void inferFlatten2d(OpContext& c) {
  const Shape& x = c.shape("x");
  const int64_t rank = static_cast<int64_t>(x.size());
  int64_t axis = c.intArg("axis", 1);
  if (axis < 0) axis += rank;
  // An axis equal to the rank is accepted here, so the range is checked by hand. For {2, 3, 4},
  // axis 1 gives {2, 12}, axis 3 gives {24, 1} and axis 0 gives {1, 24}.
  if (axis < 0 || axis > rank) c.fail("axis out of range");
  auto prod = [&](size_t b, size_t e) {
    int64_t p = 1;
    // Once an unknown dimension is met, the product stays -1.
    for (size_t i = b; i < e; ++i) p = x[i] < 0 || p < 0 ? -1 : p * x[i];
    return p;
  };
  c.addOutput(c.dataType("x"), {prod(0, static_cast<size_t>(axis)), prod(static_cast<size_t>(axis), x.size())});
}

// --- transpose ---

void inferTranspose(OpContext& c) {
  const Shape& x = c.shape("x");
  std::vector<int64_t> perm = c.intsArg("perm").value_or(std::vector<int64_t>{});
  // A missing perm arrives as an empty list, so it passes this check only for a scalar.
  if (perm.size() != x.size()) c.fail("perm must list every dimension");
  Shape out;
  std::vector<bool> seen(x.size(), false);
  for (int64_t p : perm) {
    int64_t a = normalizedAxis(p, static_cast<int64_t>(x.size()));
    // The list has as many entries as there are dimensions, so ruling out repeats proves that each
    // dimension appears once.
    if (seen[a]) c.fail("perm repeats a dimension");
    seen[a] = true;
    out.push_back(x[a]);
  }
  c.addOutput(c.dataType("x"), out);
}

void runTranspose(OpContext& c) {
  const Tensor& x = c.in("x");
  std::vector<int64_t> perm = *c.intsArg("perm");
  // Inference checked the entries but did not store their normalized form, so negative ones are
  // converted again.
  for (int64_t& p : perm) p = normalizedAxis(p, x.rank());
  // Strings, scalars and empty tensors get a separately built result. The remaining cases are
  // permuted straight into the output buffer.
  if (x.dataType() == DataType::string || x.rank() == 0 || x.count() == 0) {
    c.setOutput(0, permuted(x, perm, c.pool()));
    return;
  }
  permuteInto(x, perm, c.out(0), c.pool());
}

// --- expand_dims / squeeze ---

void inferExpandDims(OpContext& c) {
  const Shape& x = c.shape("x");
  std::vector<int64_t> axes = c.intsArg("axes").value_or(std::vector<int64_t>{});
  // Axes count positions in the output, not in x. For x {3, 4} with axes {0, 2} the output rank is
  // 4 and the shape {1, 3, 1, 4}.
  const int64_t rank = static_cast<int64_t>(x.size() + axes.size());
  std::vector<int64_t> positions = normalizedAxes(axes, rank);
  Shape out;
  size_t next = 0;
  for (int64_t i = 0; i < rank; ++i) {
    if (std::find(positions.begin(), positions.end(), i) != positions.end()) {
      out.push_back(1);
    } else {
      // Repeated axes mark fewer positions than they add to the rank, so the loop runs out of
      // input dimensions; that is how the repeat shows.
      if (next >= x.size()) c.fail("axes repeat");
      out.push_back(x[next++]);
    }
  }
  c.addOutput(c.dataType("x"), out);
}

void inferSqueeze(OpContext& c) {
  const Shape& x = c.shape("x");
  std::optional<std::vector<int64_t>> axes = c.intsArg("axes");
  Shape out;
  for (size_t i = 0; i < x.size(); ++i) {
    // Without axes, each dimension counts as listed, so the size-1 ones are all dropped.
    bool listed = !axes;
    if (axes) {
      for (int64_t a : *axes) listed = listed || normalizedAxis(a, static_cast<int64_t>(x.size())) == static_cast<int64_t>(i);
    }
    // A listed dimension is kept if its size is not 1, without an error. For {1, 3, 1} with axes
    // {0, 1} the result is {3, 1}.
    if (listed && x[i] == 1) continue;
    // An unknown dimension might turn out to be 1, so without explicit axes not even the output
    // rank can be told.
    if (!axes && x[i] < 0) c.unsupported("squeeze of an unknown dimension");
    out.push_back(x[i]);
  }
  c.addOutput(c.dataType("x"), out);
}

// --- concat / stack / split ---

void inferConcat(OpContext& c) {
  const size_t n = c.tupleSize("values");
  if (n == 0) c.fail("concat needs values");
  const ValueType& first = c.tupleType("values", 0);
  const int64_t rank = static_cast<int64_t>(first.shape.size());
  const int64_t axis = normalizedAxis(c.intArg("axis", 0), rank);
  // The first value supplies the starting shape, and the others are checked against it and added
  // along the axis. Shapes {2, 3} and {2, 5} on axis 1 give {2, 8}.
  Shape out = first.shape;
  for (size_t i = 1; i < n; ++i) {
    const ValueType& t = c.tupleType("values", i);
    if (t.dataType != first.dataType) c.fail("values have different data types");
    if (static_cast<int64_t>(t.shape.size()) != rank) c.fail("values have different ranks");
    for (int64_t d = 0; d < rank; ++d) {
      if (d == axis) {
        // One unknown length along the axis makes the joined length unknown, and it stays so for
        // the values that follow.
        out[d] = out[d] < 0 || t.shape[d] < 0 ? -1 : out[d] + t.shape[d];
      } else if (out[d] >= 0 && t.shape[d] >= 0 && out[d] != t.shape[d]) {
        c.fail("values differ outside the concatenation axis");
      }
    }
  }
  c.addOutput(first.dataType, out);
}

// Rows up to this size are copied whole, one after the other.
constexpr int64_t kShortRowBytes = 4096;

// One side of a join: `outer` rows of `length` elements, row o at data + o · rowStride.
struct Piece {
  // Borrowed pointer: the tensor behind it must outlive the movePieces call. It is the source or
  // the destination, depending on the direction of the copy.
  uint8_t* data;
  // Length and stride count elements; movePieces multiplies by the element size to get bytes.
  int64_t length;
  int64_t rowStride;
};

// The joined tensor is `outer` rows, each the pieces one after the other. Copies the pieces into
// it (or, with `intoPieces`, it into them) in contiguous runs split over the pool, so one large
// row is shared out as well as many small ones.
void movePieces(ThreadPool& pool, uint8_t* joined, int64_t outer, const std::vector<Piece>& pieces, size_t size,
                bool intoPieces) {
  // Running offsets of the pieces within a joined row, with the row length at the end. Lengths {2,
  // 0, 3} give {0, 2, 2, 5}.
  std::vector<int64_t> starts(pieces.size() + 1, 0);
  for (size_t p = 0; p < pieces.size(); ++p) starts[p + 1] = starts[p] + pieces[p].length;
  const int64_t row = starts.back();
  // Nothing to copy. The long-row path below also divides by row, so a zero must not reach it.
  if (row == 0 || outer == 0) return;
  // Many short rows (channels of each position, say) go row by row: finding each run's piece
  // would cost more than copying it.
  if (outer > 1 && row * static_cast<int64_t>(size) <= kShortRowBytes) {
    parallelRange(pool, outer, row, [&](int64_t begin, int64_t end) {
      for (int64_t o = begin; o < end; ++o) {
        uint8_t* whole = joined + o * row * static_cast<int64_t>(size);
        for (const Piece& piece : pieces) {
          // An empty piece may have no buffer, and memcpy must not be given a null pointer even
          // for zero bytes.
          if (piece.length == 0) continue;
          uint8_t* part = piece.data + o * piece.rowStride * static_cast<int64_t>(size);
          const size_t bytes = static_cast<size_t>(piece.length) * size;
          if (intoPieces) std::memcpy(part, whole, bytes);
          else std::memcpy(whole, part, bytes);
          whole += bytes;
        }
      }
    });
    return;
  }
  // Work is split by element, so a chunk may start or stop in the middle of a row or a piece. Each
  // pass of the loop copies one contiguous stretch.
  parallelRange(pool, outer * row, 1, [&](int64_t begin, int64_t end) {
    int64_t at = begin;
    while (at < end) {
      const int64_t o = at / row, within = at % row;
      // The last start not beyond the position marks the piece. With starts {0, 2, 2, 5} and
      // position 2, upper_bound points at entry 3, so piece 2 is chosen and the empty piece 1 is
      // passed over.
      const size_t p = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), within) - starts.begin() - 1);
      // The stretch stops at the end of the chunk or of the piece, whichever comes first.
      const int64_t n = std::min(end - at, starts[p + 1] - within);
      // For row 1 and position 3 with the starts above, piece 2 at row stride 3 is addressed at
      // element 1 * 3 + 3 - 2 = 4.
      uint8_t* piece = pieces[p].data + (o * pieces[p].rowStride + within - starts[p]) * static_cast<int64_t>(size);
      uint8_t* whole = joined + at * static_cast<int64_t>(size);
      if (intoPieces) std::memcpy(piece, whole, static_cast<size_t>(n) * size);
      else std::memcpy(whole, piece, static_cast<size_t>(n) * size);
      at += n;
    }
  });
}

// Constness is cast away because Piece serves both directions. When pieces are joined they are
// only read, and when they are filled the joined side is only read.
uint8_t* bytesOf(const Tensor& t) { return static_cast<uint8_t*>(const_cast<void*>(t.raw())); }

// Positions of a rank-4 tensor, each holding its channels side by side when it is channels-last.
int64_t positions(const Shape& shape) { return shape[0] * shape[2] * shape[3]; }

void runConcat(OpContext& c) {
  const size_t n = c.tupleSize("values");
  const bool channelsLast = c.boolArg(fused::channelsLast, false);
  std::vector<Tensor> values;  // dense
  // The tensor handles are held in a local list so that the fallback below can replace them with
  // contiguous versions.
  for (size_t v = 0; v < n; ++v) values.push_back(*c.tupleValue("values", v));
  if (channelsLast) {
    // Along channels of channels-last values (what the graph optimizer marks): the channels of
    // each position, value after value. A value that is not (from a path that left it dense)
    // sends the whole concat down the dense path.
    if (std::all_of(values.begin(), values.end(), [](const Tensor& t) { return isChannelsLast(t); })) {
      Tensor joined = channelsLastTensor(c.outputTypes()[0].shape);
      std::vector<Piece> pieces;
      // Here a row is one position and a piece is one value's channels there. Values with 3 and 5
      // channels over a 2 by 2 image make 4 rows of 8 elements per batch entry.
      for (const Tensor& t : values) pieces.push_back({bytesOf(t), t.shape()[1], t.shape()[1]});
      movePieces(c.pool(), bytesOf(joined), positions(joined.shape()), pieces, joined.elementSize(), false);
      c.setOutput(0, joined);
      return;
    }
    // The dense path multiplies out shapes to find elements, so the values must be brought to
    // contiguous layout first.
    for (Tensor& t : values) t = t.contiguous();
  }
  Tensor& out = c.out(0);
  const int64_t axis = normalizedAxis(c.intArg("axis", 0), out.rank());
  const bool interleave = c.boolArg("interleave", false);
  // outer counts the blocks before the axis, and inner the elements under one index of the axis.
  const int64_t outer = product(out.shape(), 0, static_cast<size_t>(axis));
  const int64_t inner = product(out.shape(), static_cast<size_t>(axis) + 1, out.shape().size());
  std::vector<Piece> pieces;
  if (interleave) {
    // Rows of (outer, j): entry j of every value in turn.
    const int64_t each = values[0].shape()[axis];
    for (const Tensor& t : values) pieces.push_back({bytesOf(t), inner, inner});
    // Two values {a0, a1} and {b0, b1} come out as a0, b0, a1, b1. Each axis index becomes its own
    // row, hence outer * each rows with one piece of inner elements per value.
    movePieces(c.pool(), bytesOf(out), outer * each, pieces, out.elementSize(), false);
  } else {
    for (const Tensor& t : values) {
      // A value contributes its whole extent along the axis to each row, so values of different
      // lengths can be joined.
      const int64_t row = t.shape()[axis] * inner;
      pieces.push_back({bytesOf(t), row, row});
    }
    movePieces(c.pool(), bytesOf(out), outer, pieces, out.elementSize(), false);
  }
  c.markWrittenExactly(0);
}

void inferStack(OpContext& c) {
  const size_t n = c.tupleSize("values");
  if (n == 0) c.fail("stack needs values");
  const ValueType& first = c.tupleType("values", 0);
  for (size_t i = 1; i < n; ++i) {
    if (!first.accepts(c.tupleType("values", i))) c.fail("stacked values must have one type and shape");
  }
  // The new axis may also go after the last dimension, so the range is one more than the input
  // rank. Two {3, 4} values on axis 1 give {3, 2, 4}.
  const int64_t axis = normalizedAxis(c.intArg("axis", 0), static_cast<int64_t>(first.shape.size()) + 1);
  Shape out = first.shape;
  out.insert(out.begin() + axis, static_cast<int64_t>(n));
  c.addOutput(first.dataType, out);
}

void runStack(OpContext& c) {
  const size_t n = c.tupleSize("values");
  Tensor& out = c.out(0);
  const int64_t axis = normalizedAxis(c.intArg("axis", 0), out.rank());
  const int64_t outer = product(out.shape(), 0, static_cast<size_t>(axis));
  const int64_t inner = product(out.shape(), static_cast<size_t>(axis) + 1, out.shape().size());
  std::vector<Piece> pieces;
  // Stacking is a join in which each value has length 1 along the new axis, so each piece is just
  // inner elements.
  for (size_t v = 0; v < n; ++v) pieces.push_back({bytesOf(*c.tupleValue("values", v)), inner, inner});
  movePieces(c.pool(), bytesOf(out), outer, pieces, out.elementSize(), false);
  c.markWrittenExactly(0);
}

// Every part is an output the program declares, so no real program comes near this.
constexpr int64_t kMaxSplitParts = 65536;

// Explicit sizes take precedence over num_splits. Inference and execution both come here;
// execution passes the real dimension, so an even split that was -1 at inference gets actual
// sizes.
std::vector<int64_t> splitSizes(const OpContext& c, int64_t length) {
  if (c.has("split_sizes")) return c.intsArg("split_sizes").value();
  const int64_t parts = c.intArg("num_splits", 0);
  if (parts <= 0) c.fail("split needs num_splits or split_sizes");
  // The count is checked before it is used to size a vector.
  if (parts > kMaxSplitParts) c.fail("num_splits " + std::to_string(parts) + " is more than " + std::to_string(kMaxSplitParts));
  if (length < 0) return std::vector<int64_t>(static_cast<size_t>(parts), -1);
  // An even split must leave no remainder: 12 in 4 parts gives 3 each, while 10 in 4 parts is
  // refused.
  if (length % parts) c.fail("dimension " + std::to_string(length) + " does not split evenly");
  return std::vector<int64_t>(static_cast<size_t>(parts), length / parts);
}

void inferSplit(OpContext& c) {
  const Shape& x = c.shape("x");
  const int64_t axis = normalizedAxis(c.intArg("axis", 0), static_cast<int64_t>(x.size()));
  std::vector<int64_t> sizes = splitSizes(c, x[axis]);
  int64_t total = 0;
  bool known = true;
  for (int64_t s : sizes) {
    // A size of -1 means not yet known, and is accepted only while the dimension is unknown as
    // well.
    if (s < -1 || (s < 0 && x[axis] >= 0)) c.fail("negative split size " + std::to_string(s));
    known = known && s >= 0;
    if (s >= 0) total = addSizes(total, s);
  }
  // The sum can be compared only when the dimension and all the sizes are known.
  if (x[axis] >= 0 && known && total != x[axis]) c.fail("split sizes do not add up to the dimension");
  for (int64_t s : sizes) {
    Shape out = x;
    out[axis] = s;
    c.addOutput(c.dataType("x"), out);
  }
}

void runSplit(OpContext& c) {
  // A local handle, because x may be replaced by its contiguous form further down.
  Tensor x = c.in("x");
  const int64_t axis = normalizedAxis(c.intArg("axis", 0), x.rank());
  std::vector<int64_t> sizes = splitSizes(c, x.shape()[axis]);
  if (c.boolArg(fused::channelsLast, false)) {
    // Along channels of a channels-last value (what the graph optimizer marks): channels-last
    // parts, each position's channels shared out.
    if (isChannelsLast(x)) {
      std::vector<Tensor> parts;
      std::vector<Piece> pieces;
      for (size_t i = 0; i < sizes.size(); ++i) {
        parts.push_back(channelsLastTensor(c.outputTypes()[i].shape));
        pieces.push_back({bytesOf(parts.back()), sizes[i], sizes[i]});
      }
      // The reverse of the channels-last concat: x is the joined side and its channels are dealt
      // out to the parts. The parts are handed over as outputs once they are filled.
      movePieces(c.pool(), bytesOf(x), positions(x.shape()), pieces, x.elementSize(), true);
      for (size_t i = 0; i < parts.size(); ++i) c.setOutput(i, parts[i]);
      return;
    }
    // A marked value that is not channels-last is made contiguous and split by the general code
    // below.
    x = x.contiguous();
  }
  const int64_t outer = product(x.shape(), 0, static_cast<size_t>(axis));
  const int64_t inner = product(x.shape(), static_cast<size_t>(axis) + 1, x.shape().size());
  std::vector<Piece> pieces;
  for (size_t i = 0; i < sizes.size(); ++i) {
    // Splitting {2, 6} on axis 1 into sizes {2, 4} gives 2 rows with pieces of 2 and 4 elements.
    const int64_t row = sizes[i] * inner;
    pieces.push_back({bytesOf(c.out(i)), row, row});
    c.markWrittenExactly(i);
  }
  movePieces(c.pool(), bytesOf(x), outer, pieces, x.elementSize(), true);
}

// --- slicing ---

struct SliceDim {
  // start is an index into the source dimension and step may be negative. Output index k reads
  // source index start + k * step, for count values of k.
  int64_t start = 0, step = 1, count = 0;
  bool squeeze = false;
};

// Turns the slice arguments into one start, step and count per dimension. x must have known sizes,
// because negative indices and masks are resolved against them.
std::vector<SliceDim> sliceDims(const OpContext& c, const Shape& x) {
  const size_t rank = x.size();
  std::vector<int64_t> begin = c.intsArg("begin").value();
  std::vector<int64_t> end = c.intsArg("end").value();
  // Optional arguments default to values with no effect: stride 1 and no masks.
  std::vector<int64_t> stride = c.intsArg("stride").value_or(std::vector<int64_t>(rank, 1));
  std::vector<bool> bm = c.boolsArg("begin_mask").value_or(std::vector<bool>(rank, false));
  std::vector<bool> em = c.boolsArg("end_mask").value_or(std::vector<bool>(rank, false));
  std::vector<bool> sm = c.boolsArg("squeeze_mask").value_or(std::vector<bool>(rank, false));
  if (begin.size() != rank || end.size() != rank || stride.size() != rank || bm.size() != rank ||
      em.size() != rank || sm.size() != rank) {
    c.fail("slice arguments need one value per dimension");
  }
  std::vector<SliceDim> dims(rank);
  for (size_t i = 0; i < rank; ++i) {
    const int64_t d = x[i];
    SliceDim& s = dims[i];
    s.step = stride[i];
    if (s.step == 0) c.fail("slice stride 0");
    if (sm[i]) {
      // A squeezed dimension picks a single index, so end and the masks are ignored. The index
      // must exist, whereas ordinary bounds are clamped.
      int64_t b = begin[i] < 0 ? begin[i] + d : begin[i];
      if (b < 0 || b >= d) c.fail("squeezed slice index out of range");
      s.start = b;
      s.count = 1;
      s.squeeze = true;
      continue;
    }
    int64_t b = begin[i], e = end[i];
    if (s.step > 0) {
      // Bounds outside the dimension are cut to it. With size 10, begin -3 and end 100 become 7
      // and 10.
      b = bm[i] ? 0 : std::clamp<int64_t>(b < 0 ? b + d : b, 0, d);
      e = em[i] ? d : std::clamp<int64_t>(e < 0 ? e + d : e, 0, d);
      // The division rounds up, so a partial last step still counts: from 7 to 10 by 2 gives (3 +
      // 2 - 1) / 2 = 2, for indices 7 and 9.
      s.count = e > b ? (e - b + s.step - 1) / s.step : 0;
    } else {
      // Walking backwards, -1 is the stop just before index 0. Size 5 with both masks and stride
      // -2 runs from 4 to -1, and (5 + 2 - 1) / 2 = 3 gives indices 4, 2 and 0.
      b = bm[i] ? d - 1 : std::clamp<int64_t>(b < 0 ? b + d : b, -1, d - 1);
      // An explicit end of -1 means the last element, like other negative indices. end_mask is the
      // plain way to run through index 0.
      e = em[i] ? -1 : std::clamp<int64_t>(e < 0 ? e + d : e, -1, d - 1);
      s.count = b > e ? (b - e + (-s.step) - 1) / (-s.step) : 0;
    }
    s.start = b;
  }
  return dims;
}

// A scalar's empty shape counts as known.
bool knownShape(const Shape& s) {
  return std::none_of(s.begin(), s.end(), [](int64_t d) { return d < 0; });
}

void inferSliceByIndex(OpContext& c) {
  const Shape& x = c.shape("x");
  if (!c.value("begin") || !c.value("end") || !knownShape(x)) {
    // Unknown until run: rank follows the squeeze mask when it is known.
    std::vector<bool> sm = c.value("squeeze_mask") ? *c.boolsArg("squeeze_mask") : std::vector<bool>(x.size(), false);
    Shape out;
    for (size_t i = 0; i < x.size(); ++i) {
      // Squeezed dimensions disappear and the others become unknown, so later ops can at least
      // rely on the rank.
      if (!sm[i]) out.push_back(-1);
    }
    c.addOutput(c.dataType("x"), out);
    return;
  }
  Shape out;
  for (const SliceDim& s : sliceDims(c, x)) {
    if (!s.squeeze) out.push_back(s.count);
  }
  c.addOutput(c.dataType("x"), out);
}

// Describes the slice by offset and strides over x's data, without copying. Taking {4, 5} from
// column 3 backwards gives offset 3 and stride -1 along the columns, in elements. x must be
// densely laid out, since its strides are derived from its shape.
Tensor sliceView(const Tensor& x, const std::vector<SliceDim>& dims, bool keepSqueezed) {
  Shape dense = denseStrides(x.shape());
  Shape shape, strides;
  int64_t offset = 0;
  for (size_t i = 0; i < dims.size(); ++i) {
    offset += dims[i].start * dense[i];
    // A squeezed dimension has already added its start to the offset, so leaving it out of the
    // shape still selects the right element.
    if (dims[i].squeeze && !keepSqueezed) continue;
    shape.push_back(dims[i].count);
    strides.push_back(dims[i].step * dense[i]);
  }
  return elementView(x, offset, shape, strides);
}

void runSliceByIndex(OpContext& c) {
  const Tensor& x = c.in("x");
  // The view may have gaps or negative strides, so a dense copy is made for the output.
  c.setOutput(0, denseCopy(sliceView(x, sliceDims(c, x.shape()), false), c.pool()));
}

void inferSliceBySize(OpContext& c) {
  const Shape& x = c.shape("x");
  const Tensor* size = c.value("size");
  const Tensor* begin = c.value("begin");
  // Dimensions stay unknown unless the size argument settles them.
  Shape out(x.size(), -1);
  if (size) {
    std::vector<int64_t> s = size->toInts();
    if (s.size() != x.size()) c.fail("size needs one value per dimension");
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] >= 0) out[i] = s[i];
      else if (begin && x[i] >= 0) out[i] = x[i] - begin->toInts()[i];
    }
  }
  c.addOutput(c.dataType("x"), out);
}

void runSliceBySize(OpContext& c) {
  const Tensor& x = c.in("x");
  std::vector<int64_t> begin = c.intsArg("begin").value(), size = c.intsArg("size").value();
  std::vector<SliceDim> dims(x.shape().size());
  for (size_t i = 0; i < dims.size(); ++i) {
    // A negative begin counts back from the end and a negative size takes the rest. In a dimension
    // of 10, begin -4 and size -1 give start 6 and count 4.
    int64_t b = begin[i] < 0 ? begin[i] + x.shape()[i] : begin[i];
    int64_t n = size[i] < 0 ? x.shape()[i] - b : size[i];
    // Out-of-range requests fail here, unlike slice_by_index, which clamps its bounds.
    if (b < 0 || n < 0 || b + n > x.shape()[i]) c.fail("slice_by_size is out of range");
    // Step 1 and no squeeze come from the defaults of SliceDim.
    dims[i].start = b;
    dims[i].count = n;
  }
  c.setOutput(0, denseCopy(sliceView(x, dims, false), c.pool()));
}

void inferSliceUpdate(OpContext& c) {
  requireSameType(c, "x", "update");
  c.addOutput(c.dataType("x"), c.shape("x"));
}

void runSliceUpdate(OpContext& c) {
  const Tensor& x = c.in("x");
  const Tensor& update = c.in("update");
  Tensor& out = c.out(0);
  std::vector<SliceDim> dims = sliceDims(c, x.shape());
  // The view refers to the output's own elements, so copying into it changes just the slice in the
  // output.
  Tensor view = sliceView(out, dims, false);
  // Only the element counts must agree. The update takes on the view's shape below, which lets
  // squeezed dimensions differ.
  if (view.count() != update.count()) c.fail("update does not fit the slice");
  // The whole input goes in first and the update second; in the other order the input would
  // overwrite the update.
  copyStrided(x, out, c.pool());
  copyStrided(update.reshaped(view.shape()), view, c.pool());
  c.markWrittenExactly(0);
}

// --- tile / pad ---

void inferTile(OpContext& c) {
  const Shape& x = c.shape("x");
  std::vector<int64_t> reps = c.intsArg("reps").value();
  if (reps.size() != x.size()) c.fail("reps needs one value per dimension");
  Shape out(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    if (reps[i] < 0) c.fail("negative repetition count " + std::to_string(reps[i]));
    // A repetition count of 0 is allowed and gives an empty dimension. {2, 3} with reps {2, 2}
    // becomes {4, 6}.
    out[i] = x[i] < 0 ? -1 : multiplySizes(x[i], reps[i]);
  }
  c.addOutput(c.dataType("x"), out);
}

// Fills every element of `out` from `x` at the index `source(dim, outputIndex)` (or with
// `fill` bytes where source returns -1), in rows of the innermost dimension split over the pool.
// Within [runBegin, runEnd) of a row the source index is the output's less runBegin, copied as
// one run.
template <typename F>
void mapIndices(ThreadPool& pool, const Tensor& x, Tensor& out, F source, const void* fill, int64_t runBegin = 0,
                int64_t runEnd = 0) {
  const Shape& shape = out.shape();
  // Source elements are located by strides derived from x's shape, so x must be densely laid out.
  const Shape in = denseStrides(x.shape());
  const size_t size = out.elementSize();
  const auto bytes = static_cast<int64_t>(size);
  const auto* src = static_cast<const uint8_t*>(x.raw());
  auto* dst = static_cast<uint8_t*>(out.raw());
  // A scalar has no innermost dimension to walk, so its one element is copied directly.
  if (shape.empty()) {
    std::memcpy(dst, src, size);
    return;
  }
  const size_t last = shape.size() - 1;
  const int64_t inner = shape[last];
  if (inner == 0 || out.count() == 0) return;
  // runBegin is negative when padding crops the front of the row, and the source run would then
  // not start at its first element. The elements are mapped one by one instead.
  if (runBegin < 0) runEnd = runBegin;  // no run
  runEnd = std::min(runEnd, inner);
  parallelRange(pool, out.count() / inner, inner, [&](int64_t begin, int64_t end) {
    std::vector<int64_t> index(last, 0);
    // Converts the chunk's first row number to coordinates, innermost first. With leading
    // dimensions {4, 5}, row 13 gives index {2, 3}.
    for (size_t d = last, rest = static_cast<size_t>(begin); d-- > 0;) {
      index[d] = static_cast<int64_t>(rest % static_cast<size_t>(shape[d]));
      rest /= static_cast<size_t>(shape[d]);
    }
    for (int64_t r = begin; r < end; ++r) {
      uint8_t* row = dst + r * inner * bytes;
      int64_t offset = 0;
      bool outside = false;
      // If one outer coordinate has no source, the whole row is filled and the partial offset is
      // not used.
      for (size_t d = 0; d < last && !outside; ++d) {
        const int64_t s = source(d, index[d]);
        outside = s < 0;
        offset += s * in[d];
      }
      for (int64_t i = 0; i < inner; ++i) {
        if (i == runBegin && runEnd > runBegin && !outside) {
          std::memcpy(row + i * bytes, src + offset * bytes, static_cast<size_t>(runEnd - runBegin) * size);
          // The loop's own increment then moves on to runEnd, the first element after the run.
          i = runEnd - 1;
          continue;
        }
        const int64_t s = outside ? -1 : source(last, i);
        // The fill pointer is read only where source returns a negative index, so callers whose
        // mapping has none may pass null.
        std::memcpy(row + i * bytes, s < 0 ? fill : src + (offset + s) * bytes, size);
      }
      // Steps to the next row like an odometer: a coordinate that reaches its limit returns to 0
      // and carries into the one before.
      for (size_t d = last; d-- > 0;) {
        if (++index[d] < shape[d]) break;
        index[d] = 0;
      }
    }
  });
}

// Rows of the innermost dimension split over the pool, each its source row repeated (one value
// filled when the source row is one element).
void runTile(OpContext& c) {
  const Tensor& x = c.in("x");
  Tensor& out = c.out(0);
  c.markWrittenExactly(0);
  const Shape& xs = x.shape();
  const Shape& shape = out.shape();
  // A scalar has no dimensions to repeat, so its element is copied once. An empty output returns
  // here too, before the division by row.
  if (xs.empty() || out.count() == 0) {
    if (out.count()) std::memcpy(out.raw(), x.raw(), out.elementSize());
    return;
  }
  const size_t last = xs.size() - 1;
  const int64_t inner = xs[last], row = shape[last];
  const size_t size = out.elementSize();
  const Shape in = denseStrides(xs);
  const auto* src = static_cast<const uint8_t*>(x.raw());
  auto* dst = static_cast<uint8_t*>(out.raw());
  parallelRange(c.pool(), out.count() / row, row, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      int64_t offset = 0;
      for (size_t d = last, rest = static_cast<size_t>(r); d-- > 0;) {
        // Each output coordinate wraps around the source size. For a {2, 3} source tiled to {4,
        // 6}, row 3 maps to 3 % 2 = 1 and starts at source element 3.
        offset += static_cast<int64_t>(rest % static_cast<size_t>(shape[d])) % xs[d] * in[d];
        rest /= static_cast<size_t>(shape[d]);
      }
      const uint8_t* from = src + offset * static_cast<int64_t>(size);
      uint8_t* to = dst + r * row * static_cast<int64_t>(size);
      // A one-element source row would need a tiny memcpy per output element; filling 4-byte words
      // does it in one call.
      if (inner == 1 && size == 4) {
        uint32_t v;
        std::memcpy(&v, from, 4);
        std::fill_n(reinterpret_cast<uint32_t*>(to), row, v);
      } else {
        // The row length is a whole multiple of inner, so the last copy ends exactly at the row's
        // end.
        for (int64_t k = 0; k < row; k += inner) std::memcpy(to + k * static_cast<int64_t>(size), from, static_cast<size_t>(inner) * size);
      }
    }
  });
}

void inferPad(OpContext& c) {
  const Shape& x = c.shape("x");
  Shape out = x;
  if (const Tensor* pad = c.value("pad")) {
    std::vector<int64_t> p = pad->toInts();
    if (p.size() % 2 || p.size() > 2 * x.size()) c.fail("pad needs (before, after) pairs");
    // The pairs describe the trailing dimensions. For rank 4 and pad {1, 1, 2, 2}, first is 2, so
    // dimension 2 grows by 2 and dimension 3 by 4.
    const size_t first = x.size() - p.size() / 2;
    for (size_t i = 0; i < p.size() / 2; ++i) {
      const size_t d = first + i;
      out[d] = x[d] < 0 ? -1 : addSizes(addSizes(x[d], p[2 * i]), p[2 * i + 1]);
      if (out[d] < 0 && x[d] >= 0) c.fail("padding leaves dimension " + std::to_string(d) + " negative");
    }
  } else {
    // Without the padding amounts even the number of padded dimensions is open, so all of them
    // become unknown.
    std::fill(out.begin(), out.end(), -1);
  }
  const std::string mode = c.stringArg("mode", "constant");
  if (mode != "constant" && mode != "reflect" && mode != "replicate") c.unsupported("pad mode '" + mode + "'");
  c.addOutput(c.dataType("x"), out);
}

void runPad(OpContext& c) {
  const Tensor& x = c.in("x");
  std::vector<int64_t> p = c.intsArg("pad").value();
  const size_t rank = x.shape().size();
  // Leading dimensions not covered by pad keep 0 and map straight through.
  std::vector<int64_t> before(rank, 0);
  const size_t first = rank - p.size() / 2;
  for (size_t i = 0; i < p.size() / 2; ++i) before[first + i] = p[2 * i];
  const std::string mode = c.stringArg("mode", "constant");
  const Shape& xs = x.shape();
  for (size_t d = 0; d < rank; ++d) {
    const int64_t after = c.outputTypes()[0].shape[d] - xs[d] - before[d];
    // Reflection does not repeat the edge element, so a dimension of n can supply at most n - 1 on
    // either side.
    if (mode == "reflect" && (before[d] > xs[d] - 1 || after > xs[d] - 1)) c.fail("reflect padding is larger than the dimension");
  }
  // The fill value is a scalar of x's own data type, so its bytes can be copied as one element of
  // the output.
  Tensor fill = Tensor::zeros(x.dataType(), {});
  const double value = c.floatArg("constant_val", 0);
  if (fill.storage() == StorageKind::f32) fill.f32()[0] = static_cast<float>(value);
  else if (fill.storage() == StorageKind::i32) fill.i32()[0] = saturatingInt32(value);
  else fill.u8()[0] = value != 0;
  const bool constant = mode == "constant", replicate = mode == "replicate";
  // Maps an output index to its source, or to -1 for the constant fill. The range passed at the
  // end covers the unpadded middle of the innermost dimension, where the source is contiguous and
  // can be copied in one piece.
  mapIndices(c.pool(), x, c.out(0), [&](size_t d, int64_t i) -> int64_t {
    int64_t s = i - before[d];
    const int64_t n = xs[d];
    if (s >= 0 && s < n) return s;
    if (constant) return -1;
    if (replicate) return s < 0 ? 0 : n - 1;
    // Mirrors around the edge. With n = 4, source position -2 reads 2, and position 5 reads 2 * 3
    // - 5 = 1.
    return s < 0 ? -s : 2 * (n - 1) - s;
  }, fill.raw(), rank ? before[rank - 1] : 0, rank ? before[rank - 1] + xs[rank - 1] : 0);
  c.markWrittenExactly(0);
}

// --- fill / range / shape ---

void inferFill(OpContext& c) {
  // The output type follows the value argument, or fp32 when there is none.
  DataType t = c.has("value") ? c.dataType("value") : DataType::fp32;
  if (c.opType() == "fill_like") {
    // Just the shape of ref_tensor is used; its data type does not affect the output.
    c.addOutput(t, c.shape("ref_tensor"));
    return;
  }
  if (const Tensor* shape = c.value("shape")) {
    c.addOutput(t, shape->toInts());
    return;
  }
  const Shape& s = c.shape("shape");
  if (s.size() != 1 || s[0] < 0) c.unsupported("fill with a shape of unknown rank");
  c.addOutput(t, Shape(static_cast<size_t>(s[0]), -1));
}

void runFill(OpContext& c) {
  Tensor& out = c.out(0);
  const double v = c.floatArg("value", 0);
  const int64_t n = out.count();
  // The storage kind, not the declared type, decides how the value is written. In the byte-storage
  // case at the end, any non-zero value becomes 1.
  if (out.storage() == StorageKind::f32) std::fill(out.f32(), out.f32() + n, static_cast<float>(v));
  else if (out.storage() == StorageKind::i32) std::fill(out.i32(), out.i32() + n, saturatingInt32(v));
  else std::fill(out.u8(), out.u8() + n, static_cast<uint8_t>(v != 0));
}

// The end is excluded and a partial step rounds up: 0 to 10 by 3 gives 4 values, 0, 3, 6 and 9. A
// step pointing away from the end gives a negative count, which becomes 0.
int64_t rangeCount(double start, double end, double step) {
  if (step == 0 || std::isnan(step)) throw OpError("range_1d step " + std::to_string(step));
  const double count = std::ceil((end - start) / step);
  // Infinite bounds can leave a NaN here, and it must be caught before the conversion to an
  // integer.
  if (std::isnan(count)) throw OpError("range_1d has no defined length");
  return std::max<int64_t>(0, saturatingInt64(count));
}

void inferRange(OpContext& c) {
  DataType t = c.dataType("start");
  // The length depends on all three arguments, so one missing value leaves it unknown.
  if (c.value("start") && c.value("end") && c.value("step")) {
    c.addOutput(t, {rangeCount(c.floatArg("start", 0), c.floatArg("end", 0), c.floatArg("step", 1))});
    return;
  }
  c.addOutput(t, {-1});
}

void runRange(OpContext& c) {
  const double start = c.floatArg("start", 0), step = c.floatArg("step", 1);
  Tensor& out = c.out(0);
  for (int64_t i = 0; i < out.count(); ++i) {
    // Multiplying from the start, instead of adding the step repeatedly, keeps rounding errors
    // from building up along the range.
    const double v = start + static_cast<double>(i) * step;
    if (out.storage() == StorageKind::f32) out.f32()[i] = static_cast<float>(v);
    else out.i32()[i] = saturatingInt32(v);
  }
}

void inferShape(OpContext& c) {
  const Shape& x = c.shape("x");
  // The output's own shape depends on the rank alone, so it is declared even when the dimensions
  // are not known yet.
  c.addOutput(DataType::int32, {static_cast<int64_t>(x.size())});
  if (!knownShape(x)) return;
  std::vector<int32_t> dims(x.begin(), x.end());
  // When all dimensions are known, the result itself is set during inference and not just its
  // type.
  c.setKnownOutput(0, Tensor::vectorInt(dims));
}

void runShape(OpContext& c) {
  const Shape& x = c.in("x").shape();
  std::vector<int32_t> dims(x.begin(), x.end());
  c.setOutput(0, Tensor::vectorInt(dims));
}

// --- reverse / sliding windows / rearrangements ---

void inferSame(OpContext& c) { c.addOutput(c.dataType("x"), c.shape("x")); }

void runReverse(OpContext& c) {
  const Tensor& x = c.in("x");
  std::optional<std::vector<int64_t>> axes = c.intsArg("axes");
  // Without axes all dimensions are flipped; otherwise just the listed ones are.
  std::vector<bool> flip(x.shape().size(), !axes);
  if (axes) {
    for (int64_t a : *axes) flip[normalizedAxis(a, x.rank())] = true;
  }
  const Shape& xs = x.shape();
  // The flipped index stays within 0 to n - 1, so the mapping has no gaps and the fill pointer can
  // be null.
  mapIndices(c.pool(), x, c.out(0), [&](size_t d, int64_t i) { return flip[d] ? xs[d] - 1 - i : i; }, nullptr);
  c.markWrittenExactly(0);
}

void runReverseSequence(OpContext& c) {
  const Tensor& x = c.in("x");
  std::vector<int64_t> lengths = c.in("lengths").toInts();
  const int64_t seqAxis = normalizedAxis(c.intArg("seq_axis", 0), x.rank());
  const int64_t batchAxis = normalizedAxis(c.intArg("batch_axis", 0), x.rank());
  const Shape& shape = x.shape();
  // The lengths are indexed by batch coordinate below and used to form source positions, so their
  // number and range are checked before any copying.
  if (static_cast<int64_t>(lengths.size()) != shape[batchAxis]) c.fail("lengths needs one value per batch entry");
  for (int64_t length : lengths) {
    if (length < 0 || length > shape[seqAxis]) c.fail("sequence length " + std::to_string(length) + " is out of range");
  }
  Tensor& out = c.out(0);
  const Shape strides = denseStrides(shape);
  const size_t size = x.elementSize();
  std::vector<int64_t> index(shape.size(), 0);
  for (int64_t i = 0; i < x.count(); ++i) {
    int64_t rest = i;
    for (size_t d = shape.size(); d-- > 0;) {
      index[d] = rest % shape[d];
      rest /= shape[d];
    }
    const int64_t len = lengths[index[batchAxis]];
    int64_t s = index[seqAxis];
    // Just the first len entries are reversed and the rest stay put: a, b, c, d, e with length 3
    // becomes c, b, a, d, e.
    if (s < len) s = len - 1 - s;
    // Source and output differ in one coordinate alone, so moving along that axis's stride is
    // enough to find the source.
    int64_t offset = i + (s - index[seqAxis]) * strides[seqAxis];
    std::memcpy(static_cast<uint8_t*>(out.raw()) + i * static_cast<int64_t>(size),
                static_cast<const uint8_t*>(x.raw()) + offset * static_cast<int64_t>(size), size);
  }
}

void inferSlidingWindows(OpContext& c) {
  const Shape& x = c.shape("x");
  const int64_t axis = normalizedAxis(c.intArg("axis", 0), static_cast<int64_t>(x.size()));
  const int64_t size = c.intArg("size", 1), stride = c.intArg("stride", 1);
  if (size < 1 || stride < 1) c.fail("window size and stride must be positive");
  if (x[axis] >= 0 && size > x[axis]) c.fail("the window is longer than the dimension");
  Shape out = x;
  // Windows that would run over the end are left out. Length 10 with size 4 and stride 3 gives 6 /
  // 3 + 1 = 3 windows, starting at 0, 3 and 6.
  out[axis] = x[axis] < 0 ? -1 : (x[axis] - size) / stride + 1;
  out.insert(out.begin() + axis + 1, size);
  c.addOutput(c.dataType("x"), out);
}

void runSlidingWindows(OpContext& c) {
  const Tensor& x = c.in("x");
  const int64_t axis = normalizedAxis(c.intArg("axis", 0), x.rank());
  const int64_t stride = c.intArg("stride", 1);
  const Shape dense = denseStrides(x.shape());
  Shape shape = c.outputTypes()[0].shape;
  Shape strides;
  for (int64_t d = 0; d < x.rank(); ++d) {
    // The axis becomes two dimensions: one moves a whole stride per window and the next moves one
    // element within it. For x {10}, size 4 and stride 3, the view is {3, 4} with strides {3, 1}.
    // Windows may overlap in the view, and the dense copy separates them.
    strides.push_back(d == axis ? dense[d] * stride : dense[d]);
    if (d == axis) strides.push_back(dense[d]);
  }
  c.setOutput(0, denseCopy(elementView(x, 0, shape, strides), c.pool()));
}

// x [N, C, H, W] seen as [N, a, b, c, H, W] and permuted: depth/space moves.
int64_t blockSize(const OpContext& c) {
  const std::string& op = c.opType();
  // The same quantity has a different argument name in each op family, and 1 is used when it is
  // absent.
  return op == "pixel_shuffle"     ? c.intArg("upscale_factor", 1)
         : op == "pixel_unshuffle" ? c.intArg("downscale_factor", 1)
                                   : c.intArg("block_size", 1);
}

void inferDepthSpace(OpContext& c) {
  const Shape& x = c.shape("x");
  if (x.size() != 4) c.fail("x must be [N, C, H, W]");
  const std::string& op = c.opType();
  const int64_t bs = blockSize(c);
  const bool toSpace = op == "depth_to_space" || op == "pixel_shuffle";
  if (bs < 1) c.fail("the block size must be positive");
  const int64_t square = multiplySizes(bs, bs);
  if (toSpace) {
    // Each output position block takes its bs * bs values from the channels. With block size 2,
    // {1, 12, 4, 6} becomes {1, 3, 8, 12}.
    if (x[1] >= 0 && x[1] % square) c.fail("channels are not divisible by the block size squared");
    c.addOutput(c.dataType("x"), {x[0], x[1] < 0 ? -1 : x[1] / square, x[2] < 0 ? -1 : multiplySizes(x[2], bs),
                                  x[3] < 0 ? -1 : multiplySizes(x[3], bs)});
  } else {
    // The opposite direction folds blocks of pixels into channels, so {1, 3, 8, 12} goes back to
    // {1, 12, 4, 6}; partial blocks are refused.
    if ((x[2] >= 0 && x[2] % bs) || (x[3] >= 0 && x[3] % bs)) c.fail("height and width must divide by the block size");
    c.addOutput(c.dataType("x"), {x[0], x[1] < 0 ? -1 : multiplySizes(x[1], square), x[2] < 0 ? -1 : x[2] / bs, x[3] < 0 ? -1 : x[3] / bs});
  }
}

void runDepthSpace(OpContext& c) {
  const Tensor& x = c.in("x");
  const Shape& out = c.outputTypes()[0].shape;
  const std::string& op = c.opType();
  const int64_t n = x.shape()[0];
  Tensor r;
  if (op == "depth_to_space" || op == "pixel_shuffle") {
    const int64_t bs = blockSize(c), co = out[1], h = x.shape()[2], w = x.shape()[3];
    // depth_to_space takes channel (dy·bs+dx)·C + c; pixel_shuffle takes c·bs² + dy·bs + dx.
    if (op == "depth_to_space") {
      // The permuted order is [N, C, H, dy, W, dx]. Each block index sits right after the axis it
      // extends, so the final reshape can merge them into H * bs and W * bs.
      r = permuted(x.reshaped({n, bs, bs, co, h, w}), {0, 3, 4, 1, 5, 2}, c.pool());
    } else {
      // The target order is the same as above; only the place of the block indices within the
      // input channels differs.
      r = permuted(x.reshaped({n, co, bs, bs, h, w}), {0, 1, 4, 2, 5, 3}, c.pool());
    }
  } else {
    const int64_t bs = blockSize(c), ci = x.shape()[1], h = out[2], w = out[3];
    // Height and width are each split into a block number and a position inside the block.
    Tensor v = x.reshaped({n, ci, h, bs, w, bs});
    // space_to_depth puts the block positions before the channels and pixel_unshuffle puts them
    // after, which makes them the inverses of depth_to_space and pixel_shuffle.
    if (op == "space_to_depth") r = permuted(v, {0, 3, 5, 1, 2, 4}, c.pool());
    else r = permuted(v, {0, 1, 3, 5, 2, 4}, c.pool());
  }
  c.setOutput(0, r.reshaped(out));
}

// --- band_part / cumsum ---

void runBandPart(OpContext& c) {
  const Tensor& x = c.in("x");
  const int64_t lower = c.intArg("lower", -1), upper = c.intArg("upper", -1);
  // Elements outside the band are skipped by the loop, so the output has to start as zeros.
  Tensor& out = c.outZeroed(0);
  // The last two dimensions form the matrices, and inferBandPart has made sure they exist.
  const int64_t rows = x.shape()[x.rank() - 2], cols = x.shape().back();
  const size_t size = x.elementSize();
  for (int64_t i = 0; i < x.count(); ++i) {
    const int64_t col = i % cols, row = (i / cols) % rows;
    // A negative limit keeps that whole side. lower 0 with upper -1 keeps the upper triangle, and
    // 0 with 0 keeps the diagonal.
    const bool keep = (lower < 0 || row - col <= lower) && (upper < 0 || col - row <= upper);
    if (keep) std::memcpy(static_cast<uint8_t*>(out.raw()) + i * static_cast<int64_t>(size), static_cast<const uint8_t*>(x.raw()) + i * static_cast<int64_t>(size), size);
  }
}

void inferBandPart(OpContext& c) {
  if (c.shape("x").size() < 2) c.fail("band_part needs rank >= 2");
  inferSame(c);
}

void runCumsum(OpContext& c) {
  const Tensor& x = c.in("x");
  const int64_t axis = normalizedAxis(c.intArg("axis", 0), x.rank());
  const bool exclusive = c.boolArg("exclusive", false), reverse = c.boolArg("reverse", false);
  const int64_t outer = product(x.shape(), 0, static_cast<size_t>(axis));
  const int64_t length = x.shape()[axis];
  const int64_t inner = product(x.shape(), static_cast<size_t>(axis) + 1, x.shape().size());
  Tensor& out = c.out(0);
  const bool integer = x.storage() == StorageKind::i32;
  for (int64_t o = 0; o < outer; ++o) {
    for (int64_t i = 0; i < inner; ++i) {
      // The sum starts again for each line along the axis.
      double sum = 0;
      for (int64_t k = 0; k < length; ++k) {
        // Reversing changes the direction of the walk, but results are still stored at the
        // element's own position.
        const int64_t j = reverse ? length - 1 - k : k;
        const int64_t at = (o * length + j) * inner + i;
        const double v = integer ? x.i32()[at] : x.f32()[at];
        // Adding before or after the store is the whole difference between the modes. {1, 2, 3}
        // gives 1, 3, 6, or 0, 1, 3 when exclusive; reversed it gives 6, 5, 3, or 5, 3, 0 when
        // exclusive.
        if (!exclusive) sum += v;
        if (integer) out.i32()[at] = static_cast<int32_t>(sum);
        else out.f32()[at] = static_cast<float>(sum);
        if (exclusive) sum += v;
      }
    }
  }
}

// --- topk / argsort ---

void inferTopk(OpContext& c) {
  const Shape& x = c.shape("x");
  const int64_t axis = normalizedAxis(c.intArg("axis", -1), static_cast<int64_t>(x.size()));
  int64_t k = c.intArg("k", 1);
  // A negative k asks for the full dimension. If that is unknown, the output size stays unknown
  // too.
  if (k < 0) k = x[axis];
  if (x[axis] >= 0 && k > x[axis]) c.fail("k is larger than the dimension");
  Shape out = x;
  out[axis] = k;
  c.addOutput(c.dataType("x"), out);
  // The second output exists only on request, so runTopk looks at the number of outputs before
  // writing indices.
  if (c.boolArg("return_indices", true)) {
    c.addOutput(dataTypeArgument(c, c.stringArg("output_indices_dtype", "int32")), out);
  }
}

// Sorted order of `length` values at stride `inner`; stable, largest first unless ascending.
std::vector<int64_t> sortedOrder(const float* v, int64_t length, int64_t inner, bool ascending) {
  // Positions are sorted and the values stay in place, so callers get the original indices and can
  // look the values up.
  std::vector<int64_t> order(static_cast<size_t>(length));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
    // The strict comparison leaves equal values in input order: {5, 9, 9} sorts to 1, 2, 0,
    // largest first.
    return ascending ? v[a * inner] < v[b * inner] : v[a * inner] > v[b * inner];
  });
  return order;
}

void runTopk(OpContext& c) {
  Tensor x = asFloat(c.in("x"));
  const int64_t axis = normalizedAxis(c.intArg("axis", -1), x.rank());
  const bool ascending = c.boolArg("ascending", false);
  const int64_t length = x.shape()[axis];
  // k is read from the output type, where a negative argument has already been replaced.
  const int64_t k = c.outputTypes()[0].shape[axis];
  const int64_t outer = product(x.shape(), 0, static_cast<size_t>(axis));
  const int64_t inner = product(x.shape(), static_cast<size_t>(axis) + 1, x.shape().size());
  Tensor& values = c.out(0);
  const bool indices = c.outputTypes().size() > 1;
  // Sorting works on floats, so the original storage is checked to write integer input back as
  // integers.
  const bool integer = c.in("x").storage() == StorageKind::i32;
  for (int64_t o = 0; o < outer; ++o) {
    for (int64_t i = 0; i < inner; ++i) {
      // First element of one line along the axis; its neighbours are inner elements apart.
      const float* v = x.f32() + o * length * inner + i;
      std::vector<int64_t> order = sortedOrder(v, length, inner, ascending);
      for (int64_t j = 0; j < k; ++j) {
        // The output has k entries along the axis where the input has length, so its positions
        // must be worked out separately.
        const int64_t at = (o * k + j) * inner + i;
        if (integer) values.i32()[at] = static_cast<int32_t>(v[order[j] * inner]);
        else values.f32()[at] = v[order[j] * inner];
        if (indices) c.out(1).i32()[at] = static_cast<int32_t>(order[j]);
      }
    }
  }
}

void inferArgsort(OpContext& c) {
  // Called just for its check of the axis; the result is not needed because the output has the
  // shape of x.
  normalizedAxis(c.intArg("axis", -1), static_cast<int64_t>(c.shape("x").size()));
  c.addOutput(DataType::int32, c.shape("x"));
}

void runArgsort(OpContext& c) {
  Tensor x = asFloat(c.in("x"));
  const int64_t axis = normalizedAxis(c.intArg("axis", -1), x.rank());
  const int64_t length = x.shape()[axis];
  const int64_t outer = product(x.shape(), 0, static_cast<size_t>(axis));
  const int64_t inner = product(x.shape(), static_cast<size_t>(axis) + 1, x.shape().size());
  Tensor& out = c.out(0);
  for (int64_t o = 0; o < outer; ++o) {
    for (int64_t i = 0; i < inner; ++i) {
      std::vector<int64_t> order = sortedOrder(x.f32() + o * length * inner + i, length, inner, c.boolArg("ascending", false));
      // Each output slot holds the input position of the value with that rank. {30, 10, 20} gives
      // 0, 2, 1, largest first.
      for (int64_t j = 0; j < length; ++j) out.i32()[(o * length + j) * inner + i] = static_cast<int32_t>(order[j]);
    }
  }
}

// --- one_hot / non_zero ---

void inferOneHot(OpContext& c) {
  const Shape& x = c.shape("indices");
  // The depth is known at inference only if its value is; otherwise the new dimension is -1.
  const int64_t size = c.value("one_hot_vector_size") ? c.intArg("one_hot_vector_size", 0) : -1;
  // The class axis may also be placed after the last dimension, hence the rank plus one.
  const int64_t axis = normalizedAxis(c.intArg("axis", -1), static_cast<int64_t>(x.size()) + 1);
  Shape out = x;
  out.insert(out.begin() + axis, size);
  c.addOutput(c.has("on_value") ? c.dataType("on_value") : DataType::fp32, out);
}

void runOneHot(OpContext& c) {
  const Tensor& indices = c.in("indices");
  Tensor& out = c.out(0);
  const int64_t axis = normalizedAxis(c.intArg("axis", -1), out.rank());
  const int64_t depth = out.shape()[axis];
  const int64_t inner = product(out.shape(), static_cast<size_t>(axis) + 1, out.shape().size());
  const double on = c.floatArg("on_value", 1), off = c.floatArg("off_value", 0);
  for (int64_t i = 0; i < out.count(); ++i) {
    const int64_t pos = (i / inner) % depth;
    // Removes the class axis from the output position to find the matching index. With two
    // indices, depth 3 and the axis last, output 4 has pos 1 and source 1.
    const int64_t source = (i / (inner * depth)) * inner + i % inner;
    // An index that is negative or not below the depth equals no position, so its whole vector
    // holds the off value.
    const double v = indices.i32()[source] == pos ? on : off;
    if (out.storage() == StorageKind::f32) out.f32()[i] = static_cast<float>(v);
    else out.i32()[i] = saturatingInt32(v);
  }
}

void inferNonZero(OpContext& c) {
  // The number of rows depends on the data, so it is left unknown; the number of columns is the
  // rank of x.
  c.addOutput(DataType::int32, {-1, static_cast<int64_t>(c.shape("x").size())});
}

void runNonZero(OpContext& c) {
  const Tensor& x = c.in("x");
  std::vector<int32_t> coords;
  int64_t found = 0;
  for (int64_t i = 0; i < x.count(); ++i) {
    if (x.number(i) == 0) continue;
    int64_t rest = i;
    std::vector<int32_t> index(x.shape().size());
    for (size_t d = x.shape().size(); d-- > 0;) {
      // Splits the flat position into coordinates, last dimension first.
      index[d] = static_cast<int32_t>(rest % x.shape()[d]);
      rest /= x.shape()[d];
    }
    coords.insert(coords.end(), index.begin(), index.end());
    ++found;
  }
  // Rows appear in the order the elements are stored. For {{0, 5}, {7, 0}} the result is {{0, 1},
  // {1, 0}}.
  c.setOutput(0, Tensor::vectorInt(coords).reshaped({found, x.rank()}));
}

}  // namespace

// Ops that differ only in how the output shape is worked out share a run function, and families
// with several names tell them apart by op name. A new name in such a family must be handled in
// the shared functions too.
void registerShapeOps(OpRegistry& r) {
  r.add("reshape", inferReshape, runReshape);
  r.add("flatten2d", inferFlatten2d, runReshape);
  r.add("transpose", inferTranspose, runTranspose);
  r.add("expand_dims", inferExpandDims, runReshape);
  r.add("squeeze", inferSqueeze, runReshape);
  r.add("concat", inferConcat, runConcat);
  r.add("stack", inferStack, runStack);
  r.add("split", inferSplit, runSplit);
  r.add("slice_by_index", inferSliceByIndex, runSliceByIndex);
  r.add("slice_by_size", inferSliceBySize, runSliceBySize);
  r.add("slice_update", inferSliceUpdate, runSliceUpdate);
  r.add("tile", inferTile, runTile);
  r.add("pad", inferPad, runPad);
  r.add("fill", inferFill, runFill);
  r.add("fill_like", inferFill, runFill);
  r.add("range_1d", inferRange, runRange);
  r.add("shape", inferShape, runShape);
  r.add("reverse", inferSame, runReverse);
  r.add("reverse_sequence", inferSame, runReverseSequence);
  r.add("sliding_windows", inferSlidingWindows, runSlidingWindows);
  r.add("depth_to_space", inferDepthSpace, runDepthSpace);
  r.add("space_to_depth", inferDepthSpace, runDepthSpace);
  r.add("pixel_shuffle", inferDepthSpace, runDepthSpace);
  r.add("pixel_unshuffle", inferDepthSpace, runDepthSpace);
  r.add("band_part", inferBandPart, runBandPart);
  r.add("cumsum", inferSame, runCumsum);
  r.add("topk", inferTopk, runTopk);
  r.add("argsort", inferArgsort, runArgsort);
  r.add("one_hot", inferOneHot, runOneHot);
  r.add("non_zero", inferNonZero, runNonZero);
}

}  // namespace platform::mil
