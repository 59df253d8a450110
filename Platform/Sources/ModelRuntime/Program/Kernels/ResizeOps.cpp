// Resizing of the last two dimensions (upsample_nearest_neighbor, upsample_bilinear,
// resize_nearest_neighbor) and quantize/dequantize.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "../FusedArguments.h"
#include "../OpRegistry.h"
#include "KernelSupport.h"

namespace platform::mil {

namespace {

// Sizes for treating a tensor as a stack of 2-D planes, where outer is the product of the
// dimensions before the last two.
struct Plane {
  int64_t outer, inH, inW, outH, outW;
};

// The rank must be at least 2, since r - 2 is unsigned and would wrap; inferResize asks for 3. An
// input of {2, 3, 4, 5} gives outer 6, inH 4 and inW 5.
Plane plane(const Shape& in, const Shape& out) {
  const size_t r = in.size();
  return {product(in, 0, r - 2), in[r - 2], in[r - 1], out[r - 2], out[r - 1]};
}

void inferResize(OpContext& c) {
  requireFloat(c, "x");
  Shape out = c.shape("x");
  if (out.size() < 3) c.fail("x needs rank 3 or more");
  const size_t r = out.size();
  // This op names its target size directly, while the upsampling ops derive theirs from scale
  // factors.
  if (c.opType() == "resize_nearest_neighbor") {
    out[r - 2] = c.intArg("target_size_height", 1);
    out[r - 1] = c.intArg("target_size_width", 1);
  } else {
    const double sh = c.floatArg("scale_factor_height", 1), sw = c.floatArg("scale_factor_width", 1);
    if (sh <= 0 || sw <= 0) c.fail("scale factors must be positive");
    // Fractional sizes round down, so height 5 at scale 1.5 gives 7. An unknown, negative
    // dimension is left as it is.
    if (out[r - 2] >= 0) out[r - 2] = saturatingInt64(std::floor(static_cast<double>(out[r - 2]) * sh));
    if (out[r - 1] >= 0) out[r - 1] = saturatingInt64(std::floor(static_cast<double>(out[r - 1]) * sw));
  }
  c.addOutput(c.dataType("x"), out);
}

void runNearest(OpContext& c) {
  const Tensor& x = c.in("x");
  const Shape& yShape = c.outputTypes()[0].shape;
  const Plane p = plane(x.shape(), yShape);
  // With no input rows or columns, the clamp to the last index would yield -1. An empty output is
  // let through because nothing is read for it.
  if ((p.inH <= 0 || p.inW <= 0) && p.outer * p.outH * p.outW > 0) c.fail("an empty plane cannot be resized");
  const bool upsample = c.opType() == "upsample_nearest_neighbor";
  // Upsampling divides by the declared factor and not by the size ratio, and the two differ once
  // the size was rounded down: 5 rows at 1.5 give 7, a ratio of 1.4.
  const double sh = upsample ? c.floatArg("scale_factor_height", 1) : static_cast<double>(p.outH) / p.inH;
  const double sw = upsample ? c.floatArg("scale_factor_width", 1) : static_cast<double>(p.outW) / p.inW;
  // The source column depends on j alone, so it is worked out once and reused for all rows. Width
  // 2 at scale 2 gives {0, 0, 1, 1}; the clamp keeps rounding from running past the last column.
  std::vector<int64_t> columns(static_cast<size_t>(std::max<int64_t>(0, p.outW)));
  for (int64_t j = 0; j < p.outW; ++j) columns[static_cast<size_t>(j)] = std::min<int64_t>(p.inW - 1, saturatingInt64(std::floor(j / sw)));
  auto sourceRow = [&](int64_t i) { return std::min<int64_t>(p.inH - 1, saturatingInt64(std::floor(i / sh))); };
  // Whether output row i of a plane reads the same input row as row i - 1.
  auto repeatsRow = [&](int64_t i) { return i > 0 && sourceRow(i) == sourceRow(i - 1); };
  // The actual layout is tested as well as the mark, because this branch addresses memory with the
  // channels of a position adjacent. Anything else takes the dense path below.
  if (c.boolArg(fused::channelsLast, false) && x.rank() == 4 && isChannelsLast(x)) {
    // Channels-last in and out (what the graph optimizer marks): each position's channels are
    // copied together, and a row repeating the one before it whole.
    const int64_t channels = x.shape()[1], batch = x.shape()[0];
    Tensor out = channelsLastTensor(yShape);
    const size_t bytes = static_cast<size_t>(channels) * sizeof(float);
    parallelRange(c.pool(), batch * p.outH, p.outW * channels, [&](int64_t begin, int64_t end) {
      for (int64_t row = begin; row < end; ++row) {
        // Rows of all images are numbered in one sequence so the pool can split across the batch;
        // this recovers the image and the row within it.
        const int64_t n = row / p.outH, i = row % p.outH;
        float* written = out.f32() + row * p.outW * channels;
        // Copying the previous row is allowed only inside the same chunk. At its first row, the
        // row before belongs to another chunk and may not be written yet.
        if (row > begin && repeatsRow(i)) {
          std::memcpy(written, written - p.outW * channels, static_cast<size_t>(p.outW) * bytes);
          continue;
        }
        const float* in = x.f32() + (n * p.inH + sourceRow(i)) * p.inW * channels;
        for (int64_t j = 0; j < p.outW; ++j) std::memcpy(written + j * channels, in + columns[static_cast<size_t>(j)] * channels, bytes);
      }
    });
    c.setOutput(0, out);
    return;
  }
  Tensor& y = c.out(0);
  const float* from = x.f32();
  float* to = y.f32();
  // Output rows split over the pool; a row repeating the one before it is copied whole.
  parallelRange(c.pool(), p.outer * p.outH, p.outW, [&](int64_t begin, int64_t end) {
    for (int64_t row = begin; row < end; ++row) {
      const int64_t o = row / p.outH, i = row % p.outH;
      float* out = to + row * p.outW;
      // As above, the first row of a chunk is computed afresh because its predecessor may still be
      // in progress on another thread.
      if (row > begin && repeatsRow(i)) {
        std::memcpy(out, out - p.outW, static_cast<size_t>(p.outW) * sizeof(float));
        continue;
      }
      const float* in = from + (o * p.inH + sourceRow(i)) * p.inW;
      for (int64_t j = 0; j < p.outW; ++j) out[j] = in[columns[static_cast<size_t>(j)]];
    }
  });
  c.markWrittenExactly(0);
}

// Source coordinate of output position i for the bilinear grid rules.
double sourceCoordinate(int64_t i, int64_t in, int64_t out, double scale, bool alignCorners, bool halfPixel) {
  // The first and last outputs land exactly on the first and last inputs: with 3 inputs and 5
  // outputs, i = 4 maps to 4 * 2 / 4 = 2. A single output uses 0, which avoids dividing by zero.
  if (alignCorners) return out > 1 ? static_cast<double>(i) * (in - 1) / (out - 1) : 0.0;
  // Pixel centres are lined up. At scale 2, output 0 would fall at -0.25 and is raised to 0, and
  // output 1 falls at 0.25.
  if (halfPixel) return std::max(0.0, (i + 0.5) / scale - 0.5);
  return i / scale;
}

void runBilinear(OpContext& c) {
  const Tensor& x = c.in("x");
  Tensor& y = c.out(0);
  const Plane p = plane(x.shape(), y.shape());
  if ((p.inH <= 0 || p.inW <= 0) && p.outer * p.outH * p.outW > 0) c.fail("an empty plane cannot be resized");
  const double sh = c.floatArg("scale_factor_height", 1), sw = c.floatArg("scale_factor_width", 1);
  const bool align = c.boolArg("align_corners", true);
  // Half-pixel centres default to the opposite of align_corners. If both are set, align_corners
  // wins because sourceCoordinate tests it first.
  const bool half = c.boolArg("half_pixel_centers", !align);
  for (int64_t o = 0; o < p.outer; ++o) {
    const float* src = x.f32() + o * p.inH * p.inW;
    for (int64_t i = 0; i < p.outH; ++i) {
      // Capping the coordinate at the last row keeps y0 in range. At that edge y1 equals y0, so
      // the row blends with itself.
      const double fy = std::min<double>(sourceCoordinate(i, p.inH, p.outH, sh, align, half), p.inH - 1);
      const int64_t y0 = saturatingInt64(std::floor(fy)), y1 = std::min(y0 + 1, p.inH - 1);
      const float dy = static_cast<float>(fy - y0);
      for (int64_t j = 0; j < p.outW; ++j) {
        const double fx = std::min<double>(sourceCoordinate(j, p.inW, p.outW, sw, align, half), p.inW - 1);
        const int64_t x0 = saturatingInt64(std::floor(fx)), x1 = std::min(x0 + 1, p.inW - 1);
        const float dx = static_cast<float>(fx - x0);
        // Blending runs along the columns first, in the upper and lower source rows, then between
        // the two results. With neighbours 10 and 20 and dx 0.25, top is 12.5.
        const float top = src[y0 * p.inW + x0] * (1 - dx) + src[y0 * p.inW + x1] * dx;
        const float bottom = src[y1 * p.inW + x0] * (1 - dx) + src[y1 * p.inW + x1] * dx;
        y.f32()[(o * p.outH + i) * p.outW + j] = top * (1 - dy) + bottom * dy;
      }
    }
  }
}

// --- quantize / dequantize ---

// Per-axis parameter value for element i (scalars apply everywhere).
float perAxis(const Tensor& t, const Shape& shape, int64_t axis, int64_t i) {
  if (t.count() == 1) return static_cast<float>(t.number(0));
  // inner is how many elements pass before the axis index moves by one. For shape {2, 3, 4} and
  // axis 1, element 17 gives 17 / 4 = 4, and 4 % 3 = 1, so parameter 1 applies.
  const int64_t inner = product(shape, static_cast<size_t>(axis) + 1, shape.size());
  return static_cast<float>(t.number((i / inner) % shape[axis]));
}

void inferQuantize(OpContext& c) {
  requireFloat(c, "input");
  const std::string type = c.stringArg("output_dtype", "uint8");
  if (type != "int8" && type != "uint8") c.fail("output_dtype must be int8 or uint8");
  c.addOutput(type == "int8" ? DataType::int8 : DataType::uint8, c.shape("input"));
}

void runQuantize(OpContext& c) {
  const Tensor& x = c.in("input");
  Tensor scale = c.in("scale");
  // A missing zero point counts as 0, so the formula needs no separate branch.
  Tensor zero = c.has("zero_point") ? c.in("zero_point") : Tensor::scalarInt(0);
  const int64_t axis = c.has("axis") ? normalizedAxis(c.intArg("axis", 0), x.rank()) : 0;
  const bool isSigned = c.outputTypes()[0].dataType == DataType::int8;
  Tensor& y = c.out(0);
  for (int64_t i = 0; i < x.count(); ++i) {
    // nearbyint follows the current rounding mode, by default halves to even, so 2.5 becomes 2.
    // The zero point is added after rounding.
    const float q = std::nearbyint(x.f32()[i] / perAxis(scale, x.shape(), axis, i)) + perAxis(zero, x.shape(), axis, i);
    // Values outside the target range stick to its ends: 300 becomes 255 for uint8 and 127 for
    // int8. The 8-bit types are written through 32-bit elements here.
    y.i32()[i] = saturatingInt32(std::clamp(q, isSigned ? -128.0f : 0.0f, isSigned ? 127.0f : 255.0f));
  }
}

void inferDequantize(OpContext& c) {
  if (!isInteger(c.dataType("input"))) c.fail("input must be int8 or uint8");
  // The output takes the data type of scale, since the input's own type is an integer one.
  c.addOutput(c.dataType("scale"), c.shape("input"));
}

void runDequantize(OpContext& c) {
  const Tensor& x = c.in("input");
  Tensor scale = c.in("scale");
  Tensor zero = c.has("zero_point") ? c.in("zero_point") : Tensor::scalarInt(0);
  const int64_t axis = c.has("axis") ? normalizedAxis(c.intArg("axis", 0), x.rank()) : 0;
  Tensor& y = c.out(0);
  for (int64_t i = 0; i < x.count(); ++i) {
    // This undoes runQuantize up to rounding and clamping. With scale 0.5 and zero point 128,
    // input 130 gives 1.0.
    y.f32()[i] = perAxis(scale, x.shape(), axis, i) * (static_cast<float>(x.i32()[i]) - perAxis(zero, x.shape(), axis, i));
  }
}

}  // namespace

// The two nearest ops share both functions, which tell them apart by op name: by target size for
// one and by scale factor for the other.
void registerResizeOps(OpRegistry& r) {
  r.add("upsample_nearest_neighbor", inferResize, runNearest);
  r.add("resize_nearest_neighbor", inferResize, runNearest);
  r.add("upsample_bilinear", inferResize, runBilinear);
  r.add("quantize", inferQuantize, runQuantize);
  r.add("dequantize", inferDequantize, runDequantize);
}

}  // namespace platform::mil
