/*
 * Builds the preprocessor and encoder graphs op by op and writes them to disk, next to thin
 * wrappers for speech and model loading. Each encoder writer creates one Parameters store and runs
 * addEncoderFunction once per function with it; Net turns layers into builder ops and asks the
 * store for weights by name. The first request for a name draws and saves its values and later
 * requests reuse them, so names and request order decide what the weights contain. The store's
 * destructor writes the index, which is therefore complete once the writer has returned.
 */
#include "TdtBenchFrontEnd.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>

#include "EspeakSpeech.h"
#include "MelFilterMatrix.h"
#include "ModelRuntime/Builder/ModelBuilder.h"
#include "TdtBenchNetworks.h"

namespace tdtbench {

namespace {

namespace fs = std::filesystem;
using namespace platform::mil;

// These sizes depend on each other: kModel has to divide by kHeads (512 / 8 = 64 values per head),
// and an odd kKernel lets padding of kKernel / 2 preserve the frame count.
constexpr int kFft = 512;
constexpr int kWindowLength = 400;
// Has to equal the 160 inside kMelFrames, because the preprocessor's slices end at kMelFrames.
constexpr int kHop = 160;
constexpr int kBins = kFft / 2 + 1;
constexpr int kMelBands = 128;
constexpr int kChannels = 256;
constexpr int kModel = 512;
constexpr int kFeedForward = 2048;
constexpr int kHeads = 8;
constexpr int kBlocks = 12;
constexpr int kKernel = 9;

// a + b, spelled so that g++ 12 raises no false -Wrestrict warning.
std::string join(std::string a, const std::string& b) { return a.append(b); }

// The encoder's parameters: seeded, rounded to Float16, made once per name so that both functions
// share them, and written as raw Float32 files with an index of names and shapes.
class Parameters {
 public:
  explicit Parameters(fs::path directory) : directory_(std::move(directory)) {
    fs::create_directories(directory_ / "params");
  }
  // Runs when the writer's scope ends, after the last weight was requested. A line is the name and
  // its dimensions, in creation order, such as "sub.conv1.weight 256 1 3 3".
  ~Parameters() {
    std::ofstream index(directory_ / "params.txt");
    for (const auto& line : index_) index << line << "\n";
  }

  // A repeated name returns the stored values and leaves the engine, the files and the count
  // untouched. The shape is not compared on reuse, so a name must keep one shape across functions.
  // Values lie within `scale` of `offset`: scale 0.1 with offset 1 gives about 0.9 to 1.1.
  BuilderValue weight(ModelFunctionBuilder& f, const std::string& name, const Shape& shape, float scale,
                      float offset = 0) {
    auto found = values_.find(name);
    if (found == values_.end()) {
      std::size_t count = 1;
      for (int64_t d : shape) count *= static_cast<std::size_t>(d);
      std::vector<float> values = tdtbench::uniform(engine_, count, scale);
      // Rounded again after the offset, since the sum of two Float16 values need not be a Float16
      // value; the raw file and the model then hold the same numbers.
      for (float& v : values) v = tdtbench::asHalf(v + offset);
      found = values_.emplace(name, std::move(values)).first;
      std::ofstream out(directory_ / "params" / join(name, ".bin"), std::ios::binary);
      out.write(reinterpret_cast<const char*>(found->second.data()),
                static_cast<std::streamsize>(found->second.size() * sizeof(float)));
      std::string line = name;
      for (int64_t d : shape) line.append(" ").append(std::to_string(d));
      index_.push_back(line);
      count_ += static_cast<long>(count);
    }
    // Stored as Float16; the cast of a constant is folded when the model loads.
    return tdtbench::cast(f, tdtbench::halfConstant(f, shape, found->second, name), "fp32");
  }

  long count() const { return count_; }

 private:
  fs::path directory_;
  // With a fixed seed, the same requests in the same order give the same weights. A layer inserted
  // in the middle changes the values of those first requested after it.
  std::mt19937 engine_{31};
  std::map<std::string, std::vector<float>> values_;
  std::vector<std::string> index_;
  long count_ = 0;
};

// Layer helpers bound to one function and the shared store. Both are held by reference and must
// outlive the Net.
struct Net {
  ModelFunctionBuilder& f;
  Parameters& p;

  BuilderValue op(const std::string& type, const std::vector<ModelFunctionBuilder::Argument>& args) {
    return f.op(type, args);
  }
  // The scale 1 / sqrt(in) keeps the output from growing with the number of inputs: 512 inputs
  // give about 0.044, 4,096 give about 0.016.
  BuilderValue linear(BuilderValue x, const std::string& name, int in, int out) {
    return op("linear", {{"x", x},
                         {"weight", p.weight(f, join(name, ".weight"), {out, in}, 1.0f / std::sqrt(static_cast<float>(in)))},
                         {"bias", p.weight(f, join(name, ".bias"), {out}, 0.05f)}});
  }
  // The length of `kernel` sets the number of spatial dimensions; the stride is repeated for each
  // and the padding for both ends of each. `fan` counts the inputs of one output value: a 3×3
  // depthwise kernel has 1 · 9 = 9 and scale 1/3, a pointwise one on 256 channels has 256 and
  // scale 1/16.
  BuilderValue conv(BuilderValue x, const std::string& name, int in, int out, std::vector<int64_t> kernel,
                    int32_t stride, int32_t pad, int groups) {
    Shape shape = {out, in / groups};
    float fan = static_cast<float>(in / groups);
    for (int64_t k : kernel) {
      shape.push_back(k);
      fan *= static_cast<float>(k);
    }
    const std::size_t dims = kernel.size();
    return op("conv", {{"x", x},
                       {"weight", p.weight(f, join(name, ".weight"), shape, 1.0f / std::sqrt(fan))},
                       {"bias", p.weight(f, join(name, ".bias"), {out}, 0.05f)},
                       {"strides", f.ints(std::vector<int32_t>(dims, stride))},
                       {"pad_type", f.text("custom")},
                       {"pad", f.ints(std::vector<int32_t>(2 * dims, pad))},
                       {"groups", f.scalar(groups)}});
  }
  BuilderValue layerNorm(BuilderValue x, const std::string& name) {
    return op("layer_norm", {{"x", x},
                             {"axes", f.ints({-1})},
                             {"gamma", p.weight(f, join(name, ".gamma"), {kModel}, 0.1f, 1.0f)},
                             {"beta", p.weight(f, join(name, ".beta"), {kModel}, 0.05f)},
                             {"epsilon", f.scalar(1e-5f)}});
  }
  // Normalises with stored statistics instead of those of the input. The variance is drawn between
  // about 0.8 and 1.2, so it stays positive.
  BuilderValue batchNorm(BuilderValue x, const std::string& name, int channels) {
    return op("batch_norm", {{"x", x},
                             {"mean", p.weight(f, join(name, ".mean"), {channels}, 0.1f)},
                             {"variance", p.weight(f, join(name, ".var"), {channels}, 0.2f, 1.0f)},
                             {"gamma", p.weight(f, join(name, ".gamma"), {channels}, 0.1f, 1.0f)},
                             {"beta", p.weight(f, join(name, ".beta"), {channels}, 0.05f)},
                             {"epsilon", f.scalar(1e-5f)}});
  }
  BuilderValue silu(BuilderValue x) { return op("silu", {{"x", x}}); }
  BuilderValue relu(BuilderValue x) { return op("relu", {{"x", x}}); }
  BuilderValue add(BuilderValue x, BuilderValue y) { return op("add", {{"x", x}, {"y", y}}); }
  BuilderValue mul(BuilderValue x, BuilderValue y) { return op("mul", {{"x", x}, {"y", y}}); }
  BuilderValue transpose(BuilderValue x, std::vector<int32_t> perm) {
    return op("transpose", {{"x", x}, {"perm", f.ints(perm)}});
  }

  BuilderValue feedForward(BuilderValue x, const std::string& name) {
    auto h = linear(silu(linear(layerNorm(x, join(name, ".norm")), join(name, ".up"), kModel, kFeedForward)),
                    join(name, ".down"), kFeedForward, kModel);
    return add(x, mul(h, f.scalar(0.5f)));
  }
  BuilderValue attention(BuilderValue x, const std::string& name, int frames) {
    auto h = layerNorm(x, join(name, ".norm"));
    // [1, T, 512] becomes [1, T, 8, 64], then [1, 8, T, 64], so that attention runs over frames
    // within each head. The result has to be transposed back before it is reshaped to 512, or
    // values of different heads and frames would mix.
    auto heads = [&](const char* part) {
      auto v = op("reshape", {{"x", linear(h, join(name, part), kModel, kModel)},
                              {"shape", f.ints({1, frames, kHeads, kModel / kHeads})}});
      return transpose(v, {0, 2, 1, 3});
    };
    auto a = op("scaled_dot_product_attention", {{"query", heads(".q")}, {"key", heads(".k")}, {"value", heads(".v")}});
    a = op("reshape", {{"x", transpose(a, {0, 2, 1, 3})}, {"shape", f.ints({1, frames, kModel})}});
    return add(x, linear(a, join(name, ".out"), kModel, kModel));
  }
  BuilderValue convolution(BuilderValue x, const std::string& name) {
    auto h = transpose(layerNorm(x, join(name, ".norm")), {0, 2, 1});  // [1, 512, T]
    h = conv(h, join(name, ".pw1"), kModel, 2 * kModel, {1}, 1, 0, 1);
    auto halves = f.operation("split", {{"x", h}, {"num_splits", f.scalar(2)}, {"axis", f.scalar(1)}});
    h = mul(halves[0], op("sigmoid", {{"x", halves[1]}}));  // GLU
    // One group per channel makes this depthwise. Padding 4 with kernel 9 gives T + 8 − 9 + 1 = T
    // frames, which the residual addition below needs.
    h = conv(h, join(name, ".dw"), kModel, kModel, {kKernel}, 1, kKernel / 2, kModel);
    h = silu(batchNorm(h, join(name, ".bn"), kModel));
    h = conv(h, join(name, ".pw2"), kModel, kModel, {1}, 1, 0, 1);
    return add(x, transpose(h, {0, 2, 1}));
  }
};

// A convolution with kernel 3, stride 2 and padding 1 yields n / 2 rounded up, so three of them
// yield n / 8 rounded up: 1,501 → 751 → 376 → 188. It must follow the strides in
// addEncoderFunction, whose reshapes rely on it.
int subsampled(int frames) { return (frames + 7) / 8; }

// Multiply-adds × 2 of the encoder on `melFrames` frames.
double flopsOf(int melFrames) {
  // Norms, activations, biases and residual additions are not counted. f1 to f3 are the mel bins
  // left after each stride: 64, 32 and 16. The attention scores and their weighted sum grow with
  // t², so doubling the window more than doubles the cost.
  const double t1 = (melFrames + 1) / 2, t2 = (t1 + 1) / 2, t = subsampled(melFrames);
  const double f1 = kMelBands / 2, f2 = kMelBands / 4, f3 = kMelBands / 8;
  double macs = kChannels * t1 * f1 * 9;                                        // conv1
  macs += kChannels * t2 * f2 * 9 + double{kChannels} * kChannels * t2 * f2;    // conv2
  macs += kChannels * t * f3 * 9 + double{kChannels} * kChannels * t * f3;      // conv3
  macs += t * (kChannels * f3) * kModel;                                        // linear to 512
  const double block = 2 * t * 2.0 * kModel * kFeedForward                      // two feed-forwards
                       + 4 * t * kModel * kModel + 2 * t * t * kModel           // attention
                       + t * kModel * 2 * kModel + t * kModel * kKernel + t * kModel * kModel;
  macs += kBlocks * block + t * kModel * tdtbench::kEncoderWidth;
  return 2 * macs;
}

// The input length is fixed per function, but no weight shape depends on melFrames; that lets
// functions of different lengths share the parameters.
void addEncoderFunction(ModelFunctionBuilder& f, Parameters& p, int melFrames) {
  Net n{f, p};
  const int frames = subsampled(melFrames);
  auto mel = f.input("mel", DataType::fp32, {1, kMelBands, melFrames});
  auto melLength = f.input("mel_length", DataType::int32, {1});
  auto x = n.op("reshape", {{"x", n.transpose(mel, {0, 2, 1})}, {"shape", f.ints({1, 1, melFrames, kMelBands})}});
  x = n.relu(n.conv(x, "sub.conv1", 1, kChannels, {3, 3}, 2, 1, 1));
  for (const char* stage : {"sub.conv2", "sub.conv3"}) {
    x = n.conv(x, join(stage, ".dw"), kChannels, kChannels, {3, 3}, 2, 1, kChannels);
    x = n.relu(n.conv(x, join(stage, ".pw"), kChannels, kChannels, {1, 1}, 1, 0, 1));
  }
  // [1, 256, T, 16] → [1, T, 4096]
  x = n.op("reshape", {{"x", n.transpose(x, {0, 2, 1, 3})}, {"shape", f.ints({1, frames, kChannels * kMelBands / 8})}});
  x = n.linear(x, "sub.out", kChannels * kMelBands / 8, kModel);
  for (int b = 0; b < kBlocks; ++b) {
    const std::string block = join("block", std::to_string(b));
    x = n.feedForward(x, join(block, ".ff1"));
    x = n.attention(x, join(block, ".att"), frames);
    x = n.convolution(x, join(block, ".conv"));
    x = n.feedForward(x, join(block, ".ff2"));
    x = n.layerNorm(x, join(block, ".out_norm"));
  }
  x = n.linear(x, "out", kModel, tdtbench::kEncoderWidth);
  f.output(n.transpose(x, {0, 2, 1}), "encoder");
  // Repeats subsampled() on the run-time length: 100 mel frames give 107 / 8 = 13. The length
  // affects this output alone; the layers process all frames.
  f.output(n.op("floor_div", {{"x", n.op("add", {{"x", melLength}, {"y", f.scalar(7)}})}, {"y", f.scalar(8)}}),
           "encoder_length");
}

// The 128-band mel matrix over 257 bins, triangles on the mel scale from 0 to 8 kHz.
std::vector<float> melMatrix() { return benchmark_support::melFilterMatrix(kMelBands, kBins); }

void writePreprocessorModel(const fs::path& path) {
  ModelBuilder builder;
  auto& f = builder.function();
  auto audio = f.input("audio_signal", DataType::fp32, {1, kWindowSamples});
  auto length = f.input("audio_length", DataType::int32, {1});
  auto x = f.op("reshape", {{"x", audio}, {"shape", f.ints({1, 1, kWindowSamples})}});
  // Padding gives 240,000 + 512 = 240,512 samples, and the valid convolution then yields (240,512
  // − 512) / 160 + 1 = 1,501 frames, equal to kMelFrames.
  x = f.op("pad", {{"x", x}, {"pad", f.ints({0, 0, 0, 0, kFft / 2, kFft / 2})}});
  // Rows 0 … 256: the window times cos; rows 257 … 513: times −sin. The 400-sample Hann window
  // sits in the middle of the 512 taps.
  std::vector<float> basis(static_cast<std::size_t>(2 * kBins) * kFft, 0.0f);
  // (512 − 400) / 2 = 56, so taps 56 to 455 carry the window and the rest stay zero.
  const int offset = (kFft - kWindowLength) / 2;
  for (int n = 0; n < kWindowLength; ++n) {
    // Dividing by the length, not the length minus one, makes the window periodic: 0 at n = 0, 1
    // at n = 200, and not quite 0 at n = 399.
    const double window = 0.5 - 0.5 * std::cos(2 * M_PI * n / kWindowLength);
    const int tap = n + offset;
    for (int k = 0; k < kBins; ++k) {
      const double angle = 2 * M_PI * k * tap / kFft;
      basis[static_cast<std::size_t>(k) * kFft + tap] = static_cast<float>(window * std::cos(angle));
      basis[static_cast<std::size_t>(kBins + k) * kFft + tap] = static_cast<float>(-window * std::sin(angle));
    }
  }
  auto spectrum = f.op("conv", {{"x", x},
                                {"weight", f.floats(DataType::fp32, {2 * kBins, 1, kFft}, basis, "dft")},
                                {"strides", f.ints({kHop})},
                                {"pad_type", f.text("valid")}});
  auto real = f.op("slice_by_index", {{"x", spectrum}, {"begin", f.ints({0, 0, 0})}, {"end", f.ints({1, kBins, kMelFrames})}});
  auto imag = f.op("slice_by_index", {{"x", spectrum}, {"begin", f.ints({0, kBins, 0})}, {"end", f.ints({1, 2 * kBins, kMelFrames})}});
  // Squaring removes the sign of the sine rows, and the sum does not depend on where in the frame
  // the phase is counted from.
  auto power = f.op("add", {{"x", f.op("square", {{"x", real}})}, {"y", f.op("square", {{"x", imag}})}});
  auto mel = f.op("matmul", {{"x", f.floats(DataType::fp32, {1, kMelBands, kBins}, melMatrix(), "mel_matrix")},
                             {"y", power}});
  // The added constant keeps the logarithm finite for a band with no power, as in digital silence.
  auto logMel = f.op("log", {{"x", f.op("add", {{"x", mel}, {"y", f.scalar(5.9604645e-8f)}})}});
  // Mean and variance cover all 1,501 frames whatever audio_length says, so silence after shorter
  // audio shifts them. For a constant band the 1e-5 below keeps the divisor near 0.003 instead of
  // 0.
  auto mean = f.op("reduce_mean", {{"x", logMel}, {"axes", f.ints({2})}, {"keep_dims", f.boolean(true)}});
  auto centred = f.op("sub", {{"x", logMel}, {"y", mean}});
  auto variance = f.op("reduce_mean", {{"x", f.op("square", {{"x", centred}})}, {"axes", f.ints({2})}, {"keep_dims", f.boolean(true)}});
  auto deviation = f.op("sqrt", {{"x", f.op("add", {{"x", variance}, {"y", f.scalar(1e-5f)}})}});
  f.output(f.op("real_div", {{"x", centred}, {"y", deviation}}), "mel");
  // 16,000 samples give 16,000 / 160 + 1 = 101 frames.
  f.output(f.op("add", {{"x", f.op("floor_div", {{"x", length}, {"y", f.scalar(kHop)}})}, {"y", f.scalar(1)}}), "mel_length");
  builder.write(path.string());
}


}  // namespace

long writeEncoder(const fs::path& path, const fs::path& parameterDirectory) {
  Parameters parameters(parameterDirectory);
  ModelBuilder builder;
  addEncoderFunction(builder.function("main"), parameters, kMelFrames);
  // 501 frames are 80,000 / 160 + 1, five seconds at 16 kHz. This call finds each name in the
  // store, so the returned count is that of a single encoder.
  addEncoderFunction(builder.function("enc_5000ms"), parameters, 501);
  builder.setDefaultFunction("main");
  builder.write(path.string());
  return parameters.count();
}

long writeEncoderFunctions(const fs::path& path, const fs::path& parameterDirectory,
                           const std::vector<std::pair<std::string, int>>& functions) {
  Parameters parameters(parameterDirectory);
  ModelBuilder builder;
  for (const auto& [name, melFrames] : functions) addEncoderFunction(builder.function(name), parameters, melFrames);
  // `functions` needs at least one entry, as front() supplies the default.
  builder.setDefaultFunction(functions.front().first);
  builder.write(path.string());
  return parameters.count();
}

void writePreprocessor(const fs::path& path) { writePreprocessorModel(path); }

double encoderFlops(int melFrames) { return flopsOf(melFrames); }

const std::string& meetingText() { return benchmark_support::meetingText(); }

std::vector<float> speech(const fs::path& work, const std::string& text) {
  return benchmark_support::espeakSpeech(work, text);
}

std::shared_ptr<platform::MLModel> loadOnCpu(const fs::path& path, int threads,
                                             const std::optional<std::string>& function) {
  platform::MLModelConfiguration configuration;
  configuration.computeUnits = platform::MLComputeUnits::cpuOnly;
  configuration.maximumThreads = threads;
  configuration.functionName = function;
  return platform::MLModel::load(path, configuration);
}

}  // namespace tdtbench
