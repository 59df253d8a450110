// lstm (forward, reverse, bidirectional), gru and rnn over x [seq, batch, input]. The input
// projection of every step is one matrix product up front; each step then multiplies the hidden
// state. Directions and chunks of the batch run side by side on the pool. With AVX-512 an lstm
// runs on weights packed once per operation, with the gate nonlinearities and the state update
// in the product's register tile.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>

#include "../KernelCache.h"
#include "../OpRegistry.h"
#include "Avx512.h"
#include "Gemm.h"
#include "KernelSupport.h"
#include "VectorMath.h"

namespace platform::mil {

namespace {

enum class Activation { sigmoid, tanh, relu, linear, hardSigmoid, scaledTanh };

Activation activation(const OpContext& c, const char* name, const char* fallback) {
  const std::string s = c.stringArg(name, fallback);
  if (s == "sigmoid") return Activation::sigmoid;
  if (s == "tanh") return Activation::tanh;
  if (s == "relu") return Activation::relu;
  if (s == "linear") return Activation::linear;
  if (s == "hard_sigmoid") return Activation::hardSigmoid;
  if (s == "scaled_tanh") return Activation::scaledTanh;
  c.unsupported("activation '" + s + "'");
}

void apply(Activation a, float* v, size_t n) {
  switch (a) {
    case Activation::sigmoid: return vectorSigmoid(v, v, n);
    case Activation::tanh: return vectorTanh(v, v, n);
    case Activation::relu:
      for (size_t i = 0; i < n; ++i) v[i] = std::fmax(v[i], 0.0f);
      return;
    case Activation::linear: return;
    case Activation::hardSigmoid:
      for (size_t i = 0; i < n; ++i) v[i] = std::fmin(std::fmax(0.2f * v[i] + 0.5f, 0.0f), 1.0f);
      return;
    case Activation::scaledTanh:
      vectorTanh(v, v, n);
      return;
  }
}

int directions(const OpContext& c) {
  const std::string d = c.stringArg("direction", "forward");
  if (d == "forward" || d == "reverse") return 1;
  if (d == "bidirectional") return 2;
  c.fail("unknown direction '" + d + "'");
}

// gates per unit: 4 for lstm, 3 for gru, 1 for rnn.
int gateCount(const std::string& op) { return op == "lstm" ? 4 : op == "gru" ? 3 : 1; }

void inferRecurrent(OpContext& c) {
  requireFloat(c, "x");
  const Shape& x = c.shape("x");
  if (x.size() != 3) c.fail("x must be [sequence, batch, input]");
  const Shape& whh = c.shape("weight_hh");
  const Shape& wih = c.shape("weight_ih");
  const int gates = gateCount(c.opType());
  if (whh.size() != 2 || wih.size() != 2 || whh[0] != gates * whh[1]) {
    c.fail("weights must be [" + std::to_string(gates) + "H, I] and [" + std::to_string(gates) + "H, H]");
  }
  if (x[2] >= 0 && wih[1] != x[2]) c.fail("weight_ih does not match the input size");
  const int dirs = directions(c);
  if (dirs == 2 && (c.opType() != "lstm" || !c.has("weight_ih_back"))) {
    if (c.opType() != "lstm") c.unsupported("bidirectional " + c.opType());
    c.fail("bidirectional lstm needs weight_ih_back and weight_hh_back");
  }
  const int64_t hidden = whh[1] * dirs;
  const bool sequence = c.boolArg("output_sequence", false);
  const DataType t = c.dataType("x");
  c.addOutput(t, {sequence ? x[0] : 1, x[1], hidden});
  c.addOutput(t, {x[1], hidden});
  if (c.opType() == "lstm") c.addOutput(t, {x[1], hidden});
}

struct Direction {
  Tensor wih, whh, bias, inputBias, peephole;
  bool reverse = false;
};

struct RecurrentRun {
  int64_t seq, batch, input, hidden, dirs;
  int gates;
  Activation recurrent, cell, output;
  float clip;
  bool lstm, gru, resetAfter;
};

// Runs batch rows [b0, b1) of one direction over precomputed input projections `pre`
// ([seq, batch, gates·H]); writes h_t into `ys` (column offset `column`, row width `width`)
// when set, and the final h (and c) into finalH/finalC. Batch rows are independent, so row
// ranges run on separate threads.
void runDirection(const RecurrentRun& r, const Direction& d, const float* pre, int64_t b0,
                  int64_t b1, const float* h0, const float* c0, float* ys, int64_t column,
                  int64_t width, float* finalH, float* finalC) {
  const int64_t H = r.hidden, G = r.gates * H, B = b1 - b0;
  const float* bias = d.bias.empty() ? nullptr : d.bias.f32();
  std::vector<float> h(static_cast<size_t>(B * H), 0.0f), cell(static_cast<size_t>(B * H), 0.0f);
  for (int64_t b = 0; b < B; ++b) {
    if (h0) std::memcpy(h.data() + b * H, h0 + (b0 + b) * width + column, static_cast<size_t>(H) * 4);
    if (c0) std::memcpy(cell.data() + b * H, c0 + (b0 + b) * width + column, static_cast<size_t>(H) * 4);
  }
  std::vector<float> gates(static_cast<size_t>(B * G)), hidden(static_cast<size_t>(B * G));
  std::vector<float> scratch(static_cast<size_t>(B * H)), oh(static_cast<size_t>(B * H));
  for (int64_t step = 0; step < r.seq; ++step) {
    const int64_t t = d.reverse ? r.seq - 1 - step : step;
    const float* p = pre + (t * r.batch + b0) * G;
    if (r.gru) {
      gemmSerial(false, true, B, G, H, 1.0f, h.data(), H, d.whh.f32(), H, 0.0f, hidden.data(), G);
      const float* ib = d.inputBias.empty() ? nullptr : d.inputBias.f32();
      for (int64_t b = 0; b < B; ++b) {
        float* g = gates.data() + b * G;
        const float* hp = hidden.data() + b * G;
        const float* xp = p + b * G;
        // Gate rows: reset, output (new), update.
        for (int64_t k = 0; k < H; ++k) {
          g[k] = xp[k] + hp[k] + (bias ? bias[k] : 0) + (ib ? ib[k] : 0);
          g[2 * H + k] = xp[2 * H + k] + hp[2 * H + k] + (bias ? bias[2 * H + k] : 0) + (ib ? ib[2 * H + k] : 0);
        }
        apply(r.recurrent, g, static_cast<size_t>(H));
        apply(r.recurrent, g + 2 * H, static_cast<size_t>(H));
      }
      if (!r.resetAfter) {
        // o = act(W_io x + W_ho (r ⊙ h) + b_o): multiply the reset hidden state.
        for (int64_t b = 0; b < B; ++b) {
          for (int64_t k = 0; k < H; ++k) scratch[b * H + k] = gates[b * G + k] * h[b * H + k];
        }
        gemmSerial(false, true, B, H, H, 1.0f, scratch.data(), H, d.whh.f32() + H * H, H, 0.0f, oh.data(), H);
        for (int64_t b = 0; b < B; ++b) {
          for (int64_t k = 0; k < H; ++k) {
            gates[b * G + H + k] = p[b * G + H + k] + oh[b * H + k] + (bias ? bias[H + k] : 0) +
                                   (ib ? ib[H + k] : 0);
          }
        }
      } else {
        for (int64_t b = 0; b < B; ++b) {
          for (int64_t k = 0; k < H; ++k) {
            gates[b * G + H + k] = p[b * G + H + k] + (ib ? ib[H + k] : 0) +
                                   gates[b * G + k] * (hidden[b * G + H + k] + (bias ? bias[H + k] : 0));
          }
        }
      }
      for (int64_t b = 0; b < B; ++b) {
        float* g = gates.data() + b * G;
        apply(r.output, g + H, static_cast<size_t>(H));
        for (int64_t k = 0; k < H; ++k) {
          const float z = g[2 * H + k];
          h[b * H + k] = (1.0f - z) * g[H + k] + z * h[b * H + k];
        }
      }
    } else {
      std::memcpy(gates.data(), p, gates.size() * 4);
      gemmSerial(false, true, B, G, H, 1.0f, h.data(), H, d.whh.f32(), H, 1.0f, gates.data(), G);
      for (int64_t b = 0; b < B; ++b) {
        float* g = gates.data() + b * G;
        if (bias) {
          for (int64_t k = 0; k < G; ++k) g[k] += bias[k];
        }
        if (!r.lstm) {
          apply(r.output, g, static_cast<size_t>(H));
          std::copy(g, g + H, h.begin() + b * H);
          continue;
        }
        float* cb = cell.data() + b * H;
        const float* peep = d.peephole.empty() ? nullptr : d.peephole.f32();
        // Gate blocks: input, forget, output, cell.
        if (peep) {
          for (int64_t k = 0; k < H; ++k) {
            g[k] += peep[k] * cb[k];
            g[H + k] += peep[H + k] * cb[k];
          }
        }
        if (r.clip > 0) {
          for (int64_t k = 0; k < G; ++k) g[k] = std::clamp(g[k], -r.clip, r.clip);
        }
        apply(r.recurrent, g, static_cast<size_t>(2 * H));
        apply(r.cell, g + 3 * H, static_cast<size_t>(H));
        for (int64_t k = 0; k < H; ++k) cb[k] = g[H + k] * cb[k] + g[k] * g[3 * H + k];
        if (peep) {
          for (int64_t k = 0; k < H; ++k) g[2 * H + k] += peep[2 * H + k] * cb[k];
        }
        apply(r.recurrent, g + 2 * H, static_cast<size_t>(H));
        float* hb = h.data() + b * H;
        std::copy(cb, cb + H, hb);
        apply(r.output, hb, static_cast<size_t>(H));
        for (int64_t k = 0; k < H; ++k) hb[k] *= g[2 * H + k];
      }
    }
    if (ys) {
      for (int64_t b = 0; b < B; ++b) {
        std::memcpy(ys + (t * r.batch + b0 + b) * width + column, h.data() + b * H, static_cast<size_t>(H) * 4);
      }
    }
  }
  for (int64_t b = 0; b < B; ++b) {
    std::memcpy(finalH + (b0 + b) * width + column, h.data() + b * H, static_cast<size_t>(H) * 4);
    if (finalC) std::memcpy(finalC + (b0 + b) * width + column, cell.data() + b * H, static_cast<size_t>(H) * 4);
  }
}

Tensor optionalFloat(const OpContext& c, const std::string& name) {
  return c.has(name) ? asFloat(c.in(name)) : Tensor();
}

// --- lstm on AVX-512 ---
// Hidden units go in panels of 16; a panel's four gates (input, forget, output, cell) are one
// 64-float row per k, so a tile of rows × 64 columns holds every gate of its 16 units and the
// state update needs nothing else.

constexpr int64_t kLanes = 16;
constexpr int64_t kPanel = 4 * kLanes;
constexpr int kMaxTileRows = 6;  // 6 rows × 4 vectors of accumulators, 4 of weights

// Zeroed floats on a 64-byte boundary, so that panel rows are whole cache lines. Movable only:
// the pointer is into the vector's own buffer.
class AlignedFloats {
 public:
  explicit AlignedFloats(int64_t count = 0) : storage_(static_cast<size_t>(count + kLanes), 0.0f) {
    const auto address = reinterpret_cast<uintptr_t>(storage_.data());
    data_ = storage_.data() + ((64 - address % 64) % 64) / sizeof(float);
  }
  AlignedFloats(const AlignedFloats&) = delete;
  AlignedFloats& operator=(const AlignedFloats&) = delete;
  AlignedFloats(AlignedFloats&&) noexcept = default;
  AlignedFloats& operator=(AlignedFloats&&) noexcept = default;
  float* data() { return data_; }
  const float* data() const { return data_; }

 private:
  std::vector<float> storage_;
  float* data_;
};

int64_t panelCount(int64_t hidden) { return (hidden + kLanes - 1) / kLanes; }

// Gate rows [4H, K] as panels: panel u, column k holds the 16 weights of each gate side by side.
AlignedFloats packGates(const float* w, int64_t H, int64_t K) {
  const int64_t U = panelCount(H);
  AlignedFloats packed(U * K * kPanel);
  float* p = packed.data();
  for (int64_t u = 0; u < U; ++u) {
    for (int64_t k = 0; k < K; ++k) {
      for (int64_t g = 0; g < 4; ++g) {
        for (int64_t j = 0; j < kLanes && u * kLanes + j < H; ++j) {
          p[((u * K + k) * 4 + g) * kLanes + j] = w[(g * H + u * kLanes + j) * K + k];
        }
      }
    }
  }
  return packed;
}

// A vector [4H] (bias) in panel order, or [3H] (peephole: input, forget, output) as [3][U·16].
AlignedFloats packGateVector(const float* v, int64_t H, bool peephole) {
  const int64_t U = panelCount(H);
  AlignedFloats packed(U * kPanel);
  if (!v) return packed;
  for (int64_t g = 0; g < (peephole ? 3 : 4); ++g) {
    for (int64_t k = 0; k < H; ++k) {
      const int64_t at = peephole ? g * U * kLanes + k : (k / kLanes) * kPanel + g * kLanes + k % kLanes;
      packed.data()[at] = v[g * H + k];
    }
  }
  return packed;
}

struct PackedLstm : KernelCache::Entry {
  struct Direction {
    AlignedFloats wih, whh, bias, peephole;
    bool hasPeephole = false;
  };
  std::vector<Direction> directions;
};

std::shared_ptr<PackedLstm> packLstm(const std::vector<Direction>& dirs, int64_t input, int64_t hidden) {
  auto packed = std::make_shared<PackedLstm>();
  for (const Direction& d : dirs) {
    PackedLstm::Direction p;
    p.wih = packGates(d.wih.f32(), hidden, input);
    p.whh = packGates(d.whh.f32(), hidden, hidden);
    p.bias = packGateVector(d.bias.empty() ? nullptr : d.bias.f32(), hidden, false);
    p.hasPeephole = !d.peephole.empty();
    p.peephole = packGateVector(p.hasPeephole ? d.peephole.f32() : nullptr, hidden, true);
    packed->directions.push_back(std::move(p));
  }
  return packed;
}

__attribute__((target("avx512f"))) inline __m512 exp16(__m512 x) {
  x = _mm512_min_ps(_mm512_max_ps(x, _mm512_set1_ps(-87.3365f)), _mm512_set1_ps(88.7228f));
  const __m512 n = _mm512_roundscale_ps(_mm512_fmadd_ps(x, _mm512_set1_ps(1.44269504088896341f), _mm512_set1_ps(0.5f)),
                                        _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
  __m512 p = _mm512_set1_ps(1.9875691500e-4f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
  p = _mm512_fmadd_ps(_mm512_mul_ps(p, r), r, _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
  return _mm512_scalef_ps(p, n);
}

// 1 / d from the 14-bit estimate and one Newton step (within an ulp or two, for finite d ≥ 1:
// callers keep exp's argument under 80 so that d never overflows).
__attribute__((target("avx512f"))) inline __m512 reciprocal16(__m512 d) {
  const __m512 r = _mm512_rcp14_ps(d);
  return _mm512_mul_ps(r, _mm512_fnmadd_ps(d, r, _mm512_set1_ps(2.0f)));
}

__attribute__((target("avx512f"))) inline __m512 sigmoid16(__m512 x) {
  const __m512 one = _mm512_set1_ps(1.0f);
  const __m512 minusX = _mm512_min_ps(_mm512_sub_ps(_mm512_setzero_ps(), x), _mm512_set1_ps(80.0f));
  return reciprocal16(_mm512_add_ps(one, exp16(minusX)));
}

__attribute__((target("avx512f"))) inline __m512 tanh16(__m512 x) {
  const __m512 a = _mm512_abs_ps(x);
  const __m512 z = _mm512_mul_ps(x, x);
  __m512 s = _mm512_set1_ps(-5.70498872745e-3f);
  s = _mm512_fmadd_ps(s, z, _mm512_set1_ps(2.06390887954e-2f));
  s = _mm512_fmadd_ps(s, z, _mm512_set1_ps(-5.37397155531e-2f));
  s = _mm512_fmadd_ps(s, z, _mm512_set1_ps(1.33314422036e-1f));
  s = _mm512_fmadd_ps(s, z, _mm512_set1_ps(-3.33332819422e-1f));
  const __m512 small = _mm512_fmadd_ps(_mm512_mul_ps(s, z), x, x);
  const __m512 e = exp16(_mm512_min_ps(_mm512_add_ps(a, a), _mm512_set1_ps(80.0f)));
  __m512 large = _mm512_fnmadd_ps(_mm512_set1_ps(2.0f), reciprocal16(_mm512_add_ps(e, _mm512_set1_ps(1.0f))),
                                  _mm512_set1_ps(1.0f));
  const __m512i sign = _mm512_and_si512(_mm512_castps_si512(x), _mm512_set1_epi32(static_cast<int>(0x80000000u)));
  large = _mm512_castsi512_ps(_mm512_or_si512(_mm512_castps_si512(large), sign));
  return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(a, _mm512_set1_ps(0.625f), _CMP_LT_OQ), large, small);
}

__attribute__((target("avx512f"))) inline __m512 activate16(Activation a, __m512 v) {
  switch (a) {
    case Activation::sigmoid: return sigmoid16(v);
    case Activation::tanh:
    case Activation::scaledTanh: return tanh16(v);
    case Activation::relu: return _mm512_max_ps(v, _mm512_setzero_ps());
    case Activation::linear: return v;
    case Activation::hardSigmoid:
      return _mm512_min_ps(_mm512_max_ps(_mm512_add_ps(_mm512_mul_ps(_mm512_set1_ps(0.2f), v), _mm512_set1_ps(0.5f)),
                                         _mm512_setzero_ps()),
                           _mm512_set1_ps(1.0f));
  }
  return v;
}

// rows × 64 = sum over k of a[row][k] · panel[k][·], started from `start` (stride startStride;
// one row of 64 floats with stride 0).
template <int rows>
__attribute__((target("avx512f"))) inline void panelProduct(const float* a, int64_t lda, const float* panel, int64_t K,
                                                            const float* start, int64_t startStride, __m512 (&acc)[rows][4]) {
#pragma GCC unroll 8
  for (int r = 0; r < rows; ++r) {
#pragma GCC unroll 4
    for (int g = 0; g < 4; ++g) acc[r][g] = _mm512_loadu_ps(start + r * startStride + g * kLanes);
  }
  for (int64_t k = 0; k < K; ++k) {
    const float* w = panel + k * kPanel;
    const __m512 w0 = _mm512_load_ps(w), w1 = _mm512_load_ps(w + 16), w2 = _mm512_load_ps(w + 32),
                 w3 = _mm512_load_ps(w + 48);
#pragma GCC unroll 8
    for (int r = 0; r < rows; ++r) {
      const __m512 v = _mm512_set1_ps(a[r * lda + k]);
      acc[r][0] = _mm512_fmadd_ps(v, w0, acc[r][0]);
      acc[r][1] = _mm512_fmadd_ps(v, w1, acc[r][1]);
      acc[r][2] = _mm512_fmadd_ps(v, w2, acc[r][2]);
      acc[r][3] = _mm512_fmadd_ps(v, w3, acc[r][3]);
    }
  }
}

// Splits n rows into tiles of at most kMaxTileRows, as even as possible.
template <class F>
void forEachTile(int64_t n, F&& f) {
  const int64_t tiles = (n + kMaxTileRows - 1) / kMaxTileRows;
  int64_t row = 0;
  for (int64_t i = 0; i < tiles; ++i) {
    const int64_t size = (n - row) / (tiles - i);
    f(row, static_cast<int>(size));
    row += size;
  }
}

// pre[row][panel layout] = x[row] · Wih + bias, for rows [r0, r1).
template <int rows>
__attribute__((target("avx512f"))) void projectTile(const float* x, int64_t ldx, const PackedLstm::Direction& d,
                                                    int64_t K, int64_t u, float* pre, int64_t ldp) {
  __m512 acc[rows][4];
  panelProduct<rows>(x, ldx, d.wih.data() + u * K * kPanel, K, d.bias.data() + u * kPanel, 0, acc);
#pragma GCC unroll 8
  for (int r = 0; r < rows; ++r) {
#pragma GCC unroll 4
    for (int g = 0; g < 4; ++g) _mm512_storeu_ps(pre + r * ldp + u * kPanel + g * kLanes, acc[r][g]);
  }
}

// Panel u of rows [r0, r1).
void projectPanel(const float* x, int64_t ldx, const PackedLstm::Direction& d, int64_t K, int64_t U, int64_t u,
                  float* pre, int64_t r0, int64_t r1) {
  forEachTile(r1 - r0, [&](int64_t row, int size) {
    const float* a = x + (r0 + row) * ldx;
    float* p = pre + (r0 + row) * U * kPanel;
    switch (size) {
      case 1: return projectTile<1>(a, ldx, d, K, u, p, U * kPanel);
      case 2: return projectTile<2>(a, ldx, d, K, u, p, U * kPanel);
      case 3: return projectTile<3>(a, ldx, d, K, u, p, U * kPanel);
      case 4: return projectTile<4>(a, ldx, d, K, u, p, U * kPanel);
      case 5: return projectTile<5>(a, ldx, d, K, u, p, U * kPanel);
      default: return projectTile<6>(a, ldx, d, K, u, p, U * kPanel);
    }
  });
}

// Blocks of rows small enough to stay in cache while every panel passes over them.
constexpr int64_t kProjectedBlock = 96;

void projectRows(const float* x, int64_t ldx, const PackedLstm::Direction& d, int64_t K, int64_t U, float* pre,
                 int64_t r0, int64_t r1) {
  for (int64_t b0 = r0; b0 < r1; b0 += kProjectedBlock) {
    const int64_t b1 = std::min(r1, b0 + kProjectedBlock);
    for (int64_t u = 0; u < U; ++u) projectPanel(x, ldx, d, K, U, u, pre, b0, b1);
  }
}

// The rows of batch entries [b0, b1) at times [0, times) of a window whose row of time t and
// entry b is t · batch + b.
void projectEntries(const float* x, int64_t batch, const PackedLstm::Direction& d, int64_t K, int64_t U, float* pre,
                    int64_t times, int64_t b0, int64_t b1) {
  const int64_t timesPerBlock = std::max<int64_t>(1, kProjectedBlock / (b1 - b0));
  for (int64_t t0 = 0; t0 < times; t0 += timesPerBlock) {
    const int64_t t1 = std::min(times, t0 + timesPerBlock);
    for (int64_t u = 0; u < U; ++u) {
      for (int64_t t = t0; t < t1; ++t) projectPanel(x, K, d, K, U, u, pre, t * batch + b0, t * batch + b1);
    }
  }
}

// The state of one batch chunk of one direction: h of the previous and of this step, and c,
// each [rows][U·16].
struct ChunkState {
  const RecurrentRun& r;
  const PackedLstm::Direction& d;
  int64_t U, Hp;
  const float* hPrev;
  float* hNext;
  float* cell;
  float* ys;  // this step's output rows (already offset to the column), or null
  int64_t width;
};

template <int rows>
__attribute__((target("avx512f"))) void stepTile(const ChunkState& s, const float* pre, int64_t row, int64_t u) {
  const RecurrentRun& r = s.r;
  const int64_t H = r.hidden;
  __m512 acc[rows][4];
  panelProduct<rows>(s.hPrev + row * s.Hp, s.Hp, s.d.whh.data() + u * H * kPanel, H, pre + row * s.U * kPanel + u * kPanel,
                     s.U * kPanel, acc);
  const int64_t valid = std::min<int64_t>(kLanes, H - u * kLanes);
  const __mmask16 mask = static_cast<__mmask16>((1u << valid) - 1);
  const float* peep = s.d.peephole.data() + u * kLanes;
  const __m512 clip = _mm512_set1_ps(r.clip);
  for (int t = 0; t < rows; ++t) {
    float* cp = s.cell + (row + t) * s.Hp + u * kLanes;
    __m512 c = _mm512_load_ps(cp);
    __m512 i = acc[t][0], f = acc[t][1], o = acc[t][2], z = acc[t][3];
    if (s.d.hasPeephole) {
      i = _mm512_fmadd_ps(_mm512_load_ps(peep), c, i);
      f = _mm512_fmadd_ps(_mm512_load_ps(peep + s.Hp), c, f);
    }
    if (r.clip > 0) {
      const __m512 low = _mm512_sub_ps(_mm512_setzero_ps(), clip);
      i = _mm512_min_ps(_mm512_max_ps(i, low), clip);
      f = _mm512_min_ps(_mm512_max_ps(f, low), clip);
      o = _mm512_min_ps(_mm512_max_ps(o, low), clip);
      z = _mm512_min_ps(_mm512_max_ps(z, low), clip);
    }
    i = activate16(r.recurrent, i);
    f = activate16(r.recurrent, f);
    z = activate16(r.cell, z);
    c = _mm512_fmadd_ps(f, c, _mm512_mul_ps(i, z));
    _mm512_store_ps(cp, c);
    if (s.d.hasPeephole) o = _mm512_fmadd_ps(_mm512_load_ps(peep + 2 * s.Hp), c, o);
    o = activate16(r.recurrent, o);
    const __m512 h = _mm512_mul_ps(activate16(r.output, c), o);
    _mm512_store_ps(s.hNext + (row + t) * s.Hp + u * kLanes, h);
    if (s.ys) _mm512_mask_storeu_ps(s.ys + (row + t) * s.width + u * kLanes, mask, h);
  }
}

// One direction's batch rows [b0, b1): h of the previous step and c, carried from one window of
// steps to the next.
class LstmChunk {
 public:
  LstmChunk(const RecurrentRun& r, int64_t b0, int64_t b1, const float* h0, const float* c0, int64_t column,
            int64_t width)
      : r_(r), b0_(b0), B_(b1 - b0), U_(panelCount(r.hidden)), Hp_(U_ * kLanes), column_(column), width_(width),
        hA_(B_ * Hp_), hB_(B_ * Hp_), cell_(B_ * Hp_), hPrev_(hA_.data()), hNext_(hB_.data()) {
    for (int64_t b = 0; b < B_; ++b) {
      if (h0) std::memcpy(hPrev_ + b * Hp_, h0 + (b0_ + b) * width_ + column_, static_cast<size_t>(r.hidden) * 4);
      if (c0) std::memcpy(cell_.data() + b * Hp_, c0 + (b0_ + b) * width_ + column_, static_cast<size_t>(r.hidden) * 4);
    }
  }

  int64_t firstEntry() const { return b0_; }
  int64_t entries() const { return B_; }

  // Steps [s0, s1) in the direction's order; `pre` holds the projections of times [first, …).
  void steps(const Direction& dir, const PackedLstm::Direction& d, const float* pre, int64_t first, int64_t s0,
             int64_t s1, float* ys) {
    for (int64_t step = s0; step < s1; ++step) {
      const int64_t t = dir.reverse ? r_.seq - 1 - step : step;
      const float* p = pre + ((t - first) * r_.batch + b0_) * U_ * kPanel;
      ChunkState s{r_, d, U_, Hp_, hPrev_, hNext_, cell_.data(), ys ? ys + (t * r_.batch + b0_) * width_ + column_ : nullptr,
                   width_};
      for (int64_t u = 0; u < U_; ++u) {
        forEachTile(B_, [&](int64_t row, int size) {
          switch (size) {
            case 1: return stepTile<1>(s, p, row, u);
            case 2: return stepTile<2>(s, p, row, u);
            case 3: return stepTile<3>(s, p, row, u);
            case 4: return stepTile<4>(s, p, row, u);
            case 5: return stepTile<5>(s, p, row, u);
            default: return stepTile<6>(s, p, row, u);
          }
        });
      }
      std::swap(hPrev_, hNext_);
    }
  }

  void finish(float* finalH, float* finalC) const {
    for (int64_t b = 0; b < B_; ++b) {
      std::memcpy(finalH + (b0_ + b) * width_ + column_, hPrev_ + b * Hp_, static_cast<size_t>(r_.hidden) * 4);
      if (finalC) {
        std::memcpy(finalC + (b0_ + b) * width_ + column_, cell_.data() + b * Hp_, static_cast<size_t>(r_.hidden) * 4);
      }
    }
  }

 private:
  const RecurrentRun& r_;
  int64_t b0_, B_, U_, Hp_, column_, width_;
  AlignedFloats hA_, hB_, cell_;
  float* hPrev_;
  float* hNext_;
};

// Hands out the windows of a layer's chains (one direction's batch chunk each) to whichever
// thread asks, the least advanced chain first. A chain's windows run in order, on any thread: a
// processor the host slows down holds one window, not a whole chain (chains that each kept a
// thread took up to twice as long on one as on another, and the layer waited for the slowest).
class ChainWindows {
 public:
  ChainWindows(int64_t chains, int64_t windows, int64_t chainsPerDirection)
      : windows_(windows), perDirection_(chainsPerDirection), done_(static_cast<size_t>(chains)),
        busy_(static_cast<size_t>(chains)) {}

  // Marks a chain as having nothing to run.
  void skip(int64_t chain) { done_[static_cast<size_t>(chain)].store(windows_, std::memory_order_relaxed); }

  // The chain whose next window the caller runs now, or -1 once every chain left runs on another
  // thread (each is then within a window or two of its end, which its thread runs on; waiting
  // for them took processors from whatever else the process ran). The chain the caller ran last
  // (`last`, or -1) counts a window behind, and chains of its direction win ties: their state and
  // weights are still in its cache.
  int64_t take(int64_t last) {
    for (;;) {
      int64_t best = -1, bestKey = 0;
      for (int64_t c = 0; c < static_cast<int64_t>(done_.size()); ++c) {
        const int64_t done = done_[static_cast<size_t>(c)].load(std::memory_order_acquire);
        if (done >= windows_ || busy_[static_cast<size_t>(c)].load(std::memory_order_relaxed)) continue;
        const bool mine = c == last, sameDirection = last >= 0 && c / perDirection_ == last / perDirection_;
        const int64_t key = 4 * (done - (mine ? 1 : 0)) + (mine ? 0 : sameDirection ? 1 : 2);
        if (best < 0 || key < bestKey) best = c, bestKey = key;
      }
      if (best < 0) return -1;
      if (!busy_[static_cast<size_t>(best)].exchange(true, std::memory_order_acquire)) {
        if (done_[static_cast<size_t>(best)].load(std::memory_order_relaxed) < windows_) return best;
        busy_[static_cast<size_t>(best)].store(false, std::memory_order_release);
      }
    }
  }

  // The window of `chain` the caller took it for.
  int64_t windowOf(int64_t chain) const { return done_[static_cast<size_t>(chain)].load(std::memory_order_relaxed); }
  // The caller ran that window.
  void release(int64_t chain) {
    done_[static_cast<size_t>(chain)].fetch_add(1, std::memory_order_relaxed);
    busy_[static_cast<size_t>(chain)].store(false, std::memory_order_release);
  }

 private:
  const int64_t windows_, perDirection_;
  std::vector<std::atomic<int64_t>> done_;
  std::vector<std::atomic<bool>> busy_;
};

// Step × batch rows of input projections computed at a time per direction: a long sequence keeps
// a window of them (8 MB per direction with 128 hidden units) instead of all.
constexpr int64_t kProjectedRows = 4096;

void runRecurrent(OpContext& c) {
  const Tensor& x = c.in("x");
  RecurrentRun r;
  r.seq = x.shape()[0];
  r.batch = x.shape()[1];
  r.input = x.shape()[2];
  r.hidden = c.shape("weight_hh")[1];
  r.dirs = directions(c);
  r.gates = gateCount(c.opType());
  r.lstm = c.opType() == "lstm";
  r.gru = c.opType() == "gru";
  r.recurrent = activation(c, "recurrent_activation", "sigmoid");
  r.cell = activation(c, "cell_activation", "tanh");
  r.output = activation(c, "activation", "tanh");
  r.clip = static_cast<float>(c.floatArg("clip", 0));
  r.resetAfter = c.boolArg("reset_after", false);
  std::vector<Direction> dirs(static_cast<size_t>(r.dirs));
  for (int i = 0; i < r.dirs; ++i) {
    const std::string suffix = i == 0 ? "" : "_back";
    dirs[i].wih = asFloat(c.in("weight_ih" + suffix));
    dirs[i].whh = asFloat(c.in("weight_hh" + suffix));
    dirs[i].bias = optionalFloat(c, "bias" + suffix);
    dirs[i].inputBias = optionalFloat(c, "input_bias" + suffix);
    dirs[i].peephole = optionalFloat(c, "peephole" + suffix);
    dirs[i].reverse = i == 1 || c.stringArg("direction", "forward") == "reverse";
  }
  const int64_t width = r.hidden * r.dirs;
  Tensor h0 = c.has("initial_h") ? asFloat(c.in("initial_h")) : Tensor();
  Tensor c0 = c.has("initial_c") ? asFloat(c.in("initial_c")) : Tensor();
  const bool sequence = c.boolArg("output_sequence", false);
  Tensor& y = c.out(0);
  Tensor& hOut = c.out(1);
  float* cOut = r.lstm ? c.out(2).f32() : nullptr;
  // Directions times batch chunks, each chunk at least a few rows so products stay efficient, up
  // to four a thread: the processors of a virtual machine ran the same chunk up to twice as fast
  // as one another, and threads that finish early take the chunks left. An AVX-512 lstm hands
  // out windows of its chunks instead, so threads that finish early take over chains left
  // behind: two a thread serve it (more, smaller ones re-read the weights more often), down to
  // two rows each.
  const int threads = c.pool().threads();
  const bool windowed = r.lstm && hasAvx512();
  const int64_t chunks = threads == 1 ? 1
                         : windowed   ? std::clamp<int64_t>(2 * threads / r.dirs, 1, std::max<int64_t>(1, r.batch / 2))
                                      : std::clamp<int64_t>(4 * threads / r.dirs, 1, std::max<int64_t>(1, r.batch / 4));
  const int64_t rows = (r.batch + chunks - 1) / chunks;
  if (windowed) {
    std::shared_ptr<const PackedLstm> packed;
    bool constant = true;
    for (const char* name : {"weight_ih", "weight_hh", "bias", "peephole", "weight_ih_back", "weight_hh_back",
                             "bias_back", "peephole_back"}) {
      if (c.has(name) && !c.isConstant(name)) constant = false;
    }
    auto make = [&] { return packLstm(dirs, r.input, r.hidden); };
    packed = c.cache() && constant ? c.cache()->get<PackedLstm>("lstm", make) : make();
    const int64_t U = panelCount(r.hidden);
    const bool chunksFillPool = r.dirs * chunks >= threads;
    // A chunk that projects its own rows does so a block at a time, which stays in its processor's
    // cache for the steps that read it (a window of 4,096 rows came back from memory).
    const int64_t windowRows = chunksFillPool ? kProjectedBlock * chunks : kProjectedRows;
    const int64_t window = std::clamp<int64_t>(windowRows / std::max<int64_t>(1, r.batch), 1, std::max<int64_t>(1, r.seq));
    std::vector<ScratchFloats> pre(dirs.size());
    for (auto& p : pre) p.resize(std::min(window, r.seq) * r.batch * U * kPanel);
    std::vector<std::unique_ptr<LstmChunk>> states(static_cast<size_t>(r.dirs * chunks));
    for (int64_t job = 0; job < r.dirs * chunks; ++job) {
      const int64_t d = job / chunks, b0 = (job % chunks) * rows, b1 = std::min(r.batch, b0 + rows);
      if (b0 >= b1) continue;
      states[static_cast<size_t>(job)] = std::make_unique<LstmChunk>(
          r, b0, b1, h0.empty() ? nullptr : h0.f32(), c0.empty() ? nullptr : c0.f32(), d * r.hidden, width);
    }
    // The first time of steps [s0, s1): the same for the forward direction, mirrored for the reverse.
    auto firstTime = [&](int64_t d, int64_t s0, int64_t s1) { return dirs[static_cast<size_t>(d)].reverse ? r.seq - s1 : s0; };
    // Projects the rows of one chain's window of steps [s0, s1) and steps through them. A chain
    // projects its own entries' rows, so the chains of a direction share its buffer.
    auto runWindow = [&](int64_t job, int64_t s0) {
      LstmChunk* state = states[static_cast<size_t>(job)].get();
      const int64_t d = job / chunks;
      const int64_t s1 = std::min(r.seq, s0 + window), first = firstTime(d, s0, s1);
      projectEntries(x.f32() + first * r.batch * r.input, r.batch, packed->directions[d], r.input, U, pre[d].data(),
                     s1 - s0, state->firstEntry(), state->firstEntry() + state->entries());
      state->steps(dirs[d], packed->directions[d], pre[d].data(), first, s0, s1, sequence ? y.f32() : nullptr);
    };
    if (chunksFillPool && c.pool().mayAddThreads()) {
      // A layer is one loop (two loops a window left threads idle each time, while woken workers
      // joined one after another), in which every thread runs windows of whichever chain is
      // furthest behind.
      ChainWindows schedule(r.dirs * chunks, (r.seq + window - 1) / window, chunks);
      for (int64_t job = 0; job < r.dirs * chunks; ++job) {
        if (!states[static_cast<size_t>(job)]) schedule.skip(job);
      }
      c.pool().parallelFor(threads, 1, [&](int64_t, int64_t) {
        for (int64_t job = schedule.take(-1); job >= 0; job = schedule.take(job)) {
          runWindow(job, schedule.windowOf(job) * window);
          schedule.release(job);
        }
      });
    } else if (chunksFillPool) {
      // One thread, or threads already busy elsewhere: each chain runs whole, on one thread.
      c.pool().parallelFor(r.dirs * chunks, 1, [&](int64_t begin, int64_t end) {
        for (int64_t job = begin; job < end; ++job) {
          if (!states[static_cast<size_t>(job)]) continue;
          for (int64_t s0 = 0; s0 < r.seq; s0 += window) runWindow(job, s0);
        }
      });
    } else {
      constexpr int64_t kRowsPerJob = 192;
      for (int64_t s0 = 0; s0 < r.seq; s0 += window) {
        const int64_t s1 = std::min(r.seq, s0 + window);
        const int64_t M = (s1 - s0) * r.batch;
        const int64_t blocks = (M + kRowsPerJob - 1) / kRowsPerJob;
        c.pool().parallelFor(r.dirs * blocks, 1, [&](int64_t begin, int64_t end) {
          for (int64_t job = begin; job < end; ++job) {
            const int64_t d = job / blocks, r0 = (job % blocks) * kRowsPerJob;
            const float* rowsOfWindow = x.f32() + firstTime(d, s0, s1) * r.batch * r.input;
            projectRows(rowsOfWindow, r.input, packed->directions[d], r.input, U, pre[d].data(), r0,
                        std::min(M, r0 + kRowsPerJob));
          }
        });
        c.pool().parallelFor(r.dirs * chunks, 1, [&](int64_t begin, int64_t end) {
          for (int64_t job = begin; job < end; ++job) {
            LstmChunk* state = states[static_cast<size_t>(job)].get();
            if (!state) continue;
            const int64_t d = job / chunks;
            state->steps(dirs[d], packed->directions[d], pre[d].data(), firstTime(d, s0, s1), s0, s1, sequence ? y.f32() : nullptr);
          }
        });
      }
    }
    for (const auto& state : states) {
      if (state) state->finish(hOut.f32(), cOut);
    }
    if (!sequence) std::memcpy(y.f32(), hOut.f32(), static_cast<size_t>(hOut.count()) * 4);
    return;
  }
  // The input projections of every step, for each direction, as one product each.
  const int64_t G = r.gates * r.hidden;
  std::vector<ScratchFloats> pre(dirs.size());
  for (size_t d = 0; d < dirs.size(); ++d) {
    pre[d].resize(r.seq * r.batch * G);
    gemm(c.pool(), false, true, r.seq * r.batch, G, r.input, 1.0f, x.f32(), r.input, dirs[d].wih.f32(),
         r.input, 0.0f, pre[d].data(), G);
  }
  useSingleThreadedBlas();
  c.pool().parallelFor(r.dirs * chunks, 1, [&](int64_t begin, int64_t end) {
    for (int64_t job = begin; job < end; ++job) {
      const int64_t d = job / chunks, b0 = (job % chunks) * rows, b1 = std::min(r.batch, b0 + rows);
      if (b0 >= b1) continue;
      runDirection(r, dirs[d], pre[d].data(), b0, b1, h0.empty() ? nullptr : h0.f32(),
                   c0.empty() ? nullptr : c0.f32(), sequence ? y.f32() : nullptr, d * r.hidden, width,
                   hOut.f32(), cOut);
    }
  });
  if (!sequence) std::memcpy(y.f32(), hOut.f32(), static_cast<size_t>(hOut.count()) * 4);
}

}  // namespace

void registerRecurrentOps(OpRegistry& r) {
  r.add("lstm", inferRecurrent, runRecurrent);
  r.add("gru", inferRecurrent, runRecurrent);
  r.add("rnn", inferRecurrent, runRecurrent);
}

}  // namespace platform::mil
