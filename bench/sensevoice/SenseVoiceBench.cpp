// sensevoice-bench: the SenseVoice recogniser on builder models of realistic size, and the
// logits reader against a straightforward element-wise argmax.
//
// Preprocessor: 80 log-mel bands by a fixed DFT matrix product, frames stacked 7 at hop 6
// (StackedLogMelFrontEnd.h).
// Encoder (≈ 40 M parameters without the head): a 560 → 512 input layer, four query embeddings
// ahead of the frames (language and text normalisation picked by their ids), 12 pre-norm
// transformer layers of 512 (8 heads of 64, feed-forward 2,048) and a CTC head 512 → 25,055
// with Float16 output, for every length of 128 … 1800 frames.
//
// Reported: the real-time factor on 300 clips of 5 s and 20 clips of 100 s; the time the
// recogniser spends outside its two predictions (feature copy, logits conversion, argmax,
// collapse, regular expressions, scoring) against the time inside them; and argmaxPerFrame over
// [1, 1804, 25055] Float16 logits against the element-wise reference (equal ids, speed ratio).
//
//   sensevoice-bench <work directory> [--reuse-models] [--short N] [--long N]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "ASR/SenseVoice/SenseVoiceManager.h"
#include "ASR/SenseVoice/SenseVoiceModels.h"
#include "ASR/Shared/LogitsArgmax.h"
#include "BenchmarkNetworks.h"
#include "StackedLogMelFrontEnd.h"
#include "ModelRuntime/Builder/ModelBuilder.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLMultiArray.h"
#include "Numerics/Float16.h"
#include "SyntheticSpeech.h"
#include "TimedModel.h"

namespace fs = std::filesystem;
using namespace platform::mil;
using benchmark_support::join;
using benchmark_support::TimedModel;

namespace {

// kFeatures is 80 mel bands × 7 stacked frames. kVocabulary sizes the CTC head, vocab.json and the
// random logits of compareArgmax together. Models kept by --reuse-models have the sizes they were
// written with, so a change here needs a run without that flag.
constexpr int kWidth = 512;
constexpr int kHeads = 8;
constexpr int kFeedForward = 2048;
constexpr int kLayers = 12;
constexpr int kVocabulary = 25055;
constexpr int kFeatures = 560;

struct Layers : benchmark_support::TransformerLayers {
  explicit Layers(ModelFunctionBuilder& function) : TransformerLayers(function, 17) {}

  BuilderValue layer(BuilderValue x, const std::string& p) {
    x = attentionBlock(x, std::nullopt, join(p, ".self"), kWidth, kHeads);
    return feedForward(x, join(p, ".ff"), kWidth, kFeedForward);
  }
};

// Builds the encoder graph, writes it to path and returns the parameter count taken just before
// the final norm and the CTC head.
long writeEncoder(const fs::path& path) {
  ModelBuilder builder;
  Layers n{builder.function()};
  auto& f = n.f;
  BuilderInputOptions lengths;
  // The four queries lengthen each of these by 4, so the longest output has 1800 + 4 = 1804
  // frames, the count compareArgmax uses.
  for (int64_t length : {128, 256, 512, 1024, 1800}) lengths.enumeratedShapes.push_back({1, length, kFeatures});
  auto speech = f.input("speech", DataType::fp32, {1, 128, kFeatures}, lengths);
  f.input("speech_lengths", DataType::int32, {1});
  auto language = f.input("language", DataType::int32, {1});
  auto textnorm = f.input("textnorm", DataType::int32, {1});
  auto x = n.linear(speech, "input", kFeatures, kWidth);
  // Picks row `id` of a 16 × 512 table as one extra frame. The id has shape [1], so gather gives
  // [1, 512], and the reshape adds the time axis that the concat joins on. Ids must lie in 0 … 15.
  auto query = [&](BuilderValue id, const std::string& name) {
    return n.reshape(f.op("gather", {{"x", n.weight(name, {16, kWidth}, 0.5f)}, {"indices", id}, {"axis", f.scalar(0)}}),
                     {1, 1, kWidth});
  };
  auto events = n.weight("queries", {1, 2, kWidth}, 0.5f);
  // The order along the time axis is language, the two event queries, text normalisation, then the
  // speech frames. With 128 frames the layers see 132, the speech starting at index 4.
  x = f.op("concat", {{"values", std::vector<BuilderValue>{query(language, "language_table"), events,
                                                           query(textnorm, "textnorm_table"), x}},
                      {"axis", f.scalar(1)},
                      {"interleave", f.boolean(false)}});  // [1, L + 4, 512]
  for (int layer = 0; layer < kLayers; ++layer) x = n.layer(x, join("layer", std::to_string(layer)));
  // Read here because the head alone would add 512 × 25,055 ≈ 12.8 M weights to the count.
  const long body = n.parameters;
  auto logits = n.linear(n.norm(x, "final.ln", kWidth), "ctc", kWidth, kVocabulary);
  // The cast makes the output Float16, in step with the fp16 precision main asks for when it loads
  // the set.
  f.output(f.op("cast", {{"x", logits}, {"dtype", f.text("fp16")}}), "ctc_logits");
  builder.write(path.string());
  return body;
}

// Writes a JSON array in which the position of a piece is its token id. The 3 control pieces and
// 28 tags take ids 0 … 30, so <|zh|> is 3 and the first filler word is w31.
void writeVocabulary(const fs::path& directory) {
  std::ofstream out(directory / "vocab.json");
  std::vector<std::string> pieces = {"<unk>", "<s>", "</s>"};
  for (const char* tag : {"zh", "en", "yue", "ja", "ko", "nospeech", "withitn", "woitn", "HAPPY", "SAD", "ANGRY",
                          "NEUTRAL", "FEARFUL", "DISGUSTED", "SURPRISED", "OTHER", "EMO_UNKNOWN", "Speech", "BGM",
                          "Laughter", "Applause", "Cry", "Sneeze", "Breath", "Cough", "Sing", "Speech_Noise",
                          "Event_UNK"}) {
    pieces.push_back(std::string("<|") + tag + "|>");
  }
  out << "[";
  for (int id = 0; id < kVocabulary; ++id) {
    const std::string piece = id < static_cast<int>(pieces.size()) ? pieces[id] : "\\u2581w" + std::to_string(id);
    out << (id ? ", " : "") << '"' << piece << '"';
  }
  out << "]";
}

using benchmark_support::syntheticSpeech;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Transcribes one synthetic clip `clips` times and splits the wall time into predictions and the
// rest. `clips` must be at least 1, since the figures divide by it.
void runClips(const sonarelle::SenseVoiceModels& loaded, int clips, double seconds) {
  // The manager receives these wrappers in place of the loaded models, so its predictions are
  // timed without any change to the recogniser.
  auto preprocessor = std::make_shared<TimedModel>(loaded.preprocessor);
  auto encoder = std::make_shared<TimedModel>(loaded.encoder);
  sonarelle::SenseVoiceManager manager({preprocessor, encoder, loaded.vocabulary}, 0, 15);
  const std::vector<float> audio = syntheticSpeech(seconds, 3);
  manager.transcribeDetailed(audio);  // warm-up: kernels packed, memory pooled
  // Drops the warm-up's prediction time. Left in, it would count as model time with no matching
  // wall time and make the time outside the models look too small.
  preprocessor->reset();
  encoder->reset();
  const auto start = std::chrono::steady_clock::now();
  std::size_t characters = 0;
  for (int i = 0; i < clips; ++i) characters += manager.transcribeDetailed(audio).text.size();
  const double wall = secondsSince(start);
  // Subtracting this sum from the wall time is meaningful only while the two predictions do not
  // overlap. As for the RTF, 300 clips of 5 s in 150 s of wall time would give 150 / 1500 = 0.1.
  const double model = preprocessor->seconds() + encoder->seconds();
  std::printf("%d clips of %.0f s: wall %.2f s, RTF %.4f, %zu characters\n", clips, seconds, wall,
              wall / (clips * seconds), characters);
  std::printf("  per clip: preprocessor %.2f ms, encoder %.1f ms, outside the models %.3f ms (%.2f %% of model time)\n",
              1e3 * preprocessor->seconds() / clips, 1e3 * encoder->seconds() / clips, 1e3 * (wall - model) / clips,
              100.0 * (wall - model) / model);
  std::fflush(stdout);
}

// Assumes rows packed without gaps, frame t starting at t × width, and `frames` no larger than the
// tensor's second dimension.
std::vector<int> referenceArgmax(const platform::MLMultiArray& logits, int frames) {
  const int width = logits.shape()[2];
  const auto* halves = static_cast<const std::uint16_t*>(logits.dataPointer());
  std::vector<int> ids;
  for (int t = 0; t < frames; ++t) {
    int best = 0;
    float bestValue = platform::float16ToFloat32(halves[static_cast<std::size_t>(t) * width]);
    for (int v = 1; v < width; ++v) {
      const float value = platform::float16ToFloat32(halves[static_cast<std::size_t>(t) * width + v]);
      // The strict comparison keeps the lowest id on a tie. Float16 values between 8 and 16 are
      // 1/128 apart, so equal maxima can occur, and argmaxPerFrame has to settle them the same way
      // for the ids to match.
      if (value > bestValue) {
        best = v;
        bestValue = value;
      }
    }
    ids.push_back(best);
  }
  return ids;
}

void compareArgmax() {
  const int frames = 1804;
  auto logits = platform::MLMultiArray::make({1, frames, kVocabulary}, platform::MLMultiArrayDataType::float16);
  // The fixed seed repeats the same logits from run to run, and both readers work on this one
  // tensor.
  std::mt19937 engine(7);
  std::normal_distribution<float> normal(0.0f, 4.0f);
  auto* halves = static_cast<std::uint16_t*>(logits->dataPointer());
  for (int i = 0; i < logits->count(); ++i) halves[i] = platform::float32ToFloat16(normal(engine));
  // Keeps the fastest of five passes, which leaves out cold caches and scheduling delays. The ids
  // compared below are those of the last pass.
  auto best = [](auto body) {
    double fastest = 1e9;
    for (int i = 0; i < 5; ++i) {
      const auto start = std::chrono::steady_clock::now();
      body();
      fastest = std::min(fastest, secondsSince(start));
    }
    return fastest;
  };
  std::vector<int> ours, reference;
  const double oursSeconds = best([&] { ours = sonarelle::LogitsArgmax::argmaxPerFrame(*logits, frames); });
  const double referenceSeconds = best([&] { reference = referenceArgmax(*logits, frames); });
  std::printf("argmaxPerFrame [1, %d, %d] Float16: %.2f ms, element-wise reference %.2f ms (%.2f× faster), ids %s\n",
              frames, kVocabulary, oursSeconds * 1e3, referenceSeconds * 1e3, referenceSeconds / oursSeconds,
              ours == reference ? "equal" : "DIFFERENT");
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as it is printed, piped too
  if (argc < 2) {
    std::fprintf(stderr, "usage: sensevoice-bench <work directory> [--reuse-models] [--short N] [--long N]\n");
    return 64;
  }
  const fs::path work = argv[1];
  bool reuse = false;
  int shortClips = 300, longClips = 20;
  // A count flag takes the next argument as its value. Given last, without one, it is ignored and
  // the default stays.
  for (int i = 2; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--reuse-models") reuse = true;
    else if (flag == "--short" && i + 1 < argc) shortClips = std::stoi(argv[++i]);
    else if (flag == "--long" && i + 1 < argc) longClips = std::stoi(argv[++i]);
  }
  fs::create_directories(work);
  // Only the encoder's presence is tested, so a reused directory must also hold the preprocessor
  // and vocabulary of an earlier run.
  if (!reuse || !fs::exists(work / "SenseVoiceSmall.mlmodelc")) {
    benchmark_support::writeStackedLogMelFrontEnd(work / "SenseVoicePreprocessor.mlmodelc");
    const long parameters = writeEncoder(work / "SenseVoiceSmall.mlmodelc");
    writeVocabulary(work);
    std::printf("encoder: %.1f M parameters before the CTC head\n", parameters / 1e6);
  }
  compareArgmax();
  const auto models = sonarelle::SenseVoiceModels::load(work, sonarelle::SenseVoiceEncoderPrecision::fp16);
  // By default 300 × 5 s = 1500 s of audio in short clips, then 20 × 100 s = 2000 s in long ones.
  runClips(models, shortClips, 5);
  runClips(models, longClips, 100);
  return 0;
}
