// avg_pool, max_pool and l2_pool over 1 or 2 spatial dimensions, from dense input or from the
// channels-last output of a convolution (written dense, so the pool also does the reordering).
#include <algorithm>
#include <cmath>
#include <vector>

#include "../FusedArguments.h"
#include "../OpRegistry.h"
#include "Avx512.h"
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

enum class Pool { max, average, l2 };

// fmax without the library call, so the loops vectorise: a NaN never replaces a number.
inline float larger(float acc, float v) { return v > acc || acc != acc ? v : acc; }

// One plane of one pool kind; the kind is a template argument so the inner loops carry no test.
template <Pool kind>
void poolPlane(const float* src, float* dst, int64_t ih, int64_t iw, int64_t oh, int64_t ow, int64_t kh, int64_t kw,
               int64_t sh, int64_t sw, int64_t ph, int64_t pw, int64_t padEndH, int64_t padEndW, bool excludePadding) {
  for (int64_t r = 0; r < oh; ++r) {
    const int64_t h0 = r * sh - ph;
    const int64_t hLo = std::max<int64_t>(h0, 0), hHi = std::min(h0 + kh, ih);
    for (int64_t q = 0; q < ow; ++q) {
      const int64_t w0 = q * sw - pw;
      const int64_t wLo = std::max<int64_t>(w0, 0), wHi = std::min(w0 + kw, iw);
      float acc = kind == Pool::max ? -INFINITY : 0.0f;
      for (int64_t h = hLo; h < hHi; ++h) {
        const float* row = src + h * iw;
        for (int64_t w = wLo; w < wHi; ++w) {
          if constexpr (kind == Pool::max) acc = larger(acc, row[w]);
          else if constexpr (kind == Pool::l2) acc += row[w] * row[w];
          else acc += row[w];
        }
      }
      if constexpr (kind == Pool::max) {
        dst[r * ow + q] = acc;
      } else if constexpr (kind == Pool::l2) {
        dst[r * ow + q] = std::sqrt(acc);
      } else {
        // Padding counts towards the average; positions past it (ceil mode) do not.
        int64_t counted = (hHi - hLo) * (wHi - wLo);
        if (!excludePadding) {
          const int64_t hs = std::min(h0 + kh, ih + padEndH) - std::max(h0, -ph);
          const int64_t ws = std::min(w0 + kw, iw + padEndW) - std::max(w0, -pw);
          counted = std::max<int64_t>(hs, 0) * std::max<int64_t>(ws, 0);
        }
        dst[r * ow + q] = counted ? acc / static_cast<float>(counted) : 0.0f;
      }
    }
  }
}

// A max-pool plane in two passes: each input row's maximum over every window's columns into
// `rows` (ih × ow), then each output the maximum of its window's rows, kh + kw comparisons
// where the window has kh · kw.
void maxPoolPlaneSeparable(const float* src, float* dst, float* rows, int64_t ih, int64_t iw, int64_t oh, int64_t ow,
                           int64_t kh, int64_t kw, int64_t sh, int64_t sw, int64_t ph, int64_t pw) {
  for (int64_t h = 0; h < ih; ++h) {
    const float* row = src + h * iw;
    for (int64_t q = 0; q < ow; ++q) {
      const int64_t w0 = q * sw - pw;
      const int64_t wLo = std::max<int64_t>(w0, 0), wHi = std::min(w0 + kw, iw);
      float acc = -INFINITY;
      for (int64_t w = wLo; w < wHi; ++w) acc = larger(acc, row[w]);
      rows[h * ow + q] = acc;
    }
  }
  for (int64_t r = 0; r < oh; ++r) {
    const int64_t h0 = r * sh - ph;
    const int64_t hLo = std::max<int64_t>(h0, 0), hHi = std::min(h0 + kh, ih);
    float* out = dst + r * ow;
    std::fill(out, out + ow, -INFINITY);
    for (int64_t h = hLo; h < hHi; ++h) {
      for (int64_t q = 0; q < ow; ++q) out[q] = larger(out[q], rows[h * ow + q]);
    }
  }
}

// Channels-last input [N, H, W, C] in memory: each output position takes the whole channel row
// of every window element, a block of positions at a time, and the block is written per channel
// into the dense output.
template <Pool kind>
void poolChannelsLast(const float* src, float* dst, int64_t channels, int64_t ih, int64_t iw, int64_t oh, int64_t ow,
                      int64_t kh, int64_t kw, int64_t sh, int64_t sw, int64_t ph, int64_t pw, int64_t padEndH,
                      int64_t padEndW, bool excludePadding, int64_t r, int64_t qBegin, int64_t qEnd, bool channelsLastOut) {
  constexpr int64_t kBlock = 16;
  std::vector<float> acc(static_cast<size_t>(kBlock * channels));
  const int64_t h0 = r * sh - ph;
  const int64_t hLo = std::max<int64_t>(h0, 0), hHi = std::min(h0 + kh, ih);
  for (int64_t q0 = qBegin; q0 < qEnd; q0 += kBlock) {
    const int64_t block = std::min(kBlock, ow - q0);
    for (int64_t b = 0; b < block; ++b) {
      float* a = acc.data() + b * channels;
      std::fill(a, a + channels, kind == Pool::max ? -INFINITY : 0.0f);
      const int64_t w0 = (q0 + b) * sw - pw;
      const int64_t wLo = std::max<int64_t>(w0, 0), wHi = std::min(w0 + kw, iw);
      for (int64_t h = hLo; h < hHi; ++h) {
        for (int64_t w = wLo; w < wHi; ++w) {
          const float* v = src + (h * iw + w) * channels;
          for (int64_t ch = 0; ch < channels; ++ch) {
            if constexpr (kind == Pool::max) a[ch] = larger(a[ch], v[ch]);
            else if constexpr (kind == Pool::l2) a[ch] += v[ch] * v[ch];
            else a[ch] += v[ch];
          }
        }
      }
      if constexpr (kind == Pool::l2) {
        for (int64_t ch = 0; ch < channels; ++ch) a[ch] = std::sqrt(a[ch]);
      } else if constexpr (kind == Pool::average) {
        int64_t counted = (hHi - hLo) * (wHi - wLo);
        if (!excludePadding) {
          const int64_t hs = std::min(h0 + kh, ih + padEndH) - std::max(h0, -ph);
          const int64_t ws = std::min(w0 + kw, iw + padEndW) - std::max(w0, -pw);
          counted = std::max<int64_t>(hs, 0) * std::max<int64_t>(ws, 0);
        }
        for (int64_t ch = 0; ch < channels; ++ch) a[ch] = counted ? a[ch] / static_cast<float>(counted) : 0.0f;
      }
    }
    if (channelsLastOut) {
      std::copy(acc.begin(), acc.begin() + block * channels, dst + (r * ow + q0) * channels);
      continue;
    }
    for (int64_t ch = 0; ch < channels; ++ch) {
      float* out = dst + (ch * oh + r) * ow + q0;
      for (int64_t b = 0; b < block; ++b) out[b] = acc[static_cast<size_t>(b * channels + ch)];
    }
  }
}

// The 16 × 16 block at `src` (rows 16 floats apart) transposed: out[k] holds column k.
__attribute__((target("avx512f"))) void transpose16(const float* src, __m512 out[16]) {
  __m512 a[16], b[16], c[16];
  for (int i = 0; i < 8; ++i) {
    const __m512 x = _mm512_loadu_ps(src + 32 * i), y = _mm512_loadu_ps(src + 32 * i + 16);
    a[2 * i] = _mm512_unpacklo_ps(x, y);
    a[2 * i + 1] = _mm512_unpackhi_ps(x, y);
  }
  for (int i = 0; i < 4; ++i) {
    const __m512d p = _mm512_castps_pd(a[4 * i]), q = _mm512_castps_pd(a[4 * i + 2]);
    const __m512d u = _mm512_castps_pd(a[4 * i + 1]), v = _mm512_castps_pd(a[4 * i + 3]);
    b[4 * i] = _mm512_castpd_ps(_mm512_unpacklo_pd(p, q));
    b[4 * i + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(p, q));
    b[4 * i + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(u, v));
    b[4 * i + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(u, v));
  }
  for (int h = 0; h < 2; ++h) {
    for (int i = 0; i < 4; ++i) {
      c[8 * h + i] = _mm512_shuffle_f32x4(b[8 * h + i], b[8 * h + i + 4], 0x88);
      c[8 * h + i + 4] = _mm512_shuffle_f32x4(b[8 * h + i], b[8 * h + i + 4], 0xdd);
    }
  }
  for (int i = 0; i < 8; ++i) {
    out[i] = _mm512_shuffle_f32x4(c[i], c[i + 8], 0x88);
    out[i + 8] = _mm512_shuffle_f32x4(c[i], c[i + 8], 0xdd);
  }
}

// poolChannelsLast<Pool::max> on 16 channels at a time. maxps keeps its second operand when
// the first is NaN, as larger() does. Each output position takes all its channels before the
// next, so the input is read in order, a position's cache lines one after another.
__attribute__((target("avx512f"))) void maxPoolChannelsLast16(const float* src, float* dst, int64_t channels, int64_t ih,
                                                              int64_t iw, int64_t oh, int64_t ow, int64_t kh, int64_t kw,
                                                              int64_t sh, int64_t sw, int64_t ph, int64_t pw, int64_t r,
                                                              int64_t qBegin, int64_t qEnd, bool channelsLastOut) {
  constexpr int64_t kBlock = 16;
  const int64_t channelBlocks = (channels + 15) / 16;
  // [channel block][position][16 channels] of a block of positions, for channels-first outputs.
  std::vector<float> blocks(channelsLastOut ? 0 : static_cast<size_t>(channelBlocks * kBlock * 16));
  const int64_t h0 = r * sh - ph;
  const int64_t hLo = std::max<int64_t>(h0, 0), hHi = std::min(h0 + kh, ih);
  for (int64_t q0 = qBegin; q0 < qEnd; q0 += kBlock) {
    const int64_t count = std::min(kBlock, ow - q0);
    for (int64_t b = 0; b < count; ++b) {
      const int64_t w0 = (q0 + b) * sw - pw;
      const int64_t wLo = std::max<int64_t>(w0, 0), wHi = std::min(w0 + kw, iw);
      for (int64_t c0 = 0; c0 < channels; c0 += 16) {
        const int64_t lanes = std::min<int64_t>(16, channels - c0);
        const __mmask16 mask = static_cast<__mmask16>((1u << lanes) - 1);
        __m512 acc = _mm512_set1_ps(-INFINITY);
        for (int64_t h = hLo; h < hHi; ++h) {
          for (int64_t w = wLo; w < wHi; ++w) {
            acc = _mm512_max_ps(_mm512_maskz_loadu_ps(mask, src + (h * iw + w) * channels + c0), acc);
          }
        }
        if (channelsLastOut) _mm512_mask_storeu_ps(dst + (r * ow + q0 + b) * channels + c0, mask, acc);
        else _mm512_storeu_ps(blocks.data() + (c0 / 16 * kBlock + b) * 16, acc);
      }
    }
    if (channelsLastOut) continue;
    // Each block [position][channel] goes out transposed, a row of 16 positions per channel.
    const __mmask16 written = static_cast<__mmask16>((1u << count) - 1);
    for (int64_t c0 = 0; c0 < channels; c0 += 16) {
      __m512 rows[16];
      transpose16(blocks.data() + c0 / 16 * kBlock * 16, rows);
      for (int64_t ch = 0; ch < std::min<int64_t>(16, channels - c0); ++ch) {
        _mm512_mask_storeu_ps(dst + ((c0 + ch) * oh + r) * ow + q0, written, rows[ch]);
      }
    }
  }
}

void runPool(OpContext& c) {
  const Tensor& x = c.in("x");
  const Shape& yShape = c.outputTypes()[0].shape;
  SpatialGeometry g = poolGeometry(c, x.shape());
  const bool oneD = x.rank() == 3;
  const int64_t ih = oneD ? 1 : x.shape()[2], iw = x.shape().back();
  const int64_t oh = oneD ? 1 : yShape[2], ow = yShape.back();
  const int64_t kh = oneD ? 1 : g.kernel[0], kw = g.kernel.back();
  const int64_t sh = oneD ? 1 : g.strides[0], sw = g.strides.back();
  const int64_t ph = oneD ? 0 : g.padBefore[0], pw = g.padBefore.back();
  const int64_t padEndH = oneD ? 0 : g.padAfter[0], padEndW = g.padAfter.back();
  const Pool kind = c.opType() == "max_pool" ? Pool::max : c.opType() == "l2_pool" ? Pool::l2 : Pool::average;
  const bool excludePadding = c.boolArg("exclude_padding_from_average", false);
  if (!x.isContiguous() && isChannelsLast(x)) {
    // Channels-last out too where the graph optimizer marks it (a reader takes that layout).
    const bool channelsLastOut = c.boolArg(fused::channelsLast, false) && !oneD;
    Tensor y = channelsLastOut ? channelsLastTensor(yShape) : c.out(0);
    const int64_t channels = x.shape()[1];
    // One item is a piece of one output row of one batch entry: pieces of whole blocks of 16
    // positions, enough of them that a few entries of one-row (1-D) planes still fill the pool.
    const int64_t blocks = (ow + 15) / 16;
    const int64_t rows = x.shape()[0] * oh;
    const int64_t pieces = std::clamp<int64_t>((3 * c.pool().threads() + rows - 1) / rows, 1, std::max<int64_t>(1, blocks));
    const int64_t blocksPerPiece = (blocks + pieces - 1) / pieces;
    parallelRange(c.pool(), rows * pieces, channels * ow / pieces * kh * kw, [&](int64_t begin, int64_t end) {
      for (int64_t item = begin; item < end; ++item) {
        const int64_t n = item / pieces / oh, r = item / pieces % oh, piece = item % pieces;
        const int64_t q0 = std::min(ow, piece * blocksPerPiece * 16), q1 = std::min(ow, q0 + blocksPerPiece * 16);
        if (q0 >= q1) continue;
        const float* src = x.f32() + n * ih * iw * channels;
        float* dst = y.f32() + n * channels * oh * ow;
        switch (kind) {
          case Pool::max:
            if (hasAvx512()) {
              maxPoolChannelsLast16(src, dst, channels, ih, iw, oh, ow, kh, kw, sh, sw, ph, pw, r, q0, q1, channelsLastOut);
              break;
            }
            poolChannelsLast<Pool::max>(src, dst, channels, ih, iw, oh, ow, kh, kw, sh, sw, ph, pw, padEndH, padEndW,
                                        excludePadding, r, q0, q1, channelsLastOut);
            break;
          case Pool::l2:
            poolChannelsLast<Pool::l2>(src, dst, channels, ih, iw, oh, ow, kh, kw, sh, sw, ph, pw, padEndH, padEndW,
                                       excludePadding, r, q0, q1, channelsLastOut);
            break;
          case Pool::average:
            poolChannelsLast<Pool::average>(src, dst, channels, ih, iw, oh, ow, kh, kw, sh, sw, ph, pw, padEndH,
                                            padEndW, excludePadding, r, q0, q1, channelsLastOut);
            break;
        }
      }
    });
    if (channelsLastOut) c.setOutput(0, y);
    return;
  }
  Tensor& y = c.out(0);
  const int64_t planes = x.shape()[0] * x.shape()[1];
  parallelRange(c.pool(), planes, oh * ow * kh * kw, [&](int64_t begin, int64_t end) {
    ScratchFloats rows;
    for (int64_t p = begin; p < end; ++p) {
      const float* src = x.f32() + p * ih * iw;
      float* dst = y.f32() + p * oh * ow;
      switch (kind) {
        case Pool::max:
          if (kh > 1 && kw > 1) {
            rows.resize(ih * ow);
            maxPoolPlaneSeparable(src, dst, rows.data(), ih, iw, oh, ow, kh, kw, sh, sw, ph, pw);
            break;
          }
          poolPlane<Pool::max>(src, dst, ih, iw, oh, ow, kh, kw, sh, sw, ph, pw, padEndH, padEndW, excludePadding);
          break;
        case Pool::l2:
          poolPlane<Pool::l2>(src, dst, ih, iw, oh, ow, kh, kw, sh, sw, ph, pw, padEndH, padEndW, excludePadding);
          break;
        case Pool::average:
          poolPlane<Pool::average>(src, dst, ih, iw, oh, ow, kh, kw, sh, sw, ph, pw, padEndH, padEndW, excludePadding);
          break;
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
