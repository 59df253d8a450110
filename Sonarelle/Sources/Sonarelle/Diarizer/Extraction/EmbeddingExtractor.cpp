#include "Diarizer/Extraction/EmbeddingExtractor.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "Diarizer/Core/DiarizerError.h"
#include "ModelRuntime/MLMultiArray.h"
#include "Numerics/VDSP.h"
#include "Shared/MLMultiArrayOperations.h"
#include "Shared/ModelOutputReader.h"
#include "Shared/ZeroCopyDiarizerFeatureProvider.h"

namespace sonarelle {
namespace {

// Repeats values[0, filled) until `length` values are filled: each pass copies the filled prefix
// (or what still fits) right after it.
void repeatPrefix(float* values, std::size_t filled, std::size_t length) {
  if (filled == 0) return;
  while (filled < length) {
    const std::size_t chunk = std::min(length - filled, filled);
    std::memcpy(values + filled, values, chunk * sizeof(float));
    filled += chunk;
  }
}

// The first 256 values of the model's "embedding" output, zeros without one.
std::vector<float> firstEmbedding(const platform::MLFeatureProvider& output) {
  std::vector<float> embedding(EmbeddingExtractor::embeddingDimension, 0.0f);
  std::optional<platform::MLFeatureValue> value = output.featureValue("embedding");
  std::shared_ptr<platform::MLMultiArray> array = value ? value->multiArrayValue() : nullptr;
  if (!array) return embedding;
  if (array->dataType() != platform::MLMultiArrayDataType::float32 ||
      array->count() < EmbeddingExtractor::embeddingDimension ||
      !ModelOutputReader(*array, 1, ModelOutputReader::anyRank).readable()) {
    throw DiarizerError(DiarizerError::Kind::embeddingExtractionFailed);
  }
  // Read in row-major order through the strides, so padded rows are never mixed in.
  const float* data = static_cast<const float*>(array->dataPointer());
  for (int i = 0; i < EmbeddingExtractor::embeddingDimension; ++i) {
    embedding[i] = data[array->elementOffset(i)];
  }
  return embedding;
}

}  // namespace

EmbeddingExtractor::EmbeddingExtractor(std::shared_ptr<platform::MLModel> embeddingModel)
    : wespeakerModel_(std::move(embeddingModel)), logger_("EmbeddingExtractor") {
  logger_.info("EmbeddingExtractor ready with ANE memory optimizer");
}

std::vector<std::vector<float>> EmbeddingExtractor::getEmbeddings(
    std::span<const float> audio, const std::vector<std::vector<float>>& masks,
    float minActivityThreshold) {
  std::vector<std::vector<float>> embeddings;
  if (masks.empty()) return embeddings;
  const int frames = static_cast<int>(masks.front().size());
  auto waveform =
      memoryOptimizer_.createAlignedArray({3, waveformLength}, platform::MLMultiArrayDataType::float32);
  auto maskArray =
      memoryOptimizer_.createAlignedArray({3, frames}, platform::MLMultiArrayDataType::float32);

  // Three rows of 160,000 lie back to back (160,000 is a multiple of the row alignment), so
  // audio beyond 10 s runs on into rows 1 and 2.
  float* samples = static_cast<float*>(waveform->dataPointer());
  const std::size_t count = audio.size();
  const std::size_t copied = std::min<std::size_t>(3 * waveformLength, count);
  std::copy_n(audio.data(), copied, samples);
  if (count < static_cast<std::size_t>(waveformLength)) repeatPrefix(samples, count, waveformLength);

  // The mask frames that correspond to real audio, rounded half up.
  const std::size_t effectiveFrames = std::min<std::size_t>(
      frames, (static_cast<std::size_t>(frames) * count + waveformLength / 2) / waveformLength);
  float* maskRow = static_cast<float*>(maskArray->dataPointer());
  const ZeroCopyDiarizerFeatureProvider input({{"waveform", platform::MLFeatureValue(waveform)},
                                               {"mask", platform::MLFeatureValue(maskArray)}});
  for (const std::vector<float>& mask : masks) {
    const float activity = platform::vDSP_sve(mask.data(), 1, mask.size());
    if (activity < minActivityThreshold) {
      embeddings.emplace_back(embeddingDimension, 0.0f);
      continue;
    }
    resetData(*maskArray, 0);
    // Row 0 holds `frames` values; a mask of another length is cut to fit.
    const std::size_t rowLength = std::min<std::size_t>(mask.size(), frames);
    const std::size_t prefix = std::min(effectiveFrames, rowLength);
    std::copy_n(mask.data(), prefix, maskRow);
    repeatPrefix(maskRow, prefix, rowLength);
    prefetchToNeuralEngine(*waveform);
    prefetchToNeuralEngine(*maskArray);
    std::shared_ptr<platform::MLFeatureProvider> output = wespeakerModel_->prediction(input);
    embeddings.push_back(firstEmbedding(*output));
  }
  return embeddings;
}

}  // namespace sonarelle
