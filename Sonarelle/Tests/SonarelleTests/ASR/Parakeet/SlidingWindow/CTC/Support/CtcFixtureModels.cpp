/*
 * Builds small CTC models whose answers can be worked out by hand, with a matching vocabulary,
 * tokenizer and audio. The audio writer gives each frame a constant level, the mel model reduces
 * the frame to its maximum, and the encoder turns that level into logits that peak at the chosen
 * class. These steps agree only while they share the frame size, the frame count and the blank id.
 * Both JSON files come from one list of pieces, so their ids cannot drift apart. A recording
 * wrapper shows tests what a model was given.
 */
#include "CtcFixtureModels.h"

#include <cstdint>
#include <fstream>
#include <map>

#include "ModelRuntime/Builder/ModelBuilder.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLMultiArray.h"

namespace sonarelle::testing {

namespace {

namespace fs = std::filesystem;
using platform::mil::BuilderValue;
using platform::mil::DataType;
using platform::mil::ModelBuilder;
using platform::mil::ModelFunctionBuilder;

constexpr int kWindow = 240000;
// 187 frames would hold only 238,799 samples, so 188 are needed to cover the window, with 76
// samples left to pad.
constexpr int kPaddedWindow = kCtcFixtureFrames * kCtcFixtureFrameSamples;  // 240,076

BuilderValue reshape(ModelFunctionBuilder& f, const BuilderValue& x, std::vector<int32_t> shape) {
  return f.op("reshape", {{"x", x}, {"shape", f.ints(shape)}});
}

BuilderValue cast(ModelFunctionBuilder& f, const BuilderValue& x, const char* type) {
  return f.op("cast", {{"x", x}, {"dtype", f.text(type)}});
}

void writeText(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The 20 pieces, by id.
const std::vector<std::string>& pieces() {
  // The position is the token id, and CtcFixtureTerms depends on it: "▁kel" must stay at 14 and
  // "so" at 15. Reordering the list changes the ids in both JSON files.
  static const std::vector<std::string> list{
      "<unk>", "\u2581", "a", "c", "e", "k", "l", "n", "o", "r",
      "s", "t", "\u2581k", "el", "\u2581kel", "so", "\u2581or", "ca", "\u2581t", "ern"};
  return list;
}

// Does no escaping, which is enough because no piece or merge contains a quote or a backslash.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

void writeCtcMelSpectrogram(const fs::path& model, const CtcMelOptions& options) {
  ModelBuilder builder;
  auto& f = builder.function();
  const std::vector<int64_t> audioShape =
      options.rank1Audio ? std::vector<int64_t>{kWindow} : std::vector<int64_t>{1, kWindow};
  auto audio = f.input("audio", options.float16Audio ? DataType::fp16 : DataType::fp32, audioShape);
  auto length = f.input("audio_length", DataType::int32, {1});
  // From here on the graph is the same for both element types, and the reshape after it does the
  // same for the two input ranks.
  auto x = options.float16Audio ? cast(f, audio, "fp32") : audio;
  x = reshape(f, x, {1, kWindow});
  // The list gives the padding before and after each axis, so only the end of the sample axis
  // grows, by 76 zeros. The next reshape needs exactly 188 × 1,277 values.
  x = f.op("pad", {{"x", x}, {"pad", f.ints({0, 0, 0, kPaddedWindow - kWindow})}});
  x = reshape(f, x, {1, kCtcFixtureFrames, kCtcFixtureFrameSamples});
  // A maximum, not a mean, so a frame that is partly zeros keeps its level: the last one has 1,201
  // real samples and 76 padded ones.
  x = f.op("reduce_max", {{"x", x}, {"axes", f.ints({2})}, {"keep_dims", f.boolean(false)}});
  f.output(reshape(f, x, {1, 1, kCtcFixtureFrames}), "melspectrogram_features");
  if (options.melLengthOutput) {
    // Adding 1,276 before the floor division rounds up: 1,277 samples give 1 frame, 1,278 give 2,
    // and 0 give 0.
    auto rounded = f.op("add", {{"x", length}, {"y", f.scalar(kCtcFixtureFrameSamples - 1)}});
    f.output(f.op("floor_div", {{"x", rounded}, {"y", f.scalar(kCtcFixtureFrameSamples)}}),
             "mel_length");
  }
  fs::create_directories(model.parent_path());
  if (options.package) {
    builder.writePackage(model.string());
  } else {
    builder.write(model.string());
  }
}

void writeCtcAudioEncoder(const fs::path& model, const CtcEncoderOptions& options) {
  ModelBuilder builder;
  auto& f = builder.function();
  const int classes = options.classes;
  const int blank = classes - 1;
  auto mel = f.input("melspectrogram_features", DataType::fp32, {1, 1, kCtcFixtureFrames});
  // Declared so that callers can pass it; the logits do not depend on it.
  f.input("mel_length", DataType::int32, {1});
  auto scale = f.input("input_1", DataType::fp16, {1, 1, 1, 1});
  std::vector<float> offsets(static_cast<std::size_t>(classes));
  // With 21 classes the offsets run from -20 for class 0 to 0 for the blank.
  for (int k = 0; k < classes; ++k) offsets[static_cast<std::size_t>(k)] = static_cast<float>(k - blank);
  // The shapes [1, 188, 1] and [1, 1, V] broadcast to one distance per frame and class. A level of
  // 0.06 becomes 6, which cancels the offset -6 of class 14; classes 13 and 15 are then 1 away and
  // get the logit -4.
  auto levels = f.op("mul", {{"x", reshape(f, mel, {1, kCtcFixtureFrames, 1})}, {"y", f.scalar(100.0f)}});
  auto distance = f.op("add", {{"x", levels}, {"y", f.floats(DataType::fp32, {1, 1, classes}, offsets, "class_offsets")}});
  auto logits = f.op("mul", {{"x", f.op("square", {{"x", distance}})}, {"y", f.scalar(-4.0f)}});
  // A scale of 1 keeps the logits as they are, while 0 would make all classes equal. The cast is
  // needed because this input is Float16 and the logits are Float32.
  logits = f.op("mul", {{"x", logits}, {"y", reshape(f, cast(f, scale, "fp32"), {1, 1, 1})}});
  switch (options.layout) {
    case CtcEncoderOptions::Layout::rank3:
      break;
    case CtcEncoderOptions::Layout::rank4:
      // Classes must come before frames in memory first; a reshape alone would keep the old order
      // and mix the two axes.
      logits = f.op("transpose", {{"x", logits}, {"perm", f.ints({0, 2, 1})}});
      logits = reshape(f, logits, {1, classes, 1, kCtcFixtureFrames});
      break;
    case CtcEncoderOptions::Layout::rank2:
      logits = reshape(f, logits, {kCtcFixtureFrames, classes});
      break;
  }
  // Cast last, so all variants do their arithmetic in Float32 and differ only in the output type.
  if (options.float16Output) logits = cast(f, logits, "fp16");
  f.output(logits, options.rawOutput ? "ctc_head_raw_output" : "ctc_head_output");
  fs::create_directories(model.parent_path());
  builder.write(model.string());
}

// Maps each id, as a decimal string, to its piece. The blank gets no entry, so there are 20
// entries for the encoder's 21 default classes.
std::string ctcFixtureVocabularyJson() {
  std::string json = "{";
  for (std::size_t id = 0; id < pieces().size(); ++id) {
    if (id > 0) json += ", ";
    json += quoted(std::to_string(id)) + ": " + quoted(pieces()[id]);
  }
  return json + "}";
}

std::string ctcFixtureTokenizerJson() {
  std::string vocab;
  for (std::size_t id = 0; id < pieces().size(); ++id) {
    if (id > 0) vocab += ", ";
    vocab += quoted(pieces()[id]) + ": " + std::to_string(id);
  }
  // The order is the merge priority. "▁kelso" becomes "▁k", "el", "▁kel" and "so", ids 14 and 15.
  // "▁o" and "er" have no id of their own; they are only steps towards "▁or" and "ern".
  const std::vector<std::string> merges{"\u2581 k", "e l", "\u2581k el", "s o", "\u2581 o",
                                        "\u2581o r", "c a", "\u2581 t", "e r", "er n"};
  std::string mergeList;
  for (std::size_t i = 0; i < merges.size(); ++i) {
    if (i > 0) mergeList += ", ";
    mergeList += quoted(merges[i]);
  }
  return R"({"version": "1.0", "added_tokens": [{"id": 0, "content": "<unk>", "special": true}],)"
         R"( "model": {"type": "BPE", "vocab": {)" +
         vocab + "}, \"merges\": [" + mergeList + "]}}";
}

// The two JSON files hold the same 20 pieces whatever number of classes the encoder options ask
// for.
void writeCtcModelFolder(const fs::path& folder, const CtcMelOptions& mel,
                         const CtcEncoderOptions& encoder) {
  writeCtcMelSpectrogram(folder / "MelSpectrogram.mlmodelc", mel);
  writeCtcAudioEncoder(folder / "AudioEncoder.mlmodelc", encoder);
  writeText(folder / "vocab.json", ctcFixtureVocabularyJson());
  writeText(folder / "tokenizer.json", ctcFixtureTokenizerJson());
}

// The blank id must be the one of the encoder that will hear the audio, since levels are measured
// from it. 188 full frames make 240,076 samples, 76 more than the mel model's window, so filling
// the window exactly takes a sampleCount of 240,000.
std::vector<float> ctcFixtureAudio(const std::vector<int>& classesPerFrame, int blankId,
                                   int sampleCount) {
  const std::size_t frameSamples = kCtcFixtureFrameSamples;
  std::vector<float> samples(classesPerFrame.size() * frameSamples, 0.0f);
  for (std::size_t t = 0; t < classesPerFrame.size(); ++t) {
    const int k = classesPerFrame[t];
    // With blank 20, class 14 gives (20 - 14) / 100 = 0.06.
    const float level = k >= 0 && k < blankId ? static_cast<float>(blankId - k) / 100.0f : 0.0f;
    std::fill_n(samples.begin() + static_cast<std::ptrdiff_t>(t * frameSamples), frameSamples, level);
  }
  if (sampleCount >= 0) samples.resize(static_cast<std::size_t>(sampleCount), 0.0f);
  return samples;
}

// The base class is built before inner_, so the pointer is read for its description and
// configuration before it is moved from.
RecordingModel::RecordingModel(std::shared_ptr<platform::MLModel> inner)
    : MLModelDouble(inner->modelDescription(), inner->configuration()), inner_(std::move(inner)) {
  setHandler([this](const Call& call) {
    std::vector<RecordedInput> inputs;
    for (const std::string& name : call.input.featureNames()) {
      const std::shared_ptr<platform::MLMultiArray> array =
          call.input.featureValue(name)->multiArrayValue();
      // Features that are not arrays are left out of the record but still reach the inner model.
      if (!array) continue;
      inputs.push_back({name, array->dataType(), array->shape(),
                        array->count() > 0 ? (*array)[0] : 0.0});
    }
    {
      // Held only for the append, so predictions can overlap. The record is made before forwarding
      // and therefore stays even if the inner model throws.
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(inputs));
    }
    const std::shared_ptr<platform::MLFeatureProvider> output = inner_->prediction(call.input);
    std::map<std::string, platform::MLFeatureValue> features;
    for (const std::string& name : output->featureNames()) features[name] = *output->featureValue(name);
    return features;
  });
}

std::vector<std::vector<RecordedInput>> RecordingModel::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace sonarelle::testing
