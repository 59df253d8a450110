/*
 * Runs two models in sequence to turn audio into a speaker vector, and compares such vectors. The
 * scaled samples go through the preprocessor, its features are centred in place, and the same
 * array then feeds the embedding network. The result is copied out and normalised, which is what
 * lets cosine() be a plain dot product. A mutex covers the whole run, while file reading happens
 * before it is taken.
 */
#include "Speaker/CampPlusEmbedder.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "ASR/Parakeet/AsrTypes.h"
#include "Foundation/URL.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLMultiArray.h"
#include "ModelRuntime/MLMultiArrayDataType.h"
#include "Shared/AudioConverter.h"
#include "Shared/MLModelOperations.h"
#include "Shared/MLMultiArrayOperations.h"
#include "Shared/ModelOutputReader.h"

namespace sonarelle {

namespace {

constexpr float kSampleScale = 32768.0f;  // the preprocessor takes 16-bit integer levels
constexpr float kNormFloor = 1e-9f;

}  // namespace

CampPlusEmbedder::CampPlusEmbedder(CampPlusModels models) : models_(std::move(models)) {}

std::shared_ptr<CampPlusEmbedder> CampPlusEmbedder::load(const DownloadProgressHandler& progressHandler) {
  return std::make_shared<CampPlusEmbedder>(CampPlusModels::downloadAndLoad(progressHandler));
}

std::vector<float> CampPlusEmbedder::embed(std::span<const float> audio) {
  std::lock_guard lock(mutex_);
  auto waveform = platform::MLMultiArray::make({1, static_cast<int>(audio.size())}, platform::MLMultiArrayDataType::float32);
  auto* samples = static_cast<float*>(waveform->dataPointer());
  // The full-scale range [-1, 1] becomes [-32768, 32768]; for example, -0.5 becomes -16384. Values
  // outside the range are scaled without clipping.
  for (std::size_t i = 0; i < audio.size(); ++i) samples[i] = audio[i] * kSampleScale;

  const std::shared_ptr<platform::MLFeatureProvider> preprocessed = models_.preprocessor()->prediction(
      platform::MLDictionaryFeatureProvider({{"waveform", platform::MLFeatureValue(waveform)}}));
  const std::shared_ptr<platform::MLMultiArray> features = multiArrayFeature(*preprocessed, "features");
  if (features == nullptr) throw ASRError::processingFailed("CAM++ preprocessor produced no `features`");
  // Changes the preprocessor's output array itself; the embedding model below receives that same
  // array, so this must come before its prediction.
  subtractUtteranceMean(*features);

  const std::shared_ptr<platform::MLFeatureProvider> embedded =
      models_.model()->prediction(platform::MLDictionaryFeatureProvider({{"feats", platform::MLFeatureValue(features)}}));
  const std::shared_ptr<platform::MLMultiArray> embedding = multiArrayFeature(*embedded, "embedding");
  if (embedding == nullptr) throw ASRError::processingFailed("CAM++ produced no `embedding`");

  const ModelOutputReader reader(*embedding, 1, ModelOutputReader::anyRank);
  // Tested before readable(), so an embedding with an empty dimension gives an empty vector
  // instead of an exception.
  if (reader.fault() == ModelOutputReader::Fault::emptyDimension) return {};
  if (!reader.readable()) throw ASRError::processingFailed("CAM++ " + reader.refusal("output `embedding`"));
  std::vector<float> scratch;
  const float* values = reader.all(scratch);
  std::vector<float> result(values, values + embedding->count());
  float sumOfSquares = 0;
  for (float v : result) sumOfSquares += v * v;
  // The floor prevents a division by zero: an all-zero embedding is divided by 1e-9 and stays
  // zero. A vector (3, 4) has norm 5 and becomes (0.6, 0.8).
  const float norm = std::max(std::sqrt(sumOfSquares), kNormFloor);
  for (float& v : result) v /= norm;
  return result;
}

std::vector<float> CampPlusEmbedder::embed(const platform::URL& audioURL) {
  const AudioConverter converter;
  // The file is read and resampled before the other overload takes the lock, so slow reading does
  // not hold up other embeddings.
  return embed(converter.resampleAudioFile(audioURL));
}

// Does not divide by the lengths, so the result is a cosine only for unit-length inputs such as
// those embed() returns. For (3, 4) with itself it gives 25, not 1.
float CampPlusEmbedder::cosine(std::span<const float> a, std::span<const float> b) {
  const std::size_t count = std::min(a.size(), b.size());
  float sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += a[i] * b[i];
  return sum;
}

void CampPlusEmbedder::subtractUtteranceMean(platform::MLMultiArray& features) {
  if (features.dataType() != platform::MLMultiArrayDataType::float32 || features.shape().size() != 3) {
    throw ASRError::processingFailed("CAM++ preprocessor features: expected float32 [1, T, 80], got " +
                                     platform::description(features.dataType()) + " " +
                                     bracketedShape(features.shape()));
  }
  const int frames = features.shape()[1];
  const int dimensions = features.shape()[2];
  // Returns before the reader is built, so empty features are left alone rather than refused.
  if (frames < 1 || features.count() == 0) return;
  // Used only as a check that the array can be read; the values are then changed through the raw
  // pointer.
  const ModelOutputReader reader(features, 3);
  if (!reader.readable()) throw ASRError::processingFailed(reader.refusal("CAM++ preprocessor features"));
  // Strides count elements, not bytes. In a packed [1, T, 80] array they are 80 and 1, so
  // dimension d starts at offset d and its next frame lies 80 floats further on. Only the first
  // batch entry is visited.
  const std::ptrdiff_t frameStride = features.strides()[1];
  const std::ptrdiff_t dimensionStride = features.strides()[2];
  auto* values = static_cast<float*>(features.dataPointer());
  for (int d = 0; d < dimensions; ++d) {
    float* column = values + d * dimensionStride;
    // Summed in double so that rounding errors do not build up over a long utterance.
    double sum = 0;
    for (int t = 0; t < frames; ++t) sum += column[t * frameStride];
    const auto mean = static_cast<float>(sum / frames);
    for (int t = 0; t < frames; ++t) column[t * frameStride] -= mean;
  }
}

}  // namespace sonarelle
