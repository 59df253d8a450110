/*
 * Picks the frames worth keeping from a frame-by-speaker score table. TopK holds the best k offers
 * in descending order and serves both public functions: boostTopKScores raises each speaker's best
 * frames in place, and chooseSlots ranks all speaker and frame pairs together and turns the
 * winners into k slots. A score of −∞ marks a pair that must not be picked.
 */
#include "Diarizer/Core/SpeakerCacheSelection.h"

#include <algorithm>
#include <limits>

namespace sonarelle::SpeakerCacheSelection {

namespace {

constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();

// Frames that both `frameCount` and the scores cover.
int coveredFrames(const std::vector<float>& scores, int speakers, int frameCount) {
  if (speakers <= 0) return 0;
  // Whole frames only: 10 scores for 4 speakers cover 2 frames, and the last 2 scores are ignored.
  return std::min(frameCount, static_cast<int>(scores.size() / static_cast<std::size_t>(speakers)));
}

std::size_t at(int frame, int speakers, int speaker) {
  return static_cast<std::size_t>(frame) * static_cast<std::size_t>(speakers) +
         static_cast<std::size_t>(speaker);
}

}  // namespace

TopK::TopK(int k) : k_(static_cast<std::size_t>(std::max(0, k))) { entries_.reserve(k_); }

void TopK::offer(float score, std::int64_t index) {
  if (k_ == 0) return;
  if (entries_.size() == k_) {
    // An equal score does not displace the last entry, so among ties the earlier offer stays.
    if (!(score > entries_.back().score)) return;
    entries_.pop_back();
  }
  // After every kept entry of at least this score.
  std::size_t low = 0;
  // Offering 7 to 9, 7, 7, 3 ends with low = 3, behind the equal scores.
  std::size_t high = entries_.size();
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    if (entries_[middle].score >= score) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(low), Entry{score, index});
}

void boostTopKScores(std::vector<float>& scores, int speakers, int frameCount, int k,
                     float bonus) {
  if (k <= 0) return;
  const int frames = coveredFrames(scores, speakers, frameCount);
  for (int speaker = 0; speaker < speakers; ++speaker) {
    TopK best(k);
    for (int t = 0; t < frames; ++t) {
      const float score = scores[at(t, speakers, speaker)];
      if (score != kMinusInfinity) best.offer(score, t);
    }
    for (const TopK::Entry& entry : best.entries()) {
      // The bonus is added only after the ranking is complete, so it cannot influence which frames
      // are picked.
      scores[at(static_cast<int>(entry.index), speakers, speaker)] += bonus;
    }
  }
}

Slots chooseSlots(const std::vector<float>& scores, int speakers, int frameCount, int k,
                  int silenceFrames) {
  Slots slots;
  if (k < 1) return slots;
  const int frames = coveredFrames(scores, speakers, frameCount);
  const std::int64_t flatCount = static_cast<std::int64_t>(frames) * std::max(speakers, 0);
  TopK best(static_cast<int>(std::min<std::int64_t>(flatCount, k)));
  for (int speaker = 0; speaker < speakers; ++speaker) {
    for (int t = 0; t < frames; ++t) {
      best.offer(scores[at(t, speakers, speaker)],
                 static_cast<std::int64_t>(speaker) * frames + t);
    }
  }
  // Flat indices in ascending order; pairs scored −∞ count as empty and go last.
  std::vector<std::int64_t> flat;
  flat.reserve(best.entries().size());
  for (const TopK::Entry& entry : best.entries()) {
    if (entry.score != kMinusInfinity) flat.push_back(entry.index);
  }
  // Sorting groups the picks by speaker, in time order within each. With 100 frames, index 205 is
  // speaker 2, frame 5, which the remainder below recovers.
  std::sort(flat.begin(), flat.end());
  const int firstSilenceFrame = frameCount - std::max(0, silenceFrames);
  slots.indices.assign(static_cast<std::size_t>(k), 0);
  slots.isDisabled.assign(static_cast<std::size_t>(k), true);
  for (std::size_t j = 0; j < flat.size(); ++j) {
    const int frame = static_cast<int>(flat[j] % frames);
    // A pick among the trailing silence frames keeps its slot j, disabled and with index 0; later
    // picks do not move up.
    if (frame >= firstSilenceFrame) continue;
    slots.indices[j] = frame;
    slots.isDisabled[j] = false;
  }
  return slots;
}

}  // namespace sonarelle::SpeakerCacheSelection
