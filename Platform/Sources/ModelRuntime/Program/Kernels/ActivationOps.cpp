// Activations and softmax. All compute in fp32.
#include <cmath>
#include <vector>

#include "../OpRegistry.h"
#include "KernelSupport.h"
#include "VectorMath.h"

namespace platform::mil {

namespace {

// Shape rule shared by the plain activations and, through inferChannelActivation, the per-channel
// ones: the output takes x's type and shape. It looks at no other argument, so an unknown gelu
// mode only surfaces when runActivation runs.
void inferActivation(OpContext& c) {
  requireFloat(c, "x");
  c.addOutput(c.dataType("x"), c.shape("x"));
}

// Runs a vector function over chunks, then an element fix-up.
template <typename V>
void vectorX(OpContext& c, V v) {
  // Each chunk hands `v` the matching input and output pointers plus a length, possibly on several
  // threads at once, so `v` must keep no shared state. The gelu lambdas read x again after writing
  // y, so the two buffers must not overlap.
  const Tensor& x = c.in("x");
  Tensor& out = c.out(0);
  parallelRange(c.pool(), x.count(), 8, [&](int64_t b, int64_t e) {
    v(x.f32() + b, out.f32() + b, static_cast<size_t>(e - b));
  });
}

float arg(OpContext& c, const char* name, double fallback) {
  return static_cast<float>(c.floatArg(name, fallback));
}

// Picks the kernel by name once per call, so the loops over the elements carry no dispatch.
// Parameters are read before the loop and captured by value.
void runActivation(OpContext& c) {
  const std::string& op = c.opType();
  if (op == "relu") return mapFloats(c, [](float v) { return v > 0 ? v : 0.0f; });
  if (op == "relu6") return mapFloats(c, [](float v) { return std::fmin(std::fmax(v, 0.0f), 6.0f); });
  if (op == "sigmoid") return vectorX(c, vectorSigmoid);
  if (op == "silu") return vectorX(c, vectorSilu);
  if (op == "softsign") return mapFloats(c, [](float v) { return v / (1.0f + std::fabs(v)); });
  if (op == "softplus") {
    // Above 20 the exact result exceeds v by about e^-20, or 2e-9, far below fp32 spacing there,
    // so v itself is returned. This also keeps exp from overflowing to infinity for inputs near 89
    // and beyond.
    return mapFloats(c, [](float v) { return v > 20.0f ? v : std::log1p(std::exp(v)); });
  }
  if (op == "gelu") {
    const std::string mode = c.stringArg("mode", "EXACT");
    if (mode == "EXACT") {
      return vectorX(c, [](const float* x, float* y, size_t n) {
        // Exact form, 0.5·x·(1 + erf(x/√2)), with the factor being 1/√2. The output buffer doubles
        // as scratch for the erf argument, which saves an allocation.
        for (size_t i = 0; i < n; ++i) y[i] = x[i] * 0.70710678118654752f;
        vectorErf(y, y, n);
        for (size_t i = 0; i < n; ++i) y[i] = 0.5f * x[i] * (1.0f + y[i]);
      });
    }
    if (mode == "TANH_APPROXIMATION") {
      return vectorX(c, [](const float* x, float* y, size_t n) {
        for (size_t i = 0; i < n; ++i) {
          // The factor is √(2/π). For x = 1 the argument is about 0.8336, its tanh 0.6824, and the
          // result 0.5 · 1.6824 = 0.841.
          y[i] = 0.7978845608028654f * (x[i] + 0.044715f * x[i] * x[i] * x[i]);
        }
        vectorTanh(y, y, n);
        for (size_t i = 0; i < n; ++i) y[i] = 0.5f * x[i] * (1.0f + y[i]);
      });
    }
    if (mode == "SIGMOID_APPROXIMATION") {
      return vectorX(c, [](const float* x, float* y, size_t n) {
        for (size_t i = 0; i < n; ++i) y[i] = 1.702f * x[i];
        vectorSigmoid(y, y, n);
        for (size_t i = 0; i < n; ++i) y[i] *= x[i];
      });
    }
    c.unsupported("gelu mode '" + mode + "'");
  }
  if (op == "leaky_relu") {
    const float a = arg(c, "alpha", 0.01);
    return mapFloats(c, [a](float v) { return v >= 0 ? v : a * v; });
  }
  if (op == "elu") {
    const float a = arg(c, "alpha", 1.0);
    return mapFloats(c, [a](float v) { return v > 0 ? v : a * (std::exp(v) - 1.0f); });
  }
  if (op == "clamped_relu") {
    const float a = arg(c, "alpha", 0), b = arg(c, "beta", 6.0);
    // The upper bound applies after the slope. With alpha 0.1 and beta 6, an input of 8 gives 6
    // and -10 gives -1; with the default alpha of 0 negative inputs become zero.
    return mapFloats(c, [a, b](float v) { return std::fmin(b, v >= 0 ? v : a * v); });
  }
  if (op == "linear_activation") {
    const float a = arg(c, "alpha", 1.0), b = arg(c, "beta", 0);
    return mapFloats(c, [a, b](float v) { return a * v + b; });
  }
  if (op == "scaled_tanh") {
    const float a = arg(c, "alpha", 1.0), b = arg(c, "beta", 1.0);
    return mapFloats(c, [a, b](float v) { return a * std::tanh(b * v); });
  }
  if (op == "sigmoid_hard") {
    const float a = arg(c, "alpha", 0.2), b = arg(c, "beta", 0.5);
    return mapFloats(c, [a, b](float v) { return std::fmin(std::fmax(a * v + b, 0.0f), 1.0f); });
  }
  if (op == "thresholded_relu") {
    const float a = arg(c, "alpha", 1.0);
    return mapFloats(c, [a](float v) { return v >= a ? v : 0.0f; });
  }
  if (op == "identity") {
    // Hands x over as the output without touching its elements as floats, which matters because
    // inferIdentity, unlike inferActivation, does not require a float type.
    c.setOutput(0, c.in("x"));
    return;
  }
  c.unsupported("no kernel");
}

void inferIdentity(OpContext& c) { c.addOutput(c.dataType("x"), c.shape("x")); }

// Per-channel activations on axis 1 of [B, C, ...].
void inferChannelActivation(OpContext& c) {
  inferActivation(c);
  if (c.shape("x").size() < 2) c.fail("x needs a channel axis");
}

void runChannelActivation(OpContext& c) {
  const Tensor& x = c.in("x");
  Tensor alpha = asFloat(c.in("alpha"));
  Tensor beta = c.has("beta") ? asFloat(c.in("beta")) : Tensor();
  Tensor& out = c.out(0);
  const int64_t batch = x.shape()[0], channels = x.shape()[1];
  const int64_t inner = product(x.shape(), 2, x.shape().size());
  const bool prelu = c.opType() == "prelu";
  for (int64_t n = 0; n < batch; ++n) {
    for (int64_t ch = 0; ch < channels; ++ch) {
      // alpha and beta hold either one value for all channels or one per channel.
      const float a = alpha.f32()[alpha.count() == 1 ? 0 : ch];
      const float b = beta.empty() ? 0 : beta.f32()[beta.count() == 1 ? 0 : ch];
      // Start of one channel's dense run: for x of shape [2, 3, 4], n = 1 and ch = 2 give (1·3 +
      // 2)·4 = 20.
      const float* src = x.f32() + (n * channels + ch) * inner;
      float* dst = out.f32() + (n * channels + ch) * inner;
      for (int64_t i = 0; i < inner; ++i) {
        dst[i] = prelu ? (src[i] >= 0 ? src[i] : a * src[i]) : a * std::log1p(std::exp(b * src[i]));
      }
    }
  }
}

void inferSoftmax(OpContext& c) {
  requireFloat(c, "x");
  // The normalised axis is not kept here; runSoftmax derives it again from the same argument.
  normalizedAxis(c.intArg("axis", -1), static_cast<int64_t>(c.shape("x").size()));
  c.addOutput(c.dataType("x"), c.shape("x"));
}

// Softmax over `axis` of a dense tensor, split as [outer, axis, inner].
// Softmax of one dense row of `length` values (inner == 1), `row` holding `length` floats.
void softmaxRow(const float* src, float* dst, float* row, int64_t length, bool logarithm) {
  // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow and the sum is at
  // least about 1 for finite input.
  const float m = vectorMax(src, static_cast<size_t>(length));
  const float sum = vectorShiftedExpSum(src, row, static_cast<size_t>(length), m);
  if (logarithm) {
    // Works from src rather than taking the log of the numerators, which may have underflowed to
    // 0. For the row [1, 1], m = 1 and sum = 2, so each output is 1 - (1 + 0.693) = -0.693.
    const float shift = m + std::log(sum);
    for (int64_t j = 0; j < length; ++j) dst[j] = src[j] - shift;
  } else {
    const float inv = 1.0f / sum;
    for (int64_t j = 0; j < length; ++j) dst[j] = row[j] * inv;
  }
}

// fmax without the library call, so the loops vectorise: a NaN never replaces a number.
inline float larger(float acc, float v) { return v > acc || acc != acc ? v : acc; }

// Softmax along a strided axis over `width` neighbouring positions at once, whose values lie
// side by side in each step of the axis: every pass runs over them vectorised. `row` holds
// length × width floats, `m` and `sum` width.
void softmaxColumns(const float* src, float* dst, float* row, float* m, float* sum, int64_t length, int64_t inner,
                    int64_t width, bool logarithm) {
  std::fill(m, m + width, -INFINITY);
  for (int64_t j = 0; j < length; ++j) {
    const float* s = src + j * inner;
    for (int64_t b = 0; b < width; ++b) m[b] = larger(m[b], s[b]);
  }
  for (int64_t j = 0; j < length; ++j) {
    const float* s = src + j * inner;
    // `row` is packed at `width` per step while src and dst advance by `inner`, so a single
    // vectorExp call covers the whole block.
    float* r = row + j * width;
    for (int64_t b = 0; b < width; ++b) r[b] = s[b] - m[b];
  }
  vectorExp(row, row, static_cast<size_t>(length * width));
  std::fill(sum, sum + width, 0.0f);
  for (int64_t j = 0; j < length; ++j) {
    const float* r = row + j * width;
    for (int64_t b = 0; b < width; ++b) sum[b] += r[b];
  }
  if (logarithm) {
    // From here `sum` holds the log of the full normaliser, maximum included, to be subtracted
    // from the raw inputs.
    for (int64_t b = 0; b < width; ++b) sum[b] = m[b] + std::log(sum[b]);
    for (int64_t j = 0; j < length; ++j) {
      const float* s = src + j * inner;
      float* d = dst + j * inner;
      for (int64_t b = 0; b < width; ++b) d[b] = s[b] - sum[b];
    }
    return;
  }
  for (int64_t b = 0; b < width; ++b) sum[b] = 1.0f / sum[b];
  for (int64_t j = 0; j < length; ++j) {
    const float* r = row + j * width;
    float* d = dst + j * inner;
    for (int64_t b = 0; b < width; ++b) d[b] = r[b] * sum[b];
  }
}

// Positions of the inner axes a strided softmax takes at once.
constexpr int64_t kSoftmaxColumns = 64;

// Takes x as dense [outer, length, inner] and normalises along the middle axis. Contiguous rows go
// to softmaxRow, strided ones to softmaxColumns in blocks of neighbouring columns.
void softmaxInto(ThreadPool& pool, const float* x, float* y, int64_t outer, int64_t length,
                 int64_t inner, bool logarithm) {
  if (length <= 0) return;
  if (inner == 1) {
    parallelRange(pool, outer, length * 8, [&](int64_t begin, int64_t end) {
      // Scratch belongs to one range of work, so threads never share it and the rows of a range
      // reuse it.
      std::vector<float> row(static_cast<size_t>(length));
      for (int64_t o = begin; o < end; ++o) softmaxRow(x + o * length, y + o * length, row.data(), length, logarithm);
    });
    return;
  }
  // Rounded up so a partial block is covered: inner = 100 gives 2 blocks, of 64 and 36 columns.
  // With inner = 0 there are no tasks, so the division by `blocks` below is not reached.
  const int64_t blocks = (inner + kSoftmaxColumns - 1) / kSoftmaxColumns;
  parallelRange(pool, outer * blocks, length * kSoftmaxColumns * 8, [&](int64_t begin, int64_t end) {
    std::vector<float> row(static_cast<size_t>(length * kSoftmaxColumns)), m(kSoftmaxColumns), sum(kSoftmaxColumns);
    for (int64_t k = begin; k < end; ++k) {
      // A task number encodes the outer index and the block. With 2 blocks, k = 3 gives o = 1 and
      // i = 64; for length 10 and inner 100 the offset is 1064 and the width 36.
      const int64_t o = k / blocks, i = k % blocks * kSoftmaxColumns;
      const int64_t offset = o * length * inner + i;
      softmaxColumns(x + offset, y + offset, row.data(), m.data(), sum.data(), length, inner,
                     std::min(kSoftmaxColumns, inner - i), logarithm);
    }
  });
}

void runSoftmax(OpContext& c) {
  const Tensor& x = c.in("x");
  const int64_t axis = normalizedAxis(c.intArg("axis", -1), x.rank());
  // For shape [2, 3, 4] and axis 1 this gives outer 2, length 3 and inner 4; the last axis gives
  // inner 1 and takes the row path.
  const int64_t outer = product(x.shape(), 0, axis);
  const int64_t length = x.shape()[axis];
  const int64_t inner = product(x.shape(), axis + 1, x.shape().size());
  softmaxInto(c.pool(), x.f32(), c.out(0).f32(), outer, length, inner, false);
}

}  // namespace

// Names registered with runActivation must match a branch there, otherwise the call ends at "no
// kernel". identity shares that kernel but has its own shape rule, and runChannelActivation tells
// its two operations apart by name.
void registerActivationOps(OpRegistry& r) {
  for (const char* name : {"relu", "relu6", "sigmoid", "silu", "softsign", "softplus", "gelu",
                           "leaky_relu", "elu", "clamped_relu", "linear_activation",
                           "scaled_tanh", "sigmoid_hard", "thresholded_relu"}) {
    r.add(name, inferActivation, runActivation);
  }
  r.add("identity", inferIdentity, runActivation);
  r.add("prelu", inferChannelActivation, runChannelActivation);
  r.add("softplus_parametric", inferChannelActivation, runChannelActivation);
  r.add("softmax", inferSoftmax, runSoftmax);
}

}  // namespace platform::mil
