/*
 * Embeds time spans through one extractor that is built under the lock on the first call, so a
 * concurrent caller waits instead of building a second one.
 */
#include "Diarizer/Offline/Core/OfflineSpanEmbedder.h"

namespace sonarelle {

std::vector<std::vector<float>> OfflineSpanEmbedder::embedSpans(
    const AudioSampleSource& audioSource,
    const std::vector<OfflineEmbeddingExtractor::SecondsRange>& spans) {
  std::lock_guard lock(mutex_);
  if (!extractor_) {
    // If construction throws, extractor_ stays empty and the next call tries again.
    extractor_.emplace(models_.fbankModel, models_.embeddingModel, std::nullopt, config_);
  }
  return extractor_->embedSpans(audioSource, spans);
}

}  // namespace sonarelle
