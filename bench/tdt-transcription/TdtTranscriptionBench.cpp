// tdt-transcription-bench: times the TDT greedy decoder over one 15 s window (188 encoder frames)
// of a seeded random encoder output, on networks of realistic size written with the model
// builder, and in the same run the same decoder loop over a direct C++ version of both networks
// (OpenBLAS, one thread, the same weights in Float32). It prints per window the time spent in
// the prediction network, in the joint and outside both, the token and call counts, and the
// per-call ratio runtime / direct.
//
// Networks (weights Float16 in the models, the same values in Float32 for the direct version):
//   prediction  embedding 8,193 × 640, two LSTM layers of 640 (about 11.8 M parameters):
//               "targets", "target_length", "h_in", "c_in" [2, 1, 640] → "decoder" [1, 640, 1],
//               "h_out", "c_out"
//   joint       1,024 → 640 and 640 → 640 projections, sum, ReLU, 640 → 8,198 logits (8,193
//               tokens, 5 durations; about 6.3 M parameters): "token_id" and "duration" by argmax,
//               "token_prob" by softmax; the blank's bias is calibrated for about 4 tokens a
//               second
//
//   tdt-transcription-bench <work directory> [--windows N] [--threads T] [--blank-bias B]
//                           [--runtime-only]
//
// --threads sets the runtime's threads per prediction (default 0: every processor);
// --blank-bias skips the calibration; --runtime-only skips the direct version (for profiling).
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.h"
#include "ModelRuntime/Builder/ModelBuilder.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLMultiArray.h"
#include "Numerics/Float16.h"
#include "Shared/MLModelOperations.h"

namespace fs = std::filesystem;
using namespace platform::mil;
using platform::MLFeatureValue;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kHidden = 640;
constexpr int kEncoderWidth = 1024;
constexpr int kTokens = 8193;  // 8,192 pieces and the blank
constexpr int kBlank = 8192;
constexpr int kDurations = 5;
constexpr int kLogits = kTokens + kDurations;
constexpr int kLayers = 2;
constexpr int kGates = 4 * kHidden;
constexpr int kFrames = 188;
constexpr double kWindowSeconds = 15.0;
constexpr double kTokensPerSecond = 4.0;

// Weights as Float16 values (what the models store) held in Float32.
struct Weights {
  std::vector<float> embedding;             // [8193, 640]
  std::vector<float> inputWeights[kLayers];   // [2560, 640], gates i, f, o, g
  std::vector<float> hiddenWeights[kLayers];  // [2560, 640]
  std::vector<float> lstmBias[kLayers];       // [2560]
  std::vector<float> encoderProjection;     // [640, 1024]
  std::vector<float> encoderBias;           // [640]
  std::vector<float> decoderProjection;     // [640, 640]
  std::vector<float> decoderBias;           // [640]
  std::vector<float> output;                // [8198, 640]
  std::vector<float> outputBias;            // [8198], the blank's set by calibration
};

float asHalf(float value) { return platform::float16ToFloat32(platform::float32ToFloat16(value)); }

std::vector<float> uniform(std::mt19937& engine, std::size_t count, float scale) {
  std::uniform_real_distribution<float> u(-scale, scale);
  std::vector<float> values(count);
  for (float& v : values) v = asHalf(u(engine));
  return values;
}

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
  return f.floats(DataType::fp16, shape, values, name);
}

BuilderValue cast(ModelFunctionBuilder& f, const BuilderValue& x, const char* type) {
  return f.op("cast", {{"x", x}, {"dtype", f.text(type)}});
}

BuilderValue reshape(ModelFunctionBuilder& f, const BuilderValue& x, std::vector<int32_t> shape) {
  return f.op("reshape", {{"x", x}, {"shape", f.ints(shape)}});
}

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
    x = outputs[0];  // [1, 1, 640]
    hs.push_back(reshape(f, outputs[1], {1, 1, kHidden}));
    cs.push_back(reshape(f, outputs[2], {1, 1, kHidden}));
  }
  auto projection = f.op("transpose", {{"x", x}, {"perm", f.ints({0, 2, 1})}});
  f.output(cast(f, projection, "fp32"), "decoder");
  f.output(cast(f, f.op("concat", {{"values", hs}, {"axis", f.scalar(0)}}), "fp32"), "h_out");
  f.output(cast(f, f.op("concat", {{"values", cs}, {"axis", f.scalar(0)}}), "fp32"), "c_out");
  builder.write(path.string());
}

BuilderValue linear(ModelFunctionBuilder& f, const BuilderValue& x, int in, int out,
                    const std::vector<float>& weight, const std::vector<float>& bias,
                    const std::string& name) {
  return f.op("linear", {{"x", x},
                         {"weight", halfConstant(f, {out, in}, weight, name + "_w")},
                         {"bias", halfConstant(f, {out}, bias, name + "_b")}});
}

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
  auto tokenLogits = cast(f, f.op("slice_by_index", {{"x", logits}, {"begin", f.ints({0, 0})},
                                                     {"end", f.ints({1, kTokens})}}), "fp32");
  auto durationLogits = f.op("slice_by_index", {{"x", logits}, {"begin", f.ints({0, kTokens})},
                                                {"end", f.ints({1, kLogits})}});
  auto argmax = [&](const BuilderValue& x) {
    return reshape(f, f.op("reduce_argmax", {{"x", x}, {"axis", f.scalar(-1)}, {"keep_dims", f.boolean(true)}}),
                   {1, 1, 1});
  };
  f.output(argmax(tokenLogits), "token_id");
  auto probabilities = f.op("softmax", {{"x", tokenLogits}, {"axis", f.scalar(-1)}});
  f.output(reshape(f, f.op("reduce_max", {{"x", probabilities}, {"axes", f.ints({-1})}, {"keep_dims", f.boolean(true)}}),
                   {1, 1, 1}), "token_prob");
  f.output(argmax(durationLogits), "duration");
  builder.write(path.string());
}

// ---- the direct C++ version ----

std::shared_ptr<MLMultiArray> arrayNamed(const platform::MLFeatureProvider& provider, const char* name) {
  return sonarelle::multiArrayFeature(provider, name);
}

// The backing for `name`, else a fresh array.
std::shared_ptr<MLMultiArray> outputArray(const platform::MLPredictionOptions& options, const char* name,
                                          std::vector<int> shape, MLMultiArrayDataType type) {
  const auto backing = options.outputBackings.find(name);
  if (backing != options.outputBackings.end()) return backing->second;
  return MLMultiArray::make(std::move(shape), type);
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

class DirectPredictionNetwork : public platform::MLModel {
 public:
  explicit DirectPredictionNetwork(const Weights& w) : MLModel({}), w_(w) {}

 protected:
  std::shared_ptr<platform::MLFeatureProvider> predict(const platform::MLFeatureProvider& input,
                                                       platform::MLState*,
                                                       const platform::MLPredictionOptions& options) override {
    const int token = static_cast<const int*>(arrayNamed(input, "targets")->dataPointer())[0];
    const auto hIn = arrayNamed(input, "h_in");
    const auto cIn = arrayNamed(input, "c_in");
    float h[kLayers][kHidden], c[kLayers][kHidden], gates[kGates];
    std::copy_n(static_cast<const float*>(hIn->dataPointer()), kLayers * kHidden, &h[0][0]);
    std::copy_n(static_cast<const float*>(cIn->dataPointer()), kLayers * kHidden, &c[0][0]);
    const float* x = w_.embedding.data() + static_cast<std::ptrdiff_t>(token) * kHidden;
    for (int l = 0; l < kLayers; ++l) {
      std::copy(w_.lstmBias[l].begin(), w_.lstmBias[l].end(), gates);
      cblas_sgemv(CblasRowMajor, CblasNoTrans, kGates, kHidden, 1.0f, w_.inputWeights[l].data(), kHidden, x, 1, 1.0f, gates, 1);
      cblas_sgemv(CblasRowMajor, CblasNoTrans, kGates, kHidden, 1.0f, w_.hiddenWeights[l].data(), kHidden, h[l], 1, 1.0f, gates, 1);
      for (int k = 0; k < kHidden; ++k) {
        const float i = sigmoid(gates[k]), f = sigmoid(gates[kHidden + k]);
        const float o = sigmoid(gates[2 * kHidden + k]), g = std::tanh(gates[3 * kHidden + k]);
        c[l][k] = f * c[l][k] + i * g;
        h[l][k] = o * std::tanh(c[l][k]);
      }
      x = h[l];
    }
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

class DirectJoint : public platform::MLModel {
 public:
  explicit DirectJoint(const Weights& w) : MLModel({}), w_(w) {}

 protected:
  std::shared_ptr<platform::MLFeatureProvider> predict(const platform::MLFeatureProvider& input,
                                                       platform::MLState*,
                                                       const platform::MLPredictionOptions& options) override {
    const auto encoder = arrayNamed(input, "encoder_step");
    const auto decoder = arrayNamed(input, "decoder_step");
    float hidden[kHidden], logits[kLogits];
    std::copy(w_.encoderBias.begin(), w_.encoderBias.end(), hidden);
    cblas_sgemv(CblasRowMajor, CblasNoTrans, kHidden, kEncoderWidth, 1.0f, w_.encoderProjection.data(), kEncoderWidth,
                static_cast<const float*>(encoder->dataPointer()), encoder->strides()[1], 1.0f, hidden, 1);
    for (int k = 0; k < kHidden; ++k) hidden[k] += w_.decoderBias[static_cast<std::size_t>(k)];
    cblas_sgemv(CblasRowMajor, CblasNoTrans, kHidden, kHidden, 1.0f, w_.decoderProjection.data(), kHidden,
                static_cast<const float*>(decoder->dataPointer()), decoder->strides()[1], 1.0f, hidden, 1);
    for (float& v : hidden) v = std::max(v, 0.0f);
    std::copy(w_.outputBias.begin(), w_.outputBias.end(), logits);
    cblas_sgemv(CblasRowMajor, CblasNoTrans, kLogits, kHidden, 1.0f, w_.output.data(), kHidden, hidden, 1, 1.0f, logits, 1);
    const int token = static_cast<int>(std::max_element(logits, logits + kTokens) - logits);
    const int duration = static_cast<int>(std::max_element(logits + kTokens, logits + kLogits) - (logits + kTokens));
    double sum = 0;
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

// ---- timing ----

class TimedModel : public platform::MLModel {
 public:
  explicit TimedModel(std::shared_ptr<platform::MLModel> inner) : MLModel({}), inner_(std::move(inner)) {}
  void reset() {
    calls = 0;
    seconds = 0;
  }
  int calls = 0;
  double seconds = 0;

 protected:
  std::shared_ptr<platform::MLFeatureProvider> predict(const platform::MLFeatureProvider& input,
                                                       platform::MLState*,
                                                       const platform::MLPredictionOptions& options) override {
    const auto start = Clock::now();
    auto output = inner_->prediction(input, options);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    ++calls;
    return output;
  }

 private:
  std::shared_ptr<platform::MLModel> inner_;
};

std::shared_ptr<MLMultiArray> randomEncoderOutput(int seed) {
  std::mt19937 engine(static_cast<unsigned>(seed));
  std::normal_distribution<float> normal(0.0f, 1.0f);
  auto array = MLMultiArray::make({1, kEncoderWidth, kFrames}, MLMultiArrayDataType::float32);
  auto* values = static_cast<float*>(array->dataPointer());
  for (int i = 0; i < kEncoderWidth * kFrames; ++i) values[i] = normal(engine);
  return array;
}

struct WindowTimes {
  double total = 0, prediction = 0, joint = 0;  // seconds
  int predictionCalls = 0, jointCalls = 0, tokens = 0;
};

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
  const double target = kTokensPerSecond * kWindowSeconds;
  const float base = w.outputBias[kBlank];
  float low = -4, high = 8;
  for (int step = 0; step < 14; ++step) {
    const float middle = (low + high) / 2;
    w.outputBias[kBlank] = asHalf(base + middle);
    TimedModel prediction(std::make_shared<DirectPredictionNetwork>(w));
    TimedModel joint(std::make_shared<DirectJoint>(w));
    double tokens = 0;
    for (const auto& encoder : encoders) tokens += decodeWindow(encoder, prediction, joint).tokens;
    tokens /= static_cast<double>(encoders.size());
    (tokens > target ? low : high) = middle;
  }
  return w.outputBias[kBlank] = asHalf(base + (low + high) / 2);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Summary {
  double total, prediction, joint, outside, predictionPerCall, jointPerCall;
  double predictionCalls, jointCalls, tokens;
};

Summary summarize(const std::vector<WindowTimes>& windows) {
  std::vector<double> total, prediction, joint, outside, perPrediction, perJoint, pc, jc, tokens;
  for (const WindowTimes& w : windows) {
    total.push_back(w.total * 1e3);
    prediction.push_back(w.prediction * 1e3);
    joint.push_back(w.joint * 1e3);
    outside.push_back((w.total - w.prediction - w.joint) * 1e3);
    perPrediction.push_back(w.prediction * 1e6 / w.predictionCalls);
    perJoint.push_back(w.joint * 1e6 / w.jointCalls);
    pc.push_back(w.predictionCalls);
    jc.push_back(w.jointCalls);
    tokens.push_back(w.tokens);
  }
  return {median(total), median(prediction), median(joint), median(outside), median(perPrediction),
          median(perJoint), median(pc), median(jc), median(tokens)};
}

void print(const char* name, const Summary& s) {
  std::printf("%-8s %9.2f %11.2f %9.2f %10.3f %9.2f%% %8.0f %8.0f %7.0f %11.1f %9.1f\n", name, s.total,
              s.prediction, s.joint, s.outside, 100 * s.outside / (s.prediction + s.joint), s.predictionCalls,
              s.jointCalls, s.tokens, s.predictionPerCall, s.jointPerCall);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: tdt-transcription-bench <work directory> [--windows N] [--threads T] "
                 "[--blank-bias B] [--runtime-only]\n";
    return 2;
  }
  const fs::path work = argv[1];
  int windowCount = 9;
  int threads = 0;
  std::optional<float> fixedBlankBias;
  bool runtimeOnly = false;
  for (int i = 2; i < argc; ++i) {
    const std::string flag = argv[i];
    const bool hasValue = i + 1 < argc;
    if (flag == "--runtime-only") {
      runtimeOnly = true;
    } else if (flag == "--windows" && hasValue) {
      windowCount = std::max(1, std::atoi(argv[++i]));
    } else if (flag == "--threads" && hasValue) {
      threads = std::atoi(argv[++i]);
    } else if (flag == "--blank-bias" && hasValue) {
      fixedBlankBias = std::strtof(argv[++i], nullptr);
    } else {
      std::cerr << "unknown option " << flag << "\n";
      return 2;
    }
  }
  openblas_set_num_threads(1);  // the direct version runs on one thread
  fs::create_directories(work);

  Weights w = randomWeights();
  std::vector<std::shared_ptr<MLMultiArray>> encoders;
  for (int i = 0; i < windowCount; ++i) encoders.push_back(randomEncoderOutput(100 + i));
  const float blankBias =
      fixedBlankBias ? (w.outputBias[kBlank] = asHalf(*fixedBlankBias))
                     : calibrateBlankBias(w, {encoders.begin(), encoders.begin() + std::min(3, windowCount)});
  writePredictionNetwork(work / "Decoder.mlmodelc", w);
  writeJoint(work / "JointDecisionv3.mlmodelc", w);
  const long predictionParameters = parameterCount({&w.embedding, &w.inputWeights[0], &w.inputWeights[1],
                                                    &w.hiddenWeights[0], &w.hiddenWeights[1], &w.lstmBias[0], &w.lstmBias[1]});
  const long jointParameters = parameterCount({&w.encoderProjection, &w.encoderBias, &w.decoderProjection,
                                               &w.decoderBias, &w.output, &w.outputBias});

  platform::MLModelConfiguration configuration;
  configuration.computeUnits = platform::MLComputeUnits::cpuOnly;
  configuration.maximumThreads = threads;
  TimedModel runtimePrediction(platform::MLModel::load(work / "Decoder.mlmodelc", configuration));
  TimedModel runtimeJoint(platform::MLModel::load(work / "JointDecisionv3.mlmodelc", configuration));
  TimedModel directPrediction(std::make_shared<DirectPredictionNetwork>(w));
  TimedModel directJoint(std::make_shared<DirectJoint>(w));

  decodeWindow(encoders[0], runtimePrediction, runtimeJoint);  // warm-up
  if (!runtimeOnly) decodeWindow(encoders[0], directPrediction, directJoint);
  std::vector<WindowTimes> runtime, direct;
  for (const auto& encoder : encoders) {
    runtime.push_back(decodeWindow(encoder, runtimePrediction, runtimeJoint));
    if (!runtimeOnly) direct.push_back(decodeWindow(encoder, directPrediction, directJoint));
  }
  const Summary r = summarize(runtime);
  if (runtimeOnly) {
    print("runtime", r);
    return 0;
  }
  const Summary d = summarize(direct);

  std::printf("prediction network %.1f M parameters, joint %.1f M, blank bias %.3f; %d windows of %d frames, "
              "runtime threads %s\n",
              predictionParameters / 1e6, jointParameters / 1e6, blankBias, windowCount, kFrames,
              threads ? std::to_string(threads).c_str() : "all");
  std::printf("medians per window: milliseconds, then counts, then microseconds per call\n");
  std::printf("%-8s %9s %11s %9s %10s %10s %8s %8s %7s %11s %9s\n", "", "total", "prediction", "joint",
              "outside", "outside%", "p-calls", "j-calls", "tokens", "us/p-call", "us/j-call");
  print("runtime", r);
  print("direct", d);
  std::printf("per-call ratio runtime/direct: prediction %.2fx, joint %.2fx, both %.2fx\n",
              r.predictionPerCall / d.predictionPerCall, r.jointPerCall / d.jointPerCall,
              (r.prediction + r.joint) / (r.predictionCalls + r.jointCalls) /
                  ((d.prediction + d.joint) / (d.predictionCalls + d.jointCalls)));
  std::ifstream load("/proc/loadavg");
  std::string one, five, fifteen;
  load >> one >> five >> fifteen;
  std::printf("load average %s %s %s\n", one.c_str(), five.c_str(), fifteen.c_str());
  return 0;
}
