/*
 * Construction takes over the shared sample source, stores the window settings, checks the source
 * and the overlap, and only then caches the recording's length.
 */
#include "ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"

#include <cmath>
#include <utility>

#include "Foundation/Precondition.h"
#include "Shared/AudioSampleSource.h"

namespace sonarelle {

ChunkProcessor::ChunkProcessor(std::shared_ptr<const AudioSampleSource> sampleSource,
                               double overlapSeconds, std::int64_t melContextSamples,
                               int noMelWarmupPrefixFrames)
    : sampleSource_(std::move(sampleSource)),
      totalSamples_(0),
      logger_("ChunkProcessor"),
      overlapSeconds_(overlapSeconds),
      melContextSamples_(melContextSamples),
      noMelWarmupPrefixFrames_(noMelWarmupPrefixFrames) {
  // The member is tested, not the parameter, which the move in the initialiser list has already
  // left null.
  platform::precondition(sampleSource_ != nullptr, "a chunk processor needs a sample source");
  // The overlap in samples must be a whole number that fits; a day is far beyond any window.
  platform::precondition(std::isfinite(overlapSeconds) && overlapSeconds >= 0 &&
                             overlapSeconds <= 86400,
                         "the overlap of a chunk processor is a finite, non-negative duration");
  // Reading the count dereferences the source, so it waits for the null check; until then the
  // initialiser list holds it at 0.
  totalSamples_ = sampleSource_->sampleCount();
}

}  // namespace sonarelle
