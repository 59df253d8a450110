// model-runtime-bench: builds reference networks with the model builder (a conv stack plus four
// bidirectional LSTM layers for segmentation, a ResNet34-style speaker embedding on 80-band
// features, a pre-norm transformer encoder layer, a one-stage detector at 640 × 640 and a
// band-split separation network, the last two also in fp16 with casts at the edges, and three
// convolutions with an fp16 input), runs each
// with the program runtime and prints the median time per prediction. It also writes each
// network's weights, input and output as raw float32 files, so torch_reference.py can run the
// same graphs with the same weights and compare.
//
//   model-runtime-bench <work directory> [--threads N] [--repeat K] [--only NAME]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include "ModelRuntime/Builder/ModelBuilder.h"
#include "ModelRuntime/Program/Half.h"
#include "ModelRuntime/Program/LoadedProgram.h"

using namespace platform::mil;
namespace fs = std::filesystem;
using Arg = ModelFunctionBuilder::Argument;

namespace {

// a + b, spelled so that g++ 12 raises no false -Wrestrict warning.
std::string join(std::string a, const std::string& b) { return a.append(b); }

// Writes named parameters as raw float32 files plus an index of names and shapes.
class Parameters {
 public:
  // With `halfValues` every parameter is an fp16 value, so the fp16 and fp32 forms of a network
  // and the references all compute with the same weights.
  Parameters(fs::path dir, bool halfValues) : dir_(std::move(dir)), half_(halfValues) {
    // An ofstream does not create missing directories, so the folder must exist before make saves
    // the first weight into it.
    fs::create_directories(dir_ / "params");
  }
  // The index is written on destruction, one line per parameter in the order of creation, such as
  // "conv1.weight 80 1 251". It reaches the disk when the object goes out of scope, which is why
  // main gives it a block of its own.
  ~Parameters() {
    std::ofstream index(dir_ / "params.txt");
    for (const auto& line : index_) index << line << "\n";
  }
  // Draws each element evenly around `offset`: scale 0.2 and offset 1 give values from 0.8 to 1.2,
  // which keeps a variance positive. The draws come from one shared engine, so a parameter's
  // values depend on the parameters made before it, and reordering the calls in a network changes
  // its weights.
  Tensor make(const std::string& name, const Shape& shape, float scale, float offset = 0) {
    Tensor t = Tensor::zeros(DataType::fp32, shape);
    std::uniform_real_distribution<float> u(-scale, scale);
    for (int64_t i = 0; i < t.count(); ++i) t.f32()[i] = offset + u(engine_);
    // Rounding comes before saving and returning, so the file and the network hold identical
    // values.
    if (half_) roundToHalf(t.f32(), static_cast<size_t>(t.count()));
    save(dir_ / "params" / join(name, ".bin"), t);
    std::string line = name;
    for (int64_t d : shape) line.append(" ").append(std::to_string(d));
    index_.push_back(line);
    return t;
  }
  // Writes the bare elements, four bytes each, with no header; the shape has to come from
  // elsewhere, for weights from params.txt. Elements are read through f32() even when the tensor
  // is labelled fp16, as the input of convs16 is.
  static void save(const fs::path& path, const Tensor& t) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(t.f32()), static_cast<std::streamsize>(t.count() * 4));
  }

 private:
  fs::path dir_;
  bool half_;
  // The fixed seed makes a run repeat its weights. Each benchmark constructs its own Parameters,
  // so the two forms of a family start from the same state and, asking in the same order, draw the
  // same numbers.
  std::mt19937 engine_{7};
  std::vector<std::string> index_;
};

// Wraps the function builder with layers that create their own weights and count their work. It
// holds references, so the builder and the Parameters must outlive it.
struct Net {
  ModelFunctionBuilder& f;
  Parameters& p;
  DataType type = DataType::fp32;  // of the weights and the computation
  double macs = 0;                 // of convolutions, linear layers and attention

  // The name serves as both the file name and the constant's name, so it must be unique within a
  // network: a repeated one would overwrite the earlier .bin file. Values are made and saved as
  // fp32 and take the computation type only for the constant.
  BuilderValue weight(const std::string& name, const Shape& shape, float scale, float offset = 0) {
    return f.constant(p.make(name, shape, scale, offset).relabeled(type), name);
  }
  // Uses the network's type, for constants that meet activations in an elementwise operation, such
  // as the floor in normalized.
  BuilderValue scalar(float v) { return f.scalar(v, type); }
  BuilderValue leaky(BuilderValue x) { return f.op("leaky_relu", {{"x", x}, {"alpha", f.scalar(0.01f)}}); }
  BuilderValue conv(BuilderValue x, const std::string& name, int64_t cin, int64_t cout, std::vector<int64_t> kernel,
                    int32_t stride, int32_t pad, bool bias) {
    // The weight is [cout, cin, kernel...], and the kernel's length decides between 1-D and 2-D:
    // {251} runs over samples, {3, 3} over an image. `fan` is the number of inputs to one output
    // element. For conv2 of the segmentation network it is 80 · 5 = 400, so its weights lie within
    // ±1/√400 = ±0.05, which keeps activations in a moderate range through deep stacks.
    Shape w = {cout, cin};
    w.insert(w.end(), kernel.begin(), kernel.end());
    const size_t s = kernel.size();
    float fan = static_cast<float>(cin);
    for (int64_t k : kernel) fan *= static_cast<float>(k);
    std::vector<Arg> args = {{"x", x}, {"weight", weight(join(name, ".weight"), w, 1.0f / std::sqrt(fan))},
                             {"strides", f.ints(std::vector<int32_t>(s, stride))},
                             {"pad_type", f.text("custom")}, {"pad", f.ints(std::vector<int32_t>(2 * s, pad))}};
    if (bias) args.emplace_back("bias", weight(join(name, ".bias"), {cout}, 0.1f));
    BuilderValue y = f.op("conv", args);
    // Each output element costs `fan` multiplications, and the output shape includes the batch.
    // The embedding stem gives 32 · 32 · 80 · 200 = 16,384,000 elements at 9 each, about 0.147
    // GMAC.
    macs += static_cast<double>(elementCount(y.type.shape)) * fan;
    return y;
  }
  BuilderValue batchNorm(BuilderValue x, const std::string& name, int64_t c) {
    return f.op("batch_norm", {{"x", x}, {"mean", weight(join(name, ".mean"), {c}, 0.1f)},
                               {"variance", weight(join(name, ".var"), {c}, 0.2f, 1.0f)},
                               {"gamma", weight(join(name, ".gamma"), {c}, 0.2f, 1.0f)},
                               {"beta", weight(join(name, ".beta"), {c}, 0.1f)}, {"epsilon", f.scalar(1e-5f)}});
  }
  BuilderValue instanceNorm(BuilderValue x, const std::string& name, int64_t c) {
    return f.op("instance_norm", {{"x", x}, {"gamma", weight(join(name, ".gamma"), {c}, 0.2f, 1.0f)},
                                  {"beta", weight(join(name, ".beta"), {c}, 0.1f)}, {"epsilon", f.scalar(1e-5f)}});
  }
  BuilderValue linear(BuilderValue x, const std::string& name, int64_t in, int64_t out) {
    BuilderValue y = f.op("linear", {{"x", x}, {"weight", weight(join(name, ".weight"), {out, in}, 1.0f / std::sqrt(static_cast<float>(in)))},
                                     {"bias", weight(join(name, ".bias"), {out}, 0.1f)}});
    // The output's element count already covers batch and sequence axes, so only the input width
    // is multiplied in.
    macs += static_cast<double>(elementCount(y.type.shape)) * static_cast<double>(in);
    return y;
  }
  BuilderValue cast(BuilderValue x, DataType to) {
    // A value already of the wanted type is returned as it is, so the fp32 form of a network gets
    // no cast operations.
    return x.type.dataType == to ? x : f.op("cast", {{"x", x}, {"dtype", f.text(to == DataType::fp16 ? "fp16" : "fp32")}});
  }
  // Pools the single axis of a 1-D signal. The stride equals the kernel, so windows do not
  // overlap, and "valid" drops an incomplete last window: 5321 steps pooled by 3 give 1773.
  BuilderValue maxPool(BuilderValue x, int32_t k) {
    return f.op("max_pool", {{"x", x}, {"kernel_sizes", f.ints({k})}, {"strides", f.ints({k})}, {"pad_type", f.text("valid")}});
  }
};

// 10 s of 16 kHz audio per window: waveform conv stack, 4 BiLSTM layers of 128, 3 linear layers.
BuilderValue segmentation(Net& n, int64_t batch) {
  auto& f = n.f;
  auto x = f.input("audio", DataType::fp32, {batch, 1, 160000});
  x = n.instanceNorm(x, "wav_norm", 1);
  x = f.op("abs", {{"x", n.conv(x, "conv1", 1, 80, {251}, 10, 0, true)}});
  x = n.leaky(n.instanceNorm(n.maxPool(x, 3), "norm1", 80));
  x = n.leaky(n.instanceNorm(n.maxPool(n.conv(x, "conv2", 80, 60, {5}, 1, 0, true), 3), "norm2", 60));
  x = n.leaky(n.instanceNorm(n.maxPool(n.conv(x, "conv3", 60, 60, {5}, 1, 0, true), 3), "norm3", 60));
  // The LSTM steps along the first axis, so frames move to the front. The 160000 samples become
  // 15975 after conv1, then 5325, 5321, 1773, 1769 and finally 589 frames through the pools and
  // convolutions.
  x = f.op("transpose", {{"x", x}, {"perm", f.ints({2, 0, 1})}});  // [frames, batch, 60]
  int64_t in = 60;
  for (int layer = 0; layer < 4; ++layer) {
    const std::string p = join("lstm", std::to_string(layer));
    const float s = 1.0f / std::sqrt(128.0f);
    // The 512 rows are the four gate blocks of a 128-unit LSTM stacked in one matrix, 4 · 128.
    // Each direction has its own input weights, recurrent weights and bias.
    auto outs = f.operation("lstm", {{"x", x},
                                     {"weight_ih", n.weight(join(p, ".w_ih"), {512, in}, s)}, {"weight_hh", n.weight(join(p, ".w_hh"), {512, 128}, s)},
                                     {"bias", n.weight(join(p, ".b"), {512}, s)},
                                     {"weight_ih_back", n.weight(join(p, ".w_ih_back"), {512, in}, s)},
                                     {"weight_hh_back", n.weight(join(p, ".w_hh_back"), {512, 128}, s)},
                                     {"bias_back", n.weight(join(p, ".b_back"), {512}, s)},
                                     {"direction", f.text("bidirectional")}, {"output_sequence", f.boolean(true)}});
    // The first output is the whole sequence, as output_sequence asks. Forward and backward states
    // are joined to 2 · 128 = 256 features, so later layers need input weights 256 wide where the
    // first needs 60.
    x = outs[0];
    in = 256;
  }
  x = f.op("transpose", {{"x", x}, {"perm", f.ints({1, 0, 2})}});  // [batch, frames, 256]
  x = n.leaky(n.linear(x, "linear1", 256, 128));
  x = n.leaky(n.linear(x, "linear2", 128, 128));
  x = n.linear(x, "classifier", 128, 7);
  return f.op("softmax", {{"x", x}, {"axis", f.scalar(-1)}});
}

// Only the first convolution takes the stride; the second keeps the size. Batch norm follows each
// convolution, and the final relu comes after the addition.
BuilderValue basicBlock(Net& n, BuilderValue x, const std::string& name, int64_t cin, int64_t cout, int32_t stride) {
  auto& f = n.f;
  auto h = f.op("relu", {{"x", n.batchNorm(n.conv(x, join(name, ".conv1"), cin, cout, {3, 3}, stride, 1, false), join(name, ".bn1"), cout)}});
  h = n.batchNorm(n.conv(h, join(name, ".conv2"), cout, cout, {3, 3}, 1, 1, false), join(name, ".bn2"), cout);
  auto shortcut = x;
  // The addition needs equal shapes, so a change of stride or channels sends the input through a 1
  // × 1 convolution with the same stride. At stride 2 both paths halve alike: 80 bands become 40
  // through the padded 3 × 3 and through the unpadded 1 × 1.
  if (stride != 1 || cin != cout) {
    shortcut = n.batchNorm(n.conv(x, join(name, ".down"), cin, cout, {1, 1}, stride, 0, false), join(name, ".bn_down"), cout);
  }
  return f.op("relu", {{"x", f.op("add", {{"x", h}, {"y", shortcut}})}});
}

// ResNet34 layout (3, 4, 6, 3 basic blocks; 32 to 256 channels) over [batch, 1, 80, frames],
// statistics pooling over time and a 256-dimensional embedding.
BuilderValue embedding(Net& n, int64_t batch) {
  auto& f = n.f;
  auto x = f.input("features", DataType::fp32, {batch, 1, 80, 200});
  x = f.op("relu", {{"x", n.batchNorm(n.conv(x, "stem", 1, 32, {3, 3}, 1, 1, false), "stem_bn", 32)}});
  const int blocks[4] = {3, 4, 6, 3};
  int64_t channels = 32;
  for (int stage = 0; stage < 4; ++stage) {
    const int64_t out = 32 << stage;
    for (int b = 0; b < blocks[stage]; ++b) {
      // The first block of stages 1 to 3 halves both axes, while stage 0 keeps the size. After the
      // last stage, 80 bands × 200 frames have become 10 × 25.
      const int32_t stride = stage > 0 && b == 0 ? 2 : 1;
      x = basicBlock(n, x, join(join(join("layer", std::to_string(stage + 1)), "."), std::to_string(b)), channels, out, stride);
      channels = out;
    }
  }
  // Channels and bands merge into 256 · 10 = 2560 rows, leaving the 25 frames as the last axis to
  // pool over. Changing the band count or the strides means changing 2560 here and 5120 below.
  x = f.op("reshape", {{"x", x}, {"shape", f.ints({static_cast<int32_t>(batch), 2560, -1})}});
  // The kept axis lets the mean broadcast against the frames in the subtraction; it is squeezed
  // away afterwards so that the mean can be joined with the deviation.
  auto mean = f.op("reduce_mean", {{"x", x}, {"axes", f.ints({-1})}, {"keep_dims", f.boolean(true)}});
  auto centred = f.op("sub", {{"x", x}, {"y", mean}});
  auto var = f.op("reduce_mean", {{"x", f.op("mul", {{"x", centred}, {"y", centred}})}, {"axes", f.ints({-1})}});
  // The small term keeps the root above zero: a row constant over time gives √1e-5, about 0.003.
  // Mean and deviation, 2560 each, then form the 5120 inputs of the last layer.
  auto stdev = f.op("sqrt", {{"x", f.op("add", {{"x", var}, {"y", f.scalar(1e-5f)}})}});
  auto m = f.op("squeeze", {{"x", mean}, {"axes", f.ints({-1})}});
  auto pooled = f.op("concat", {{"values", std::vector<BuilderValue>{m, stdev}}, {"axis", f.scalar(1)}});
  return n.linear(pooled, "embedding", 5120, 256);
}

// The weights are fixed at 512 wide, so the last axis of x must be 512.
BuilderValue layerNorm(Net& n, BuilderValue x, const std::string& name) {
  return n.f.op("layer_norm", {{"x", x}, {"axes", n.f.ints({-1})}, {"gamma", n.weight(join(name, ".gamma"), {512}, 0.2f, 1.0f)},
                              {"beta", n.weight(join(name, ".beta"), {512}, 0.1f)}, {"epsilon", n.f.scalar(1e-5f)}});
}

// One pre-norm transformer encoder layer: 500 tokens of 512, 8 heads, feed-forward 2048.
BuilderValue transformer(Net& n, int64_t) {
  auto& f = n.f;
  auto x = f.input("tokens", DataType::fp32, {1, 500, 512});
  auto h = layerNorm(n, x, "norm1");
  // Splits 512 features into 8 heads of 64 and moves the heads ahead of the tokens, so attention
  // runs over the 500 tokens separately per head. The result is transposed back before the
  // reshape; without that, values of different tokens and heads would be mixed.
  auto heads = [&](BuilderValue v) {
    v = f.op("reshape", {{"x", v}, {"shape", f.ints({1, 500, 8, 64})}});
    return f.op("transpose", {{"x", v}, {"perm", f.ints({0, 2, 1, 3})}});
  };
  auto q = heads(n.linear(h, "q", 512, 512)), k = heads(n.linear(h, "k", 512, 512)), v = heads(n.linear(h, "v", 512, 512));
  auto a = f.op("scaled_dot_product_attention", {{"query", q}, {"key", k}, {"value", v}});
  a = f.op("reshape", {{"x", f.op("transpose", {{"x", a}, {"perm", f.ints({0, 2, 1, 3})}})}, {"shape", f.ints({1, 500, 512})}});
  // The residual adds to the x from before the norm, so the unnormalised signal runs straight
  // through both halves of the layer.
  x = f.op("add", {{"x", x}, {"y", n.linear(a, "out", 512, 512)}});
  h = layerNorm(n, x, "norm2");
  h = f.op("gelu", {{"x", n.linear(h, "ff1", 512, 2048)}, {"mode", f.text("EXACT")}});
  return f.op("add", {{"x", x}, {"y", n.linear(h, "ff2", 2048, 512)}});
}

// --- a one-stage detector at 640 × 640 ---

BuilderValue silu(Net& n, BuilderValue x) { return n.f.op("silu", {{"x", x}}); }

// Convolution (its batch norm folded into the bias) and SiLU, padded to keep the size at stride 1.
BuilderValue convSilu(Net& n, BuilderValue x, const std::string& name, int64_t cin, int64_t cout, int64_t k, int32_t stride) {
  // Padding by k / 2 is 1 for a 3 × 3 kernel and 0 for a 1 × 1. At stride 2 the 3 × 3 halves an
  // even size exactly, 640 to 320, which the later upsampling and concatenation rely on.
  return silu(n, n.conv(x, name, cin, cout, {k, k}, stride, static_cast<int32_t>(k / 2), true));
}

BuilderValue channels(Net& n, const std::vector<BuilderValue>& parts) {
  return n.f.op("concat", {{"values", parts}, {"axis", n.f.scalar(1)}});
}

// Cross-stage partial block: a 1×1 convolution split in two halves, `blocks` bottlenecks on the
// second half, every intermediate concatenated and mixed by a 1×1 convolution.
BuilderValue csp(Net& n, BuilderValue x, const std::string& name, int64_t cin, int64_t cout, int blocks, bool shortcut) {
  auto& f = n.f;
  // `c` is the width of one half, so cout should be even. With cout 32 and one block, the parts
  // are two halves and one bottleneck output of 16 each, and cv2 receives (2 + 1) · 16 = 48
  // channels.
  const int64_t c = cout / 2;
  auto halves = f.operation("split", {{"x", convSilu(n, x, join(name, ".cv1"), cin, 2 * c, 1, 1)}, {"axis", f.scalar(1)},
                                      {"num_splits", f.scalar(2)}});
  std::vector<BuilderValue> parts = {halves[0], halves[1]};
  BuilderValue b = halves[1];
  for (int i = 0; i < blocks; ++i) {
    const std::string m = join(join(name, ".m"), std::to_string(i));
    BuilderValue h = convSilu(n, convSilu(n, b, join(m, ".cv1"), c, c, 3, 1), join(m, ".cv2"), c, c, 3, 1);
    // Each bottleneck feeds the next, with or without its input added. The backbone blocks pass
    // true, the blocks that merge levels pass false.
    b = shortcut ? f.op("add", {{"x", b}, {"y", h}}) : h;
    parts.push_back(b);
  }
  return convSilu(n, channels(n, parts), join(name, ".cv2"), (2 + blocks) * c, cout, 1, 1);
}

// Spatial pyramid pooling: three chained 5 × 5 max-pools.
BuilderValue sppf(Net& n, BuilderValue x, const std::string& name, int64_t c) {
  auto& f = n.f;
  // Stride 1 with padding 2 keeps the size, so the results can be concatenated with their input.
  // Chaining widens the view cheaply: the three outputs see 5 × 5, 9 × 9 and 13 × 13 areas.
  auto pool = [&](BuilderValue v) {
    return f.op("max_pool", {{"x", v}, {"kernel_sizes", f.ints({5, 5})}, {"strides", f.ints({1, 1})},
                             {"pad_type", f.text("custom")}, {"pad", f.ints({2, 2, 2, 2})}});
  };
  BuilderValue h = convSilu(n, x, join(name, ".cv1"), c, c / 2, 1, 1);
  BuilderValue y1 = pool(h), y2 = pool(y1), y3 = pool(y2);
  // Four parts of c / 2 channels make the 2 · c inputs.
  return convSilu(n, channels(n, {h, y1, y2, y3}), join(name, ".cv2"), 2 * c, c, 1, 1);
}

BuilderValue upsample(Net& n, BuilderValue x) {
  return n.f.op("upsample_nearest_neighbor", {{"x", x}, {"scale_factor_height", n.f.scalar(2.0f)},
                                              {"scale_factor_width", n.f.scalar(2.0f)}});
}

// [1, 3, 640, 640] to [1, 84, 8400]: 4 box distances (softmax over 16 bins, expectation by a
// matrix product) and 80 class scores per anchor of the strides 8, 16 and 32.
BuilderValue detector(Net& n, int64_t) {
  auto& f = n.f;
  BuilderValue x = n.cast(f.input("image", DataType::fp32, {1, 3, 640, 640}), n.type);
  x = convSilu(n, x, "b0", 3, 16, 3, 2);
  x = convSilu(n, x, "b1", 16, 32, 3, 2);
  x = csp(n, x, "b2", 32, 32, 1, true);
  x = convSilu(n, x, "b3", 32, 64, 3, 2);
  // The sides go 320, 160, then 80 at p3, 40 at p4 and 20 at p5, which are the strides 8, 16 and
  // 32.
  BuilderValue p3 = csp(n, x, "b4", 64, 64, 1, true);
  x = convSilu(n, p3, "b5", 64, 128, 3, 2);
  BuilderValue p4 = csp(n, x, "b6", 128, 128, 1, true);
  x = convSilu(n, p4, "b7", 128, 256, 3, 2);
  BuilderValue p5 = sppf(n, csp(n, x, "b8", 256, 256, 1, true), "b9", 256);
  // The coarse levels are upsampled and joined with the finer ones, 20 to 40 and then 40 to 80;
  // the next two lines go back down with stride 2. Input widths are sums of the joined parts: 256
  // + 128 = 384 here, 128 + 64 = 192 for n1.
  BuilderValue h4 = csp(n, channels(n, {upsample(n, p5), p4}), "n0", 384, 128, 1, false);
  BuilderValue n3 = csp(n, channels(n, {upsample(n, h4), p3}), "n1", 192, 64, 1, false);
  BuilderValue n4 = csp(n, channels(n, {convSilu(n, n3, "n2", 64, 64, 3, 2), h4}), "n3", 192, 128, 1, false);
  BuilderValue n5 = csp(n, channels(n, {convSilu(n, n4, "n4", 128, 128, 3, 2), p5}), "n5", 384, 256, 1, false);
  std::vector<BuilderValue> levels;
  const std::pair<BuilderValue, int64_t> inputs[] = {{n3, 64}, {n4, 128}, {n5, 256}};
  for (int i = 0; i < 3; ++i) {
    const auto& [v, c] = inputs[i];
    const std::string h = join("head", std::to_string(i));
    BuilderValue box = convSilu(n, convSilu(n, v, join(h, ".box0"), c, 48, 3, 1), join(h, ".box1"), 48, 48, 3, 1);
    box = n.conv(box, join(h, ".box2"), 48, 64, {1, 1}, 1, 0, true);
    BuilderValue cls = convSilu(n, convSilu(n, v, join(h, ".cls0"), c, 48, 3, 1), join(h, ".cls1"), 48, 48, 3, 1);
    cls = n.conv(cls, join(h, ".cls2"), 48, 80, {1, 1}, 1, 0, true);
    // Each level carries 64 box and 80 class channels, 144 together, and its grid is flattened so
    // that the levels can be joined: 6400 + 1600 + 400 = 8400 anchors.
    levels.push_back(f.op("reshape", {{"x", channels(n, {box, cls})}, {"shape", f.ints({1, 144, -1})}}));
  }
  auto parts = f.operation("split", {{"x", f.op("concat", {{"values", levels}, {"axis", f.scalar(2)}})},
                                     {"axis", f.scalar(1)}, {"split_sizes", f.ints({64, 80})}});
  BuilderValue bins = f.op("softmax", {{"x", f.op("reshape", {{"x", parts[0]}, {"shape", f.ints({1, 4, 16, 8400})}})},
                                      {"axis", f.scalar(2)}});
  // The row 0 to 15 times the bin probabilities gives the expected bin, so a distance lies between
  // 0 and 15; sixteen equal bins give 7.5. The row is created in the network's type to match the
  // bins it multiplies.
  std::vector<float> steps(16);
  for (int i = 0; i < 16; ++i) steps[i] = static_cast<float>(i);
  BuilderValue distances = f.op("matmul", {{"x", f.floats(n.type, {1, 16}, steps)}, {"y", bins}});
  distances = f.op("reshape", {{"x", distances}, {"shape", f.ints({1, 4, 8400})}});
  BuilderValue scores = f.op("sigmoid", {{"x", parts[1]}});
  return n.cast(channels(n, {distances, scores}), DataType::fp32);
}

// --- a band-split separation network ---

// x / max(‖x‖, 1e-5) · gamma over the last axis, the norm tiled to x's shape as converted
// programs spell it.
BuilderValue normalized(Net& n, BuilderValue x, const std::string& name, int64_t dim) {
  // `dim` must equal the size of x's last axis, since it sets both the tiling and the length of
  // gamma. The floor under the norm keeps an all-zero row from dividing by zero.
  auto& f = n.f;
  BuilderValue norm = f.op("reduce_l2_norm", {{"x", x}, {"axes", f.ints({-1})}, {"keep_dims", f.boolean(true)}});
  norm = f.op("maximum", {{"x", norm}, {"y", n.scalar(1e-5f)}});
  std::vector<int32_t> reps(x.type.shape.size(), 1);
  reps.back() = static_cast<int32_t>(dim);
  norm = f.op("tile", {{"x", norm}, {"reps", f.ints(reps)}});
  // A row of norm 1 has elements of about 1/√dim, so gamma is drawn around √dim to bring them back
  // to about 1. For 16 features it lies between 3.2 and 4.8.
  const float root = std::sqrt(static_cast<float>(dim));
  return f.op("mul", {{"x", f.op("real_div", {{"x", x}, {"y", norm}})}, {"y", n.weight(join(name, ".gamma"), {dim}, 0.2f * root, root)}});
}

// Pre-norm attention and feed-forward over [sequences, length, 384], 8 heads of 48.
BuilderValue roformerBlock(Net& n, BuilderValue x, const std::string& name) {
  auto& f = n.f;
  const Shape& s = x.type.shape;
  // Sequence count and length come from x, so the same block serves the time pass, 60 sequences of
  // 201, and the band pass, 201 sequences of 60.
  const int32_t b = static_cast<int32_t>(s[0]), t = static_cast<int32_t>(s[1]);
  BuilderValue h = normalized(n, x, join(name, ".norm1"), 384);
  auto heads = [&](BuilderValue v) {
    v = f.op("reshape", {{"x", v}, {"shape", f.ints({b, t, 8, 48})}});
    return f.op("transpose", {{"x", v}, {"perm", f.ints({0, 2, 1, 3})}});
  };
  BuilderValue q = heads(n.linear(h, join(name, ".q"), 384, 384)), k = heads(n.linear(h, join(name, ".k"), 384, 384));
  BuilderValue v = heads(n.linear(h, join(name, ".v"), 384, 384));
  // Attention has no weight layer to count it, so it is added here: t · t · 48 per head for the
  // scores and as much again for applying them to the values. The time pass comes to 2 · 60 · 8 ·
  // 201 · 201 · 48, about 1.86 GMAC. Starting from 2.0 keeps the product in double.
  n.macs += 2.0 * b * 8 * t * t * 48;
  BuilderValue a = f.op("scaled_dot_product_attention", {{"query", q}, {"key", k}, {"value", v}});
  a = f.op("reshape", {{"x", f.op("transpose", {{"x", a}, {"perm", f.ints({0, 2, 1, 3})}})}, {"shape", f.ints({b, t, 384})}});
  x = f.op("add", {{"x", x}, {"y", n.linear(a, join(name, ".out"), 384, 384)}});
  h = normalized(n, x, join(name, ".norm2"), 384);
  h = f.op("gelu", {{"x", n.linear(h, join(name, ".ff1"), 384, 768)}, {"mode", f.text("EXACT")}});
  return f.op("add", {{"x", x}, {"y", n.linear(h, join(name, ".ff2"), 768, 384)}});
}

// [1, 201 frames, 60 bands, 16 features] to masks [1, 201, 60, 32]: each band normalised and
// projected to 384, a transformer over time within each band and one over the bands of each
// frame, and a tanh mask estimator per band.
BuilderValue separation(Net& n, int64_t) {
  auto& f = n.f;
  BuilderValue x = n.cast(f.input("spectrum", DataType::fp32, {1, 201, 60, 16}), n.type);
  // Dropping the leading 1 makes the frames the batch axis, so the per-band layers treat each
  // frame independently.
  x = f.op("reshape", {{"x", x}, {"shape", f.ints({201, 60, 16})}});
  auto bands = f.operation("split", {{"x", x}, {"axis", f.scalar(1)}, {"num_splits", f.scalar(60)}});
  std::vector<BuilderValue> embedded;
  for (int i = 0; i < 60; ++i) {
    const std::string name = join("band", std::to_string(i));
    BuilderValue band = f.op("squeeze", {{"x", bands[i]}, {"axes", f.ints({1})}});
    embedded.push_back(n.linear(normalized(n, band, join(name, ".norm"), 16), join(name, ".in"), 16, 384));
  }
  x = f.op("stack", {{"values", embedded}, {"axis", f.scalar(1)}});  // [201, 60, 384]
  // roformerBlock attends along the second axis, so the axis to attend over is moved there: frames
  // for the time pass, then bands again for the band pass.
  x = f.op("transpose", {{"x", x}, {"perm", f.ints({1, 0, 2})}});     // [60, 201, 384]
  x = roformerBlock(n, x, "time");
  x = f.op("transpose", {{"x", x}, {"perm", f.ints({1, 0, 2})}});     // [201, 60, 384]
  x = roformerBlock(n, x, "band");
  auto frames = f.operation("split", {{"x", x}, {"axis", f.scalar(1)}, {"num_splits", f.scalar(60)}});
  std::vector<BuilderValue> masks;
  for (int i = 0; i < 60; ++i) {
    const std::string name = join("mask", std::to_string(i));
    // Each split piece is [201, 1, 384]; squeezing gives one row per frame. Each band has weights
    // of its own, and stacking in loop order restores the band axis.
    BuilderValue band = normalized(n, f.op("squeeze", {{"x", frames[i]}, {"axes", f.ints({1})}}), join(name, ".norm"), 384);
    band = f.op("tanh", {{"x", n.linear(band, join(name, ".ff1"), 384, 768)}});
    masks.push_back(n.linear(band, join(name, ".ff2"), 768, 32));
  }
  x = f.op("stack", {{"values", masks}, {"axis", f.scalar(1)}});
  return n.cast(f.op("reshape", {{"x", x}, {"shape", f.ints({1, 201, 60, 32})}}), DataType::fp32);
}

// Three 3 × 3 convolutions over [1, 64, 64, 64], input and computation in `n.type`.
BuilderValue convolutions(Net& n, int64_t) {
  // Declaring the input in n.type means the fp16 form takes fp16 input directly, without the cast
  // at the entrance that the detector and the separation network use; main prepares the tensor to
  // match.
  BuilderValue x = n.f.input("x", n.type, {1, 64, 64, 64});
  for (int i = 0; i < 3; ++i) x = n.conv(x, join("conv", std::to_string(i)), 64, 64, {3, 3}, 1, 1, true);
  return n.cast(x, DataType::fp32);
}

// One network to run. `build` declares the input and returns the value that main names as the
// output. `batch` matters to the segmentation and embedding builders; the others ignore it and fix
// their leading dimension at 1.
struct Benchmark {
  const char* name;
  int64_t batch;
  std::function<BuilderValue(Net&, int64_t)> build;
  DataType type = DataType::fp32;
  bool halfWeights = false;
};

// Counts processor time over the threads of the whole process, so it can exceed elapsed time when
// several are busy.
double processorMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Takes a copy to sort. An even count gives the upper of the two middle values: four times give
// index 2. The list must not be empty, which main ensures by requiring a repeat of at least 1.
double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: model-runtime-bench <work directory> [--threads N] [--repeat K] [--only NAME]\n";
    return 2;
  }
  const fs::path work = argv[1];
  int threads = 8, repeat = 3;
  std::string only;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--threads") threads = std::atoi(argv[i + 1]);
    else if (flag == "--repeat") repeat = std::atoi(argv[i + 1]);
    else if (flag == "--only") only = argv[i + 1];
  }
  // atoi returns 0 for text that is not a number, so such a value is rejected here too.
  if (threads < 1 || repeat < 1) {
    std::cerr << "model-runtime-bench: --threads and --repeat take a positive count\n";
    return 2;
  }
  // The "16" forms compute in fp16 with casts at the edges; both forms of a family share weights.
  const Benchmark benchmarks[] = {{"segmentation", 32, segmentation}, {"embedding", 32, embedding}, {"transformer", 1, transformer},
                                  {"detector", 1, detector, DataType::fp32, true}, {"detector16", 1, detector, DataType::fp16, true},
                                  {"separation", 1, separation, DataType::fp32, true},
                                  {"separation16", 1, separation, DataType::fp16, true},
                                  {"convs", 1, convolutions, DataType::fp32, true}, {"convs16", 1, convolutions, DataType::fp16, true}};
  for (const Benchmark& b : benchmarks) {
    // The name must match exactly, so "detector" does not also run "detector16".
    if (!only.empty() && only != b.name) continue;
    const fs::path dir = work / b.name;
    fs::create_directories(dir);
    ModelBuilder builder;
    double macs = 0;
    {
      // Leaving this block destroys `params`, which writes params.txt; the MAC count is copied out
      // first because `net` ends here too.
      Parameters params(dir, b.halfWeights);
      Net net{builder.function(), params, b.type};
      net.f.output(b.build(net, b.batch), "output");
      macs = net.macs;
    }
    const std::string path = builder.write((dir / join(b.name, ".mlmodelc")).string());
    auto program = LoadedProgram::load(path, {"", threads});
    // The networks each declare a single input, so the first one gives the shape, and the feed
    // below returns the same tensor whatever name it is asked for.
    const FeatureSchema& in = program->function().inputs.at(0);
    Tensor input = Tensor::zeros(DataType::fp32, in.shape);
    std::mt19937 engine(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int64_t i = 0; i < input.count(); ++i) input.f32()[i] = u(engine);
    if (in.dataType == DataType::fp16) {  // given as fp16 values, as a caller's fp16 array is
      roundToHalf(input.f32(), static_cast<size_t>(input.count()));
      input = input.relabeled(DataType::fp16);
    }
    // Saved after any rounding to fp16, so a reference run reads exactly the values the program is
    // given.
    Parameters::save(dir / "input.bin", input);
    auto feed = [&](const std::string&) -> const Tensor* { return &input; };
    // Untimed predictions: the first prepares the kernels; a program whose predictions take long
    // then times three on its pool and tries OpenMP teams for its large layers on the next four.
    Tensor output = program->predict(feed, nullptr).at(0).value.clone();
    for (int k = 0; k < 9; ++k) program->predict(feed, nullptr);
    // This is the first prediction's result, cloned before the further ones ran. The builders
    // return fp32, which is the layout save writes.
    Parameters::save(dir / "output.bin", output);
    std::vector<double> times;
    for (int k = 0; k < repeat; ++k) {
      const auto start = std::chrono::steady_clock::now();
      program->predict(feed, nullptr);
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    // Processor time the process takes while the runtime is idle: threads that spin or yield.
    const double idleStart = processorMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double idle = processorMs() - idleStart;
    // The idle figure covers half a second, so doubling gives milliseconds per second: 3 ms used
    // during the pause prints as 6.0.
    std::printf("%s runtime_ms=%.2f threads=%d shape=%s gmac=%.2f idle_cpu_ms_per_s=%.1f\n", b.name, medianMs(times), threads,
                shapeText(output.shape()).c_str(), macs / 1e9, idle * 2);
    // Piped output is usually buffered in full, so flushing shows each result before the next
    // network starts.
    std::fflush(stdout);
  }
  return 0;
}
