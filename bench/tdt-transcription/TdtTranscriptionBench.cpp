// tdt-transcription-bench: times the TDT greedy decoder over one 15 s window (188 encoder frames)
// of a seeded random encoder output, on networks of realistic size written with the model
// builder, and in the same run the same decoder loop over a direct C++ version of both networks
// (OpenBLAS, one thread, the same weights in Float32). It prints per window the time spent in
// the prediction network, in the joint and outside both, the token and call counts, and the
// per-call ratio runtime / direct.
//
// The networks are those of TdtBenchNetworks.h; the blank's bias is calibrated for about 4 tokens
// a second.
//
//   tdt-transcription-bench <work directory> [--windows N] [--threads T] [--blank-bias B]
//                           [--runtime-only]
//
// --threads sets the runtime's threads per prediction (default 0: every processor);
// --blank-bias skips the calibration; --runtime-only skips the direct version (for profiling).
#include <cblas.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLMultiArray.h"
#include "TdtBenchNetworks.h"

namespace fs = std::filesystem;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using namespace tdtbench;

namespace {

std::shared_ptr<MLMultiArray> randomEncoderOutput(int seed) {
  std::mt19937 engine(static_cast<unsigned>(seed));
  std::normal_distribution<float> normal(0.0f, 1.0f);
  auto array = MLMultiArray::make({1, kEncoderWidth, kFrames}, MLMultiArrayDataType::float32);
  auto* values = static_cast<float*>(array->dataPointer());
  for (int i = 0; i < kEncoderWidth * kFrames; ++i) values[i] = normal(engine);
  return array;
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
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as it is printed, piped too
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
  TimedModel directPrediction(directPredictionNetwork(w));
  TimedModel directJointModel(directJoint(w));

  decodeWindow(encoders[0], runtimePrediction, runtimeJoint);  // warm-up
  if (!runtimeOnly) decodeWindow(encoders[0], directPrediction, directJointModel);
  std::vector<WindowTimes> runtime, direct;
  for (const auto& encoder : encoders) {
    runtime.push_back(decodeWindow(encoder, runtimePrediction, runtimeJoint));
    if (!runtimeOnly) direct.push_back(decodeWindow(encoder, directPrediction, directJointModel));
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
