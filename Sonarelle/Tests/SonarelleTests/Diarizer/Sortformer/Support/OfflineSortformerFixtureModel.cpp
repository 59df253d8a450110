/*
 * Builds, loads and wraps small models that stand in for the offline Sortformer network. The graph
 * masks the mel frames past the valid length, averages each band group over each output frame and
 * turns the mean into a slot probability, so a test can work out the output by hand. Two wrappers
 * sit around a loaded model: one permutes and damps the slots from window to window, the other
 * logs what each window was fed. Both number windows by the order of calls, so a test that relies
 * on window numbers needs a fresh wrapper.
 */
#include "OfflineSortformerFixtureModel.h"

#include <atomic>
#include <map>

#include "ModelRuntime/Builder/ModelBuilder.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLFeatureValue.h"
#include "ModelRuntime/MLMultiArray.h"
#include "SortformerFixtureModel.h"

namespace sonarelle::testing {

namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using platform::mil::DataType;
using platform::mil::ModelBuilder;

constexpr int kBands = OfflineSortformerConfig::melFeatures;
constexpr int kSlots = OfflineSortformerConfig::numSpeakers;
constexpr int kSub = OfflineSortformerConfig::subsamplingFactor;
constexpr int kWindowFrames = OfflineSortformerConfig::windowOutputFrames;
// 384 output frames of 8 mel frames each make 3072.
constexpr int kWindowMel = kWindowFrames * kSub;

}  // namespace

std::filesystem::path writeOfflineSortformerFixtureModel(
    const std::filesystem::path& path, const OfflineSortformerFixtureOptions& options) {
  ModelBuilder builder;
  auto& f = builder.function();
  auto mel = f.input("mel", DataType::fp32, {1, kBands, kWindowMel});
  auto melLength = f.input("mel_length", DataType::int32, {1});

  auto melIndex = f.op(
      "range_1d", {{"start", f.scalar(0)}, {"end", f.scalar(kWindowMel)}, {"step", f.scalar(1)}});
  // Shaped [1, 1, 3072] so that the one mask over time broadcasts across the 128 bands.
  auto validMel = f.op("reshape", {{"x", f.op("less", {{"x", melIndex}, {"y", melLength}})},
                                   {"shape", f.ints({1, 1, kWindowMel})}});
  auto masked = f.op("select", {{"cond", validMel}, {"a", mel}, {"b", f.scalar(kFixtureSilence)}});
  // The input is band-major, so splitting 128 bands into 4 x 32 and 3072 frames into 384 x 8 keeps
  // neighbouring values together. Averaging over axes 2 and 4 then leaves [1, 4, 384], which still
  // has to be transposed to put frames before slots.
  auto grouped = f.op("reshape", {{"x", masked},
                                  {"shape", f.ints({1, kSlots, kBandGroupWidth, kWindowFrames, kSub})}});
  auto means = f.op("reduce_mean",
                    {{"x", grouped}, {"axes", f.ints({2, 4})}, {"keep_dims", f.boolean(false)}});
  auto frameMajor = f.op("transpose", {{"x", means}, {"perm", f.ints({0, 2, 1})}});
  // A fully silent group gives 2 * (-16.64 + 10) = -13.27, a probability near 0.000002 but not
  // exactly 0. The exact zeros come from the frame mask below.
  auto probabilities = f.op(
      "sigmoid",
      {{"x", f.op("mul", {{"x", f.op("sub", {{"x", frameMajor}, {"y", f.scalar(kFixtureThreshold)}})},
                          {"y", f.scalar(kFixtureGain)}})}});
  // First mel frame of each output frame: 0, 8, 16 and so on. With a mel_length of 9, frames 0 and
  // 1 are kept and frame 2, which starts at 16, is zeroed.
  auto frameStart = f.op("mul", {{"x", f.op("range_1d", {{"start", f.scalar(0)},
                                                         {"end", f.scalar(kWindowFrames)},
                                                         {"step", f.scalar(1)}})},
                                 {"y", f.scalar(kSub)}});
  auto validFrame = f.op("cast", {{"x", f.op("less", {{"x", frameStart}, {"y", melLength}})},
                                  {"dtype", f.text("fp32")}});
  auto predictions = f.op(
      "mul", {{"x", probabilities},
              {"y", f.op("reshape", {{"x", validFrame}, {"shape", f.ints({1, kWindowFrames, 1})}})}});
  // A slice can only shorten the output, so outputFrames must not exceed 384.
  if (options.outputFrames != kWindowFrames) {
    predictions = f.op("slice_by_index", {{"x", predictions},
                                          {"begin", f.ints({0, 0, 0})},
                                          {"end", f.ints({1, options.outputFrames, kSlots})}});
  }
  f.output(predictions, options.outputName);

  std::filesystem::create_directories(path.parent_path());
  if (path.extension() == ".mlmodelc") {
    builder.write(path.string());
  } else {
    builder.writePackage(path.string());
  }
  return path;
}

OfflineSortformerModels loadOfflineSortformerFixtureModels(
    const std::filesystem::path& directory, const OfflineSortformerConfig& config,
    const OfflineSortformerFixtureOptions& options) {
  // Frame count and output name are part of the file name, so variants can share a directory;
  // equal options write to the same path again.
  const std::filesystem::path path = writeOfflineSortformerFixtureModel(
      directory / ("offline-" + std::to_string(options.outputFrames) + "-" + options.outputName +
                   ".mlmodelc"),
      options);
  platform::MLModelConfiguration cpu;
  cpu.computeUnits = platform::MLComputeUnits::cpuOnly;
  return OfflineSortformerModels(config, platform::MLModel::load(path, cpu), 0);
}

// Window 0 returns the value unchanged; a damping of 0.5 in window 3 gives value * 0.125.
// rotatingSlots uses this same function, so a test that calls it gets the same rounding.
float dampedBy(float value, float damping, int window) {
  float factor = 1;
  for (int n = 0; n < window; ++n) factor *= damping;
  return value * factor;
}

std::shared_ptr<platform::FaultInjectingModel> rotatingSlots(
    std::shared_ptr<platform::MLModel> inner, float damping) {
  auto model = std::make_shared<platform::FaultInjectingModel>(std::move(inner));
  // Held by shared pointer so that copies of the lambda go on counting together; atomic so that
  // concurrent predictions draw different numbers.
  auto window = std::make_shared<std::atomic<int>>(0);
  model->setOutputTransform(platform::transformingArrays(
      [window, damping](const MLMultiArray& array) -> std::shared_ptr<MLMultiArray> {
        // The count advances once per array, so it equals the window number as long as an answer
        // carries a single array.
        const int shift = (*window)++;
        auto rotated = MLMultiArray::make(array.shape(), MLMultiArrayDataType::float32);
        // The flat index assumes slots vary fastest, 4 to a frame. With a shift of 5, slot 2 moves
        // to (2 + 5) % 4 = 3.
        for (int i = 0; i < array.count(); ++i) {
          const int frame = i / kSlots;
          const int slot = i % kSlots;
          (*rotated)[frame * kSlots + (slot + shift) % kSlots] =
              dampedBy(static_cast<float>(array[i]), damping, shift);
        }
        return rotated;
      }));
  return model;
}

// The base class is initialised before inner_, so inner can still be read there before it is moved
// away. Without an inner model the base gets default values.
OfflineWindowRecorder::OfflineWindowRecorder(std::shared_ptr<platform::MLModel> inner)
    : MLModel(inner ? inner->modelDescription() : platform::MLModelDescription(),
              inner ? inner->configuration() : platform::MLModelConfiguration()),
      inner_(std::move(inner)) {}

std::vector<OfflineWindowRecorder::Window> OfflineWindowRecorder::windows() const {
  std::lock_guard lock(mutex_);
  return windows_;
}

std::shared_ptr<platform::MLFeatureProvider> OfflineWindowRecorder::predict(
    const platform::MLFeatureProvider& input, platform::MLState*,
    const platform::MLPredictionOptions& options) {
  const auto mel = input.featureValue("mel")->multiArrayValue();
  Window window;
  window.melLength = static_cast<int>((*input.featureValue("mel_length")->multiArrayValue())[0]);
  const auto column = [&](int frame) {
    std::vector<float> values(kBands);
    for (int j = 0; j < kBands; ++j) values[j] = static_cast<float>((*mel)[{0, j, frame}]);
    return values;
  };
  // With no valid frame both vectors stay empty, and column() is not asked for frame -1.
  if (window.melLength > 0) {
    window.firstFrame = column(0);
    window.lastFrame = column(window.melLength - 1);
  }
  int index = 0;
  {
    // The index is read and the window stored under one lock, so concurrent calls get distinct
    // indices. The inner model runs after the lock is released, and its window stays recorded even
    // if it then fails.
    std::lock_guard lock(mutex_);
    index = static_cast<int>(windows_.size());
    windows_.push_back(std::move(window));
  }
  if (inner_) return inner_->prediction(input, options);
  auto predictions =
      MLMultiArray::make({1, kWindowFrames, kSlots}, MLMultiArrayDataType::float32);
  for (int i = 0; i < predictions->count(); ++i) (*predictions)[i] = constantOf(index);
  return std::make_shared<platform::MLDictionaryFeatureProvider>(
      std::map<std::string, platform::MLFeatureValue>{
          {"speaker_preds", platform::MLFeatureValue(predictions)}});
}

}  // namespace sonarelle::testing
