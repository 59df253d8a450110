/*
 * Builds small computation graphs op by op, writes them as model directories and assembles them
 * with a vocabulary into a loadable folder. The graphs do plain arithmetic, so an audio sample
 * travels unchanged through mel and encoder to the joint, which unpacks it into token, probability
 * and duration. The split and fused front ends share the same graph helpers and so compute the
 * same values. Writing and loading must use the same options, because both derive file names and
 * vocabulary from them.
 */
#include "TdtFixtureModels.h"

#include <algorithm>
#include <fstream>
#include <numeric>
#include <stdexcept>

#include "ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.h"
#include "Foundation/JSONWriter.h"
#include "ModelNames/AsrModelNames.h"
#include "ModelRuntime/Builder/ModelBuilder.h"
#include "ModelRuntime/MLModel.h"
#include "Shared/Download/RevisionMarker.h"
#include "TdtPlan.h"

namespace sonarelle::testing {

namespace {

namespace fs = std::filesystem;
using platform::mil::BuilderValue;
using platform::mil::DataType;
using platform::mil::ModelBuilder;
using platform::mil::ModelFunctionBuilder;

constexpr int kMelBins = 2;
constexpr int kProjection = TdtDecoderState::hiddenSize;

BuilderValue constant(ModelFunctionBuilder& f, float value) {
  return f.floats(DataType::fp32, {1, 1, 1}, {value});
}

// Element 0 of a rank-3 tensor, as [1, 1, 1].
BuilderValue firstElement(ModelFunctionBuilder& f, const BuilderValue& x) {
  return f.op("slice_by_index",
              {{"x", x}, {"begin", f.ints({0, 0, 0})}, {"end", f.ints({1, 1, 1})}});
}

BuilderValue binary(ModelFunctionBuilder& f, const char* op, const BuilderValue& x,
                    const BuilderValue& y) {
  return f.op(op, {{"x", x}, {"y", y}});
}

BuilderValue cast(ModelFunctionBuilder& f, const BuilderValue& x, const char* type) {
  return f.op("cast", {{"x", x}, {"dtype", f.text(type)}});
}

// "mel" [1, 2, S/160 + 1] from "audio_signal" [1, S]: sample 160·m of the audio with 160 zeros
// after it, in both bins.
BuilderValue melOf(ModelFunctionBuilder& f, const BuilderValue& audio, int windowSamples) {
  // The padding supplies the extra hop that the + 1 in the frame count needs: 240,000 + 160
  // samples reshape exactly into 1,501 rows of 160. Without it the element counts would not match.
  const int melFrames = fixtureMelFrames(windowSamples);
  auto padded = f.op("pad", {{"x", audio}, {"pad", f.ints({0, kFixtureMelHop})}});
  auto hops = f.op("reshape", {{"x", padded}, {"shape", f.ints({1, melFrames, kFixtureMelHop})}});
  auto first =
      f.op("slice_by_index",
           {{"x", hops}, {"begin", f.ints({0, 0, 0})}, {"end", f.ints({1, melFrames, 1})}});
  auto row = f.op("reshape", {{"x", first}, {"shape", f.ints({1, 1, melFrames})}});
  return f.op("concat", {{"values", std::vector<BuilderValue>{row, row}}, {"axis", f.scalar(1)}});
}

// "mel_length" = audio_length / 160 + 1.
BuilderValue melLengthOf(ModelFunctionBuilder& f, const BuilderValue& audioLength) {
  return binary(f, "add", binary(f, "floor_div", audioLength, f.scalar(kFixtureMelHop)),
                f.scalar(1));
}

// "encoder" from "mel" [1, 2, M]: channel 0 mel frame 8·t, channel 1 t, the rest 0.
BuilderValue encoderOf(ModelFunctionBuilder& f, const BuilderValue& mel, int melFrames, int width,
                       EncoderLayout layout) {
  // Channels 0 and 1 are always filled, and a smaller width would make the channel padding below
  // negative.
  if (width < 2) throw std::invalid_argument("a fixture encoder needs at least 2 channels");
  const int frames = fixtureEncoderFrames(melFrames);
  // Only bin 0 is sampled. A stride of 8 rounds the count up just as fixtureEncoderFrames does, so
  // the concat below lines up: 1,501 mel frames give 188, the last taken from mel frame 1,496.
  auto sampled = f.op("slice_by_index", {{"x", mel},
                                         {"begin", f.ints({0, 0, 0})},
                                         {"end", f.ints({1, 1, melFrames})},
                                         {"stride", f.ints({1, 1, kFixtureSubsampling})}});
  std::vector<float> index(static_cast<std::size_t>(frames));
  std::iota(index.begin(), index.end(), 0.0f);
  auto frameIndex = f.floats(DataType::fp32, {1, 1, frames}, index);
  auto channels = f.op("concat", {{"values", std::vector<BuilderValue>{sampled, frameIndex}},
                                  {"axis", f.scalar(1)}});
  auto hiddenMajor = f.op("pad", {{"x", channels}, {"pad", f.ints({0, 0, 0, width - 2, 0, 0})}});
  if (layout == EncoderLayout::hiddenMajor) return hiddenMajor;
  return f.op("transpose", {{"x", hiddenMajor}, {"perm", f.ints({0, 2, 1})}});
}

// "encoder_length" = (mel_length + 7) / 8.
BuilderValue encoderLengthOf(ModelFunctionBuilder& f, const BuilderValue& melLength) {
  // Adding 7 first rounds up, so a partly filled encoder frame still counts: a mel_length of 101
  // gives 108 / 8 = 13.
  return binary(f, "floor_div", binary(f, "add", melLength, f.scalar(kFixtureSubsampling - 1)),
                f.scalar(kFixtureSubsampling));
}

void addEncoderFunction(ModelFunctionBuilder& f, int width, EncoderLayout layout, int melFrames) {
  auto mel = f.input("mel", DataType::fp32, {1, kMelBins, melFrames});
  auto melLength = f.input("mel_length", DataType::int32, {1});
  f.output(encoderOf(f, mel, melFrames, width, layout), "encoder");
  f.output(encoderLengthOf(f, melLength), "encoder_length");
}

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary);
  file << text;
  // This catches a failed open too, since the stream then stays in its failed state and drops the
  // write.
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

int fixtureMelFrames(int windowSamples) {
  // melOf cuts the audio into whole hops, so any other size has no valid reshape. A window of 0
  // passes and gives one frame, made of padding alone.
  if (windowSamples % kFixtureMelHop != 0) {
    throw std::invalid_argument("a fixture window is a whole number of mel hops");
  }
  return windowSamples / kFixtureMelHop + 1;
}

int fixtureEncoderFrames(int melFrames) {
  return (melFrames + kFixtureSubsampling - 1) / kFixtureSubsampling;
}

const std::vector<EncoderFunction>& defaultEncoderFunctions() {
  // The lengths follow S / 160 + 1: windows of 240,000, 80,000 and 160,000 samples give 1,501, 501
  // and 1,001. Order matters, because the first entry becomes the default function.
  static const std::vector<EncoderFunction> functions{
      {"main", 1501}, {"enc_15000ms", 1501}, {"enc_5000ms", 501}, {"enc_10000ms", 1001}};
  return functions;
}

// The input shape is fixed at windowSamples, so shorter audio must be padded by the caller.
// audio_length then changes mel_length but not the mel itself.
void writeFixturePreprocessor(const fs::path& path, int windowSamples) {
  ModelBuilder builder;
  auto& f = builder.function();
  auto audio = f.input("audio_signal", DataType::fp32, {1, windowSamples});
  auto audioLength = f.input("audio_length", DataType::int32, {1});
  f.output(melOf(f, audio, windowSamples), "mel");
  f.output(melLengthOf(f, audioLength), "mel_length");
  builder.write(path.string());
}

void writeFixtureEncoder(const fs::path& path, int width, EncoderLayout layout, int melFrames) {
  ModelBuilder builder;
  addEncoderFunction(builder.function(), width, layout, melFrames);
  builder.write(path.string());
}

void writeFixtureMultiFunctionEncoder(const fs::path& path, int width, EncoderLayout layout,
                                      const std::vector<EncoderFunction>& functions) {
  if (functions.empty()) throw std::invalid_argument("a multi-function encoder needs functions");
  ModelBuilder builder;
  for (const EncoderFunction& function : functions) {
    addEncoderFunction(builder.function(function.name), width, layout, function.melFrames);
  }
  builder.setDefaultFunction(functions.front().name);
  builder.write(path.string());
}

void writeFixtureFusedPreprocessor(const fs::path& path, int width, EncoderLayout layout,
                                   int windowSamples) {
  ModelBuilder builder;
  auto& f = builder.function();
  auto audio = f.input("audio_signal", DataType::fp32, {1, windowSamples});
  auto audioLength = f.input("audio_length", DataType::int32, {1});
  const int melFrames = fixtureMelFrames(windowSamples);
  // The mel stays inside the graph and is not an output. The lengths chain the same way: an
  // audio_length of 16,000 gives 101 mel frames, then 13 encoder frames.
  f.output(encoderOf(f, melOf(f, audio, windowSamples), melFrames, width, layout), "encoder");
  f.output(encoderLengthOf(f, melLengthOf(f, audioLength)), "encoder_length");
  builder.write(path.string());
}

void writeFixturePredictionNetwork(const fs::path& path, int layers, ProjectionLayout layout) {
  ModelBuilder builder;
  auto& f = builder.function();
  auto targets = f.input("targets", DataType::int32, {1, 1});
  // Declared as an input only; no output depends on it.
  f.input("target_length", DataType::int32, {1});
  auto hIn = f.input("h_in", DataType::fp32, {layers, 1, kProjection});
  auto cIn = f.input("c_in", DataType::fp32, {layers, 1, kProjection});
  // The id becomes a float to share a tensor with the step count. Ids up to 2^24 stay exact in
  // Float32, which the joint's equality test relies on.
  auto token = f.op("reshape", {{"x", cast(f, targets, "fp32")}, {"shape", f.ints({1, 1, 1})}});
  // Reads the first element of layer 0 alone. Since h_out adds 1 to every element, feeding it back
  // raises this by 1 per call: a zero state gives 1, then 2.
  auto step = binary(f, "add", firstElement(f, hIn), f.scalar(1.0f));
  const bool onAxis1 = layout == ProjectionLayout::hiddenOnAxis1;
  auto parts = f.op("concat", {{"values", std::vector<BuilderValue>{token, step}},
                               {"axis", f.scalar(onAxis1 ? 1 : 2)}});
  // The pairs are before and after amounts for axes 0, 1 and 2, so the nonzero entry must sit on
  // the concat axis above to grow it from 2 to the full width.
  const std::vector<int32_t> padding = onAxis1
                                           ? std::vector<int32_t>{0, 0, 0, kProjection - 2, 0, 0}
                                           : std::vector<int32_t>{0, 0, 0, 0, 0, kProjection - 2};
  f.output(f.op("pad", {{"x", parts}, {"pad", f.ints(padding)}}), "decoder");
  f.output(binary(f, "add", hIn, f.scalar(1.0f)), "h_out");
  f.output(cIn, "c_out");
  builder.write(path.string());
}

// The graph has no branches: the token values and the blank values are both computed for every
// input, and `emits` selects between them at the end. Intermediate values must therefore stay
// valid even when the blank wins.
void writeFixtureJoint(const fs::path& path, int encoderWidth, int blankId, int topK) {
  ModelBuilder builder;
  auto& f = builder.function();
  auto encoderStep = f.input("encoder_step", DataType::fp32, {1, encoderWidth, 1});
  auto decoderStep = f.input("decoder_step", DataType::fp32, {1, kProjection, 1});
  auto value = firstElement(f, encoderStep);
  auto lastToken = firstElement(f, decoderStep);
  // code = 20·label + 4·bin + class, all exact in Float32.
  auto code =
      f.op("round", {{"x", binary(f, "mul", binary(f, "sub", value, constant(f, kPlanBaseValue)),
                                  constant(f, 1048576.0f))}});
  // With label 7, bin 2 and class 3 the code is 140 + 8 + 3 = 151: 151 / 20 floors to 7, the rest
  // is 11, 11 / 4 floors to 2, and 3 is left. This needs bins 0 to 4 and classes 0 to 3, so that
  // the rest stays below 20.
  auto label = f.op("floor", {{"x", binary(f, "real_div", code, constant(f, 20.0f))}});
  auto rest = binary(f, "sub", code, binary(f, "mul", label, constant(f, 20.0f)));
  auto bin = f.op("floor", {{"x", binary(f, "real_div", rest, constant(f, 4.0f))}});
  // Using floor keeps the class within 0 to 3 even for a negative code, and the gather below needs
  // that because it runs for blanks too. A value of 0 gives code −262,144, label −13,108, rest 16,
  // bin 4 and class 0.
  auto confidenceClass = binary(f, "sub", rest, binary(f, "mul", bin, constant(f, 4.0f)));
  auto isToken = binary(f, "greater_equal", value, constant(f, kPlanBaseValue));
  // Once its label has been fed to the prediction network, an encoder frame answers blank, so it
  // cannot emit that label again and again. A following frame with the same label is blank too
  // while that token is still the last one fed.
  auto repeats = binary(f, "equal", label, lastToken);
  auto emits = binary(f, "logical_and", isToken, f.op("logical_not", {{"x", repeats}}));
  auto select = [&](const BuilderValue& a, const BuilderValue& b) {
    return f.op("select", {{"cond", emits}, {"a", a}, {"b", b}});
  };
  auto table = f.floats(DataType::fp32, {4}, {kPlanConfidences.begin(), kPlanConfidences.end()});
  auto confidence =
      f.op("gather",
           {{"x", table}, {"indices", cast(f, confidenceClass, "int32")}, {"axis", f.scalar(0)}});
  auto chosen = select(label, constant(f, static_cast<float>(blankId)));
  f.output(cast(f, chosen, "int32"), "token_id");
  f.output(select(confidence, constant(f, 1.0f)), "token_prob");
  f.output(cast(f, select(bin, constant(f, 0.0f)), "int32"), "duration");
  if (topK > 0) {
    std::vector<float> offsets(static_cast<std::size_t>(topK));
    std::iota(offsets.begin(), offsets.end(), 0.0f);
    // The single chosen id broadcasts over the K offsets, so the ids are consecutive and not
    // limited to the vocabulary: a blank of 100 with K = 3 gives 100, 101 and 102.
    auto ids = binary(f, "add", chosen, f.floats(DataType::fp32, {1, 1, topK}, offsets));
    std::vector<float> logits(offsets.size());
    std::transform(offsets.begin(), offsets.end(), logits.begin(), [](float i) { return -i; });
    // Multiplying by 0 leaves the scores at 0, −1, −2 and so on whichever id was chosen, so the
    // chosen id ranks first.
    auto scores = binary(f, "add", binary(f, "mul", chosen, constant(f, 0.0f)),
                         f.floats(DataType::fp32, {1, 1, topK}, logits));
    f.output(cast(f, ids, "int32"), "top_k_ids");
    f.output(scores, "top_k_logits");
  }
  builder.write(path.string());
}

std::string defaultFixturePiece(int id) { return "\u2581w" + std::to_string(id); }

std::unordered_map<int, std::string> fixtureVocabulary(int size,
                                                       const std::map<int, std::string>& pieces) {
  std::unordered_map<int, std::string> vocabulary;
  vocabulary.reserve(static_cast<std::size_t>(size) + pieces.size());
  for (int id = 0; id < size; ++id) vocabulary.emplace(id, defaultFixturePiece(id));
  // Assignment replaces the default piece at an existing id and adds an entry for an id beyond the
  // size; emplace would keep the default.
  for (const auto& [id, piece] : pieces) vocabulary[id] = piece;
  return vocabulary;
}

std::unordered_map<int, std::string> fixtureVocabulary(const TdtModelSetOptions& options) {
  // Without a given size the ids end at blank id − 1, so the blank has no piece unless `pieces`
  // names it.
  return fixtureVocabulary(options.vocabularySize.value_or(options.version.blankId()),
                           options.pieces);
}

std::string vocabularyJSON(const std::unordered_map<int, std::string>& vocabulary,
                           VocabularyFormat format) {
  const std::map<int, std::string> ordered(vocabulary.begin(), vocabulary.end());
  platform::JSONWriter json(platform::JSONWriter::Options{.escapesSlashes = false});
  if (format == VocabularyFormat::object) {
    json.beginObject();
    for (const auto& [id, piece] : ordered) json.key(std::to_string(id)).string(piece);
    json.endObject();
    return json.text();
  }
  json.beginArray();
  // A position in the array is its id, so gaps must be filled: ids 0 and 3 give four strings, the
  // middle two empty. An empty vocabulary gives −1 here, so the loop writes nothing.
  const int last = ordered.empty() ? -1 : ordered.rbegin()->first;
  for (int id = 0; id <= last; ++id) {
    const auto piece = ordered.find(id);
    json.string(piece == ordered.end() ? "" : piece->second);
  }
  json.endArray();
  return json.text();
}

fs::path writeTdtModelSet(const fs::path& folder, const TdtModelSetOptions& options) {
  const AsrModelVersion version = options.version;
  const int width = version.encoderHiddenSize();
  fs::create_directories(folder);
  const fs::path preprocessor = folder / std::string(ModelNames::ASR::preprocessorFile);
  if (version.hasFusedEncoder()) {
    writeFixtureFusedPreprocessor(preprocessor, width, options.encoderLayout,
                                  options.windowSamples);
  } else {
    writeFixturePreprocessor(preprocessor, options.windowSamples);
    // The name is optional and is dereferenced here, so a version without a fused encoder must
    // have one for this precision.
    const fs::path encoder =
        folder / std::string(*version.encoderFileName(options.encoderPrecision));
    if (options.encoderFunctions.empty()) {
      writeFixtureEncoder(encoder, width, options.encoderLayout,
                          fixtureMelFrames(options.windowSamples));
    } else {
      // The functions bring their own mel lengths, while windowSamples sizes only the
      // preprocessor. A function fits this preprocessor's mel only if its melFrames equals
      // fixtureMelFrames(windowSamples).
      writeFixtureMultiFunctionEncoder(encoder, width, options.encoderLayout,
                                       options.encoderFunctions);
    }
  }
  writeFixturePredictionNetwork(folder / std::string(version.decoderFileName()),
                                version.decoderLayers(), options.projectionLayout);
  writeFixtureJoint(folder / std::string(version.jointFileName()), width, version.blankId(),
                    options.topK);
  writeText(folder / std::string(version.vocabularyFileName()),
            vocabularyJSON(fixtureVocabulary(options), options.vocabularyFormat));
  // The marker comes last, so a call that throws while writing a model or the vocabulary adds no
  // marker to the incomplete folder.
  if (options.writeRevisionMarker) RevisionMarker::write(folder, version.repo().revision());
  return folder;
}

// The vocabulary is rebuilt from the options and not read from the folder, so differing options
// would pair the models with the wrong pieces.
AsrModels loadTdtModelSet(const fs::path& folder, const TdtModelSetOptions& options) {
  const AsrModelVersion version = options.version;
  platform::MLModelConfiguration cpu;
  cpu.computeUnits = platform::MLComputeUnits::cpuOnly;
  auto load = [&](std::string_view name) {
    return platform::MLModel::load(folder / std::string(name), cpu);
  };
  std::shared_ptr<platform::MLModel> encoder;
  // A version with no encoder file leaves this pointer null.
  if (auto file = version.encoderFileName(options.encoderPrecision)) encoder = load(*file);
  return AsrModels{.encoder = encoder,
                   .preprocessor = load(ModelNames::ASR::preprocessorFile),
                   .decoder = load(version.decoderFileName()),
                   .joint = load(version.jointFileName()),
                   .ctcHead = nullptr,
                   .encoderLadder = {},
                   .configuration = cpu,
                   .vocabulary = fixtureVocabulary(options),
                   .version = version};
}

}  // namespace sonarelle::testing
