/*
 * Turns audio pieces into mel frames by keeping the samples that the next frame still needs, and
 * counting samples and frames over the session so that the final push knows how many frames are
 * left.
 */
#include "ASR/LFM3Audio/LFM3AudioMelStream.h"

#include <algorithm>

namespace sonarelle {

LFM3AudioMelBuffer LFM3AudioMelStream::push(std::span<const float> samples, bool isFinal) {
  if (finished) return {};
  pending.insert(pending.end(), samples.begin(), samples.end());
  totalSamples += static_cast<std::int64_t>(samples.size());

  LFM3AudioMelBuffer emitted;
  if (!isFinal) {
    emitted = mel.frames(pending.data(), pending.size());
    // The last frame's final 240 samples start the next frame.
    pending.erase(pending.begin(),
                  pending.begin() + static_cast<std::ptrdiff_t>(emitted.frames) * LFM3AudioLogMel::kHop);
  } else {
    const auto total = static_cast<std::int64_t>(
        LFM3AudioLogMel::paddedFrameCount(static_cast<std::size_t>(totalSamples)));
    const std::int64_t remaining = total - emittedFrames;
    if (remaining >= 1) {
      // n frames span n − 1 hops and one window: 3 frames need 2 × 160 + 400 = 720 samples.
      const std::size_t needed =
          static_cast<std::size_t>(remaining - 1) * LFM3AudioLogMel::kHop + LFM3AudioLogMel::kWindow;
      // The max keeps the resize from cutting samples off.
      pending.resize(std::max(pending.size(), needed), 0.0f);
      emitted = mel.frames(pending.data(), needed);
    }
    pending.clear();
  }
  emittedFrames += emitted.frames;
  finished = isFinal;
  return emitted;
}

}  // namespace sonarelle
