/*
 * Builds two voice activity networks operation by operation and writes them to disk as compiled
 * models. Layers supplies the seeded random weights and adds up their number, while the DFT, mel
 * and loudness weights are computed and stay out of that count. The recurrent model goes from
 * audio to a probability in one network. The FSMN pair is split in two, and the 400 features per
 * frame that the preprocessor puts out must match the scorer's input width.
 */
#include "VadBenchModels.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "MelFilterMatrix.h"
#include "ModelRuntime/Builder/ModelBuilder.h"

namespace vadbench {

namespace {

using platform::mil::BuilderInputOptions;
using platform::mil::BuilderValue;
using platform::mil::DataType;
using platform::mil::ModelBuilder;
using platform::mil::ModelFunctionBuilder;
using platform::mil::Shape;
using platform::mil::Tensor;

// Seeded random weights and the layers both models are made of, counting parameters.
class Layers {
 public:
  explicit Layers(ModelFunctionBuilder& function) : f(function) {}

  // Draws every weight from the one engine and numbers the constants w0, w1 and so on. Adding or
  // moving a layer therefore changes all weights drawn after it.
  BuilderValue random(const Shape& shape, float scale) {
    Tensor tensor = Tensor::zeros(DataType::fp32, shape);
    std::uniform_real_distribution<float> uniform(-scale, scale);
    for (int64_t i = 0; i < tensor.count(); ++i) tensor.f32()[i] = uniform(engine_);
    parameters += tensor.count();
    std::string name = std::to_string(serial_++);
    name.insert(0, 1, 'w');  // not "w" + …: g++ 12 warns falsely of overlapping copies there
    return f.constant(tensor, name);
  }

  // A 1-D convolution over [1, in, T] with "same"-style padding `pad` on both sides.
  BuilderValue conv1d(BuilderValue x, int64_t in, int64_t out, int32_t kernel, int32_t stride, int32_t padBefore,
                      int32_t padAfter, int64_t groups = 1) {
    // Dividing by the root of the inputs per output keeps the signal at a similar size from layer
    // to layer: 1 channel with kernel 256 gives 1/16. The groups must divide the input channels
    // evenly.
    const float scale = 1.0f / std::sqrt(static_cast<float>(in / groups * kernel));
    return f.op("conv", {{"x", x},
                         {"weight", random({out, in / groups, kernel}, scale)},
                         {"bias", random({out}, 0.05f)},
                         {"strides", f.ints({stride})},
                         {"pad_type", f.text("custom")},
                         {"pad", f.ints({padBefore, padAfter})},
                         {"groups", f.scalar(static_cast<int32_t>(groups))}});
  }

  BuilderValue relu(BuilderValue x) { return f.op("relu", {{"x", x}}); }

  // A dimension whose endMask is true runs to its end and ignores the value in end, so callers
  // pass 0 there for the time axis.
  BuilderValue slice(BuilderValue x, std::vector<int32_t> begin, std::vector<int32_t> end,
                     std::vector<bool> endMask) {
    return f.op("slice_by_index", {{"x", x}, {"begin", f.ints(begin)}, {"end", f.ints(end)}, {"end_mask", f.bools(endMask)}});
  }

  ModelFunctionBuilder& f;
  long parameters = 0;

 private:
  std::mt19937 engine_{2024};
  int serial_ = 0;
};

// Cosine and sine rows of a Hann-windowed DFT of `length` samples, bins 0 ..< bins, as conv
// weights [2 × bins, 1, length].
std::vector<float> windowedDft(int bins, int length) {
  std::vector<float> weights;
  weights.reserve(static_cast<size_t>(2 * bins * length));
  for (int part = 0; part < 2; ++part) {
    for (int k = 0; k < bins; ++k) {
      for (int n = 0; n < length; ++n) {
        // Dividing by length, not length - 1, gives the periodic form of the window.
        const double window = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / length);
        // The DFT period is 2 × (bins - 1), so 201 bins give 400, the same as the frame length
        // used below. The cosine rows all come before the sine rows, which is the order the slices
        // rely on.
        const double phase = 2 * std::numbers::pi * k * n / (2 * (bins - 1));
        weights.push_back(static_cast<float>(window * (part == 0 ? std::cos(phase) : std::sin(phase))));
      }
    }
  }
  return weights;
}

// Triangular mel filters [bands, bins] over 0 to 8 kHz.
std::vector<float> melMatrix(int bands, int bins) { return benchmark_support::melFilterMatrix(bands, bins); }

}  // namespace

long writeRecurrentModel(const std::filesystem::path& path) {
  ModelBuilder builder;
  Layers n(builder.function());
  auto& f = n.f;
  auto audio = f.input("audio_input", DataType::fp32, {1, 4160});
  auto hidden = f.input("hidden_state", DataType::fp32, {1, 128});
  auto cell = f.input("cell_state", DataType::fp32, {1, 128});
  auto x = f.op("expand_dims", {{"x", audio}, {"axes", f.ints({1})}});  // [1, 1, 4160]
  // Without padding, (4160 - 256) / 128 rounds down to 30, and one more makes 31 frames.
  x = n.conv1d(x, 1, 258, 256, 128, 0, 0);                              // [1, 258, 31]
  auto real = n.slice(x, {0, 0, 0}, {1, 129, 0}, {false, false, true});
  auto imaginary = n.slice(x, {0, 129, 0}, {1, 258, 0}, {false, false, true});
  auto power = f.op("add", {{"x", f.op("square", {{"x", real}})}, {"y", f.op("square", {{"x", imaginary}})}});
  x = f.op("sqrt", {{"x", f.op("add", {{"x", power}, {"y", f.scalar(1e-9f)}})}});  // [1, 129, 31]
  x = n.relu(n.conv1d(x, 129, 128, 3, 1, 1, 1));                                   // [1, 128, 31]
  x = n.relu(n.conv1d(x, 128, 128, 3, 2, 1, 1));                                   // [1, 128, 16]
  x = n.relu(n.conv1d(x, 128, 128, 1, 2, 0, 0));                                   // [1, 128, 8]
  x = n.relu(n.conv1d(x, 128, 128, 1, 1, 0, 0));                                   // [1, 128, 8]
  // The LSTM expects time first, then batch, then channels.
  auto sequence = f.op("transpose", {{"x", x}, {"perm", f.ints({2, 0, 1})}});     // [8, 1, 128]
  const float s = 1.0f / std::sqrt(128.0f);
  // The 512 rows are four gates of 128 units each. Output 1 is the last hidden state and output 2
  // the last cell state.
  auto lstm = f.operation("lstm", {{"x", sequence},
                                   {"initial_h", hidden},
                                   {"initial_c", cell},
                                   {"weight_ih", n.random({512, 128}, s)},
                                   {"weight_hh", n.random({512, 128}, s)},
                                   {"bias", n.random({512}, s)}});
  // Only the last hidden state reaches the head, so the model gives one probability for the whole
  // input.
  auto head = f.op("linear", {{"x", n.relu(lstm[1])}, {"weight", n.random({1, 128}, s)}, {"bias", n.random({1}, 0.1f)}});
  // As in the FSMN scorer, a fixed loudness term (log mean power against -9.5) makes loud chunks
  // speech, so segments and stream events come out as from a trained model.
  auto meanPower = f.op("reduce_mean", {{"x", f.op("square", {{"x", audio}})}, {"axes", f.ints({1})}, {"keep_dims", f.boolean(true)}});
  // The 1e-6 keeps the logarithm finite on all-zero audio, where the term is -13.8 + 9.5 = -4.3, a
  // sigmoid of about 0.01 before the head's share. Uniform noise within ±0.1 has a mean power of
  // 0.0033 and gives +3.8, about 0.98.
  auto loudness = f.op("add", {{"x", f.op("log", {{"x", f.op("add", {{"x", meanPower}, {"y", f.scalar(1e-6f)}})}})}, {"y", f.scalar(9.5f)}});
  f.output(f.op("sigmoid", {{"x", f.op("add", {{"x", head}, {"y", loudness}})}}), "vad_output");
  f.output(lstm[1], "new_hidden_state");
  f.output(lstm[2], "new_cell_state");
  builder.write(path.string());
  // The random weights and biases come to 329,987.
  return n.parameters;
}

long writeFsmnModels(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  {
    ModelBuilder builder;
    auto& f = builder.function();
    BuilderInputOptions ranged;
    // The largest waveform gives 488320 / 160 = 3052 frames, which still fits the scorer's largest
    // length of 3072; the smallest gives one frame.
    ranged.ranges = {{1, 1}, {160, 488320}};
    auto waveform = f.input("waveform", DataType::fp32, {1, 488320}, ranged);
    auto x = f.op("expand_dims", {{"x", waveform}, {"axes", f.ints({1})}});
    // 400-sample frames every 160, padded so that N samples give ⌊N / 160⌋ frames.
    auto spectrum = f.op("conv", {{"x", x},
                                  {"weight", f.floats(DataType::fp32, {402, 1, 400}, windowedDft(201, 400), "dft")},
                                  {"strides", f.ints({160})},
                                  {"pad_type", f.text("custom")},
                                  {"pad", f.ints({120, 120})}});  // [1, 402, T]
    auto begin = [&](int32_t c) { return f.ints({0, c, 0}); };
    auto real = f.op("slice_by_index", {{"x", spectrum}, {"begin", begin(0)}, {"end", f.ints({1, 201, 0})}, {"end_mask", f.bools({false, false, true})}});
    auto imaginary = f.op("slice_by_index", {{"x", spectrum}, {"begin", begin(201)}, {"end", f.ints({1, 402, 0})}, {"end_mask", f.bools({false, false, true})}});
    auto power = f.op("add", {{"x", f.op("square", {{"x", real}})}, {"y", f.op("square", {{"x", imaginary}})}});
    auto frames = f.op("transpose", {{"x", power}, {"perm", f.ints({0, 2, 1})}});  // [1, T, 201]
    auto mel = f.op("linear", {{"x", frames}, {"weight", f.floats(DataType::fp32, {80, 201}, melMatrix(80, 201), "mel")}});
    auto logMel = f.op("log", {{"x", f.op("add", {{"x", mel}, {"y", f.scalar(1e-6f)}})}});  // [1, T, 80]
    // Repeats the first and last frame twice, so that every frame has two neighbours on both
    // sides.
    auto padded = f.op("pad", {{"x", logMel}, {"pad", f.ints({0, 0, 2, 2, 0, 0})}, {"mode", f.text("replicate")}});
    std::vector<BuilderValue> stacked;
    for (int32_t k = 0; k < 5; ++k) {
      // Slice k starts at frame k and stops 4 - k frames before the end, so each has T frames. For
      // T = 10 the padded length is 14 and k = 1 covers frames 1 to 10. At k = 4 the end would be
      // 0, hence the mask.
      stacked.push_back(f.op("slice_by_index", {{"x", padded}, {"begin", f.ints({0, k, 0})}, {"end", f.ints({1, k - 4, 0})},
                                                {"end_mask", f.bools({false, k == 4, true})}}));
    }
    f.output(f.op("concat", {{"values", stacked}, {"axis", f.scalar(2)}}), "features");  // [1, T, 400]
    builder.write((folder / "FsmnVadPreprocessor.mlmodelc").string());
  }
  ModelBuilder builder;
  Layers n(builder.function());
  auto& f = n.f;
  BuilderInputOptions buckets;
  // The scorer accepts these four frame counts and no others.
  for (int64_t b : {512, 1024, 2048, 3072}) buckets.enumeratedShapes.push_back({1, b, 400});
  auto feats = f.input("feats", DataType::fp32, {1, 512, 400}, buckets);
  auto frames = f.op("transpose", {{"x", feats}, {"perm", f.ints({0, 2, 1})}});  // [1, 400, B]
  auto x = n.conv1d(frames, 400, 128, 1, 1, 0, 0);
  for (int layer = 0; layer < 4; ++layer) {
    auto projected = n.conv1d(n.relu(n.conv1d(x, 128, 384, 1, 1, 0, 0)), 384, 128, 1, 1, 0, 0);
    // 19 frames of padding before and none after keep the length, and let frame t see only frames
    // t - 19 to t.
    auto memory = n.conv1d(projected, 128, 128, 20, 1, 19, 0, 128);  // causal, one filter per channel
    x = f.op("add", {{"x", x}, {"y", f.op("add", {{"x", projected}, {"y", memory}})}});
  }
  // Random weights alone score every frame alike; a fixed loudness term on the silence logit
  // (mean log-mel against -7, between the quiet and the loud frames) makes loud frames speech,
  // so the segment decisions run as they would on a trained model.
  constexpr float kLoudness = 2;
  std::vector<float> loudness(2 * 400, 0.0f);
  // Only the first row, the silence logit, gets weights; the speech row stays zero. With the bias
  // the term is -2 × (mean + 7): a mean of -13.8, the log of 1e-6, adds 13.6 to silence, and a
  // mean of -3 takes 8 away.
  std::fill(loudness.begin(), loudness.begin() + 400, -kLoudness / 400);
  auto loud = f.op("conv", {{"x", frames},
                            {"weight", f.floats(DataType::fp32, {2, 400, 1}, loudness, "loudness_w")},
                            {"bias", f.floats(DataType::fp32, {2}, {-7 * kLoudness, 0}, "loudness_b")}});
  auto logits = f.op("add", {{"x", n.conv1d(x, 128, 2, 1, 1, 0, 0)}, {"y", loud}});  // [1, 2, B]
  // Softmax runs across the two classes, and the transpose then gives one silence and speech pair
  // per frame.
  auto scores = f.op("softmax", {{"x", logits}, {"axis", f.scalar(1)}});
  f.output(f.op("transpose", {{"x", scores}, {"perm", f.ints({0, 2, 1})}}), "scores");
  builder.write((folder / "FsmnVad.mlmodelc").string());
  return n.parameters;
}

}  // namespace vadbench
