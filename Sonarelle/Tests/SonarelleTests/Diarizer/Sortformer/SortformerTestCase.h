// Shared pieces of the Sortformer tests: the small test geometry, fixture models written once
// per process, loaded diarizers, and log helpers.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Diarizer/Sortformer/SortformerConfig.h"
#include "Diarizer/Sortformer/SortformerDiarizer.h"
#include "Diarizer/Sortformer/SortformerModels.h"
#include "Logging/LogCapture.h"
#include "ModelRuntimeTestSupport/FaultInjectingModel.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLFeatureProvider.h"
#include "ModelRuntime/MLFeatureValue.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLMultiArray.h"
#include "SortformerFixtureModel.h"
#include "TemporaryDirectory.h"

namespace sonarelle::testing {

using ModelNames::Sortformer::ModelPrecision;
using ModelNames::Sortformer::Variant;

// A geometry small enough to reason about frame by frame: core 2, left 1, right 2, FIFO 4,
// cache 16 (the least the silence slots allow), period 3.
inline SortformerConfig smallConfig() {
  return SortformerConfig(std::nullopt, ModelPrecision::fp16, 2, 1, 2, 4, 16, 3);
}

// A directory for the whole test process, removed at exit.
inline const platform::testing::TemporaryDirectory& processDirectory() {
  static const platform::testing::TemporaryDirectory directory;
  return directory;
}

// The fixture model of `config`'s geometry (with the given memory shift), written once per
// process.
inline SortformerModels fixtureModels(const SortformerConfig& config, float memoryShift = 0) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<platform::MLModel>> models;
  const std::string key = std::to_string(config.chunkMelFrames()) + "-" +
                          std::to_string(config.fifoLen) + "-" +
                          std::to_string(config.spkcacheLen) + "-" + std::to_string(memoryShift);
  std::lock_guard lock(mutex);
  auto found = models.find(key);
  if (found == models.end()) {
    SortformerFixtureOptions options;
    options.memoryShift = memoryShift;
    const std::filesystem::path directory = processDirectory() / std::to_string(models.size());
    found = models.emplace(key, loadSortformerFixtureModels(directory, config, options).mainModel())
                .first;
  }
  return SortformerModels(config, found->second, 0);
}

inline std::shared_ptr<SortformerDiarizer> loadedDiarizer(
    const SortformerConfig& config = SortformerConfig::default_(),
    const DiarizerTimelineConfig& timelineConfig = DiarizerTimelineConfig::sortformerDefault(),
    float memoryShift = 0) {
  auto diarizer = std::make_shared<SortformerDiarizer>(config, timelineConfig);
  diarizer->initialize(fixtureModels(config, memoryShift));
  return diarizer;
}

using Features = std::map<std::string, platform::MLFeatureValue>;

// An output transform that lets `change` edit every prediction's outputs by name.
inline platform::FaultInjectingModel::OutputTransform rewriting(
    std::function<void(Features&)> change) {
  return [change](std::shared_ptr<platform::MLFeatureProvider> output) {
    Features features;
    for (const std::string& name : output->featureNames())
      features.emplace(name, *output->featureValue(name));
    change(features);
    return std::static_pointer_cast<platform::MLFeatureProvider>(
        std::make_shared<platform::MLDictionaryFeatureProvider>(features));
  };
}

// A one-element Int32 array holding `value`.
inline std::shared_ptr<platform::MLMultiArray> int32Scalar(int value) {
  auto array = platform::MLMultiArray::make({1}, platform::MLMultiArrayDataType::int32);
  (*array)[0] = value;
  return array;
}

// A diarizer over `model`, which answers for `config`'s geometry.
inline std::shared_ptr<SortformerDiarizer> diarizerOver(const SortformerConfig& config,
                                                        std::shared_ptr<platform::MLModel> model) {
  auto diarizer = std::make_shared<SortformerDiarizer>(config);
  diarizer->initialize(SortformerModels(config, std::move(model), 0));
  return diarizer;
}

// RecordingModel passes predictions to the model it wraps and keeps each call's valid mel frames
// ("chunk" up to "chunk_lengths") and its cache and FIFO lengths.
class RecordingModel : public platform::MLModel {
 public:
  explicit RecordingModel(std::shared_ptr<platform::MLModel> inner)
      : MLModel(inner->modelDescription(), inner->configuration()), inner_(std::move(inner)) {}

  std::vector<std::vector<float>> chunks() const {
    std::lock_guard lock(mutex_);
    return chunks_;
  }
  // (spkcache_lengths, fifo_lengths) of each call.
  std::vector<std::pair<int, int>> memoryLengths() const {
    std::lock_guard lock(mutex_);
    return memoryLengths_;
  }

 protected:
  std::shared_ptr<platform::MLFeatureProvider> predict(
      const platform::MLFeatureProvider& input, platform::MLState*,
      const platform::MLPredictionOptions& options) override {
    const auto chunk = input.featureValue("chunk")->multiArrayValue();
    const int frames =
        static_cast<int>((*input.featureValue("chunk_lengths")->multiArrayValue())[0]);
    const auto* values = static_cast<const float*>(chunk->dataPointer());
    {
      std::lock_guard lock(mutex_);
      chunks_.emplace_back(
          values, values + static_cast<std::size_t>(frames) * SortformerConfig::melFeatures);
      memoryLengths_.emplace_back(
          static_cast<int>((*input.featureValue("spkcache_lengths")->multiArrayValue())[0]),
          static_cast<int>((*input.featureValue("fifo_lengths")->multiArrayValue())[0]));
    }
    return inner_->prediction(input, options);
  }

 private:
  std::shared_ptr<platform::MLModel> inner_;
  mutable std::mutex mutex_;
  std::vector<std::vector<float>> chunks_;
  std::vector<std::pair<int, int>> memoryLengths_;
};

// The messages logged under `category`, in order.
inline std::vector<std::string> messagesOf(const platform::LogCapture& capture,
                                           const std::string& category) {
  std::vector<std::string> lines;
  for (const auto& record : capture.records()) {
    if (record.category == category) lines.push_back(record.message);
  }
  return lines;
}

inline std::size_t countOf(const std::vector<std::string>& lines, const std::string& prefix) {
  std::size_t count = 0;
  for (const auto& line : lines) count += line.starts_with(prefix) ? 1 : 0;
  return count;
}

// Finalized segments of every slot as (slot, start, end), in slot order.
struct SlotSegment {
  std::int64_t slot;
  std::int64_t start;
  std::int64_t end;
  bool operator==(const SlotSegment&) const = default;
};

inline std::vector<SlotSegment> finalizedSegments(const DiarizerTimeline& timeline) {
  std::vector<SlotSegment> result;
  for (const auto& [slot, speaker] : timeline.speakers()) {
    for (const DiarizerSegment& segment : speaker->finalizedSegments()) {
      result.push_back({slot, segment.startFrame, segment.endFrame});
    }
  }
  return result;
}

inline std::vector<SlotSegment> tentativeSegments(const DiarizerTimeline& timeline) {
  std::vector<SlotSegment> result;
  for (const auto& [slot, speaker] : timeline.speakers()) {
    for (const DiarizerSegment& segment : speaker->tentativeSegments()) {
      result.push_back({slot, segment.startFrame, segment.endFrame});
    }
  }
  return result;
}

inline void PrintTo(const SlotSegment& segment, std::ostream* out) {
  *out << "slot " << segment.slot << " [" << segment.start << ", " << segment.end << ")";
}

}  // namespace sonarelle::testing
