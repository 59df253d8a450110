/*
 * Builds the three zeroed arrays a streaming encoder is first fed and, after a prediction, picks
 * their successors out of its output by feature name. Nothing is kept here, so the caller carries
 * the arrays from one chunk to the next.
 */
#include "ASR/Parakeet/Streaming/EncoderCacheManager.h"

#include "ModelRuntime/MLFeatureProvider.h"
#include "Shared/MLModelOperations.h"
#include "Shared/MLMultiArrayOperations.h"

namespace sonarelle {

std::shared_ptr<platform::MLMultiArray> EncoderCacheManager::createZeroArray(
    const std::vector<int>& shape, platform::MLMultiArrayDataType dataType) {
  auto array = platform::MLMultiArray::make(shape, dataType);
  resetData(*array, 0);
  return array;
}

EncoderCacheManager::Caches EncoderCacheManager::createInitialCaches(const CacheConfig& config) {
  Caches caches;
  caches.channel = createZeroArray(config.channelShape, platform::MLMultiArrayDataType::float32);
  caches.time = createZeroArray(config.timeShape, platform::MLMultiArrayDataType::float32);
  caches.len = createZeroArray(config.lenShape, platform::MLMultiArrayDataType::int32);
  return caches;
}

EncoderCacheManager::ExtractedCaches EncoderCacheManager::extractCachesFromOutput(
    const platform::MLFeatureProvider& output, const std::string& channelKey,
    const std::string& timeKey, const std::string& lenKey) {
  // The three lookups are independent: a missing feature leaves only its own pointer null, so each
  // must be tested before use.
  return {multiArrayFeature(output, channelKey), multiArrayFeature(output, timeKey),
          multiArrayFeature(output, lenKey)};
}

}  // namespace sonarelle
