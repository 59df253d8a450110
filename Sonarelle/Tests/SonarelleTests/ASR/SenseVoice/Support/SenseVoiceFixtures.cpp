#include "SenseVoiceFixtures.h"

#include <fstream>

#include "ModelNames/AsrModelNames.h"
#include "ModelRuntime/Builder/ModelBuilder.h"
#include "VocabularyFixtures.h"
#include "ModelRuntimeTestSupport/ArrayFixtures.h"
#include "Numerics/Float16.h"

namespace sonarelle::testing {

namespace {

using platform::mil::BuilderInputOptions;
using platform::mil::BuilderValue;
using platform::mil::DataType;
using platform::mil::ModelBuilder;
using platform::mil::ModelFunctionBuilder;

constexpr int kFrame = 960;
constexpr int kFeatures = 560;
constexpr int kVocabulary = SenseVoiceIds::vocabularySize;
constexpr int kMaxFrames = 1800;

void write(const ModelBuilder& builder, const std::filesystem::path& path, bool asPackage) {
  // Creates the missing parent folders, which writeSenseVoiceFolder also relies on when it opens
  // the vocabulary file afterwards.
  std::filesystem::create_directories(path.parent_path());
  if (asPackage) {
    builder.writePackage(path.string());
  } else {
    builder.write(path.string());
  }
}

// A [1, rows, 64] constant with `peaks` (id, logit) in row r, zeros elsewhere.
BuilderValue queryRows(ModelFunctionBuilder& f, const std::vector<std::vector<std::pair<int, float>>>& peaks,
                       const std::string& name) {
  std::vector<float> values(peaks.size() * kVocabulary, 0.0f);
  for (std::size_t r = 0; r < peaks.size(); ++r) {
    // Rows lie one after another in the flat buffer: id 20 in row 1 lands at 1 * 64 + 20 = 84. An
    // id outside 0 … 63 would land in another row or outside the buffer.
    for (const auto& [id, logit] : peaks[r]) values[r * kVocabulary + static_cast<std::size_t>(id)] = logit;
  }
  return f.floats(DataType::fp32, {1, static_cast<int64_t>(peaks.size()), kVocabulary}, values, name);
}

}  // namespace

// The push order defines the ids, so it has to stay in step with SenseVoiceIds: 3 specials, 8
// language and text tags (3 … 10), 9 emotions (11 … 19), 11 events (20 … 30), then the empty tag
// at 31. A tag inserted in the middle shifts each later id.
std::vector<std::string> senseVoiceFixturePieces() {
  std::vector<std::string> pieces = {"<unk>", "<s>", "</s>"};
  for (const char* language : {"en", "zh", "yue", "ja", "ko", "nospeech", "withitn", "woitn"}) {
    pieces.push_back(std::string("<|") + language + "|>");
  }
  for (const char* emotion : {"HAPPY", "SAD", "ANGRY", "NEUTRAL", "FEARFUL", "DISGUSTED",
                              "SURPRISED", "OTHER", "EMO_UNKNOWN"}) {
    pieces.push_back(std::string("<|") + emotion + "|>");
  }
  for (const char* event : {"Speech", "BGM", "Laughter", "Applause", "Cry", "Sneeze", "Breath",
                            "Cough", "Sing", "Speech_Noise", "Event_UNK"}) {
    pieces.push_back(std::string("<|") + event + "|>");
  }
  pieces.push_back("<||>");
  // U+2581 is the SentencePiece mark for the start of a word.
  pieces.push_back("\u2581hello");
  pieces.push_back("\u2581world");
  while (static_cast<int>(pieces.size()) < kVocabulary) {
    // The size before the push is the id of the new piece, so the number in the name equals the
    // id: the first one made here is "▁w34" at 34.
    pieces.push_back("\u2581w" + std::to_string(pieces.size()));
  }
  return pieces;
}

std::string senseVoiceVocabularyArrayJson() { return vocabularyArrayJson(senseVoiceFixturePieces()); }

std::string senseVoiceVocabularyObjectJson() { return vocabularyObjectJson(senseVoiceFixturePieces()); }

std::vector<float> senseVoiceFrameAudio(const std::vector<int>& frameTokens) {
  std::vector<float> samples;
  samples.reserve(frameTokens.size() * kFrame);
  // Id 32 gives 960 samples of 32 / 64 = 0.5. Dividing by a power of two keeps the levels exact in
  // float.
  for (int id : frameTokens) samples.insert(samples.end(), kFrame, static_cast<float>(id) / kVocabulary);
  return samples;
}

std::filesystem::path writeSenseVoicePreprocessor(const std::filesystem::path& path, bool asPackage) {
  ModelBuilder builder;
  auto& f = builder.function();
  BuilderInputOptions ranged;
  // The batch is fixed at 1 and the sample count has no upper bound; the 4-frame shape below is
  // just the default.
  ranged.ranges = {{1, 1}, {1, -1}};
  auto waveform = f.input("waveform", DataType::fp32, {1, kFrame * 4}, ranged);
  auto signal = f.op("expand_dims", {{"x", waveform}, {"axes", f.ints({1})}});  // [1, 1, N]
  // Averages and scales in one step: for the level 0.5 to come out, the waveform has to hold 0.5 *
  // 32768 = 16384.
  const float weight = 1.0f / (static_cast<float>(kFrame) * 32768.0f);
  // Kernel and stride are both one frame, so the windows never overlap. With 960 zeros in front, N
  // samples give ⌊N / 960⌋ + 1 means: 2000 samples give 3, of which the slice below keeps 2, and
  // the last 80 samples are dropped.
  auto means = f.op("conv", {{"x", signal},
                             {"weight", f.floats(DataType::fp32, {1, 1, kFrame},
                                                 std::vector<float>(kFrame, weight), "mean")},
                             {"strides", f.ints({kFrame})},
                             {"pad_type", f.text("custom")},
                             {"pad", f.ints({kFrame, 0})}});  // [1, 1, T + 1]
  // The leading frame is all padding; it keeps inputs shorter than a frame valid.
  means = f.op("slice_by_index", {{"x", means},
                                  {"begin", f.ints({0, 0, 1})},
                                  {"end", f.ints({1, 1, 0})},
                                  {"end_mask", f.bools({false, false, true})}});
  // Repeats the one mean over all 560 features, then swaps the axes to [1, T, 560]. The encoder
  // can therefore read the level from feature 0 alone.
  auto rows = f.op("tile", {{"x", means}, {"reps", f.ints({1, kFeatures, 1})}});
  f.output(f.op("transpose", {{"x", rows}, {"perm", f.ints({0, 2, 1})}}), "features");
  write(builder, path, asPackage);
  return path;
}

std::filesystem::path writeSenseVoiceEncoder(const std::filesystem::path& path,
                                             const SenseVoiceEncoderOptions& options) {
  using Lengths = SenseVoiceEncoderOptions::Lengths;
  ModelBuilder builder;
  auto& f = builder.function();
  BuilderInputOptions shapes;
  // The default shape is the first listed count, so with enumerated lengths it is itself one of
  // the allowed shapes. With ranged lengths it should lie within 1 … 1800.
  int64_t declared = options.frameCounts.empty() ? 128 : options.frameCounts.front();
  switch (options.lengths) {
    case Lengths::enumerated:
      for (int count : options.frameCounts) shapes.enumeratedShapes.push_back({1, count, kFeatures});
      break;
    case Lengths::ranged:
      shapes.ranges = {{1, 1}, {1, kMaxFrames}, {kFeatures, kFeatures}};
      break;
    case Lengths::defaultShapeOnly:
      break;
  }
  auto speech = f.input("speech", DataType::fp32, {1, declared, kFeatures}, shapes);
  auto lengths = f.input("speech_lengths", DataType::int32, {1});
  auto language = f.input("language", DataType::int32, {1});
  f.input("textnorm", DataType::int32, {1});

  // Audio rows: the level of each frame, blanked from "speech_lengths" on.
  auto level = f.op("slice_by_index", {{"x", speech},
                                       {"begin", f.ints({0, 0, 0})},
                                       {"end", f.ints({1, 0, 1})},
                                       {"end_mask", f.bools({false, true, false})}});  // [1, L, 1]
  // Multiplying by 0 and adding 1 gives ones in the shape of the actual input, so the positions
  // summed from them follow L even when it varies between calls.
  auto ones = f.op("add", {{"x", f.op("mul", {{"x", level}, {"y", f.scalar(0.0f)}})}, {"y", f.scalar(1.0f)}});
  auto position = f.op("cumsum", {{"x", ones}, {"axis", f.scalar(1)}});  // 1 … L
  auto valid = f.op("less_equal",
                    {{"x", position}, {"y", f.op("cast", {{"x", lengths}, {"dtype", f.text("fp32")}})}});
  // With length 3 and L = 5, positions 1, 2 and 3 keep their level; 4 and 5 get level 0, which is
  // the blank's id.
  level = f.op("select", {{"cond", valid}, {"a", level}, {"b", f.scalar(0.0f)}});
  std::vector<float> ids(kVocabulary);
  for (int v = 0; v < kVocabulary; ++v) ids[v] = static_cast<float>(v);
  // The logit is -(level * 64 - v)². Level 0.5 gives 0 at v = 32, -1 at 31 and 33, and less
  // further out, so a slightly inexact mean still peaks at the nearest id.
  auto distance = f.op("sub", {{"x", f.op("mul", {{"x", level}, {"y", f.scalar(static_cast<float>(kVocabulary))}})},
                               {"y", f.floats(DataType::fp32, {1, 1, kVocabulary}, ids, "ids")}});
  auto audioRows = f.op("mul", {{"x", f.op("mul", {{"x", distance}, {"y", distance}})}, {"y", f.scalar(-1.0f)}});

  // Row 0: <|en|> for language 0, <|zh|> for 1.
  auto chosen = f.op("cast", {{"x", language}, {"dtype", f.text("fp32")}});
  auto english = queryRows(f, {{{SenseVoiceIds::en, kFixtureLanguagePeak}}}, "english");
  auto chinese = queryRows(f, {{{SenseVoiceIds::zh, kFixtureLanguagePeak}}}, "chinese");
  // A linear blend in place of a branch, exact for 0 and 1. Language 2 would give <|en|> -8 and
  // <|zh|> 16, so <|zh|> still wins.
  auto row0 = f.op("add", {{"x", f.op("mul", {{"x", english}, {"y", f.op("sub", {{"x", f.scalar(1.0f)}, {"y", chosen}})}})},
                           {"y", f.op("mul", {{"x", chinese}, {"y", chosen}})}});
  auto fixed = queryRows(f, {{{SenseVoiceIds::happy, 2.0f}, {SenseVoiceIds::sad, 1.0f}},
                             {{SenseVoiceIds::speech, kFixtureSpeechPeak}},
                             {{SenseVoiceIds::blank, kFixtureBlankPeak}}},
                         "queries");
  // Joined along the row axis in this order: 1 language row, 3 fixed rows, L audio rows, hence the
  // L + 4 rows.
  auto logits = f.op("concat", {{"values", std::vector<BuilderValue>{row0, fixed, audioRows}},
                                {"axis", f.scalar(1)},
                                {"interleave", f.boolean(false)}});
  // Only the finished logits are converted. The lowest, -63² = -3969, is well inside the
  // half-precision range.
  if (options.float16Logits) logits = f.op("cast", {{"x", logits}, {"dtype", f.text("fp16")}});
  f.output(logits, "ctc_logits");
  write(builder, path, options.asPackage);
  return path;
}

void writeSenseVoiceFolder(const std::filesystem::path& folder, SenseVoiceEncoderPrecision precision,
                           const SenseVoiceEncoderOptions& options, bool objectVocabulary) {
  // The extension and the write format come from the same option, so they cannot disagree.
  const std::string extension = options.asPackage ? ".mlpackage" : ".mlmodelc";
  writeSenseVoicePreprocessor(folder / (std::string(ModelNames::SenseVoice::preprocessor) + extension),
                              options.asPackage);
  writeSenseVoiceEncoder(folder / (std::string(precision.encoderModelName()) + extension), options);
  // The temporary stream closes at the end of this statement, so the file is complete on return;
  // an existing one is replaced.
  std::ofstream(folder / std::string(ModelNames::SenseVoice::vocabularyFile), std::ios::trunc)
      << (objectVocabulary ? senseVoiceVocabularyObjectJson() : senseVoiceVocabularyArrayJson());
}

std::shared_ptr<platform::MLMultiArray> float64Copy(const platform::MLMultiArray& array) {
  auto copy = platform::MLMultiArray::make(array.shape(), platform::MLMultiArrayDataType::float64);
  const std::vector<double> values = platform::valuesOf(array);
  for (std::size_t i = 0; i < values.size(); ++i) (*copy)[static_cast<int>(i)] = values[i];
  return copy;
}

namespace {
// Handles just the two types its callers pass: whatever is not float16 is written as 32-bit
// floats. `rowStride` must be at least shape[2], otherwise columns are lost.
std::shared_ptr<platform::MLMultiArray> paddedCopy(const platform::MLMultiArray& array, int rowStride,
                                                   float padding, platform::MLMultiArrayDataType type) {
  const auto& shape = array.shape();
  auto copy = platform::makeStridedArray(shape, type, {shape[1] * rowStride, rowStride, 1});
  const std::size_t extent = static_cast<std::size_t>(shape[0]) * shape[1] * rowStride;
  const std::vector<double> values = platform::valuesOf(array);
  // Walks the memory, padding after the last row included. For shape [1, 3, 5] and stride 8, slot
  // 12 is row 1, column 4 and takes value 1 * 5 + 4 = 9, while slot 13 is column 5 and takes the
  // padding.
  for (std::size_t at = 0; at < extent; ++at) {
    const std::size_t row = at / rowStride, column = at % rowStride;
    const float value = column < static_cast<std::size_t>(shape[2])
                            ? static_cast<float>(values[row * shape[2] + column])
                            : padding;
    if (type == platform::MLMultiArrayDataType::float16) {
      static_cast<std::uint16_t*>(copy->dataPointer())[at] = platform::float32ToFloat16(value);
    } else {
      static_cast<float*>(copy->dataPointer())[at] = value;
    }
  }
  return copy;
}
}  // namespace

std::shared_ptr<platform::MLMultiArray> paddedFloat16Copy(const platform::MLMultiArray& array,
                                                          int rowStride, float padding) {
  return paddedCopy(array, rowStride, padding, platform::MLMultiArrayDataType::float16);
}

std::shared_ptr<platform::MLMultiArray> paddedFloat32Copy(const platform::MLMultiArray& array,
                                                          int rowStride, float padding) {
  return paddedCopy(array, rowStride, padding, platform::MLMultiArrayDataType::float32);
}

std::shared_ptr<platform::MLModel> loadFixtureModel(const std::filesystem::path& path) {
  platform::MLModelConfiguration cpu;
  cpu.computeUnits = platform::MLComputeUnits::cpuOnly;
  return platform::MLModel::load(path, cpu);
}

}  // namespace sonarelle::testing
