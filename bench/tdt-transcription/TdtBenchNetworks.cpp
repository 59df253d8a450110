/*
 * Holds the prediction and joint networks in two forms, graphs made with the builder and plain C++
 * over BLAS, and the timing around a decode. Both forms read one Weights whose values are already
 * rounded to Float16, so they share parameters and differ in the precision of the arithmetic.
 * calibrateBlankBias changes the Weights in place by decoding with the direct networks, so a joint
 * written before it carries a different blank bias. decodeWindow drives the decoder through
 * TimedModel wrappers, which separate the time of the two networks from the total.
 */
#include "TdtBenchNetworks.h"

#include <cblas.h>

#include <chrono>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>

#include "ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "Numerics/Float16.h"
#include "Shared/MLModelOperations.h"

namespace tdtbench {

namespace fs = std::filesystem;
using namespace platform::mil;
using platform::MLFeatureValue;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

// Shows what storage in Float16 does to a value: 0.1 comes back as about 0.099976. Applying it
// twice changes nothing more.
float asHalf(float value) { return platform::float16ToFloat32(platform::float32ToFloat16(value)); }

// Advances the caller's engine, so the result depends on what was drawn before. Rounding comes
// after the draw and can land exactly on ±scale.
std::vector<float> uniform(std::mt19937& engine, std::size_t count, float scale) {
  std::uniform_real_distribution<float> u(-scale, scale);
  std::vector<float> values(count);
  for (float& v : values) v = asHalf(u(engine));
  return values;
}

// The seed and the order of the calls below fix the weights; moving or resizing one draw changes
// those after it. Matrices are scaled by 1 / sqrt(inputs), about 0.04 for 640 and 1/32 for 1,024,
// so that sums over a row do not grow with its length.
Weights randomWeights() {
  std::mt19937 engine(2024);
  Weights w;
  const float hiddenScale = 1.0f / std::sqrt(static_cast<float>(kHidden));
  w.embedding = uniform(engine, std::size_t{kTokens} * kHidden, 1.0f);
  for (int l = 0; l < kLayers; ++l) {
    w.inputWeights[l] = uniform(engine, std::size_t{kGates} * kHidden, hiddenScale);
    w.hiddenWeights[l] = uniform(engine, std::size_t{kGates} * kHidden, hiddenScale);
    w.lstmBias[l] = uniform(engine, kGates, hiddenScale);
  }
  w.encoderProjection = uniform(engine, std::size_t{kHidden} * kEncoderWidth,
                                1.0f / std::sqrt(static_cast<float>(kEncoderWidth)));
  w.encoderBias = uniform(engine, kHidden, 0.1f);
  w.decoderProjection = uniform(engine, std::size_t{kHidden} * kHidden, hiddenScale);
  w.decoderBias = uniform(engine, kHidden, 0.1f);
  w.output = uniform(engine, std::size_t{kLogits} * kHidden, hiddenScale);
  w.outputBias = uniform(engine, kLogits, 0.1f);
  return w;
}

long parameterCount(const std::vector<std::vector<float>*>& parts) {
  long count = 0;
  for (const auto* part : parts) count += static_cast<long>(part->size());
  return count;
}

// ---- the models, written with the builder ----

BuilderValue halfConstant(ModelFunctionBuilder& f, const Shape& shape, const std::vector<float>& values,
                          const std::string& name) {
  // The builder receives Float32 values and stores them as fp16. Values that went through asHalf
  // lose nothing here, which keeps the models equal to the direct networks' weights.
  return f.floats(DataType::fp16, shape, values, name);
}

BuilderValue cast(ModelFunctionBuilder& f, const BuilderValue& x, const char* type) {
  return f.op("cast", {{"x", x}, {"dtype", f.text(type)}});
}

BuilderValue reshape(ModelFunctionBuilder& f, const BuilderValue& x, std::vector<int32_t> shape) {
  return f.op("reshape", {{"x", x}, {"shape", f.ints(shape)}});
}

// Inputs and outputs are Float32 while the LSTM arithmetic runs in Float16, hence the casts at
// both ends. One call advances the network by a single token.
void writePredictionNetwork(const fs::path& path, const Weights& w) {
  ModelBuilder builder;
  auto& f = builder.function();
  auto targets = f.input("targets", DataType::int32, {1, 1});
  f.input("target_length", DataType::int32, {1});
  auto hIn = cast(f, f.input("h_in", DataType::fp32, {kLayers, 1, kHidden}), "fp16");
  auto cIn = cast(f, f.input("c_in", DataType::fp32, {kLayers, 1, kHidden}), "fp16");
  auto x = f.op("gather", {{"x", halfConstant(f, {kTokens, kHidden}, w.embedding, "embedding")},
                           {"indices", targets}, {"axis", f.scalar(0)}});  // [1, 1, 640]
  std::vector<BuilderValue> hs, cs;
  for (int l = 0; l < kLayers; ++l) {
    const std::string p = "lstm" + std::to_string(l);
    // Takes layer l out of the stacked state: rows l to l + 1 of [2, 1, 640] give [1, 1, 640],
    // reshaped to the [1, 640] used as an initial state.
    auto slice = [&](const BuilderValue& state) {
      auto one = f.op("slice_by_index", {{"x", state}, {"begin", f.ints({l, 0, 0})},
                                         {"end", f.ints({l + 1, 1, kHidden})}});
      return reshape(f, one, {1, kHidden});
    };
    auto outputs = f.operation(
        "lstm", {{"x", x},
                 {"initial_h", slice(hIn)},
                 {"initial_c", slice(cIn)},
                 {"weight_ih", halfConstant(f, {kGates, kHidden}, w.inputWeights[l], p + "_w_ih")},
                 {"weight_hh", halfConstant(f, {kGates, kHidden}, w.hiddenWeights[l], p + "_w_hh")},
                 {"bias", halfConstant(f, {kGates}, w.lstmBias[l], p + "_b")}});
    // The layer's output sequence feeds the next layer. The final states are collected in layer
    // order, because the concatenation must match the slices taken at the next call.
    x = outputs[0];  // [1, 1, 640]
    hs.push_back(reshape(f, outputs[1], {1, 1, kHidden}));
    cs.push_back(reshape(f, outputs[2], {1, 1, kHidden}));
  }
  // Moves the 640 features to the middle axis, [1, 1, 640] → [1, 640, 1], the layout in which the
  // joint reads "decoder_step".
  auto projection = f.op("transpose", {{"x", x}, {"perm", f.ints({0, 2, 1})}});
  f.output(cast(f, projection, "fp32"), "decoder");
  f.output(cast(f, f.op("concat", {{"values", hs}, {"axis", f.scalar(0)}}), "fp32"), "h_out");
  f.output(cast(f, f.op("concat", {{"values", cs}, {"axis", f.scalar(0)}}), "fp32"), "c_out");
  builder.write(path.string());
}

namespace {

BuilderValue linear(ModelFunctionBuilder& f, const BuilderValue& x, int in, int out,
                    const std::vector<float>& weight, const std::vector<float>& bias,
                    const std::string& name) {
  return f.op("linear", {{"x", x},
                         {"weight", halfConstant(f, {out, in}, weight, name + "_w")},
                         {"bias", halfConstant(f, {out}, bias, name + "_b")}});
}

}  // namespace

void writeJoint(const fs::path& path, const Weights& w) {
  ModelBuilder builder;
  auto& f = builder.function();
  auto encoder = reshape(f, cast(f, f.input("encoder_step", DataType::fp32, {1, kEncoderWidth, 1}), "fp16"),
                         {1, kEncoderWidth});
  auto decoder = reshape(f, cast(f, f.input("decoder_step", DataType::fp32, {1, kHidden, 1}), "fp16"),
                         {1, kHidden});
  auto sum = f.op("add", {{"x", linear(f, encoder, kEncoderWidth, kHidden, w.encoderProjection, w.encoderBias, "enc")},
                          {"y", linear(f, decoder, kHidden, kHidden, w.decoderProjection, w.decoderBias, "pred")}});
  auto logits = linear(f, f.op("relu", {{"x", sum}}), kHidden, kLogits, w.output, w.outputBias, "out");
  // Cast before the softmax, so that the exponentials and their sum over 8,193 tokens are computed
  // in Float32.
  auto tokenLogits = cast(f, f.op("slice_by_index", {{"x", logits}, {"begin", f.ints({0, 0})},
                                                     {"end", f.ints({1, kTokens})}}), "fp32");
  auto durationLogits = f.op("slice_by_index", {{"x", logits}, {"begin", f.ints({0, kTokens})},
                                                {"end", f.ints({1, kLogits})}});
  // Keeps the reduced axis and reshapes to [1, 1, 1]. For the durations the index counts from the
  // start of their slice, so it runs from 0 to 4.
  auto argmax = [&](const BuilderValue& x) {
    return reshape(f, f.op("reduce_argmax", {{"x", x}, {"axis", f.scalar(-1)}, {"keep_dims", f.boolean(true)}}),
                   {1, 1, 1});
  };
  f.output(argmax(tokenLogits), "token_id");
  // The softmax covers the tokens alone, without the five durations. Its maximum is the
  // probability of the token given as "token_id".
  auto probabilities = f.op("softmax", {{"x", tokenLogits}, {"axis", f.scalar(-1)}});
  f.output(reshape(f, f.op("reduce_max", {{"x", probabilities}, {"axes", f.ints({-1})}, {"keep_dims", f.boolean(true)}}),
                   {1, 1, 1}), "token_prob");
  f.output(argmax(durationLogits), "duration");
  builder.write(path.string());
}

namespace {

// ---- the direct C++ version ----

std::shared_ptr<MLMultiArray> arrayNamed(const platform::MLFeatureProvider& provider, const char* name) {
  return sonarelle::multiArrayFeature(provider, name);
}

// The backing for `name`, else a fresh array.
std::shared_ptr<MLMultiArray> outputArray(const platform::MLPredictionOptions& options, const char* name,
                                          std::vector<int> shape, MLMultiArrayDataType type) {
  // A backing is returned as it is, without a check of shape or type, and the caller writes
  // through its raw pointer. It has to be contiguous and hold the element type asked for.
  const auto backing = options.outputBackings.find(name);
  if (backing != options.outputBackings.end()) return backing->second;
  return MLMultiArray::make(std::move(shape), type);
}

// Large inputs are harmless: at x = −100 the exponential overflows to infinity and the result is
// 0.
float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// One LSTM step per call in Float32, with the same gate order as the model. It keeps a reference
// to the Weights, which must outlive it, and sees later changes to them.
class DirectPredictionNetworkModel : public platform::MLModel {
 public:
  explicit DirectPredictionNetworkModel(const Weights& w) : MLModel({}), w_(w) {}

 protected:
  std::shared_ptr<platform::MLFeatureProvider> predict(const platform::MLFeatureProvider& input,
                                                       platform::MLState*,
                                                       const platform::MLPredictionOptions& options) override {
    // Used directly as a row number of the embedding, so it must lie in 0 … 8,192; the blank's row
    // starts at 8,192 · 640 = 5,242,880.
    const int token = static_cast<const int*>(arrayNamed(input, "targets")->dataPointer())[0];
    const auto hIn = arrayNamed(input, "h_in");
    const auto cIn = arrayNamed(input, "c_in");
    // The states are copied before anything is written, so the input arrays stay unchanged during
    // the computation and an output backing may be the same array as its input.
    float h[kLayers][kHidden], c[kLayers][kHidden], gates[kGates];
    std::copy_n(static_cast<const float*>(hIn->dataPointer()), kLayers * kHidden, &h[0][0]);
    std::copy_n(static_cast<const float*>(cIn->dataPointer()), kLayers * kHidden, &c[0][0]);
    const float* x = w_.embedding.data() + static_cast<std::ptrdiff_t>(token) * kHidden;
    for (int l = 0; l < kLayers; ++l) {
      std::copy(w_.lstmBias[l].begin(), w_.lstmBias[l].end(), gates);
      // With a factor of 1 on `gates`, each product adds to what is there: bias, then input, then
      // previous hidden state. h[l] must still hold the old state at this point.
      cblas_sgemv(CblasRowMajor, CblasNoTrans, kGates, kHidden, 1.0f, w_.inputWeights[l].data(), kHidden, x, 1, 1.0f, gates, 1);
      cblas_sgemv(CblasRowMajor, CblasNoTrans, kGates, kHidden, 1.0f, w_.hiddenWeights[l].data(), kHidden, h[l], 1, 1.0f, gates, 1);
      for (int k = 0; k < kHidden; ++k) {
        const float i = sigmoid(gates[k]), f = sigmoid(gates[kHidden + k]);
        const float o = sigmoid(gates[2 * kHidden + k]), g = std::tanh(gates[3 * kHidden + k]);
        // The cell is updated first because the hidden state uses its new value. With all four
        // gate sums at 0 and a cell of 1, the new cell is 0.5 · 1 + 0.5 · 0 = 0.5 and the hidden
        // value 0.5 · tanh(0.5) ≈ 0.231.
        c[l][k] = f * c[l][k] + i * g;
        h[l][k] = o * std::tanh(c[l][k]);
      }
      x = h[l];
    }
    // A new array on each call, so a decoder output kept by the caller is not overwritten by the
    // next step; the two states go to their backings when given.
    auto decoder = MLMultiArray::make({1, kHidden, 1}, MLMultiArrayDataType::float32);
    std::copy_n(h[kLayers - 1], kHidden, static_cast<float*>(decoder->dataPointer()));
    auto hOut = outputArray(options, "h_out", {kLayers, 1, kHidden}, MLMultiArrayDataType::float32);
    auto cOut = outputArray(options, "c_out", {kLayers, 1, kHidden}, MLMultiArrayDataType::float32);
    std::copy_n(&h[0][0], kLayers * kHidden, static_cast<float*>(hOut->dataPointer()));
    std::copy_n(&c[0][0], kLayers * kHidden, static_cast<float*>(cOut->dataPointer()));
    return std::make_shared<platform::MLDictionaryFeatureProvider>(std::map<std::string, MLFeatureValue>{
        {"decoder", MLFeatureValue(decoder)}, {"h_out", MLFeatureValue(hOut)}, {"c_out", MLFeatureValue(cOut)}});
  }

 private:
  const Weights& w_;
};

// Computes both projections into one buffer, then the logits, and reduces them to the three
// outputs. Like the prediction network it refers to the Weights without owning them.
class DirectJointModel : public platform::MLModel {
 public:
  explicit DirectJointModel(const Weights& w) : MLModel({}), w_(w) {}

 protected:
  std::shared_ptr<platform::MLFeatureProvider> predict(const platform::MLFeatureProvider& input,
                                                       platform::MLState*,
                                                       const platform::MLPredictionOptions& options) override {
    const auto encoder = arrayNamed(input, "encoder_step");
    const auto decoder = arrayNamed(input, "decoder_step");
    float hidden[kHidden], logits[kLogits];
    std::copy(w_.encoderBias.begin(), w_.encoderBias.end(), hidden);
    // The stride of axis 1 is the step between features, so the input may be one frame viewed
    // inside a larger array: in a row-major [1, 1024, 188] array neighbouring features are 188
    // elements apart.
    cblas_sgemv(CblasRowMajor, CblasNoTrans, kHidden, kEncoderWidth, 1.0f, w_.encoderProjection.data(), kEncoderWidth,
                static_cast<const float*>(encoder->dataPointer()), encoder->strides()[1], 1.0f, hidden, 1);
    for (int k = 0; k < kHidden; ++k) hidden[k] += w_.decoderBias[static_cast<std::size_t>(k)];
    cblas_sgemv(CblasRowMajor, CblasNoTrans, kHidden, kHidden, 1.0f, w_.decoderProjection.data(), kHidden,
                static_cast<const float*>(decoder->dataPointer()), decoder->strides()[1], 1.0f, hidden, 1);
    for (float& v : hidden) v = std::max(v, 0.0f);
    std::copy(w_.outputBias.begin(), w_.outputBias.end(), logits);
    cblas_sgemv(CblasRowMajor, CblasNoTrans, kLogits, kHidden, 1.0f, w_.output.data(), kHidden, hidden, 1, 1.0f, logits, 1);
    // On a tie the lowest index wins. The duration is counted from its own first logit: position
    // 8,195 gives 8,195 − 8,193 = 2.
    const int token = static_cast<int>(std::max_element(logits, logits + kTokens) - logits);
    const int duration = static_cast<int>(std::max_element(logits + kTokens, logits + kLogits) - (logits + kTokens));
    double sum = 0;
    // Dividing the softmax by its largest term leaves 1 / sum. The exponents are at most 0, so
    // nothing overflows, and the chosen token contributes 1. Logits 2, 1, 0 would give 1 + 0.368 +
    // 0.135 = 1.503 and a probability of about 0.665.
    for (int i = 0; i < kTokens; ++i) sum += std::exp(static_cast<double>(logits[i] - logits[token]));
    auto tokenId = outputArray(options, "token_id", {1, 1, 1}, MLMultiArrayDataType::int32);
    auto tokenProb = outputArray(options, "token_prob", {1, 1, 1}, MLMultiArrayDataType::float32);
    auto durationBin = outputArray(options, "duration", {1, 1, 1}, MLMultiArrayDataType::int32);
    static_cast<int*>(tokenId->dataPointer())[0] = token;
    static_cast<float*>(tokenProb->dataPointer())[0] = static_cast<float>(1.0 / sum);
    static_cast<int*>(durationBin->dataPointer())[0] = duration;
    return std::make_shared<platform::MLDictionaryFeatureProvider>(std::map<std::string, MLFeatureValue>{
        {"token_id", MLFeatureValue(tokenId)}, {"token_prob", MLFeatureValue(tokenProb)},
        {"duration", MLFeatureValue(durationBin)}});
  }

 private:
  const Weights& w_;
};

}  // namespace

std::shared_ptr<platform::MLModel> directPredictionNetwork(const Weights& w) {
  return std::make_shared<DirectPredictionNetworkModel>(w);
}

std::shared_ptr<platform::MLModel> directJoint(const Weights& w) {
  return std::make_shared<DirectJointModel>(w);
}

// ---- timing ----

TimedModel::TimedModel(std::shared_ptr<platform::MLModel> inner)
    : MLModel(inner->modelDescription(), inner->configuration()), inner_(std::move(inner)) {}

void TimedModel::reset() {
  calls = 0;
  seconds = 0;
}

// Adds up time and calls until reset(). The time includes the inner model's public prediction()
// call, and a call that throws is not counted.
std::shared_ptr<platform::MLFeatureProvider> TimedModel::predict(
    const platform::MLFeatureProvider& input, platform::MLState*,
    const platform::MLPredictionOptions& options) {
  const auto start = Clock::now();
  auto output = inner_->prediction(input, options);
  seconds += std::chrono::duration<double>(Clock::now() - start).count();
  ++calls;
  return output;
}


// Each call starts from a fresh decoder state and cleared counters, so windows do not influence
// each other. The clock starts after that setup; what remains of the total after both networks is
// the decoder's own work plus the timing overhead. `encoder` must hold kFrames frames.
WindowTimes decodeWindow(const std::shared_ptr<MLMultiArray>& encoder, TimedModel& prediction,
                         TimedModel& joint) {
  sonarelle::TdtConfig tdt;
  const sonarelle::TdtDecoderV3 decoder{sonarelle::AppLogger("TDT"), sonarelle::ASRConfig(16000, tdt), {}};
  sonarelle::TdtDecoderState state = sonarelle::TdtDecoderState::make(kLayers);
  prediction.reset();
  joint.reset();
  const auto start = Clock::now();
  const auto hypothesis = decoder.decodeWithTimings(encoder, kFrames, kFrames, prediction, joint, state,
                                                    {.isLastChunk = true});
  WindowTimes times;
  times.total = std::chrono::duration<double>(Clock::now() - start).count();
  times.prediction = prediction.seconds;
  times.joint = joint.seconds;
  times.predictionCalls = prediction.calls;
  times.jointCalls = joint.calls;
  times.tokens = static_cast<int>(hypothesis.ySequence.size());
  return times;
}

// The blank bias for about 4 tokens a second, found on the direct networks.
float calibrateBlankBias(Weights& w, const std::vector<std::shared_ptr<MLMultiArray>>& encoders) {
  // Bisects the amount added to the original bias, on the premise that a higher blank bias yields
  // fewer tokens. Fourteen halvings of the range −4 … 8 leave 12 / 16,384, about 0.0007.
  const double target = kTokensPerSecond * kWindowSeconds;
  // Read before the loop, which overwrites this entry; otherwise the offsets would pile up.
  const float base = w.outputBias[kBlank];
  float low = -4, high = 8;
  for (int step = 0; step < 14; ++step) {
    const float middle = (low + high) / 2;
    w.outputBias[kBlank] = asHalf(base + middle);
    TimedModel prediction(directPredictionNetwork(w));
    TimedModel joint(directJoint(w));
    double tokens = 0;
    for (const auto& encoder : encoders) tokens += decodeWindow(encoder, prediction, joint).tokens;
    // Needs at least one encoder output. Too many tokens raise the lower bound and with it the
    // bias: if the first middle, 2, gives too many, the next is 5.
    tokens /= static_cast<double>(encoders.size());
    (tokens > target ? low : high) = middle;
  }
  return w.outputBias[kBlank] = asHalf(base + (low + high) / 2);
}

// Sorts its own copy, so the caller's order is kept. Needs at least one value; 4, 1, 3, 2 gives (2
// + 3) / 2 = 2.5.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace tdtbench
