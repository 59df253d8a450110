/*
 * Each planned window moves consumedSamples to its end; a call that finds too little audio changes
 * nothing and can be repeated as samples arrive.
 */
#include "ASR/Parakeet/Unified/UnifiedStreamingWindower.h"

#include <algorithm>

namespace sonarelle {

std::optional<UnifiedStreamingWindower::WindowPlan> UnifiedStreamingWindower::nextWindow(
    std::int64_t totalSamples, bool isFinal) {
  if (finalFlushEmitted) return std::nullopt;
  const std::int64_t frame = config.frameSamples();
  std::int64_t end = consumedSamples == 0 ? config.chunkSamples() + config.rightSamples()
                                          : consumedSamples + config.chunkSamples();
  if (totalSamples < end) {
    // Equality passes: a finish with no new samples still plans a window, releasing the frames
    // held back before.
    if (!isFinal || totalSamples < 1 || consumedSamples > totalSamples) return std::nullopt;
    end = totalSamples;
  }
  int held = config.rightFrames();
  if (isFinal && end >= totalSamples) {
    finalFlushEmitted = true;
    held = 0;
  }
  const std::int64_t earliest = std::max<std::int64_t>(0, end - config.windowSamples());
  // Rounding up keeps the length within windowSamples: with 1280-sample frames, an earliest of
  // 2000 gives 2560.
  const std::int64_t start = (earliest + frame - 1) / frame * frame;
  consumedSamples = end;
  return WindowPlan{start, end, start / frame, held};
}

}  // namespace sonarelle
