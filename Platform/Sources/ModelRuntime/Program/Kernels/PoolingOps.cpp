// avg_pool, max_pool and l2_pool over 1 or 2 spatial dimensions.
#include <cmath>

#include "../OpRegistry.h"
#include "KernelSupport.h"
#include "Padding.h"

namespace platform::mil {

namespace {

SpatialGeometry poolGeometry(const OpContext& c, const Shape& x) {
  if (x.size() < 3 || x.size() > 4) c.unsupported("pooling over " + std::to_string(x.size() - 2) + " spatial dimensions");
  std::optional<std::vector<int64_t>> kernel = c.intsArg("kernel_sizes");
  if (!kernel || kernel->size() != x.size() - 2) c.fail("kernel_sizes needs one value per spatial dimension");
  return spatialGeometry(c, std::vector<int64_t>(x.begin() + 2, x.end()), *kernel,
                         c.boolArg("ceil_mode", false));
}

void inferPool(OpContext& c) {
  requireFloat(c, "x");
  const Shape& x = c.shape("x");
  SpatialGeometry g = poolGeometry(c, x);
  Shape out = {x[0], x[1]};
  out.insert(out.end(), g.output.begin(), g.output.end());
  c.addOutput(c.dataType("x"), out);
}

void runPool(OpContext& c) {
  const Tensor& x = c.in("x");
  Tensor& y = c.out(0);
  SpatialGeometry g = poolGeometry(c, x.shape());
  const bool oneD = x.rank() == 3;
  const int64_t ih = oneD ? 1 : x.shape()[2], iw = x.shape().back();
  const int64_t oh = oneD ? 1 : y.shape()[2], ow = y.shape().back();
  const int64_t kh = oneD ? 1 : g.kernel[0], kw = g.kernel.back();
  const int64_t sh = oneD ? 1 : g.strides[0], sw = g.strides.back();
  const int64_t ph = oneD ? 0 : g.padBefore[0], pw = g.padBefore.back();
  const std::string& op = c.opType();
  const bool excludePadding = c.boolArg("exclude_padding_from_average", false);
  const int64_t planes = x.shape()[0] * x.shape()[1];
  parallelRange(c.pool(), planes, oh * ow * kh * kw, [&](int64_t begin, int64_t end) {
    for (int64_t p = begin; p < end; ++p) {
      const float* src = x.f32() + p * ih * iw;
      float* dst = y.f32() + p * oh * ow;
      for (int64_t r = 0; r < oh; ++r) {
        for (int64_t q = 0; q < ow; ++q) {
          float acc = op == "max_pool" ? -INFINITY : 0.0f;
          int64_t counted = 0;
          for (int64_t i = 0; i < kh; ++i) {
            const int64_t h = r * sh - ph + i;
            for (int64_t j = 0; j < kw; ++j) {
              const int64_t w = q * sw - pw + j;
              const bool inside = h >= 0 && h < ih && w >= 0 && w < iw;
              if (!inside) {
                // Padding counts towards the average; positions past it (ceil mode) do not.
                bool inPadding = h >= -ph && h < ih + (oneD ? 0 : g.padAfter[0]) &&
                                 w >= -pw && w < iw + g.padAfter.back();
                if (op == "avg_pool" && !excludePadding && inPadding) ++counted;
                continue;
              }
              const float v = src[h * iw + w];
              if (op == "max_pool") acc = std::fmax(acc, v);
              else if (op == "l2_pool") acc += v * v;
              else acc += v;
              ++counted;
            }
          }
          float result = acc;
          if (op == "avg_pool") result = counted ? acc / static_cast<float>(counted) : 0.0f;
          if (op == "l2_pool") result = std::sqrt(acc);
          dst[r * ow + q] = result;
        }
      }
    }
  });
}

}  // namespace

void registerPoolingOps(OpRegistry& r) {
  r.add("avg_pool", inferPool, runPool);
  r.add("max_pool", inferPool, runPool);
  r.add("l2_pool", inferPool, runPool);
}

}  // namespace platform::mil
