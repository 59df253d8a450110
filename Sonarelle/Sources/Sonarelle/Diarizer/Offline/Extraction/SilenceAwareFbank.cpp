/*
 * Counts the non-zero samples once as a running total, then decides each frame by comparing two
 * entries, so overlapping frames do not rescan their samples.
 */
#include "Diarizer/Offline/Extraction/SilenceAwareFbank.h"

#include <algorithm>
#include <cstdint>

namespace sonarelle::SilenceAwareFbank {

std::vector<bool> silentFrames(std::span<const float> audio, int frameCount) {
  if (frameCount <= 0) return {};
  const std::int64_t n = static_cast<std::int64_t>(audio.size());
  // nonZero[i] counts the non-zero samples before sample i.
  std::vector<std::int64_t> nonZero(audio.size() + 1, 0);
  for (size_t i = 0; i < audio.size(); ++i) nonZero[i + 1] = nonZero[i] + (audio[i] != 0.0f);
  std::vector<bool> silent(static_cast<size_t>(frameCount));
  for (int i = 0; i < frameCount; ++i) {
    // Both ends are clamped to n. With 500 samples, frame 1 covers 160 to 500, while frame 4 (640
    // to 1040) shrinks to 500 to 500, an empty range that counts as silent.
    const std::int64_t begin = std::min(n, static_cast<std::int64_t>(frameShift) * i);
    const std::int64_t end = std::min(n, static_cast<std::int64_t>(frameShift) * i + frameLength);
    silent[static_cast<size_t>(i)] = nonZero[static_cast<size_t>(end)] == nonZero[static_cast<size_t>(begin)];
  }
  return silent;
}

}  // namespace sonarelle::SilenceAwareFbank
