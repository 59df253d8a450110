/*
 * Runs the recurrent model over fixed-size chunks and derives whole-array scores, speech segments
 * and stream events from that single step. Every scoring path ends in processChunk, which shapes
 * the audio, takes the lock and lets runModelLocked fill the shared input arrays and copy the
 * outputs out. Whole arrays feed each result's state into the next chunk, while a stream's caller
 * carries it between calls. Segmentation works afterwards on the collected probabilities alone,
 * and both the segments in seconds and the audio slices come from the same clamped sample ranges.
 */
#include "VAD/VadManager.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "Foundation/Directories.h"
#include "Foundation/NumberFormatting.h"
#include "Foundation/UnicodeText.h"
#include "ModelNames/AuxiliaryModelNames.h"
#include "ModelNames/Repo.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLMultiArray.h"
#include "Shared/Download/DownloadConfig.h"
#include "Shared/Download/ModelHub.h"
#include "VAD/SpeechRangeDetection.h"
#include "VAD/StreamingDecision.h"
#include "VAD/VadError.h"

namespace sonarelle {

namespace {

using Clock = std::chrono::steady_clock;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

// 64 context samples plus 4,096 chunk samples give the 4,160 values of one audio input row.
constexpr int kAudioInputLength = VadState::contextLength + VadManager::chunkSize;

// Needs a start from the same steady clock, which changes of the system time do not move.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Keeps the name the array was really found under, so that a length error can report it even after
// a match by substring.
struct FoundOutput {
  std::string name;
  std::shared_ptr<MLMultiArray> array;
};

// The output named exactly like a candidate, else the first feature, in the provider's order,
// whose lower-cased name contains a candidate; a match that holds no array passes the search on
// to the next candidate.
std::optional<FoundOutput> findOutput(const platform::MLFeatureProvider& provider,
                                      std::initializer_list<const char*> candidates) {
  // All exact names are tried before any substring, so "vad_output" wins over a longer name that
  // merely contains it.
  for (const char* candidate : candidates) {
    const std::optional<platform::MLFeatureValue> value = provider.featureValue(candidate);
    if (value && value->multiArrayValue()) return FoundOutput{candidate, value->multiArrayValue()};
  }
  // The set iterates in sorted order, so when several names contain the candidate the same one is
  // chosen on every call.
  const std::set<std::string> names = provider.featureNames();
  for (const char* candidate : candidates) {
    const std::string wanted = platform::UnicodeText::lowercased(candidate);
    for (const std::string& name : names) {
      if (platform::UnicodeText::lowercased(name).find(wanted) == std::string::npos) continue;
      const std::optional<platform::MLFeatureValue> value = provider.featureValue(name);
      if (value && value->multiArrayValue()) return FoundOutput{name, value->multiArrayValue()};
      break;
    }
  }
  return std::nullopt;
}

// The first `count` elements in row-major order, whatever their type and layout.
std::vector<float> leadingValues(const FoundOutput& output, int count) {
  const MLMultiArray& array = *output.array;
  // Checked before reading, because the loop below indexes up to count - 1. A longer array is
  // accepted and its remaining values are ignored.
  if (array.count() < count) {
    throw VadError::modelProcessingFailed(output.name + " holds " + std::to_string(array.count()) +
                                          " values, expected " + std::to_string(count));
  }
  std::vector<float> values(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) values[static_cast<std::size_t>(i)] = static_cast<float>(array[i]);
  return values;
}

// All-zero bytes are 0.0f in Float32, so a byte fill is enough for the input arrays.
void clear(MLMultiArray& array) { std::memset(array.dataPointer(), 0, array.byteCount()); }

// Copies at most `limit` values into a pooled (dense Float32) array from element `offset` on.
void copyInto(MLMultiArray& array, std::size_t offset, std::span<const float> values, std::size_t limit) {
  // The limit keeps an oversized vector from running past its part of the array, and a shorter one
  // leaves the rest as it was. The count test avoids calling memcpy with the null pointer an empty
  // span may hold.
  const std::size_t count = std::min(values.size(), limit);
  if (count > 0) std::memcpy(static_cast<float*>(array.dataPointer()) + offset, values.data(), count * sizeof(float));
}

}  // namespace

VadManager::VadManager(const VadConfig& config, const DownloadProgressHandler& progressHandler)
    : config_(config) {
  loadModel(platform::applicationSupportDirectory() / "Sonarelle", progressHandler);
}

VadManager::VadManager(const VadConfig& config, const std::filesystem::path& modelDirectory,
                       const DownloadProgressHandler& progressHandler)
    : config_(config) {
  loadModel(modelDirectory, progressHandler);
}

VadManager::VadManager(const VadConfig& config, std::shared_ptr<platform::MLModel> vadModel)
    : config_(config), vadModel_(std::move(vadModel)) {
  logger_.info("VAD initialized with provided model");
}

// Runs only from the two loading constructors, so a throw here leaves no manager behind. The base
// directory must come without "Models", which is appended here.
void VadManager::loadModel(const std::filesystem::path& baseDirectory,
                           const DownloadProgressHandler& progressHandler) {
  const Clock::time_point start = Clock::now();
  const std::set<std::string>& names = ModelNames::VAD::requiredModels();
  const ModelHub::LoadedModels loaded = ModelHub::loadModels(
      Repo::vad, std::vector<std::string>(names.begin(), names.end()), baseDirectory / "Models",
      config_.computeUnits, std::nullopt, DownloadConfig::default_(), progressHandler);
  const auto found = loaded.find(std::string(ModelNames::VAD::sileroVadFile));
  // A missing entry and a null entry both count as failure, so a loading constructor cannot finish
  // without a model.
  if (found == loaded.end() || found->second == nullptr) {
    logger_.error("Failed to load VAD model from downloaded models");
    throw VadError(VadError::Kind::modelLoadingFailed);
  }
  vadModel_ = found->second;
  logger_.info("VAD model loaded successfully");
  // The logged time covers the whole hub call, including a download when one was needed.
  logger_.info("VAD system initialized in " + platform::NumberFormatting::formatFixed(secondsSince(start), 2) + "s");
}

// Shapes the chunk to exactly 4,096 samples before the model sees it. With 1,000 samples, entries
// 1,000 to 4,095 repeat sample 999; with 5,000, the last 904 are dropped.
VadResult VadManager::processChunk(std::span<const float> chunk,
                                   const std::optional<VadState>& inputState) {
  // vadModel_ is assigned only during construction, so it is read here before the lock is taken.
  if (vadModel_ == nullptr) throw VadError(VadError::Kind::notInitialized);
  // Started before the lock, so the reported processing time includes waiting for another caller's
  // step.
  const Clock::time_point start = Clock::now();
  // Left uninitialised on purpose: the copy and the fill below together write every element.
  std::array<float, chunkSize> fixed;
  const std::size_t kept = std::min<std::size_t>(chunk.size(), chunkSize);
  std::copy_n(chunk.begin(), kept, fixed.begin());
  std::fill(fixed.begin() + static_cast<std::ptrdiff_t>(kept), fixed.end(), chunk.empty() ? 0.0f : chunk[kept - 1]);
  // Taken from the shaped chunk, entries 4,032 to 4,095, so after a short chunk the next context
  // can consist of padding.
  std::vector<float> nextContext(fixed.end() - VadState::contextLength, fixed.end());

  ModelOutput output;
  {
    // The lock can be released right after the run, because the output holds its own vectors and
    // no longer refers to the pooled arrays.
    std::lock_guard lock(mutex_);
    // Built once, on first use, and shared by all managers; it is const, so no step can alter it.
    static const VadState kInitial = VadState::initial();
    output = runModelLocked(fixed, inputState ? *inputState : kInitial);
  }
  // The comparison includes the threshold itself: 0.85 against 0.85 is active.
  const bool active = output.probability >= config_.defaultThreshold;
  return VadResult(output.probability, active, secondsSince(start),
                   VadState(std::move(output.hiddenState), std::move(output.cellState), std::move(nextContext)));
}

// The caller must hold mutex_ for the whole call, since the three input arrays are requested under
// fixed names and refilled on each step. The order is clear, fill, predict, then copy the outputs
// into vectors.
VadManager::ModelOutput VadManager::runModelLocked(std::span<const float, chunkSize> chunk,
                                                   const VadState& state) {
  try {
    const auto audio = memoryOptimizer_.getPooledBuffer("vad_audio_input", {1, kAudioInputLength}, MLMultiArrayDataType::float32);
    const auto hidden = memoryOptimizer_.getPooledBuffer("vad_hidden_state", {1, VadState::stateLength}, MLMultiArrayDataType::float32);
    const auto cell = memoryOptimizer_.getPooledBuffer("vad_cell_state", {1, VadState::stateLength}, MLMultiArrayDataType::float32);
    // Clearing comes before copying, so a context or state vector shorter than its array ends in
    // zeros and not in values left by an earlier step.
    for (MLMultiArray* array : {audio.get(), hidden.get(), cell.get()}) clear(*array);
    // The context takes elements 0 to 63 and the chunk follows from 64, keeping the samples in
    // time order.
    copyInto(*audio, 0, state.context(), VadState::contextLength);
    copyInto(*audio, VadState::contextLength, chunk, chunkSize);
    copyInto(*hidden, 0, state.hiddenState(), VadState::stateLength);
    copyInto(*cell, 0, state.cellState(), VadState::stateLength);

    const platform::MLDictionaryFeatureProvider input({
        {"audio_input", platform::MLFeatureValue(audio)},
        {"hidden_state", platform::MLFeatureValue(hidden)},
        {"cell_state", platform::MLFeatureValue(cell)},
    });
    const std::shared_ptr<platform::MLFeatureProvider> result = vadModel_->prediction(input);

    // All three outputs must be present before any is read, so a step yields a full result or
    // throws.
    const std::optional<FoundOutput> probability = findOutput(*result, {"vad_output"});
    if (!probability) {
      logger_.error("No vad output found");
      throw VadError::modelProcessingFailed("No VAD output");
    }
    const std::optional<FoundOutput> newHidden = findOutput(*result, {"new_hidden_state"});
    if (!newHidden) {
      logger_.error("No new hidden state output found");
      throw VadError::modelProcessingFailed("No new hidden state output");
    }
    const std::optional<FoundOutput> newCell = findOutput(*result, {"new_cell_state"});
    if (!newCell) {
      logger_.error("No new cell state output found");
      throw VadError::modelProcessingFailed("No new cell state output");
    }
    ModelOutput output;
    output.probability = leadingValues(*probability, 1).front();
    output.hiddenState = leadingValues(*newHidden, VadState::stateLength);
    output.cellState = leadingValues(*newCell, VadState::stateLength);
    return output;
  } catch (const platform::Error& error) {
    // Both handlers log and then throw the same kind, so callers need to handle only
    // modelProcessingFailed for errors from the model run.
    logger_.error("Model processing failed: " + error.errorDescription());
    throw VadError::modelProcessingFailed(error.errorDescription());
  } catch (const std::exception& error) {
    logger_.error("Model processing failed: " + std::string(error.what()));
    throw VadError::modelProcessingFailed(error.what());
  }
}

std::vector<VadResult> VadManager::processAudioSamples(std::span<const float> samples) {
  std::vector<VadResult> results;
  // Rounds up to whole chunks: 10,000 samples give 14,095 / 4,096 = 3, for chunks of 4,096, 4,096
  // and 1,808.
  results.reserve((samples.size() + chunkSize - 1) / chunkSize);
  std::optional<VadState> state = VadState::initial();
  for (std::size_t offset = 0; offset < samples.size(); offset += chunkSize) {
    // The lock is taken anew for each chunk, so steps of other callers may run in between; the
    // state is local, so the sequences do not mix.
    results.push_back(processChunk(samples.subspan(offset, std::min<std::size_t>(chunkSize, samples.size() - offset)), state));
    // The next chunk must start from this state, as the model otherwise loses what it has heard so
    // far.
    state = results.back().outputState();
  }
  return results;
}

std::vector<VadResult> VadManager::process(std::span<const float> samples) {
  return processAudioSamples(samples);
}

std::vector<VadResult> VadManager::process(const platform::URL& url) {
  return processAudioSamples(audioConverter_.resampleAudioFile(url));
}

std::vector<VadResult> VadManager::process(const platform::AVAudioPCMBuffer& buffer) {
  return processAudioSamples(audioConverter_.resampleBuffer(buffer));
}

float VadManager::speechThreshold(const VadSegmentationConfig& config) const {
  // With a negative threshold of 0.35 and an offset of 0.15 speech starts at 0.5; 0.9 and 0.15
  // would give 1.05, which no probability reaches, hence the cap at 1.
  if (!config.negativeThreshold) return config_.defaultThreshold;
  return std::min(*config.negativeThreshold + config.negativeThresholdOffset, 1.0f);
}

std::vector<SpeechRangeDetection::SampleRange> VadManager::speechRanges(
    const std::vector<VadResult>& results, std::int64_t totalSamples,
    const VadSegmentationConfig& config) const {
  if (results.empty() || totalSamples <= 0) return {};
  std::vector<float> probabilities;
  probabilities.reserve(results.size());
  // Only the probabilities count here. isVoiceActive is ignored, because the segmentation
  // threshold can differ from the one it was set with.
  for (const VadResult& result : results) probabilities.push_back(result.probability());
  std::vector<SpeechRangeDetection::SampleRange> ranges = SpeechRangeDetection::detectSpeechSampleRanges(
      probabilities, totalSamples, speechThreshold(config), config);
  for (SpeechRangeDetection::SampleRange& range : ranges) {
    // The start is clamped first, as it is the lower bound for the end. With 10,000 samples, 9,000
    // to 12,288 becomes 9,000 to 10,000, and a range wholly past the end becomes empty but stays
    // in the list.
    range.start = std::clamp<std::int64_t>(range.start, 0, totalSamples);
    range.end = std::clamp<std::int64_t>(range.end, range.start, totalSamples);
  }
  return ranges;
}

std::vector<VadSegment> VadManager::segmentSpeech(const std::vector<VadResult>& results,
                                                  std::int64_t totalSamples,
                                                  const VadSegmentationConfig& config) const {
  std::vector<VadSegment> segments;
  for (const SpeechRangeDetection::SampleRange& range : speechRanges(results, totalSamples, config)) {
    // The cast to double keeps the fraction: sample 24,000 becomes 1.5 s, where integer division
    // would give 1.
    segments.emplace_back(static_cast<double>(range.start) / sampleRate,
                          static_cast<double>(range.end) / sampleRate);
  }
  return segments;
}

std::vector<VadSegment> VadManager::segmentSpeech(std::span<const float> samples,
                                                  const VadSegmentationConfig& config) {
  // Passes the real sample count, so padding in the last chunk cannot lengthen a segment: 10,000
  // samples fill three chunks of 12,288 in all, yet segments end by 10,000.
  return segmentSpeech(processAudioSamples(samples), static_cast<std::int64_t>(samples.size()), config);
}

std::vector<std::vector<float>> VadManager::segmentSpeechAudio(std::span<const float> samples,
                                                               const VadSegmentationConfig& config) {
  // Sliced at the ranges the segments are made of: seconds turned back into samples by
  // truncation would land one sample short for about one boundary in a hundred.
  std::vector<std::vector<float>> slices;
  const auto total = static_cast<std::int64_t>(samples.size());
  for (const SpeechRangeDetection::SampleRange& range : speechRanges(processAudioSamples(samples), total, config)) {
    // The clamped ranges keep both iterators inside the samples. An empty range still adds an
    // empty slice, so slices and segments match by index.
    slices.emplace_back(samples.begin() + range.start, samples.begin() + range.end);
  }
  return slices;
}

// Works on a new state built from the old one, so after an exception the caller can repeat the
// chunk with the state it still holds.
VadStreamResult VadManager::processStreamingChunk(std::span<const float> chunk,
                                                  const VadStreamState& state,
                                                  const VadSegmentationConfig& config,
                                                  bool returnSeconds, int timeResolution) {
  const VadResult step = processChunk(chunk, state.modelState);
  VadStreamResult result;
  // The model state comes from this step, while the trigger, the pending end and the sample
  // position carry over for advance to work on.
  result.state = VadStreamState(step.outputState(), state.triggered, state.tempEndSample, state.processedSamples);
  // Receives the plain default threshold together with the config, not the result of
  // speechThreshold as segmentation does.
  result.event = StreamingDecision::advance(result.state, step.probability(), static_cast<std::int64_t>(chunk.size()),
                                            config_.defaultThreshold, config, returnSeconds, timeResolution);
  result.probability = step.probability();
  return result;
}

}  // namespace sonarelle
