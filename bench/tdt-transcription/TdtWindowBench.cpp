// tdt-window-bench: one 15 s window of espeak-ng speech through the whole TDT recogniser
// (AsrManager.transcribe) on a v3 model set of realistic size written with the model builder,
// with the time of every model's predictions and of everything around them; then a 4 s window
// on the encoder's 5 s function against the same window on the full encoder. It also writes the
// encoder's weights, the window's mel and the encoder's output as raw Float32 files, so that
// torch_encoder.py can run the same graph with the same weights and compare (see `run`).
//
// The set:
//   preprocessor  "audio_signal" [1, 240000], "audio_length" → "mel" [1, 128, 1501], "mel_length":
//                 centred frames (256 zeros each side) of n_fft 512, hop 160 through a fixed
//                 convolution with the Hann-windowed (400) DFT basis, power, a 128-band mel
//                 matrix, log, and per-band normalisation over the window
//   encoder       "mel", "mel_length" → "encoder" [1, 1024, T], "encoder_length": three stride-2
//                 3×3 convolutions of 256 channels (the last two depthwise then pointwise), a
//                 linear to 512, 12 Conformer blocks (half-step feed-forward 512 → 2,048 with SiLU,
//                 8-head self-attention, convolution module: pointwise 512 → 1,024 and GLU,
//                 depthwise kernel 9, batch norm, SiLU, pointwise; second half-step feed-forward;
//                 layer norm), a linear to 1,024. Functions "main" (1,501 mel frames, T = 188) and
//                 "enc_5000ms" (501 frames, T = 63) share the weights, stored Float16.
//   decoder, joint  those of TdtBenchNetworks.h; the blank's bias is calibrated on the window's
//                 encoder output for about 4 tokens a second
//
//   tdt-window-bench <work directory> [--threads T] [--repeat K]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/TDT/AsrManager.h"
#include "ASR/Parakeet/SlidingWindow/TDT/AsrModels.h"
#include "ModelRuntime/Builder/ModelBuilder.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLMultiArray.h"
#include "Shared/AudioConverter.h"
#include "Shared/MLModelOperations.h"
#include "TdtBenchFrontEnd.h"
#include "TdtBenchNetworks.h"

namespace fs = std::filesystem;
using namespace platform::mil;
using platform::MLFeatureValue;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWindowSamples = tdtbench::kWindowSamples;
constexpr int kMelFrames = tdtbench::kMelFrames;

// a + b, spelled so that g++ 12 raises no false -Wrestrict warning.
std::string join(std::string a, const std::string& b) { return a.append(b); }

void writeFloats(const fs::path& path, const MLMultiArray& array) {
  std::vector<float> values(static_cast<std::size_t>(array.count()));
  for (int i = 0; i < array.count(); ++i) values[static_cast<std::size_t>(i)] = static_cast<float>(array[i]);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
}

using tdtbench::loadOnCpu;

struct Timed {
  std::shared_ptr<tdtbench::TimedModel> preprocessor, encoder, ladder, decoder, joint;
  void reset() {
    for (auto* model : {&preprocessor, &encoder, &ladder, &decoder, &joint}) (*model)->reset();
  }
};

struct PassTimes {
  double total, preprocessor, encoder, decoder, joint, outside;  // milliseconds
  int tokens;
};

PassTimes timedPass(sonarelle::AsrManager& manager, Timed& timed, const std::vector<float>& samples) {
  timed.reset();
  sonarelle::TdtDecoderState state = sonarelle::TdtDecoderState::make(2);
  const auto start = Clock::now();
  const auto result = manager.transcribe(samples, state);
  const double total = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  PassTimes t{total,
              timed.preprocessor->seconds * 1e3,
              (timed.encoder->seconds + timed.ladder->seconds) * 1e3,
              timed.decoder->seconds * 1e3,
              timed.joint->seconds * 1e3,
              0,
              result.tokenTimings ? static_cast<int>(result.tokenTimings->size()) : 0};
  t.outside = t.total - t.preprocessor - t.encoder - t.decoder - t.joint;
  return t;
}

PassTimes medianPass(sonarelle::AsrManager& manager, Timed& timed, const std::vector<float>& samples, int repeat) {
  timedPass(manager, timed, samples);  // warm-up
  std::vector<double> total, pre, enc, dec, joint, outside;
  int tokens = 0;
  for (int i = 0; i < repeat; ++i) {
    const PassTimes t = timedPass(manager, timed, samples);
    total.push_back(t.total);
    pre.push_back(t.preprocessor);
    enc.push_back(t.encoder);
    dec.push_back(t.decoder);
    joint.push_back(t.joint);
    outside.push_back(t.outside);
    tokens = t.tokens;
  }
  using tdtbench::median;
  return {median(total), median(pre), median(enc), median(dec), median(joint), median(outside), tokens};
}

void printPass(const char* name, const PassTimes& t, double audioSeconds) {
  const double ms = audioSeconds * 1e3;
  std::printf("%-22s %9.1f %9.1f %9.1f %9.1f %9.1f %9.2f %8.2f%% %7d   RTF %.4f (pre %.4f, enc %.4f, dec %.4f, joint %.4f)\n",
              name, t.total, t.preprocessor, t.encoder, t.decoder, t.joint, t.outside, 100 * t.outside / t.total,
              t.tokens, t.total / ms, t.preprocessor / ms, t.encoder / ms, t.decoder / ms, t.joint / ms);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as it is printed, piped too
  if (argc < 2) {
    std::cerr << "usage: tdt-window-bench <work directory> [--threads T] [--repeat K]\n";
    return 2;
  }
  const fs::path work = argv[1];
  int threads = 8;
  int repeat = 5;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--threads") {
      threads = std::atoi(argv[i + 1]);
    } else if (flag == "--repeat") {
      repeat = std::max(1, std::atoi(argv[i + 1]));
    } else {
      std::cerr << "unknown option " << flag << "\n";
      return 2;
    }
  }
  fs::create_directories(work);

  // The set.
  const long encoderParameters = tdtbench::writeEncoder(work / "Encoder.mlmodelc", work);
  tdtbench::writePreprocessor(work / "Preprocessor.mlmodelc");
  tdtbench::Weights weights = tdtbench::randomWeights();
  writePredictionNetwork(work / "Decoder.mlmodelc", weights);

  // The window: the first 15 s of the speech.
  std::vector<float> audio = tdtbench::speech(work);
  audio.resize(kWindowSamples, 0.0f);
  const auto preprocessor = loadOnCpu(work / "Preprocessor.mlmodelc", threads);
  const auto encoder = loadOnCpu(work / "Encoder.mlmodelc", threads, std::string("main"));
  const auto fiveSeconds = loadOnCpu(work / "Encoder.mlmodelc", threads, std::string("enc_5000ms"));

  // The mel and encoder output of the window, for PyTorch and for the blank calibration.
  auto signal = MLMultiArray::make({1, kWindowSamples}, MLMultiArrayDataType::float32);
  std::copy(audio.begin(), audio.end(), static_cast<float*>(signal->dataPointer()));
  auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
  (*length)[0] = kWindowSamples;
  const auto mel = preprocessor->prediction(platform::MLDictionaryFeatureProvider(
      {{"audio_signal", MLFeatureValue(signal)}, {"audio_length", MLFeatureValue(length)}}));
  const auto encoded = encoder->prediction(*mel);
  const auto encoderOutput = sonarelle::multiArrayFeature(*encoded, "encoder");
  writeFloats(work / "mel.bin", *sonarelle::multiArrayFeature(*mel, "mel"));
  writeFloats(work / "encoder.bin", *encoderOutput);
  const float blankBias = tdtbench::calibrateBlankBias(weights, {encoderOutput});
  writeJoint(work / "JointDecisionv3.mlmodelc", weights);

  // The encoder alone, for the comparison with PyTorch.
  std::vector<double> encoderTimes;
  encoder->prediction(*mel);
  for (int i = 0; i < repeat; ++i) {
    const auto start = Clock::now();
    encoder->prediction(*mel);
    encoderTimes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }

  Timed timed{std::make_shared<tdtbench::TimedModel>(preprocessor), std::make_shared<tdtbench::TimedModel>(encoder),
              std::make_shared<tdtbench::TimedModel>(fiveSeconds),
              std::make_shared<tdtbench::TimedModel>(loadOnCpu(work / "Decoder.mlmodelc", threads)),
              std::make_shared<tdtbench::TimedModel>(loadOnCpu(work / "JointDecisionv3.mlmodelc", threads))};
  sonarelle::AsrModels models{.encoder = timed.encoder,
                              .preprocessor = timed.preprocessor,
                              .decoder = timed.decoder,
                              .joint = timed.joint,
                              .ctcHead = nullptr,
                              .encoderLadder = {},
                              .configuration = {},
                              .vocabulary = {},
                              .version = sonarelle::AsrModelVersion::v3};
  for (int id = 0; id < tdtbench::kBlank; ++id) models.vocabulary[id] = join("\u2581w", std::to_string(id));
  const auto full = sonarelle::AsrManager::make(sonarelle::ASRConfig::default_(), models);
  models.encoderLadder = {{5.0, 501, timed.ladder}};
  const auto laddered = sonarelle::AsrManager::make(sonarelle::ASRConfig::default_(), models);

  std::vector<float> fourSeconds(audio.begin(), audio.begin() + 64000);
  const PassTimes window = medianPass(*full, timed, audio, repeat);
  const PassTimes shortOnFull = medianPass(*full, timed, fourSeconds, repeat);
  const PassTimes shortOnLadder = medianPass(*laddered, timed, fourSeconds, repeat);

  std::printf("encoder %.1f M parameters (Float16), about %.1f GFLOP per 15 s window; blank bias %.3f; "
              "runtime threads %d; %d runs, medians\n",
              encoderParameters / 1e6, tdtbench::encoderFlops(kMelFrames) / 1e9, blankBias, threads, repeat);
  std::printf("%-22s %9s %9s %9s %9s %9s %9s %9s %7s\n", "milliseconds", "total", "preproc", "encoder",
              "decoder", "joint", "outside", "outside%", "tokens");
  printPass("15 s window", window, 15.0);
  printPass("4 s, full encoder", shortOnFull, 4.0);
  printPass("4 s, 5 s function", shortOnLadder, 4.0);
  std::printf("4 s window, 5 s function / full encoder: encoder %.2fx, whole pass %.2fx\n",
              shortOnLadder.encoder / shortOnFull.encoder, shortOnLadder.total / shortOnFull.total);
  std::ifstream loadAverage("/proc/loadavg");
  std::string one, five, fifteen;
  loadAverage >> one >> five >> fifteen;
  std::printf("load average %s %s %s\n", one.c_str(), five.c_str(), fifteen.c_str());
  std::printf("encoder runtime_ms=%.2f threads=%d\n", tdtbench::median(encoderTimes), threads);
  return 0;
}
