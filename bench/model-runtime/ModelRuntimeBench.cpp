// model-runtime-bench: builds three reference networks with the model builder (a conv stack
// plus four bidirectional LSTM layers for segmentation, a ResNet34-style speaker embedding on
// 80-band features, and a pre-norm transformer encoder layer), runs each with the program
// runtime and prints the median time per prediction. It also writes each network's weights,
// input and output as raw float32 files, so torch_reference.py can run the same graphs with the
// same weights and compare.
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
#include <vector>

#include "ModelRuntime/Builder/ModelBuilder.h"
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
  explicit Parameters(fs::path dir) : dir_(std::move(dir)) { fs::create_directories(dir_ / "params"); }
  ~Parameters() {
    std::ofstream index(dir_ / "params.txt");
    for (const auto& line : index_) index << line << "\n";
  }
  Tensor make(const std::string& name, const Shape& shape, float scale, float offset = 0) {
    Tensor t = Tensor::zeros(DataType::fp32, shape);
    std::uniform_real_distribution<float> u(-scale, scale);
    for (int64_t i = 0; i < t.count(); ++i) t.f32()[i] = offset + u(engine_);
    save(dir_ / "params" / join(name, ".bin"), t);
    std::string line = name;
    for (int64_t d : shape) line.append(" ").append(std::to_string(d));
    index_.push_back(line);
    return t;
  }
  static void save(const fs::path& path, const Tensor& t) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(t.f32()), static_cast<std::streamsize>(t.count() * 4));
  }

 private:
  fs::path dir_;
  std::mt19937 engine_{7};
  std::vector<std::string> index_;
};

struct Net {
  ModelFunctionBuilder& f;
  Parameters& p;

  BuilderValue weight(const std::string& name, const Shape& shape, float scale, float offset = 0) {
    return f.constant(p.make(name, shape, scale, offset), name);
  }
  BuilderValue leaky(BuilderValue x) { return f.op("leaky_relu", {{"x", x}, {"alpha", f.scalar(0.01f)}}); }
  BuilderValue conv(BuilderValue x, const std::string& name, int64_t cin, int64_t cout, std::vector<int64_t> kernel,
                    int32_t stride, int32_t pad, bool bias) {
    Shape w = {cout, cin};
    w.insert(w.end(), kernel.begin(), kernel.end());
    const size_t s = kernel.size();
    float fan = static_cast<float>(cin);
    for (int64_t k : kernel) fan *= static_cast<float>(k);
    std::vector<Arg> args = {{"x", x}, {"weight", weight(join(name, ".weight"), w, 1.0f / std::sqrt(fan))},
                             {"strides", f.ints(std::vector<int32_t>(s, stride))},
                             {"pad_type", f.text("custom")}, {"pad", f.ints(std::vector<int32_t>(2 * s, pad))}};
    if (bias) args.emplace_back("bias", weight(join(name, ".bias"), {cout}, 0.1f));
    return f.op("conv", args);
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
    return f.op("linear", {{"x", x}, {"weight", weight(join(name, ".weight"), {out, in}, 1.0f / std::sqrt(static_cast<float>(in)))},
                           {"bias", weight(join(name, ".bias"), {out}, 0.1f)}});
  }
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
  x = f.op("transpose", {{"x", x}, {"perm", f.ints({2, 0, 1})}});  // [frames, batch, 60]
  int64_t in = 60;
  for (int layer = 0; layer < 4; ++layer) {
    const std::string p = join("lstm", std::to_string(layer));
    const float s = 1.0f / std::sqrt(128.0f);
    auto outs = f.operation("lstm", {{"x", x},
                                     {"weight_ih", n.weight(join(p, ".w_ih"), {512, in}, s)}, {"weight_hh", n.weight(join(p, ".w_hh"), {512, 128}, s)},
                                     {"bias", n.weight(join(p, ".b"), {512}, s)},
                                     {"weight_ih_back", n.weight(join(p, ".w_ih_back"), {512, in}, s)},
                                     {"weight_hh_back", n.weight(join(p, ".w_hh_back"), {512, 128}, s)},
                                     {"bias_back", n.weight(join(p, ".b_back"), {512}, s)},
                                     {"direction", f.text("bidirectional")}, {"output_sequence", f.boolean(true)}});
    x = outs[0];
    in = 256;
  }
  x = f.op("transpose", {{"x", x}, {"perm", f.ints({1, 0, 2})}});  // [batch, frames, 256]
  x = n.leaky(n.linear(x, "linear1", 256, 128));
  x = n.leaky(n.linear(x, "linear2", 128, 128));
  x = n.linear(x, "classifier", 128, 7);
  return f.op("softmax", {{"x", x}, {"axis", f.scalar(-1)}});
}

BuilderValue basicBlock(Net& n, BuilderValue x, const std::string& name, int64_t cin, int64_t cout, int32_t stride) {
  auto& f = n.f;
  auto h = f.op("relu", {{"x", n.batchNorm(n.conv(x, join(name, ".conv1"), cin, cout, {3, 3}, stride, 1, false), join(name, ".bn1"), cout)}});
  h = n.batchNorm(n.conv(h, join(name, ".conv2"), cout, cout, {3, 3}, 1, 1, false), join(name, ".bn2"), cout);
  auto shortcut = x;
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
      const int32_t stride = stage > 0 && b == 0 ? 2 : 1;
      x = basicBlock(n, x, join(join(join("layer", std::to_string(stage + 1)), "."), std::to_string(b)), channels, out, stride);
      channels = out;
    }
  }
  x = f.op("reshape", {{"x", x}, {"shape", f.ints({static_cast<int32_t>(batch), 2560, -1})}});
  auto mean = f.op("reduce_mean", {{"x", x}, {"axes", f.ints({-1})}, {"keep_dims", f.boolean(true)}});
  auto centred = f.op("sub", {{"x", x}, {"y", mean}});
  auto var = f.op("reduce_mean", {{"x", f.op("mul", {{"x", centred}, {"y", centred}})}, {"axes", f.ints({-1})}});
  auto stdev = f.op("sqrt", {{"x", f.op("add", {{"x", var}, {"y", f.scalar(1e-5f)}})}});
  auto m = f.op("squeeze", {{"x", mean}, {"axes", f.ints({-1})}});
  auto pooled = f.op("concat", {{"values", std::vector<BuilderValue>{m, stdev}}, {"axis", f.scalar(1)}});
  return n.linear(pooled, "embedding", 5120, 256);
}

BuilderValue layerNorm(Net& n, BuilderValue x, const std::string& name) {
  return n.f.op("layer_norm", {{"x", x}, {"axes", n.f.ints({-1})}, {"gamma", n.weight(join(name, ".gamma"), {512}, 0.2f, 1.0f)},
                              {"beta", n.weight(join(name, ".beta"), {512}, 0.1f)}, {"epsilon", n.f.scalar(1e-5f)}});
}

// One pre-norm transformer encoder layer: 500 tokens of 512, 8 heads, feed-forward 2048.
BuilderValue transformer(Net& n, int64_t) {
  auto& f = n.f;
  auto x = f.input("tokens", DataType::fp32, {1, 500, 512});
  auto h = layerNorm(n, x, "norm1");
  auto heads = [&](BuilderValue v) {
    v = f.op("reshape", {{"x", v}, {"shape", f.ints({1, 500, 8, 64})}});
    return f.op("transpose", {{"x", v}, {"perm", f.ints({0, 2, 1, 3})}});
  };
  auto q = heads(n.linear(h, "q", 512, 512)), k = heads(n.linear(h, "k", 512, 512)), v = heads(n.linear(h, "v", 512, 512));
  auto a = f.op("scaled_dot_product_attention", {{"query", q}, {"key", k}, {"value", v}});
  a = f.op("reshape", {{"x", f.op("transpose", {{"x", a}, {"perm", f.ints({0, 2, 1, 3})}})}, {"shape", f.ints({1, 500, 512})}});
  x = f.op("add", {{"x", x}, {"y", n.linear(a, "out", 512, 512)}});
  h = layerNorm(n, x, "norm2");
  h = f.op("gelu", {{"x", n.linear(h, "ff1", 512, 2048)}, {"mode", f.text("EXACT")}});
  return f.op("add", {{"x", x}, {"y", n.linear(h, "ff2", 2048, 512)}});
}

struct Benchmark {
  const char* name;
  int64_t batch;
  std::function<BuilderValue(Net&, int64_t)> build;
};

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
  if (threads < 1 || repeat < 1) {
    std::cerr << "model-runtime-bench: --threads and --repeat take a positive count\n";
    return 2;
  }
  const Benchmark benchmarks[] = {{"segmentation", 32, segmentation}, {"embedding", 32, embedding}, {"transformer", 1, transformer}};
  for (const Benchmark& b : benchmarks) {
    if (!only.empty() && only != b.name) continue;
    const fs::path dir = work / b.name;
    fs::create_directories(dir);
    ModelBuilder builder;
    std::string inputName;
    {
      Parameters params(dir);
      Net net{builder.function(), params};
      net.f.output(b.build(net, b.batch), "output");
    }
    const std::string path = builder.write((dir / join(b.name, ".mlmodelc")).string());
    auto program = LoadedProgram::load(path, {"", threads});
    const FeatureSchema& in = program->function().inputs.at(0);
    Tensor input = Tensor::zeros(DataType::fp32, in.shape);
    std::mt19937 engine(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int64_t i = 0; i < input.count(); ++i) input.f32()[i] = u(engine);
    Parameters::save(dir / "input.bin", input);
    auto feed = [&](const std::string&) -> const Tensor* { return &input; };
    Tensor output = program->predict(feed, nullptr).at(0).value.clone();  // warm-up
    Parameters::save(dir / "output.bin", output);
    std::vector<double> times;
    for (int k = 0; k < repeat; ++k) {
      const auto start = std::chrono::steady_clock::now();
      program->predict(feed, nullptr);
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::printf("%s runtime_ms=%.2f threads=%d shape=%s\n", b.name, medianMs(times), threads, shapeText(output.shape()).c_str());
    std::fflush(stdout);
  }
  return 0;
}
