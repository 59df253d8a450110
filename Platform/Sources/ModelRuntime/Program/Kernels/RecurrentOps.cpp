// lstm (forward, reverse, bidirectional), gru and rnn over x [seq, batch, input]. An lstm with
// constant weights and the standard activations runs oneDNN's LSTM on weights packed once per
// input shape. Otherwise the input projection of every step is one matrix product up front; each
// step then multiplies the hidden state, and the two directions of a bidirectional layer run on
// two threads.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "../KernelCache.h"
#include "../OpRegistry.h"
#include "Gemm.h"
#include "KernelSupport.h"
#include "OneDnn.h"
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

// --- lstm on oneDNN ---

// A one-direction LSTM primitive for some rows of the batch, with its weights and bias in the
// layouts it prefers. Each runs single-threaded: the layer's parallelism is directions × row
// chunks, as on the loop path, so no step waits for other threads.
struct PreparedLstm : KernelCache::Entry {
  dnnl::lstm_forward primitive;
  dnnl::memory weightsLayer, weightsIter, peephole, bias;
  size_t scratchpadBytes = 0;
};

// oneDNN orders gate blocks input, forget, cell, output; the program input, forget, output, cell.
int64_t programGate(int64_t gate) { return gate == 2 ? 3 : gate == 3 ? 2 : gate; }

bool lstmFitsOneDnn(const OpContext& c) {
  if (c.opType() != "lstm" || c.floatArg("clip", 0) != 0) return false;
  if (c.stringArg("recurrent_activation", "sigmoid") != "sigmoid" || c.stringArg("cell_activation", "tanh") != "tanh" ||
      c.stringArg("activation", "tanh") != "tanh") {
    return false;
  }
  for (const char* name : {"weight_ih", "weight_hh", "bias", "peephole", "weight_ih_back", "weight_hh_back", "bias_back",
                           "peephole_back"}) {
    if (c.has(name) && !c.isConstant(name)) return false;
  }
  return directions(c) == 1 || c.has("peephole") == c.has("peephole_back");
}

// x rows [b0, b0 + rows) of [seq, batch, input], read in place through the batch stride.
dnnl::memory::desc layerDesc(int64_t seq, int64_t rows, int64_t width, int64_t batch, int64_t rowStride) {
  return describe({seq, rows, width}, {batch * rowStride, rowStride, 1});
}

// Throws dnnl::error when oneDNN has no implementation.
std::shared_ptr<PreparedLstm> prepareLstm(const RecurrentRun& r, const Direction& d, int64_t rows) {
  using dnnl::memory;
  using tag = memory::format_tag;
  const memory::dim T = r.seq, I = r.input, H = r.hidden;
  const auto f32 = memory::data_type::f32;
  const bool peephole = !d.peephole.empty();
  const memory::desc srcLayer = layerDesc(T, rows, I, r.batch, I);
  const memory::desc dstLayer = layerDesc(T, rows, H, r.batch, H * r.dirs);
  const memory::desc state({1, 1, rows, H}, f32, tag::ldnc);
  const memory::desc weightsLayer({1, 1, I, 4, H}, f32, tag::any), weightsIter({1, 1, H, 4, H}, f32, tag::any);
  const memory::desc peepholeDesc = peephole ? memory::desc({1, 1, 3, H}, f32, tag::ldgo) : memory::desc();
  const memory::desc biasDesc({1, 1, 4, H}, f32, tag::ldgo);
  const dnnl::rnn_direction direction =
      d.reverse ? dnnl::rnn_direction::unidirectional_right2left : dnnl::rnn_direction::unidirectional_left2right;
  dnnl::primitive_attr attr;
  attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  const dnnl::lstm_forward::desc desc(dnnl::prop_kind::forward_inference, direction, srcLayer, state, state,
                                      weightsLayer, weightsIter, peepholeDesc, biasDesc, dstLayer, state, state);
  const dnnl::lstm_forward::primitive_desc pd(desc, attr, cpuEngine());
  auto prepared = std::make_shared<PreparedLstm>();
  prepared->primitive = dnnl::lstm_forward(pd);
  // Plain ldigo weights: element (in, gate, out) is row gate·H + out, column in of the program's
  // [4H, in] matrix, with the gate blocks reordered.
  auto pack = [&](const memory::desc& packed, const Tensor& w, int64_t in) {
    std::vector<float> plain(static_cast<size_t>(in * 4 * H));
    for (int64_t i = 0; i < in; ++i) {
      for (int64_t g = 0; g < 4; ++g) {
        for (int64_t o = 0; o < H; ++o) plain[static_cast<size_t>((i * 4 + g) * H + o)] = w.f32()[(programGate(g) * H + o) * in + i];
      }
    }
    memory target(packed, cpuEngine());
    const memory source = wrap(memory::desc({1, 1, in, 4, H}, f32, tag::ldigo), plain.data());
    executePrimitive(dnnl::reorder(source, target), {{DNNL_ARG_FROM, source}, {DNNL_ARG_TO, target}});
    return target;
  };
  prepared->weightsLayer = pack(pd.weights_layer_desc(), d.wih, I);
  prepared->weightsIter = pack(pd.weights_iter_desc(), d.whh, H);
  prepared->bias = memory(biasDesc, cpuEngine());
  float* bias = static_cast<float*>(prepared->bias.get_data_handle());
  for (int64_t g = 0; g < 4; ++g) {
    for (int64_t o = 0; o < H; ++o) bias[g * H + o] = d.bias.empty() ? 0.0f : d.bias.f32()[programGate(g) * H + o];
  }
  if (peephole) {
    // Both order the peephole blocks input, forget, output.
    prepared->peephole = memory(peepholeDesc, cpuEngine());
    std::memcpy(prepared->peephole.get_data_handle(), d.peephole.f32(), static_cast<size_t>(3 * H) * 4);
  }
  prepared->scratchpadBytes = pd.scratchpad_desc().get_size();
  return prepared;
}

// Runs the layer on oneDNN; false when oneDNN has no implementation for it.
bool runLstmOnOneDnn(OpContext& c, const RecurrentRun& r, const std::vector<Direction>& dirs, const Tensor& x,
                     const Tensor& h0, const Tensor& c0, bool sequence) {
  if (!c.cache()) return false;
  const int64_t H = r.hidden, width = H * r.dirs;
  // Directions times row chunks, each chunk a few rows at least so its products stay efficient.
  const int64_t chunks = std::clamp<int64_t>(c.pool().threads() / r.dirs, 1, std::max<int64_t>(1, r.batch / 4));
  const int64_t rows = (r.batch + chunks - 1) / chunks;
  std::vector<std::shared_ptr<const PreparedLstm>> prepared(static_cast<size_t>(r.dirs * chunks));
  try {
    for (int64_t job = 0; job < r.dirs * chunks; ++job) {
      const int64_t d = job / chunks, b0 = (job % chunks) * rows, n = std::min(r.batch, b0 + rows) - b0;
      if (n <= 0) continue;
      prepared[job] = c.cache()->get<PreparedLstm>(shapeText(x.shape()) + " " + std::to_string(d) + " " + std::to_string(n),
                                                   [&] { return prepareLstm(r, dirs[d], n); });
    }
  } catch (const dnnl::error&) {
    return false;
  }
  Tensor& y = c.out(0);
  float* finalH = c.out(1).f32();
  float* finalC = c.out(2).f32();
  // Without the sequence output the layer still writes every step, into scratch.
  ScratchFloats layer;
  float* dstLayer = y.f32();
  if (!sequence) {
    layer.resize(r.seq * r.batch * width);
    dstLayer = layer.data();
  }
  using dnnl::memory;
  const auto f32 = memory::data_type::f32;
  c.pool().parallelFor(r.dirs * chunks, 1, [&](int64_t begin, int64_t end) {
    for (int64_t job = begin; job < end; ++job) {
      const PreparedLstm* p = prepared[job].get();
      if (!p) continue;
      const int64_t d = job / chunks, b0 = (job % chunks) * rows, n = std::min(r.batch, b0 + rows) - b0;
      // The program's states are [batch, dirs·H]; this primitive's [1, 1, rows, H].
      std::vector<float> hIn(static_cast<size_t>(n * H), 0.0f), cIn(hIn), hOut(hIn), cOut(hIn);
      for (int64_t b = 0; b < n; ++b) {
        if (!h0.empty()) std::memcpy(hIn.data() + b * H, h0.f32() + (b0 + b) * width + d * H, static_cast<size_t>(H) * 4);
        if (!c0.empty()) std::memcpy(cIn.data() + b * H, c0.f32() + (b0 + b) * width + d * H, static_cast<size_t>(H) * 4);
      }
      ScratchFloats scratchpad;
      const memory::desc state({1, 1, n, H}, f32, memory::format_tag::ldnc);
      std::unordered_map<int, memory> args = {
          {DNNL_ARG_SRC_LAYER, wrap(layerDesc(r.seq, n, r.input, r.batch, r.input), x.f32() + b0 * r.input)},
          {DNNL_ARG_SRC_ITER, wrap(state, hIn.data())},
          {DNNL_ARG_SRC_ITER_C, wrap(state, cIn.data())},
          {DNNL_ARG_WEIGHTS_LAYER, p->weightsLayer},
          {DNNL_ARG_WEIGHTS_ITER, p->weightsIter},
          {DNNL_ARG_BIAS, p->bias},
          {DNNL_ARG_DST_LAYER, wrap(layerDesc(r.seq, n, H, r.batch, width), dstLayer + b0 * width + d * H)},
          {DNNL_ARG_DST_ITER, wrap(state, hOut.data())},
          {DNNL_ARG_DST_ITER_C, wrap(state, cOut.data())},
          {DNNL_ARG_SCRATCHPAD, scratchpadMemory(p->scratchpadBytes, scratchpad)}};
      if (p->peephole) args.emplace(DNNL_ARG_WEIGHTS_PEEPHOLE, p->peephole);
      executePrimitive(p->primitive, args);
      for (int64_t b = 0; b < n; ++b) {
        std::memcpy(finalH + (b0 + b) * width + d * H, hOut.data() + b * H, static_cast<size_t>(H) * 4);
        std::memcpy(finalC + (b0 + b) * width + d * H, cOut.data() + b * H, static_cast<size_t>(H) * 4);
      }
    }
  });
  if (!sequence) std::memcpy(y.f32(), finalH, static_cast<size_t>(r.batch * width) * 4);
  return true;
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
  if (r.seq > 0 && r.batch > 0 && lstmFitsOneDnn(c) && runLstmOnOneDnn(c, r, dirs, x, h0, c0, sequence)) return;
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
