/*
 * Builds four small models op by op, so that a chosen list of frames comes out as a predictable
 * list of tokens. paraformerFrameAudio turns frames into samples, the preprocessor picks two
 * samples out of each frame, the encoder passes them on in channels 0 and 1, the weight model
 * reads channel 1, and the decoder turns a level from channel 0 back into a token id. These steps
 * share the frame length, the row width and the vocabulary size, so a change to one of those must
 * suit them all. writeParaformerFolder has to run before loadParaformerFixture can open a folder.
 */
#include "ParaformerFixtures.h"

#include <fstream>

#include "ModelNames/AsrModelNames.h"
#include "ModelRuntime/Builder/ModelBuilder.h"
#include "VocabularyFixtures.h"

namespace sonarelle::testing {

namespace {

using platform::mil::BuilderInputOptions;
using platform::mil::BuilderValue;
using platform::mil::DataType;
using platform::mil::ModelBuilder;
using platform::mil::ModelFunctionBuilder;

constexpr int kFrame = 960;
constexpr int kHalf = kFrame / 2;
constexpr int kFeatures = 560;
constexpr int kWidth = 512;
constexpr int kSlots = 128;
// 64 is a power of two, so id / 64 is exact in a float and the decoder's multiplication by 64
// gives back the whole id.
constexpr int kVocabulary = ParaformerIds::vocabularySize;

void write(const ModelBuilder& builder, const std::filesystem::path& path, bool asPackage) {
  std::filesystem::create_directories(path.parent_path());
  if (asPackage) {
    builder.writePackage(path.string());
  } else {
    builder.write(path.string());
  }
}

BuilderValue slice(ModelFunctionBuilder& f, BuilderValue x, std::vector<int32_t> begin, std::vector<int32_t> end,
                   std::vector<bool> endMask) {
  return f.op("slice_by_index",
              {{"x", x}, {"begin", f.ints(begin)}, {"end", f.ints(end)}, {"end_mask", f.bools(endMask)}});
}

BuilderValue output(ModelFunctionBuilder& f, BuilderValue value, bool float16) {
  return float16 ? f.op("cast", {{"x", value}, {"dtype", f.text("fp16")}}) : value;
}

BuilderInputOptions buckets(int64_t width) {
  BuilderInputOptions options;
  // The frame counts a model accepts. The default shape of 128 frames that the callers declare has
  // to be among them.
  for (int64_t b : {128, 256, 512, 1024, 1800}) options.enumeratedShapes.push_back({1, b, width});
  return options;
}

void writePreprocessor(const std::filesystem::path& path, bool asPackage) {
  ModelBuilder builder;
  auto& f = builder.function();
  BuilderInputOptions ranged;
  // The second axis takes one sample or more with no upper bound; the four frames in the input's
  // shape are only its default length.
  ranged.ranges = {{1, 1}, {1, -1}};
  auto waveform = f.input("waveform", DataType::fp32, {1, kFrame * 4}, ranged);
  auto signal = f.op("expand_dims", {{"x", waveform}, {"axes", f.ints({1})}});  // [1, 1, N]
  // Channel 0 takes each frame's first sample, channel 1 its middle one; 1/32768 is exact.
  std::vector<float> weights(static_cast<std::size_t>(kFeatures) * kFrame, 0.0f);
  weights[0] = 1.0f / 32768.0f;
  weights[kFrame + kHalf] = 1.0f / 32768.0f;
  // A full frame of padding on the left adds one leading window that sees nothing but zeros. For N
  // = 2000 the padded length is 2960, which gives three windows; the last 80 samples fill no
  // window and are ignored.
  auto values = f.op("conv", {{"x", signal},
                              {"weight", f.floats(DataType::fp32, {kFeatures, 1, kFrame}, weights, "pick")},
                              {"strides", f.ints({kFrame})},
                              {"pad_type", f.text("custom")},
                              {"pad", f.ints({kFrame, 0})}});  // [1, 560, T + 1]
  // Drops the padding window, leaving T = 2 for N = 2000. The end mask on the last axis makes the
  // slice run to the end whatever the length, so the 0 given there as its end is not used.
  values = slice(f, values, {0, 0, 1}, {1, kFeatures, 0}, {false, false, true});
  f.output(f.op("transpose", {{"x", values}, {"perm", f.ints({0, 2, 1})}}), "features");
  write(builder, path, asPackage);
}

void writeEncoder(const std::filesystem::path& path, const ParaformerFixtureOptions& options) {
  ModelBuilder builder;
  auto& f = builder.function();
  auto speech = f.input("speech", DataType::fp32, {1, 128, kFeatures}, buckets(kFeatures));
  f.input("speech_lengths", DataType::int32, {1});
  // Masking the end of the frame axis lets one graph serve each bucket. Columns 0 to 511 are kept,
  // which include the two that carry the level and the weight.
  auto rows = slice(f, speech, {0, 0, 0}, {1, 0, kWidth}, {false, true, false});
  f.output(output(f, rows, options.float16Outputs), "enc_out");
  write(builder, path, options.asPackages);
}

void writeCifAlphas(const std::filesystem::path& path, const ParaformerFixtureOptions& options) {
  ModelBuilder builder;
  auto& f = builder.function();
  // The input type follows the same option as the encoder's output, so "enc_out" can be passed on
  // without a conversion.
  auto rows = f.input("enc_out", options.float16Outputs ? DataType::fp16 : DataType::fp32, {1, 128, kWidth},
                      buckets(kWidth));
  auto weights = slice(f, rows, {0, 0, 1}, {1, 0, 2}, {false, true, false});  // [1, B, 1]
  if (options.float16Outputs) weights = f.op("cast", {{"x", weights}, {"dtype", f.text("fp32")}});
  f.output(f.op("reshape", {{"x", weights}, {"shape", f.ints({1, -1})}}), "alphas");
  write(builder, path, options.asPackages);
}

void writeDecoder(const std::filesystem::path& path, const ParaformerFixtureOptions& options) {
  ModelBuilder builder;
  auto& f = builder.function();
  f.input("enc", DataType::fp32, {1, 512, kWidth});
  f.input("elen", DataType::int32, {1});
  auto ac = f.input("ac", DataType::fp32, {1, kSlots, kWidth});
  auto tn = f.input("tn", DataType::int32, {1});
  std::vector<float> positions(kSlots);
  for (int k = 0; k < kSlots; ++k) positions[k] = static_cast<float>(k);
  auto slot = f.floats(DataType::fp32, {1, kSlots, 1}, positions, "slots");
  // Compares slot numbers 0 to 127 with the token count: with tn = 2 only slots 0 and 1 are valid.
  auto valid = f.op("less", {{"x", slot}, {"y", f.op("cast", {{"x", tn}, {"dtype", f.text("fp32")}})}});
  auto level = slice(f, ac, {0, 0, 0}, {1, kSlots, 1}, {false, false, false});  // [1, 128, 1]
  // Later slots get level 0, which is id 0, the blank, whatever "ac" holds there.
  level = f.op("select", {{"cond", valid}, {"a", level}, {"b", f.scalar(0.0f)}});
  std::vector<float> ids(kVocabulary);
  for (int v = 0; v < kVocabulary; ++v) ids[v] = static_cast<float>(v);
  // [1, 128, 1] against [1, 1, 64] broadcasts to one distance for each slot and id. Level 5/64
  // becomes 5, so the distance is 0 at id 5 and 1 or -1 at its neighbours.
  auto distance = f.op("sub", {{"x", f.op("mul", {{"x", level}, {"y", f.scalar(static_cast<float>(kVocabulary))}})},
                               {"y", f.floats(DataType::fp32, {1, 1, kVocabulary}, ids, "ids")}});
  // The negated square makes the nearest id the maximum: 0 at id 5, -1 at ids 4 and 6, -25 at id
  // 0.
  auto logits = f.op("mul", {{"x", f.op("mul", {{"x", distance}, {"y", distance}})}, {"y", f.scalar(-1.0f)}});
  f.output(output(f, logits, options.float16Outputs), "logits");
  write(builder, path, options.asPackages);
}

}  // namespace

std::vector<float> paraformerFrameAudio(const std::vector<ParaformerFrame>& frames) {
  std::vector<float> samples;
  samples.reserve(frames.size() * kFrame);
  for (const ParaformerFrame& frame : frames) {
    // Token 5 with weight 0.5 gives 480 samples of 0.078125 and then 480 of 0.5. The preprocessor
    // reads samples 0 and 480 of the frame, the first of each half.
    samples.insert(samples.end(), kHalf, static_cast<float>(frame.token) / kVocabulary);
    samples.insert(samples.end(), kHalf, frame.weight);
  }
  return samples;
}

std::vector<std::string> paraformerFixturePieces() {
  std::vector<std::string> pieces = {"<blank>", "<s>", "</s>", "\u2581", "你", "好", "世", "界",
                                     "hel@@",   "lo",  "\u2581wor@@", "ld", "\u2581ok", "\u2581go"};
  // The 14 pieces above take ids 0 to 13. The size is read before the push, so each filler is
  // named after its own id, "c14" to "c62", and id 63 stays without a piece.
  while (static_cast<int>(pieces.size()) < ParaformerIds::unknown) {
    std::string piece = "c";  // not "c" + …: g++ 12 warns falsely (-Wrestrict) on that
    pieces.push_back(piece.append(std::to_string(pieces.size())));
  }
  return pieces;
}

std::string paraformerVocabularyArrayJson() { return vocabularyArrayJson(paraformerFixturePieces()); }

std::string paraformerVocabularyObjectJson() { return vocabularyObjectJson(paraformerFixturePieces()); }

void writeParaformerFolder(const std::filesystem::path& folder, ParaformerPrecision precision,
                           const ParaformerFixtureOptions& options) {
  const std::string extension = options.asPackages ? ".mlpackage" : ".mlmodelc";
  auto named = [&](std::string_view name) { return folder / (std::string(name) + extension); };
  writePreprocessor(named(ModelNames::ParaformerZh::preprocessor), options.asPackages);
  writeEncoder(named(precision.encoderModelName()), options);
  writeCifAlphas(named(ModelNames::ParaformerZh::cifAlphas), options);
  writeDecoder(named(precision.decoderModelName()), options);
  // The model writers create the folder, so the vocabulary has to be written after them; a stream
  // does not create directories.
  std::ofstream(folder / std::string(ModelNames::ParaformerZh::vocabularyFile), std::ios::trunc)
      << paraformerVocabularyArrayJson();
}

ParaformerModels loadParaformerFixture(const std::filesystem::path& folder, ParaformerPrecision precision) {
  platform::MLModelConfiguration cpu;
  cpu.computeUnits = platform::MLComputeUnits::cpuOnly;
  auto load = [&](std::string_view name) {
    // Only the .mlmodelc names are looked for, so the folder must have been written with
    // asPackages off and for the same precision.
    return platform::MLModel::load(folder / (std::string(name) + ".mlmodelc"), cpu);
  };
  ParaformerModels models;
  models.preprocessor = load(ModelNames::ParaformerZh::preprocessor);
  models.encoder = load(precision.encoderModelName());
  models.cifAlphas = load(ModelNames::ParaformerZh::cifAlphas);
  models.decoder = load(precision.decoderModelName());
  const auto pieces = paraformerFixturePieces();
  // The ids come from the same piece list that vocab.json is written from; the file itself is not
  // read here.
  for (std::size_t i = 0; i < pieces.size(); ++i) models.vocabulary[static_cast<int>(i)] = pieces[i];
  return models;
}

}  // namespace sonarelle::testing
