// lstm, gru and rnn against step-by-step loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "ProgramTestSupport.h"

namespace platform::mil {
namespace {

using testing::closeTensors;
using testing::filled;
using testing::randomTensor;
using testing::runGraph;

double sigmoid(double v) { return 1 / (1 + std::exp(-v)); }

// y[t] = W·x[t] + U·h (+ b), one row of gate pre-activations.
std::vector<double> gates(const Tensor& w, const Tensor& u, const Tensor* b, const Tensor& x, int64_t t, int64_t batch,
                          int64_t batches, const std::vector<double>& h) {
  // The sizes come from the weight shapes, so the same helper serves the four gate blocks of lstm,
  // the three of gru and the single one of rnn.
  const int64_t rows = w.shape()[0], in = w.shape()[1], hidden = u.shape()[1];
  std::vector<double> g(static_cast<size_t>(rows));
  for (int64_t r = 0; r < rows; ++r) {
    double s = b ? b->f32()[r] : 0;
    // x is laid out as [steps, batches, in]. For step 2 and entry 1 of a batch of 3, the row
    // starts at (2 * 3 + 1) * in.
    for (int64_t k = 0; k < in; ++k) s += w.f32()[r * in + k] * x.f32()[(t * batches + batch) * in + k];
    for (int64_t k = 0; k < hidden; ++k) s += u.f32()[r * hidden + k] * h[k];
    g[r] = s;
  }
  return g;
}

// A short sequence, and long ones whose input projections are computed a window of steps at a
// time (the last window shorter, the reverse direction's windows from the end): by the pool's
// loops over all rows where it has more threads than chunks, else by each chunk of entries for
// its own rows (several chunks a direction with 16 entries).
TEST(RecurrentKernelTests, BidirectionalLstmMatchesSteps) {
  struct Case {
    int64_t steps;
    bool sequence;
    int64_t batch;
    int threads;
  };
  // The final-state cases matter as much as the sequence ones, because the first output then has
  // another shape and earlier steps are visible only through the state.
  const Case cases[] = {{5, true, 3, 2}, {5, false, 3, 2}, {3000, true, 3, 2}, {3000, false, 3, 2},
                        {3000, true, 3, 8}, {700, true, 16, 4}, {700, false, 16, 8}};
  const int64_t I = 4, H = 6;
  // Each weight has 4 * H rows, one block of H per gate. The directions get different seeds, so
  // swapping their weights would change the result.
  Tensor wf = randomTensor({4 * H, I}, 41), uf = randomTensor({4 * H, H}, 42), bf = randomTensor({4 * H}, 43);
  Tensor wb = randomTensor({4 * H, I}, 44), ub = randomTensor({4 * H, H}, 45), bb = randomTensor({4 * H}, 46);
  for (const auto& [S, sequence, B, threads] : cases) {
    SCOPED_TRACE("steps " + std::to_string(S) + (sequence ? " sequence" : " final state") + ", batch " +
                 std::to_string(B) + ", threads " + std::to_string(threads));
    Tensor x = randomTensor({S, B, I}, 40);
    // Both directions share one row per batch entry: the first H values belong to the forward
    // direction and the next H to the backward one.
    Tensor h0 = randomTensor({B, 2 * H}, 47), c0 = randomTensor({B, 2 * H}, 48);
    ModelBuilder builder;
    auto& f = builder.function();
    {
      auto r = f.operation("lstm", {{"x", f.input("x", DataType::fp32, {S, B, I})},
                                    {"initial_h", f.input("h", DataType::fp32, {B, 2 * H})},
                                    {"initial_c", f.input("c", DataType::fp32, {B, 2 * H})},
                                    {"weight_ih", f.constant(wf)}, {"weight_hh", f.constant(uf)}, {"bias", f.constant(bf)},
                                    {"weight_ih_back", f.constant(wb)}, {"weight_hh_back", f.constant(ub)}, {"bias_back", f.constant(bb)},
                                    {"direction", f.text("bidirectional")}, {"output_sequence", f.boolean(sequence)},
                                    {"recurrent_activation", f.text("sigmoid")}, {"cell_activation", f.text("tanh")},
                                    {"activation", f.text("tanh")}});
      for (size_t i = 0; i < r.size(); ++i) f.output(r[i], testing::outputName(i));
    }
    auto named = testing::runModel(builder, {{"x", x}, {"h", h0}, {"c", c0}}, threads);
    std::vector<Tensor> outs = {named.at("y0"), named.at("y1"), named.at("y2")};
    // The reference results start as zeros and are filled in below. The clone gives cn storage of
    // its own, so writing it leaves hn alone.
    Tensor y = Tensor::zeros(DataType::fp32, {S, B, 2 * H}), hn = Tensor::zeros(DataType::fp32, {B, 2 * H}), cn = hn.clone();
    // Direction 0 is forward and 1 is backward. They are computed independently and meet only in
    // the layout of the results.
    for (int d = 0; d < 2; ++d) {
      const Tensor& w = d ? wb : wf;
      const Tensor& u = d ? ub : uf;
      const Tensor& b = d ? bb : bf;
      for (int64_t n = 0; n < B; ++n) {
        std::vector<double> h(H), c(H);
        for (int64_t k = 0; k < H; ++k) {
          // Picks the half that belongs to the direction: with H = 6, entry 1, backward, unit 2 is
          // at 12 + 6 + 2 = 20.
          h[k] = h0.f32()[n * 2 * H + d * H + k];
          c[k] = c0.f32()[n * 2 * H + d * H + k];
        }
        for (int64_t step = 0; step < S; ++step) {
          // The backward direction starts at the last step, yet its outputs are stored at the time
          // t they belong to and not in the order they were computed.
          const int64_t t = d ? S - 1 - step : step;
          std::vector<double> g = gates(w, u, &b, x, t, n, B, h);
          for (int64_t k = 0; k < H; ++k) {
            // The blocks of g are, in order, the input gate, the forget gate, the output gate and
            // the cell candidate.
            const double i = sigmoid(g[k]), fg = sigmoid(g[H + k]), o = sigmoid(g[2 * H + k]), z = std::tanh(g[3 * H + k]);
            // The cell is updated before h reads it. g was computed from the previous h for all
            // units, so overwriting h[k] here does not affect the other units of this step.
            c[k] = fg * c[k] + i * z;
            h[k] = o * std::tanh(c[k]);
            y.f32()[(t * B + n) * 2 * H + d * H + k] = static_cast<float>(h[k]);
          }
        }
        // After the loop h and c hold the state after the last step computed, which for the
        // backward direction is time 0.
        for (int64_t k = 0; k < H; ++k) {
          hn.f32()[n * 2 * H + d * H + k] = static_cast<float>(h[k]);
          cn.f32()[n * 2 * H + d * H + k] = static_cast<float>(c[k]);
        }
      }
    }
    // Without the sequence, the first output is the final hidden state with a leading dimension of
    // 1.
    if (sequence) EXPECT_TRUE(closeTensors(outs[0], y, 1e-5));
    else EXPECT_TRUE(closeTensors(outs[0], hn.reshaped({1, B, 2 * H}), 1e-5));
    EXPECT_TRUE(closeTensors(outs[1], hn, 1e-5));
    EXPECT_TRUE(closeTensors(outs[2], cn, 1e-5));
  }
}

// One direction with optional peepholes and another gate activation.
TEST(RecurrentKernelTests, UnidirectionalLstmMatchesSteps) {
  struct Case { const char* direction; bool peephole; bool hard; };
  const Case cases[] = {{"forward", false, false}, {"reverse", true, false}, {"forward", true, true}};
  const int64_t S = 6, B = 8, I = 7, H = 9;
  // Weights and input are shared by the cases, so only the options set in each case change the
  // expected values.
  Tensor x = randomTensor({S, B, I}, 70), w = randomTensor({4 * H, I}, 71), u = randomTensor({4 * H, H}, 72);
  Tensor b = randomTensor({4 * H}, 73), p = randomTensor({3 * H}, 74), h0 = randomTensor({B, H}, 75), c0 = randomTensor({B, H}, 76);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.direction) + (c.peephole ? " peephole" : "") + (c.hard ? " hard sigmoid" : ""));
    ModelBuilder builder;
    auto& f = builder.function();
    std::vector<ModelFunctionBuilder::Argument> args = {
        {"x", f.input("x", DataType::fp32, {S, B, I})}, {"initial_h", f.input("h", DataType::fp32, {B, H})},
        {"initial_c", f.input("c", DataType::fp32, {B, H})}, {"weight_ih", f.constant(w)}, {"weight_hh", f.constant(u)},
        {"bias", f.constant(b)}, {"direction", f.text(c.direction)}, {"output_sequence", f.boolean(true)}};
    // The optional arguments are added only when a case asks for them, so the other cases also
    // check the defaults: no peephole and a sigmoid gate.
    if (c.peephole) args.emplace_back("peephole", f.constant(p));
    if (c.hard) args.emplace_back("recurrent_activation", f.text("hard_sigmoid"));
    std::vector<BuilderValue> results = f.operation("lstm", args);
    for (size_t i = 0; i < results.size(); ++i) f.output(results[i], testing::outputName(i));
    // Four threads split the eight rows into four chains.
    auto named = testing::runModel(builder, {{"x", x}, {"h", h0}, {"c", c0}}, 4);
    std::vector<Tensor> outs = {named.at("y0"), named.at("y1"), named.at("y2")};
    const bool reverse = std::string(c.direction) == "reverse";
    Tensor y = Tensor::zeros(DataType::fp32, {S, B, H}), hn = Tensor::zeros(DataType::fp32, {B, H}), cn = hn.clone();
    for (int64_t n = 0; n < B; ++n) {
      std::vector<double> h(H), cell(H);
      for (int64_t k = 0; k < H; ++k) {
        h[k] = h0.f32()[n * H + k];
        cell[k] = c0.f32()[n * H + k];
      }
      for (int64_t step = 0; step < S; ++step) {
        const int64_t t = reverse ? S - 1 - step : step;
        std::vector<double> g = gates(w, u, &b, x, t, n, B, h);
        // The hard sigmoid is a clamped line: 1 gives 0.7, and 3 would give 1.1 and is cut to 1.
        auto gate = [&](double v) { return c.hard ? std::clamp(0.2 * v + 0.5, 0.0, 1.0) : sigmoid(v); };
        for (int64_t k = 0; k < H; ++k) {
          // The peephole vector holds H values each for the input, forget and output gates. The
          // first two read the cell before its update, so both are computed ahead of the
          // assignment to cell[k].
          const double pi = c.peephole ? p.f32()[k] * cell[k] : 0, pf = c.peephole ? p.f32()[H + k] * cell[k] : 0;
          const double i = gate(g[k] + pi), fg = gate(g[H + k] + pf), z = std::tanh(g[3 * H + k]);
          cell[k] = fg * cell[k] + i * z;
          // The output gate comes after the update because its peephole reads the new cell value.
          const double o = gate(g[2 * H + k] + (c.peephole ? p.f32()[2 * H + k] * cell[k] : 0));
          h[k] = o * std::tanh(cell[k]);
          y.f32()[(t * B + n) * H + k] = static_cast<float>(h[k]);
        }
      }
      for (int64_t k = 0; k < H; ++k) {
        hn.f32()[n * H + k] = static_cast<float>(h[k]);
        cn.f32()[n * H + k] = static_cast<float>(cell[k]);
      }
    }
    EXPECT_TRUE(closeTensors(outs[0], y, 1e-5));
    EXPECT_TRUE(closeTensors(outs[1], hn, 1e-5));
    EXPECT_TRUE(closeTensors(outs[2], cn, 1e-5));
  }
}

// A name that matches none of the comparisons is treated as linear, so a misspelt activation in a
// case changes the reference without an error.
double activated(const std::string& name, double v) {
  if (name == "sigmoid") return sigmoid(v);
  if (name == "tanh") return std::tanh(v);
  if (name == "relu") return std::max(v, 0.0);
  if (name == "hard_sigmoid") return std::clamp(0.2 * v + 0.5, 0.0, 1.0);
  return v;  // linear
}

// Hidden sizes over one panel of units with a partial last one, batch rows split unevenly over
// threads, every activation, clipping (applied after the input and forget peepholes, before the
// output one) and the final state without the sequence.
TEST(RecurrentKernelTests, LstmOptionsMatchSteps) {
  // Unlike in the tests above, the sizes vary per case, so the tensors are created inside the
  // loop.
  struct Case {
    int64_t hidden, batch;
    int threads;
    const char *recurrent, *cell, *output;
    // Zero means no clipping: the argument is then left out of the model, and the reference leaves
    // values unchanged.
    float clip;
    bool peephole, sequence;
  };
  const Case cases[] = {
      {20, 13, 1, "sigmoid", "tanh", "tanh", 0, false, true},
      {37, 11, 8, "hard_sigmoid", "relu", "tanh", 0, true, true},
      {16, 9, 3, "sigmoid", "linear", "relu", 0.7f, true, false},
      {33, 2, 8, "sigmoid", "tanh", "hard_sigmoid", 1.5f, false, true},
  };
  const int64_t S = 5, I = 19;
  for (const Case& c : cases) {
    const int64_t H = c.hidden, B = c.batch;
    SCOPED_TRACE("H " + std::to_string(H) + " B " + std::to_string(B) + " " + c.recurrent + "/" + c.cell + "/" + c.output);
    Tensor x = randomTensor({S, B, I}, 90), w = randomTensor({4 * H, I}, 91), u = randomTensor({4 * H, H}, 92);
    Tensor b = randomTensor({4 * H}, 93), p = randomTensor({3 * H}, 94), h0 = randomTensor({B, H}, 95), c0 = randomTensor({B, H}, 96);
    ModelBuilder builder;
    auto& f = builder.function();
    std::vector<ModelFunctionBuilder::Argument> args = {
        {"x", f.input("x", DataType::fp32, {S, B, I})}, {"initial_h", f.input("h", DataType::fp32, {B, H})},
        {"initial_c", f.input("c", DataType::fp32, {B, H})}, {"weight_ih", f.constant(w)}, {"weight_hh", f.constant(u)},
        {"bias", f.constant(b)}, {"output_sequence", f.boolean(c.sequence)}, {"recurrent_activation", f.text(c.recurrent)},
        {"cell_activation", f.text(c.cell)}, {"activation", f.text(c.output)}};
    if (c.peephole) args.emplace_back("peephole", f.constant(p));
    if (c.clip > 0) args.emplace_back("clip", f.scalar(c.clip));
    std::vector<BuilderValue> results = f.operation("lstm", args);
    for (size_t i = 0; i < results.size(); ++i) f.output(results[i], testing::outputName(i));
    auto named = testing::runModel(builder, {{"x", x}, {"h", h0}, {"c", c0}}, c.threads);
    Tensor y = Tensor::zeros(DataType::fp32, {S, B, H}), hn = Tensor::zeros(DataType::fp32, {B, H}), cn = hn.clone();
    // Limits a value symmetrically: with a clip of 0.7, 1.2 becomes 0.7 and -1.2 becomes -0.7.
    auto clipped = [&](double v) { return c.clip > 0 ? std::clamp(v, -double(c.clip), double(c.clip)) : v; };
    for (int64_t n = 0; n < B; ++n) {
      std::vector<double> h(H), cell(H);
      for (int64_t k = 0; k < H; ++k) {
        h[k] = h0.f32()[n * H + k];
        cell[k] = c0.f32()[n * H + k];
      }
      for (int64_t t = 0; t < S; ++t) {
        std::vector<double> g = gates(w, u, &b, x, t, n, B, h);
        for (int64_t k = 0; k < H; ++k) {
          const double pi = c.peephole ? p.f32()[k] * cell[k] : 0, pf = c.peephole ? p.f32()[H + k] * cell[k] : 0;
          // The peephole term is added first and the sum is clipped, so the gate never sees more
          // than the limit.
          const double i = activated(c.recurrent, clipped(g[k] + pi)), fg = activated(c.recurrent, clipped(g[H + k] + pf));
          cell[k] = fg * cell[k] + i * activated(c.cell, clipped(g[3 * H + k]));
          // Here clipping comes first and the peephole term of the updated cell is added
          // afterwards, so the sum may go past the limit. Moving the term inside the clip would
          // change the result for the case with both options.
          const double o = activated(c.recurrent, clipped(g[2 * H + k]) + (c.peephole ? p.f32()[2 * H + k] * cell[k] : 0));
          h[k] = o * activated(c.output, cell[k]);
          y.f32()[(t * B + n) * H + k] = static_cast<float>(h[k]);
        }
      }
      for (int64_t k = 0; k < H; ++k) {
        hn.f32()[n * H + k] = static_cast<float>(h[k]);
        cn.f32()[n * H + k] = static_cast<float>(cell[k]);
      }
    }
    // When no sequence is requested, y0 is compared with the final hidden state reshaped to one
    // step.
    EXPECT_TRUE(closeTensors(named.at("y0"), c.sequence ? y : hn.reshaped({1, B, H}), 1e-5));
    EXPECT_TRUE(closeTensors(named.at("y1"), hn, 1e-5));
    EXPECT_TRUE(closeTensors(named.at("y2"), cn, 1e-5));
  }
}

// Both operations run in one graph on the same input and initial state, gru in reverse and rnn
// forward, and are compared with separate loops.
TEST(RecurrentKernelTests, GruAndRnnMatchSteps) {
  const int64_t S = 4, B = 8, I = 3, H = 5;  // batch 8: rows run in two chunks
  Tensor x = randomTensor({S, B, I}, 50);
  Tensor w = randomTensor({3 * H, I}, 51), u = randomTensor({3 * H, H}, 52), b = randomTensor({3 * H}, 53);
  Tensor wr = randomTensor({H, I}, 54), ur = randomTensor({H, H}, 55), br = randomTensor({H}, 56);
  Tensor h0 = randomTensor({B, H}, 57);
  auto outs = runGraph([&](ModelFunctionBuilder& f) {
    auto in = f.input("x", DataType::fp32, {S, B, I});
    auto h = f.input("h", DataType::fp32, {B, H});
    auto g = f.operation("gru", {{"x", in}, {"initial_h", h}, {"weight_ih", f.constant(w)}, {"weight_hh", f.constant(u)},
                                 {"bias", f.constant(b)}, {"direction", f.text("reverse")}, {"output_sequence", f.boolean(true)}});
    auto r = f.operation("rnn", {{"x", in}, {"initial_h", h}, {"weight_ih", f.constant(wr)}, {"weight_hh", f.constant(ur)},
                                 {"bias", f.constant(br)}, {"output_sequence", f.boolean(true)}, {"activation", f.text("tanh")}});
    // Fixes the meaning of the results: 0 and 1 are the gru sequence and final state, 2 and 3
    // those of the rnn.
    return std::vector<BuilderValue>{g[0], g[1], r[0], r[1]};
  }, {{"x", x}, {"h", h0}});
  Tensor gy = Tensor::zeros(DataType::fp32, {S, B, H}), ry = gy.clone();
  for (int64_t n = 0; n < B; ++n) {
    std::vector<double> h(H), hr(H);
    // h belongs to the gru and hr to the rnn. They start equal and evolve separately.
    for (int64_t k = 0; k < H; ++k) h[k] = hr[k] = h0.f32()[n * H + k];
    for (int64_t step = 0; step < S; ++step) {
      const int64_t t = S - 1 - step;
      // Gate rows: reset, output (new), update; the new gate sees the reset hidden state.
      std::vector<double> g = gates(w, u, nullptr, x, t, n, B, std::vector<double>(H, 0.0));
      std::vector<double> rh(H);
      std::vector<double> uh(3 * H, 0.0);
      for (int64_t r = 0; r < 3 * H; ++r) {
        for (int64_t k = 0; k < H; ++k) uh[r] += u.f32()[r * H + k] * h[k];
      }
      std::vector<double> reset(H), update(H);
      // This loop must finish before the next begins, because each new value reads rh for all
      // units.
      for (int64_t k = 0; k < H; ++k) {
        reset[k] = sigmoid(g[k] + uh[k] + b.f32()[k]);
        update[k] = sigmoid(g[2 * H + k] + uh[2 * H + k] + b.f32()[2 * H + k]);
        rh[k] = reset[k] * h[k];
      }
      for (int64_t k = 0; k < H; ++k) {
        double s = g[H + k] + b.f32()[H + k];
        // Row H + k belongs to the middle block, which is multiplied by the reset state rh and not
        // by h.
        for (int64_t j = 0; j < H; ++j) s += u.f32()[(H + k) * H + j] * rh[j];
        const double o = std::tanh(s);
        // The update gate weights the old state: with an update of 0.75, an old value of 0.4 and a
        // new one of 0.8, the result is 0.25 * 0.8 + 0.75 * 0.4 = 0.5. uh and rh were filled
        // beforehand, so h can be overwritten in place.
        h[k] = (1 - update[k]) * o + update[k] * h[k];
        gy.f32()[(t * B + n) * H + k] = static_cast<float>(h[k]);
      }
    }
    // The rnn has a single block of H rows and one hidden state for it, so gates can do the whole
    // sum, bias included.
    for (int64_t t = 0; t < S; ++t) {
      std::vector<double> g = gates(wr, ur, &br, x, t, n, B, hr);
      for (int64_t k = 0; k < H; ++k) {
        hr[k] = std::tanh(g[k]);
        ry.f32()[(t * B + n) * H + k] = static_cast<float>(hr[k]);
      }
    }
  }
  EXPECT_TRUE(closeTensors(outs[0], gy, 1e-5));
  EXPECT_TRUE(closeTensors(outs[2], ry, 1e-5));
  // Reverse direction: the final state is the one after the first time step.
  for (int64_t i = 0; i < B * H; ++i) EXPECT_NEAR(outs[1].f32()[i], gy.f32()[i], 1e-6);
  // Running forward, the final state equals the last step of the sequence, which starts at 3 * 8 *
  // 5 = 120.
  for (int64_t i = 0; i < B * H; ++i) EXPECT_NEAR(outs[3].f32()[i], ry.f32()[(S - 1) * B * H + i], 1e-6);
}

}  // namespace
}  // namespace platform::mil
