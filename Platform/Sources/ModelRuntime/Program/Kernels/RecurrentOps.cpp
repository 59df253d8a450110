// lstm (forward, reverse, bidirectional), gru and rnn over x [seq, batch, input]. The input
// projection of every step is one matrix product up front; each step then multiplies the hidden
// state. The two directions of a bidirectional layer run on two threads.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "../OpRegistry.h"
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
  // The input projections of every step, for each direction, as one product each.
  const int64_t G = r.gates * r.hidden;
  std::vector<ScratchFloats> pre(dirs.size());
  for (size_t d = 0; d < dirs.size(); ++d) {
    pre[d].resize(r.seq * r.batch * G);
    gemm(c.pool(), false, true, r.seq * r.batch, G, r.input, 1.0f, x.f32(), r.input, dirs[d].wih.f32(),
         r.input, 0.0f, pre[d].data(), G);
  }
  // Directions times batch chunks, each chunk at least a few rows so products stay efficient.
  const int64_t chunks = std::clamp<int64_t>(c.pool().threads() / r.dirs, 1, std::max<int64_t>(1, r.batch / 4));
  const int64_t rows = (r.batch + chunks - 1) / chunks;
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
