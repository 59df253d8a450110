/*
 * Turns stretches of audio into embedding vectors with two models run in sequence: the first maps
 * a window of samples to fbank features, the second maps those features plus per-frame weights to
 * a vector. The constructor checks both models' inputs and outputs and fixes the input shapes,
 * element counts and batch limit that later calls rely on. Spans in seconds become sample ranges,
 * are cut or split to fit a window, run through both models in batches, and come back as one
 * averaged vector per span. Single-item calls go through the batch runners, so they get the same
 * checks and recentring.
 */
#include "Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Concurrency/Task.h"
#include "Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "Diarizer/Offline/Extraction/SilenceAwareFbank.h"
#include "Shared/DenseFloatValues.h"
#include "Shared/ModelOutputReader.h"
#include "Diarizer/Offline/Utils/ProfilingLog.h"
#include "Foundation/NumberFormatting.h"
#include "ModelRuntime/MLArrayBatchProvider.h"
#include "Shared/ANEMemoryUtils.h"
#include "Shared/AudioSampleSource.h"
#include "Shared/MLMultiArrayOperations.h"
#include "Shared/ZeroCopyDiarizerFeatureProvider.h"

namespace sonarelle {

namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using Kind = OfflineDiarizationError::Kind;

// Used as the weight count when the model's `weights` constraint gives no usable size in its last
// two dimensions.
constexpr int kDefaultWeightFrames = 589;

// The result points into the map and is valid only while that map lives; null means the name is
// absent, which the two predicates below accept.
const platform::MLFeatureDescription* findFeature(
    const std::map<std::string, platform::MLFeatureDescription>& features, const std::string& name) {
  auto found = features.find(name);
  return found == features.end() ? nullptr : &found->second;
}

// Inputs whose shape is read in the constructor need this stricter test; where only the kind of
// feature matters, isMultiArray is enough.
bool hasArrayConstraint(const platform::MLFeatureDescription* feature) {
  return feature && feature->multiArrayConstraint.has_value();
}

bool isMultiArray(const platform::MLFeatureDescription* feature) {
  return feature && feature->type == platform::MLFeatureType::multiArray;
}

std::int64_t windowSampleCount(const OfflineDiarizerConfig& config) { return config.samplesPerWindow(); }

// Joins sizes for log text: {1, 1, 589} gives 1×1×589, and an empty shape gives an empty string.
std::string joinedShape(const std::vector<int>& shape) {
  std::string text;
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? "\u00d7" : "") + std::to_string(shape[i]);
  return text;
}

std::string seconds(double value) { return platform::NumberFormatting::description(value); }

std::string spanText(double start, double end) {
  return "span [" + seconds(start) + "s, " + seconds(end) + "s)";
}

// Builds {1, 1, 589} from rank 3 and last 589. The rank must be at least 1, since back() on an
// empty vector is undefined; callers raise it to 2 or 3 first.
std::vector<int> unitShapeEndingIn(int rank, int last) {
  std::vector<int> shape(static_cast<size_t>(rank), 1);
  shape.back() = last;
  return shape;
}

}  // namespace

// Neither model pointer may be null, as both are dereferenced at once. A model that lacks an
// expected input or output ends construction with an invalidConfiguration error, so the run
// methods can use the names and shapes without checking the descriptions again.
OfflineEmbeddingExtractor::OfflineEmbeddingExtractor(
    std::shared_ptr<platform::MLModel> fbankModelIn,
    std::shared_ptr<platform::MLModel> embeddingModelIn,
    std::optional<PLDATransform> pldaTransformIn, OfflineDiarizerConfig configIn)
    : fbankModel(std::move(fbankModelIn)),
      embeddingModel(std::move(embeddingModelIn)),
      pldaTransform(std::move(pldaTransformIn)),
      config(std::move(configIn)),
      memoryOptimizer(std::make_shared<ANEMemoryOptimizer>()) {
  // Logs and then throws, so it does not return. The code after each call depends on that, for
  // example when it dereferences `audio` or `weights` right after the null test.
  auto refuse = [this](const std::string& reason) {
    logger.error(reason);
    throw OfflineDiarizationError(Kind::invalidConfiguration, reason);
  };
  const platform::MLModelDescription& fbank = fbankModel->modelDescription();
  const platform::MLModelDescription& embedding = embeddingModel->modelDescription();

  const platform::MLFeatureDescription* audio = findFeature(fbank.inputDescriptionsByName, "audio");
  if (!hasArrayConstraint(audio)) {
    refuse("FBANK model is missing `audio` multiarray input; required for offline pipeline");
  }
  const int windowSamples = static_cast<int>(windowSampleCount(config));
  const auto& audioConstraint = audio->multiArrayConstraint;
  // Takes the model's own input length but no more than one configured window, and at least 1. A
  // model length of 80000 with a window of 160000 gives 80000; the reverse gives 80000 as well.
  audioSampleCount =
      std::max(1, std::min(resolveElementCount(audioConstraint, windowSamples), windowSamples));
  // Sizes declared by the model win here; audioSampleCount fills only an open last dimension. The
  // array can therefore hold more elements than audioSampleCount, which is why the copies are
  // bounded by both numbers.
  fbankInputShape = sanitizedShape(
      audioConstraint, unitShapeEndingIn(std::max(3, dimensionHint(audioConstraint)), audioSampleCount));

  if (!isMultiArray(findFeature(fbank.outputDescriptionsByName, "fbank_features"))) {
    refuse("FBANK model missing `fbank_features` multiarray output");
  }
  if (!isMultiArray(findFeature(embedding.inputDescriptionsByName, "fbank_features"))) {
    refuse("Embedding model missing `fbank_features` multiarray input");
  }
  const platform::MLFeatureDescription* weights =
      findFeature(embedding.inputDescriptionsByName, "weights");
  if (!hasArrayConstraint(weights)) refuse("Embedding model missing `weights` multiarray input");
  const auto& weightConstraint = weights->multiArrayConstraint;
  // Same scheme as the audio input, except that no window caps the count: the model's size is
  // taken as it is.
  weightFrameCount = std::max(1, resolveElementCount(weightConstraint, kDefaultWeightFrames));
  weightInputShape = sanitizedShape(
      weightConstraint, unitShapeEndingIn(std::max(2, dimensionHint(weightConstraint)), weightFrameCount));
  // Keeps the batch size within 1 to 32: a configured 0 becomes 1 and 100 becomes 32. The lower
  // bound matters because embedWindows advances its loop by this amount and would not progress
  // with 0.
  modelBatchLimit = std::min(32, std::max(1, config.embedding.batchSize));
  // Tests presence alone; runEmbeddingBatch throws at run time if the output turns out to hold no
  // array.
  if (!findFeature(embedding.outputDescriptionsByName, "embedding")) {
    refuse("Embedding model missing `embedding` multiarray output");
  }
  logger.debug("Offline embedding configured with FBANK input " + fbankInputName + "[" +
               joinedShape(fbankInputShape) + "] \u2192 " + fbankOutputName +
               "; embedding consumes " + fbankFeatureName + " + " + weightInputName + "[" +
               joinedShape(weightInputShape) + "] (frames=" + std::to_string(weightFrameCount) +
               "), maxBatch=" + std::to_string(modelBatchLimit) + ", output=" +
               embeddingOutputName);
}

// Shapes.

int OfflineEmbeddingExtractor::resolveElementCount(
    const std::optional<platform::MLMultiArrayConstraint>& constraint, int fallback) {
  // Tries the last dimension, then the one before it, and counts sizes below 1 as unspecified. {1,
  // 1, 589} gives 589, {1, 589, 0} also gives 589, and {589, 0, 0} falls through to the fallback.
  if (!constraint || constraint->shape.empty()) return fallback;
  const std::vector<int>& shape = constraint->shape;
  if (shape.back() >= 1) return shape.back();
  if (shape.size() >= 2 && shape[shape.size() - 2] >= 1) return shape[shape.size() - 2];
  return fallback;
}

// Finds the rank the model declares, looking at enumerated shapes, then the default shape, then
// the size ranges. sanitizedShape searches in the same order; keep the two in step, or the
// fallback may be built with a different rank from the shape it completes.
int OfflineEmbeddingExtractor::dimensionHint(
    const std::optional<platform::MLMultiArrayConstraint>& constraint) {
  if (!constraint) return 0;
  const auto& enumerated = constraint->shapeConstraint.enumeratedShapes;
  if (!enumerated.empty() && !enumerated.front().empty()) {
    return static_cast<int>(enumerated.front().size());
  }
  if (!constraint->shape.empty()) return static_cast<int>(constraint->shape.size());
  return static_cast<int>(constraint->shapeConstraint.sizeRangeForDimension.size());
}

// Makes every dimension at least 1. Positive values stay, and others take the fallback value at
// the same index: {0, 3, 0} with fallback {1, 1, 589} gives {1, 3, 589}.
std::vector<int> OfflineEmbeddingExtractor::sanitizedShape(const std::vector<int>& values,
                                                           const std::vector<int>& fallback) {
  if (values.empty()) {
    std::vector<int> shape = fallback;
    for (int& value : shape) value = std::max(1, value);
    return shape;
  }
  std::vector<int> shape(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i] > 0) {
      shape[i] = values[i];
      continue;
    }
    // A fallback shorter than the shape repeats its last entry: {0, 0, 0} with {1, 7} gives {1, 7,
    // 7}.
    const int replacement = fallback.empty() ? 1 : i < fallback.size() ? fallback[i] : fallback.back();
    shape[i] = std::max(1, replacement);
  }
  return shape;
}

std::vector<int> OfflineEmbeddingExtractor::sanitizedShape(
    const std::optional<platform::MLMultiArrayConstraint>& constraint,
    const std::vector<int>& fallback) {
  // The first source with content decides: the first enumerated shape, the default shape, then the
  // lower bounds of the ranges. With none of them, the fallback itself becomes the shape.
  if (constraint) {
    const auto& enumerated = constraint->shapeConstraint.enumeratedShapes;
    if (!enumerated.empty() && !enumerated.front().empty()) {
      return sanitizedShape(enumerated.front(), fallback);
    }
    if (!constraint->shape.empty()) return sanitizedShape(constraint->shape, fallback);
    const auto& ranges = constraint->shapeConstraint.sizeRangeForDimension;
    if (!ranges.empty()) {
      std::vector<int> lowerBounds;
      for (const platform::MLSizeRange& range : ranges) {
        // A lower bound below 1 is passed on as 0, the mark for an open dimension that the
        // fallback then fills.
        lowerBounds.push_back(range.location >= 1 ? static_cast<int>(range.location) : 0);
      }
      return sanitizedShape(lowerBounds, fallback);
    }
  }
  return sanitizedShape(std::vector<int>(), fallback);
}

// Inputs.

OfflineEmbeddingExtractor::Array OfflineEmbeddingExtractor::prepareFbankInput(
    const float* chunkPointer, std::int64_t length) const {
  // Zeroed before the copy so that a chunk shorter than the input is padded with silence.
  Array array = memoryOptimizer->createAlignedArray(fbankInputShape, MLMultiArrayDataType::float32);
  resetData(*array, 0);
  // chunkPointer must be readable for this many samples. The smallest of array size,
  // audioSampleCount and length wins, a negative length counts as 0, and samples beyond the limit
  // are dropped.
  const std::int64_t count =
      std::min<std::int64_t>({array->count(), audioSampleCount, std::max<std::int64_t>(length, 0)});
  memoryOptimizer->optimizedCopy(std::span<const float>(chunkPointer, static_cast<size_t>(count)),
                                 *array, 0, false);
  return array;
}

OfflineEmbeddingExtractor::Array OfflineEmbeddingExtractor::prepareWeightsInput(
    const std::vector<float>& weights) const {
  Array array = memoryOptimizer->createAlignedArray(weightInputShape, MLMultiArrayDataType::float32);
  resetData(*array, 0);
  // Surplus weights are cut off, and missing ones stay at the zero written above, giving those
  // frames no weight.
  const size_t count = std::min({static_cast<size_t>(array->count()),
                                 static_cast<size_t>(weightFrameCount), weights.size()});
  memoryOptimizer->optimizedCopy(std::span<const float>(weights.data(), count), *array, 0, false);
  return array;
}

// Batch runners.

std::vector<OfflineEmbeddingExtractor::Array> OfflineEmbeddingExtractor::runFbankBatch(
    const std::vector<Array>& audioArrays) const {
  // Returns before the model is called, so an empty batch is not an error here.
  if (audioArrays.empty()) return {};
  std::vector<std::shared_ptr<platform::MLFeatureProvider>> providers;
  providers.reserve(audioArrays.size());
  for (const Array& audio : audioArrays) {
    providers.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(
        std::map<std::string, platform::MLFeatureValue>{{fbankInputName, platform::MLFeatureValue(audio)}}));
  }
  for (const Array& audio : audioArrays) prefetchToNeuralEngine(*audio);
  const platform::MLArrayBatchProvider batch(providers);
  std::shared_ptr<platform::MLBatchProvider> results = fbankModel->predictions(batch);
  const int inputs = static_cast<int>(audioArrays.size());
  // Outputs are matched to inputs by index, so a differing count would pair features with the
  // wrong audio or read past the end.
  if (results->count() != inputs) {
    throw OfflineDiarizationError(Kind::processingFailed,
                                  "FBANK batch produced " + std::to_string(results->count()) +
                                      " outputs for " + std::to_string(inputs) + " inputs");
  }
  std::vector<Array> features;
  features.reserve(audioArrays.size());
  for (int i = 0; i < inputs; ++i) {
    std::optional<platform::MLFeatureValue> value = results->features(i)->featureValue(fbankOutputName);
    Array array = value ? value->multiArrayValue() : nullptr;
    if (!array) {
      throw OfflineDiarizationError(Kind::processingFailed, "FBANK model missing " + fbankOutputName +
                                                                " output at batch index " +
                                                                std::to_string(i));
    }
    // Changes the model's output array in place, using the audio at the same index to tell which
    // frames are silent. The embedding model therefore sees the recentred features.
    recenterOnSignal(*array, *audioArrays[static_cast<size_t>(i)]);
    features.push_back(std::move(array));
  }
  return features;
}

std::vector<std::vector<float>> OfflineEmbeddingExtractor::runEmbeddingBatch(
    const std::vector<Array>& fbankFeatures, const Array& weightsArray) const {
  std::vector<EmbeddingInput> inputs;
  inputs.reserve(fbankFeatures.size());
  // Each entry points to the same weights array; nothing is copied per entry.
  for (const Array& features : fbankFeatures) inputs.push_back({features, weightsArray});
  return runEmbeddingBatch(inputs);
}

std::vector<std::vector<float>> OfflineEmbeddingExtractor::runEmbeddingBatch(
    const std::vector<EmbeddingInput>& entries) const {
  if (entries.empty()) return {};
  std::vector<std::shared_ptr<platform::MLFeatureProvider>> providers;
  providers.reserve(entries.size());
  for (const EmbeddingInput& entry : entries) {
    providers.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(
        std::map<std::string, platform::MLFeatureValue>{
            {fbankFeatureName, platform::MLFeatureValue(entry.features)},
            {weightInputName, platform::MLFeatureValue(entry.weights)}}));
  }
  // Each array once, however many entries share it.
  const MLMultiArray* lastWeights = nullptr;
  for (const EmbeddingInput& entry : entries) prefetchToNeuralEngine(*entry.features);
  for (const EmbeddingInput& entry : entries) {
    // Compares with the previous entry only, which is enough to prefetch once when a whole batch
    // shares one weights array.
    if (entry.weights.get() == lastWeights) continue;
    prefetchToNeuralEngine(*entry.weights);
    lastWeights = entry.weights.get();
  }
  const platform::MLArrayBatchProvider batch(providers);
  std::shared_ptr<platform::MLBatchProvider> results = embeddingModel->predictions(batch);
  const int inputs = static_cast<int>(entries.size());
  if (results->count() != inputs) {
    throw OfflineDiarizationError(Kind::processingFailed,
                                  "Embedding batch produced " + std::to_string(results->count()) +
                                      " outputs for " + std::to_string(inputs) + " inputs");
  }
  std::vector<std::vector<float>> embeddings;
  embeddings.reserve(entries.size());
  std::vector<float> scratch;
  for (int i = 0; i < inputs; ++i) {
    std::optional<platform::MLFeatureValue> value = results->features(i)->featureValue(embeddingOutputName);
    Array array = value ? value->multiArrayValue() : nullptr;
    if (!array) {
      throw OfflineDiarizationError(Kind::processingFailed,
                                    "Embedding model missing " + embeddingOutputName + " output");
    }
    const ModelOutputReader reader(*array, 1, ModelOutputReader::anyRank);
    // An output with an empty dimension yields an empty vector instead of an error. It still takes
    // its slot, so later embeddings keep the index of their input.
    if (reader.fault() == ModelOutputReader::Fault::emptyDimension) {
      embeddings.emplace_back();
      continue;
    }
    if (!reader.readable()) {
      throw OfflineDiarizationError(Kind::processingFailed,
                                    reader.refusal("Embedding model output " + embeddingOutputName));
    }
    // The scratch buffer serves the whole loop, so the values are copied into a vector of their
    // own that outlives both the buffer's next use and the output array.
    const float* values = reader.all(scratch);
    embeddings.emplace_back(values, values + array->count());
  }
  return embeddings;
}

// Runs a batch of one, which brings in the output checks and the recentring of runFbankBatch.
OfflineEmbeddingExtractor::Array OfflineEmbeddingExtractor::runFbankModel(const Array& audioArray) const {
  std::vector<Array> features = runFbankBatch({audioArray});
  if (features.empty()) {
    throw OfflineDiarizationError(Kind::processingFailed, "FBANK model produced no output");
  }
  return features.front();
}

std::vector<float> OfflineEmbeddingExtractor::runEmbeddingModel(const Array& fbankFeatures,
                                                                const Array& weightsArray) const {
  // The braces wrap the single features array into a one-element list, selecting the overload that
  // pairs it with the given weights.
  std::vector<std::vector<float>> embeddings = runEmbeddingBatch({fbankFeatures}, weightsArray);
  if (embeddings.empty()) {
    throw OfflineDiarizationError(Kind::processingFailed, "Embedding model produced no output");
  }
  return std::move(embeddings.front());
}

// Subtracts from each bin its mean over the non-silent frames, so that silence does not pull the
// mean. With values 2, 4, 9 and the third frame silent, the mean is 3 and the bin becomes -1, 1,
// 6; silent frames are shifted too. Features that are not readable four-dimensional float32
// arrays, or audio that is not float32, leave everything unchanged.
void OfflineEmbeddingExtractor::recenterOnSignal(MLMultiArray& features, const MLMultiArray& audio) {
  if (features.dataType() != MLMultiArrayDataType::float32 ||
      audio.dataType() != MLMultiArrayDataType::float32 || features.shape().size() != 4 ||
      !ModelOutputReader(features, 4).readable()) {
    return;
  }
  const int bins = features.shape()[2];
  const int frames = features.shape()[3];
  // Elements are reached through the strides because neighbouring bins or frames need not be
  // adjacent in memory.
  const std::ptrdiff_t binStride = features.strides()[2];
  const std::ptrdiff_t frameStride = features.strides()[3];
  std::vector<float> scratch;
  const float* samples = denseFloatValues(audio, scratch);
  const std::vector<bool> silent = SilenceAwareFbank::silentFrames(
      std::span<const float>(samples, static_cast<size_t>(audio.count())), frames);
  const long kept = std::count(silent.begin(), silent.end(), false);
  // With no kept frame the mean would divide by zero; with every frame kept there is no silence to
  // leave out, and the model's output stands as it is.
  if (kept == 0 || kept == frames) return;
  float* base = static_cast<float*>(features.dataPointer());
  for (int b = 0; b < bins; ++b) {
    float* bin = base + b * binStride;
    float sum = 0;
    // The sum must be complete before any value changes, hence two passes over the frames.
    for (int f = 0; f < frames; ++f) {
      if (!silent[static_cast<size_t>(f)]) sum += bin[f * frameStride];
    }
    const float mean = sum / static_cast<float>(kept);
    for (int f = 0; f < frames; ++f) bin[f * frameStride] -= mean;
  }
}

void OfflineEmbeddingExtractor::emitProfileLog(const std::string& message) {
  // Created on the first call and shared by later ones, as the method has no instance whose logger
  // it could use.
  static const AppLogger profilingLogger("OfflineEmbedding");
  writeProfilingLine(message, profilingLogger);
}

// Span embedding.

OfflineEmbeddingExtractor::SampleIndexRange OfflineEmbeddingExtractor::sampleRange(
    double startSeconds, double endSeconds, int sampleRate, std::int64_t sampleCount) {
  const std::string span = spanText(startSeconds, endSeconds);
  // Comes first because comparisons with NaN are false, so the checks below would let it through.
  if (!std::isfinite(startSeconds) || !std::isfinite(endSeconds)) {
    throw OfflineDiarizationError(Kind::invalidSpan, span + " is not finite");
  }
  if (startSeconds > endSeconds) {
    throw OfflineDiarizationError(Kind::invalidSpan, span + " ends before it starts");
  }
  const double duration = static_cast<double>(sampleCount) / sampleRate;
  if (startSeconds >= duration) {
    throw OfflineDiarizationError(Kind::invalidSpan,
                                  span + " starts after the audio ends (" + seconds(duration) + "s)");
  }
  auto toSample = [&](double value) {
    // Clamped while still a double, since converting a value outside the integer's range is
    // undefined.
    return static_cast<std::int64_t>(
        std::clamp(std::round(value * sampleRate), 0.0, static_cast<double>(sampleCount)));
  };
  const SampleIndexRange range{toSample(startSeconds), toSample(endSeconds)};
  // Catches what the checks on seconds let pass: equal start and end, a span that rounds to a
  // single sample position, or one lying wholly before zero.
  if (range.lowerBound >= range.upperBound) {
    throw OfflineDiarizationError(Kind::processingFailed, "embedSpan: empty " + span);
  }
  return range;
}

std::vector<OfflineEmbeddingExtractor::SampleIndexRange> OfflineEmbeddingExtractor::spanPieces(
    SampleIndexRange range, std::int64_t windowLength) {
  const std::int64_t length = range.count();
  if (length <= 0 || windowLength < 1) return {};
  // Rounds up to the fewest pieces that fit the window, then spreads the length evenly. A length
  // of 10 with window 4 gives 3 pieces of 3, 3 and 4 samples, where cutting at full windows would
  // leave a short tail of 2.
  const std::int64_t count = (length + windowLength - 1) / windowLength;
  std::vector<SampleIndexRange> pieces;
  pieces.reserve(static_cast<size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    // Multiplying before dividing makes each piece end where the next begins and the last end
    // exactly at upperBound, without gaps or overlap.
    pieces.push_back({range.lowerBound + length * i / count, range.lowerBound + length * (i + 1) / count});
  }
  return pieces;
}

std::vector<float> OfflineEmbeddingExtractor::embedSpan(const AudioSampleSource& audioSource,
                                                        double startSeconds, double endSeconds) const {
  SampleIndexRange range = sampleRange(startSeconds, endSeconds, config.segmentation.sampleRate,
                                       audioSource.sampleCount());
  const std::int64_t windowSamples = windowSampleCount(config);
  // Only the first window of a longer span is embedded; embedSpans is the call that covers the
  // full length.
  if (range.count() > windowSamples) range.upperBound = range.lowerBound + windowSamples;
  std::vector<std::vector<float>> embeddings = embedWindows(audioSource, {{0, range}}, 1);
  if (embeddings.empty() || embeddings.front().empty()) {
    throw OfflineDiarizationError(Kind::processingFailed, "embedSpan: no embedding produced");
  }
  return std::move(embeddings.front());
}

// Returns one vector per span, in the order given. All ranges are resolved before a model runs, so
// one invalid span fails the whole call early. Overlapping or repeated spans are embedded
// separately.
std::vector<std::vector<float>> OfflineEmbeddingExtractor::embedSpans(
    const AudioSampleSource& audioSource, const std::vector<SecondsRange>& spans) const {
  const std::int64_t windowSamples = windowSampleCount(config);
  std::vector<SpanPiece> pieces;
  for (size_t i = 0; i < spans.size(); ++i) {
    const SampleIndexRange range = sampleRange(spans[i].lowerBound, spans[i].upperBound,
                                               config.segmentation.sampleRate, audioSource.sampleCount());
    for (const SampleIndexRange& piece : spanPieces(range, windowSamples)) {
      pieces.push_back({static_cast<int>(i), piece});
    }
  }
  return embedWindows(audioSource, pieces, static_cast<int>(spans.size()));
}

std::vector<std::vector<float>> OfflineEmbeddingExtractor::embedWindows(
    const AudioSampleSource& audioSource, const std::vector<SpanPiece>& pieces, int spanCount) const {
  const std::int64_t windowSamples = windowSampleCount(config);
  // Must precede the allocation of `window` below. It also catches the case where spanPieces
  // returned nothing because the window length was below 1.
  if (windowSamples < 1) {
    throw OfflineDiarizationError(Kind::invalidConfiguration,
                                  "segmentation.windowDurationSeconds must be positive to embed spans");
  }
  // A weight of 1 for each frame lets the whole window count equally. The array is built once and
  // reused by all batches.
  const Array weights = prepareWeightsInput(std::vector<float>(static_cast<size_t>(weightFrameCount), 1.0f));
  // Kept outside the batch loop because the pieces of one span can fall into different batches: 40
  // pieces with a limit of 32 run as 32 and then 8.
  std::vector<std::vector<float>> sums(static_cast<size_t>(spanCount));
  std::vector<int> counts(static_cast<size_t>(spanCount), 0);
  const size_t batchLimit = static_cast<size_t>(std::min(modelBatchLimit, 32));
  std::vector<float> samples;
  std::vector<float> window(static_cast<size_t>(windowSamples));
  for (size_t first = 0; first < pieces.size(); first += batchLimit) {
    // Cancellation is looked for between batches, so a batch that has started runs through both
    // models first.
    platform::Task::checkCancellation();
    const size_t last = std::min(pieces.size(), first + batchLimit);
    std::vector<Array> inputs;
    for (size_t p = first; p < last; ++p) {
      const SampleIndexRange& range = pieces[p].samples;
      samples.assign(static_cast<size_t>(std::max<std::int64_t>(range.count(), 0)), 0.0f);
      // Three samples a, b, c in a window of seven become a b c a b c a. An empty range gives a
      // window of zeros and avoids a modulo by zero.
      if (!samples.empty()) audioSource.copySamples(samples.data(), range.lowerBound, range.count());
      // Short pieces are repeated to fill the window the models expect.
      for (size_t i = 0; i < window.size(); ++i) window[i] = samples.empty() ? 0.0f : samples[i % samples.size()];
      Array input;
      // Callers see a single error type for a failed allocation: an ANEMemoryError passes through
      // unchanged, and anything else is replaced by one of kind allocationFailed.
      try {
        input = ANEMemoryUtils::createAlignedArray(fbankInputShape, MLMultiArrayDataType::float32, true);
      } catch (const ANEMemoryUtils::ANEMemoryError&) {
        throw;
      } catch (...) {
        throw ANEMemoryUtils::ANEMemoryError(ANEMemoryUtils::ANEMemoryError::Kind::allocationFailed);
      }
      // If the model takes fewer samples than the window holds, the end of the window is dropped.
      const std::int64_t count =
          std::min<std::int64_t>({input->count(), audioSampleCount, windowSamples});
      memoryOptimizer->optimizedCopy(std::span<const float>(window.data(), static_cast<size_t>(count)),
                                     *input, 0, false);
      inputs.push_back(std::move(input));
    }
    const std::vector<Array> features = runFbankBatch(inputs);
    const std::vector<std::vector<float>> embeddings = runEmbeddingBatch(features, weights);
    for (size_t p = first; p < last && p - first < embeddings.size(); ++p) {
      const std::vector<float>& embedding = embeddings[p - first];
      std::vector<float>& sum = sums[static_cast<size_t>(pieces[p].spanIndex)];
      // The first piece sets the vector's length; later pieces are added over the length both have
      // in common.
      if (counts[static_cast<size_t>(pieces[p].spanIndex)] == 0) {
        sum = embedding;
      } else {
        for (size_t k = 0; k < sum.size() && k < embedding.size(); ++k) sum[k] += embedding[k];
      }
      ++counts[static_cast<size_t>(pieces[p].spanIndex)];
    }
  }
  // A plain mean suffices because pieces of one span differ by at most one sample in length. A
  // span without pieces keeps its empty vector.
  for (size_t s = 0; s < sums.size(); ++s) {
    const float divisor = static_cast<float>(std::max(1, counts[s]));
    for (float& value : sums[s]) value /= divisor;
  }
  return sums;
}

}  // namespace sonarelle
