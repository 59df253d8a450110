// batch_norm, instance_norm, layer_norm, l2_norm and local_response_norm. The first three apply
// an activation the graph optimizer fused behind them in the same pass.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "../OpRegistry.h"
#include "Avx512.h"
#include "KernelSupport.h"
#include "OneDnn.h"

namespace platform::mil {

namespace {

// Gives the output the data type and shape of x once x passes the float check. The other shape
// functions call this first and then add their own rank or size checks.
void inferSameShape(OpContext& c) {
  requireFloat(c, "x");
  c.addOutput(c.dataType("x"), c.shape("x"));
}

// Returns null when the input is absent, which callers read as gamma 1 or beta 0. The returned
// pointer looks into the tensor stored in `holder`, so the caller must keep that tensor alive as
// long as it uses the pointer.
const float* optionalVector(const OpContext& c, const char* name, Tensor& holder) {
  if (!c.has(name)) return nullptr;
  holder = asFloat(c.in(name));
  return holder.f32();
}

// The rank check is what lets the run functions read shape()[1] without testing it again.
void inferChannelNorm(OpContext& c) {
  inferSameShape(c);
  if (c.shape("x").size() < 2) c.fail("x needs a channel axis");
}

void runBatchNorm(OpContext& c) {
  const Tensor& x = c.in("x");
  Tensor mean = asFloat(c.in("mean")), variance = asFloat(c.in("variance")), g, b;
  const float* gamma = optionalVector(c, "gamma", g);
  const float* beta = optionalVector(c, "beta", b);
  const float eps = static_cast<float>(c.floatArg("epsilon", 1e-5));
  Tensor& y = c.out(0);
  const FusedEpilogue epilogue = FusedEpilogue::of(c);
  const int64_t n = x.shape()[0], ch = x.shape()[1], inner = product(x.shape(), 2, x.shape().size());
  // Batch and channel are flattened into one plane index, so p % ch recovers the channel: with 2
  // batches of 3 channels, plane 4 is channel 1 of batch 1. Each plane writes its own slice of y,
  // so tasks never overlap.
  parallelRange(c.pool(), n * ch, inner, [&](int64_t begin, int64_t end) {
    for (int64_t p = begin; p < end; ++p) {
      const int64_t k = p % ch;
      const float scale = (gamma ? gamma[k] : 1.0f) / std::sqrt(variance.f32()[k] + eps);
      // Folds (x - mean) * scale + beta into one multiply and one add per element. With mean 2,
      // variance plus epsilon 4, gamma 3 and beta 1, scale is 1.5 and shift is -2, so x = 4 gives
      // 4, the same as (4 - 2) / 2 * 3 + 1.
      const float shift = (beta ? beta[k] : 0.0f) - mean.f32()[k] * scale;
      const float* src = x.f32() + p * inner;
      float* dst = y.f32() + p * inner;
      for (int64_t i = 0; i < inner; ++i) dst[i] = src[i] * scale + shift;
      epilogue.activate(dst, static_cast<size_t>(inner));
    }
  });
}

// Sums in double over eight interleaved partial sums, which keeps the additions independent
// (and vectorisable) without giving up the double accumulation.
template <typename Term>
double partialSums(int64_t length, Term term) {
  double part[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int64_t i = 0;
  for (; i + 8 <= length; i += 8) {
    for (int j = 0; j < 8; ++j) part[j] += term(i + j);
  }
  // The tail joins partial sum 0 instead of carrying on round the eight: for length 10, terms 8
  // and 9 both go to part[0]. sumLanes does the same, and the two must change together or their
  // results drift apart.
  for (; i < length; ++i) part[0] += term(i);
  return ((part[0] + part[1]) + (part[2] + part[3])) + ((part[4] + part[5]) + (part[6] + part[7]));
}

// partialSums on eight double lanes: lane j adds the terms i ≡ j (mod 8), the tail goes to
// lane 0 term by term, and the lanes are combined in the same order, so the sum is the same to
// the bit. `squares` sums (x - mean)² in float per term, else x.
__attribute__((target("avx512f"))) double sumLanes(const float* x, int64_t length, bool squares, float mean) {
  // Rounds down to a multiple of 8: length 19 gives 16, leaving elements 16, 17 and 18 to the
  // scalar tail.
  const int64_t whole = length / 8 * 8;
  const __m256 m = _mm256_set1_ps(mean);
  __m512d lanes = _mm512_setzero_pd();
  for (int64_t i = 0; i < whole; i += 8) {
    __m256 v = _mm256_loadu_ps(x + i);
    if (squares) {
      // The difference and the square are rounded in float before widening, as in the scalar
      // lambda of normalizeRuns. Widening first would change the low bits of the sum.
      v = _mm256_sub_ps(v, m);
      v = _mm256_mul_ps(v, v);
    }
    lanes = _mm512_add_pd(lanes, _mm512_cvtps_pd(v));
  }
  alignas(64) double part[8];
  _mm512_store_pd(part, lanes);
  for (int64_t i = whole; i < length; ++i) {
    const float d = x[i] - mean;
    part[0] += static_cast<double>(squares ? d * d : x[i]);
  }
  return ((part[0] + part[1]) + (part[2] + part[3])) + ((part[4] + part[5]) + (part[6] + part[7]));
}

// The activations normalizeRun16 can apply itself. `none` does not mean there is no activation,
// only that normalizeRuns must leave it to epilogue.activate.
enum class Rectifier { none, relu, leaky };

// A product the compiler may not fuse with the addition after it: the plain loops round both.
__attribute__((target("avx512f"))) inline __m512 roundedProduct(__m512 a, __m512 b) {
  __m512 p = _mm512_mul_ps(a, b);
  // Emits no instruction, but tells the compiler that p is read and changed here, so the product
  // has to exist as a rounded value before any later addition.
  __asm__("" : "+v"(p));
  return p;
}

// One run of normalizeRuns (scale/shift per position when perPosition, else g and b), then a
// fused relu or leaky relu; the same arithmetic as the plain loops.
__attribute__((target("avx512f"))) void normalizeRun16(const float* src, float* dst, int64_t length, float eps,
                                                       const float* gamma, const float* beta, bool perPosition, float g,
                                                       float b, Rectifier rectify, float slope) {
  // The mean needs a full pass before the squared deviations can be summed. The variance divides
  // by length, not length - 1: the run 1, 3 has mean 2 and variance 1. A positive eps keeps the
  // root above zero for a constant run, whose outputs are then 0 before gamma and beta.
  const float mean = static_cast<float>(sumLanes(src, length, false, 0.0f) / static_cast<double>(length));
  const float inv =
      1.0f / std::sqrt(static_cast<float>(sumLanes(src, length, true, mean) / static_cast<double>(length)) + eps);
  const __m512 m = _mm512_set1_ps(mean), s = _mm512_set1_ps(inv), gv = _mm512_set1_ps(g), bv = _mm512_set1_ps(b);
  const __m512 zero = _mm512_setzero_ps(), a = _mm512_set1_ps(slope);
  for (int64_t i = 0; i < length; i += 16) {
    // The last block may be partial: with length 19 and i = 16, three values remain and the mask
    // is (1 << 3) - 1 = 7. Masked loads do not touch memory past the run, and the masked store
    // leaves the next run alone, which another task may be writing.
    const __mmask16 mask = length - i >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << (length - i)) - 1);
    __m512 v = _mm512_mul_ps(_mm512_sub_ps(_mm512_maskz_loadu_ps(mask, src + i), m), s);
    if (perPosition) {
      if (gamma) v = roundedProduct(v, _mm512_maskz_loadu_ps(mask, gamma + i));
      if (beta) v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(mask, beta + i));
    } else {
      v = _mm512_add_ps(roundedProduct(v, gv), bv);
    }
    // As activate: relu is v > 0 ? v : 0 (maxps), leaky relu v >= 0 ? v : slope · v.
    if (rectify == Rectifier::relu) v = _mm512_max_ps(v, zero);
    else if (rectify == Rectifier::leaky) v = _mm512_mask_mul_ps(v, _mm512_cmp_ps_mask(v, zero, _CMP_LT_OQ), v, a);
    _mm512_mask_storeu_ps(dst + i, mask, v);
  }
}

// Normalises `count` runs of `length` values; gamma/beta index either the run position
// (`perPosition`) or the run number modulo `channels`; then the fused activation.
void normalizeRuns(ThreadPool& pool, const float* x, float* y, int64_t count, int64_t length,
                   float eps, const float* gamma, const float* beta, bool perPosition,
                   int64_t channels, const FusedEpilogue& epilogue) {
  // The AVX-512 functions may only run on a processor that has those instructions, hence the
  // run-time test. Empty runs take the plain path, where the element loops do nothing.
  if (hasAvx512() && length > 0) {
    const Rectifier rectify = epilogue.activation == "relu"         ? Rectifier::relu
                              : epilogue.activation == "leaky_relu" ? Rectifier::leaky
                                                                    : Rectifier::none;
    const float slope = epilogue.activation == "leaky_relu" ? epilogue.alpha : 0.0f;
    // The factor 3 matches the three passes over each run: sum, squared deviations, output.
    parallelRange(pool, count, length * 3, [&](int64_t begin, int64_t end) {
      for (int64_t r = begin; r < end; ++r) {
        const int64_t k = r % channels;
        normalizeRun16(x + r * length, y + r * length, length, eps, gamma, beta, perPosition,
                       !perPosition && gamma ? gamma[k] : 1.0f, !perPosition && beta ? beta[k] : 0.0f, rectify, slope);
        // Skipped when normalizeRun16 has already rectified. A second leaky relu would scale
        // negatives twice: with slope 0.1, -2 would end as -0.02 instead of -0.2.
        if (rectify == Rectifier::none) epilogue.activate(y + r * length, static_cast<size_t>(length));
      }
    });
    return;
  }
  parallelRange(pool, count, length * 3, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      const float* src = x + r * length;
      float* dst = y + r * length;
      const double sum = partialSums(length, [src](int64_t i) { return static_cast<double>(src[i]); });
      const float mean = static_cast<float>(sum / static_cast<double>(length));
      const double sq = partialSums(length, [src, mean](int64_t i) {
        const float d = src[i] - mean;
        return static_cast<double>(d * d);
      });
      // The variance is narrowed to float before eps is added, exactly as in normalizeRun16.
      // Adding eps in double could round differently on the two paths.
      const float inv = 1.0f / std::sqrt(static_cast<float>(sq / static_cast<double>(length)) + eps);
      if (perPosition) {
        for (int64_t i = 0; i < length; ++i) {
          float v = (src[i] - mean) * inv;
          if (gamma) v *= gamma[i];
          if (beta) v += beta[i];
          dst[i] = v;
        }
      } else {
        const int64_t k = r % channels;
        const float g = gamma ? gamma[k] : 1.0f, b = beta ? beta[k] : 0.0f;
        for (int64_t i = 0; i < length; ++i) dst[i] = (src[i] - mean) * inv * g + b;
      }
      epilogue.activate(dst, static_cast<size_t>(length));
    }
  });
}

// Each channel of each batch item is one run over the remaining axes, so statistics come from the
// input itself and gamma and beta are picked by run number modulo ch.
void runInstanceNorm(OpContext& c) {
  const Tensor& x = c.in("x");
  Tensor g, b;
  const float* gamma = optionalVector(c, "gamma", g);
  const float* beta = optionalVector(c, "beta", b);
  const int64_t ch = x.shape()[1];
  const int64_t inner = product(x.shape(), 2, x.shape().size());
  normalizeRuns(c.pool(), x.f32(), c.out(0).f32(), x.shape()[0] * ch, inner,
                static_cast<float>(c.floatArg("epsilon", 1e-5)), gamma, beta, false, ch, FusedEpilogue::of(c));
}

std::vector<int64_t> layerNormAxes(const OpContext& c, int64_t rank) {
  // Without the argument, all axes are normalised, which makes the whole tensor a single run.
  std::optional<std::vector<int64_t>> axes = c.intsArg("axes");
  if (!axes) {
    std::vector<int64_t> all(static_cast<size_t>(rank));
    std::iota(all.begin(), all.end(), 0);
    return all;
  }
  return normalizedAxes(*axes, rank);
}

void inferLayerNorm(OpContext& c) {
  inferSameShape(c);
  const Shape& x = c.shape("x");
  std::vector<int64_t> axes = layerNormAxes(c, static_cast<int64_t>(x.size()));
  int64_t length = 1;
  // A negative size makes length negative, and later positive sizes keep it so: 4, -1, 3 gives 4,
  // -1, -3. The gamma and beta check below is then skipped.
  for (int64_t a : axes) length = x[a] < 0 ? -1 : length * x[a];
  for (const char* name : {"gamma", "beta"}) {
    if (c.has(name) && length >= 0 && elementCount(c.shape(name)) != length) {
      c.fail(std::string(name) + " must have one value per normalised element");
    }
  }
}

// normalizeRuns needs each run contiguous in memory. If the normalised axes are already last, it
// works directly on x; otherwise the data is permuted, normalised in a temporary and permuted
// back.
void runLayerNorm(OpContext& c) {
  const Tensor& x = c.in("x");
  std::vector<int64_t> axes = layerNormAxes(c, x.rank());
  Tensor g, b;
  const float* gamma = optionalVector(c, "gamma", g);
  const float* beta = optionalVector(c, "beta", b);
  const float eps = static_cast<float>(c.floatArg("epsilon", 1e-5));
  std::vector<int64_t> perm;
  // Builds the order with the untouched axes first and the normalised ones after. For rank 3, axes
  // {2} gives 0, 1, 2 and counts as trailing, while axes {1} gives 0, 2, 1 and needs the
  // permutation.
  for (int64_t i = 0; i < x.rank(); ++i) {
    if (std::find(axes.begin(), axes.end(), i) == axes.end()) perm.push_back(i);
  }
  const size_t kept = perm.size();
  perm.insert(perm.end(), axes.begin(), axes.end());
  bool trailing = true;
  for (size_t i = 0; i < perm.size(); ++i) trailing = trailing && perm[i] == static_cast<int64_t>(i);
  int64_t length = 1;
  for (int64_t a : axes) length *= x.shape()[a];
  // An empty normalised extent gives zero runs instead of a division by zero.
  const int64_t runs = length ? x.count() / length : 0;
  const FusedEpilogue epilogue = FusedEpilogue::of(c);
  if (trailing) {
    // Gamma and beta go by position here, so the channel number is unused, but normalizeRuns still
    // computes r % channels and needs a nonzero value.
    normalizeRuns(c.pool(), x.f32(), c.out(0).f32(), runs, length, eps, gamma, beta, true, 1, epilogue);
    return;
  }
  Tensor moved = permuted(x, perm, c.pool());
  Tensor normalized = Tensor::zeros(x.dataType(), moved.shape());
  normalizeRuns(c.pool(), moved.f32(), normalized.f32(), runs, length, eps, gamma, beta, true, 1, epilogue);
  std::vector<int64_t> inverse(perm.size());
  // Position i of the moved tensor came from axis perm[i], so the inverse sends it back there:
  // perm 1, 2, 0 gives inverse 2, 0, 1.
  for (size_t i = 0; i < perm.size(); ++i) inverse[perm[i]] = static_cast<int64_t>(i);
  Tensor back = permuted(normalized, inverse, c.pool());
  std::memcpy(c.out(0).f32(), back.f32(), static_cast<size_t>(back.count()) * 4);
  (void)kept;
}

void inferL2Norm(OpContext& c) {
  inferSameShape(c);
  // runL2Norm takes the last three axes as one block, and its size() - 3 is unsigned and would
  // wrap for a lower rank.
  if (c.shape("x").size() < 3) c.fail("l2_norm needs rank >= 3");
}

// Divides each block of the last three axes by its Euclidean length, without subtracting a mean.
// Ignoring epsilon, a block holding 3, 4 and zeros has sq = 25 and yields 0.6, 0.8 and zeros.
void runL2Norm(OpContext& c) {
  const Tensor& x = c.in("x");
  const float eps = static_cast<float>(c.floatArg("epsilon", 1e-6));
  const int64_t length = product(x.shape(), x.shape().size() - 3, x.shape().size());
  Tensor& y = c.out(0);
  // Testing length first stops the loop before the division when a block is empty.
  for (int64_t r = 0; length && r < x.count() / length; ++r) {
    const float* src = x.f32() + r * length;
    float sq = 0;
    for (int64_t i = 0; i < length; ++i) sq += src[i] * src[i];
    const float inv = 1.0f / std::sqrt(sq + eps);
    for (int64_t i = 0; i < length; ++i) y.f32()[r * length + i] = src[i] * inv;
  }
}

void runLocalResponseNorm(OpContext& c) {
  const Tensor& x = c.in("x");
  const int64_t size = c.intArg("size", 1);
  const float alpha = static_cast<float>(c.floatArg("alpha", 1e-4));
  const float beta = static_cast<float>(c.floatArg("beta", 0.75));
  const float k = static_cast<float>(c.floatArg("k", 1.0));
  const int64_t n = x.shape()[0], ch = x.shape()[1], inner = product(x.shape(), 2, x.shape().size());
  Tensor& y = c.out(0);
  for (int64_t b = 0; b < n; ++b) {
    for (int64_t k0 = 0; k0 < ch; ++k0) {
      // The window is clipped at the first and last channel, and an even size reaches one further
      // up than down: size 4 at channel 3 covers channels 2 to 5.
      const int64_t lo = std::max<int64_t>(0, k0 - (size - 1) / 2);
      const int64_t hi = std::min<int64_t>(ch - 1, k0 + size / 2);
      for (int64_t i = 0; i < inner; ++i) {
        float sq = 0;
        for (int64_t j = lo; j <= hi; ++j) {
          // Neighbouring channels are read from x after earlier channels of y have been written,
          // so this loop relies on x and y not sharing memory.
          const float v = x.f32()[(b * ch + j) * inner + i];
          sq += v * v;
        }
        // Alpha is divided by the full size even where the window was clipped. With k = 1, alpha =
        // 5, size = 5, sq = 3 and beta = 0.5, the divisor is 4 to the power 0.5, which is 2.
        y.f32()[(b * ch + k0) * inner + i] =
            x.f32()[(b * ch + k0) * inner + i] / std::pow(k + alpha / static_cast<float>(size) * sq, beta);
      }
    }
  }
}

}  // namespace

// Pairs each operator name with its shape function and its kernel. local_response_norm shares
// inferChannelNorm because its kernel also reads shape()[1].
void registerNormalizationOps(OpRegistry& r) {
  r.add("batch_norm", inferChannelNorm, runBatchNorm);
  r.add("instance_norm", inferChannelNorm, runInstanceNorm);
  r.add("layer_norm", inferLayerNorm, runLayerNorm);
  r.add("l2_norm", inferL2Norm, runL2Norm);
  r.add("local_response_norm", inferChannelNorm, runLocalResponseNorm);
}

}  // namespace platform::mil
