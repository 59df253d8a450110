// SpeakerCacheSelection holds the ranking that the streaming diarizers share when they compress a
// speaker cache: the best entries of a score list, a bonus for each speaker's best frames, and the
// choice of the frames that stay. Scores are frame-major with one value a speaker; −∞ marks a
// (frame, speaker) pair that may not be chosen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sonarelle::SpeakerCacheSelection {

// The k best (score, index) entries offered so far, best first. A newcomer ranks below every kept
// entry of equal score, so among equal scores the one offered first stays.
class TopK {
 public:
  struct Entry {
    float score;
    std::int64_t index;
  };

  explicit TopK(int k);

  void offer(float score, std::int64_t index);
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::size_t k_;
  std::vector<Entry> entries_;
};

// Adds `bonus` to each speaker's k best scores that are not −∞ among the first `frameCount`
// frames (earlier frames win ties).
void boostTopKScores(std::vector<float>& scores, int speakers, int frameCount, int k, float bonus);

struct Slots {
  std::vector<int> indices;      // frame of each slot; 0 where disabled
  std::vector<bool> isDisabled;  // the slot holds the silence embedding
};

// The k best (speaker, frame) pairs of the first `frameCount` frames, in speaker-major order. A
// slot is disabled when no pair is left for it, its pair scores −∞, or its pair falls on the last
// `silenceFrames` frames (the padded silence). Empty when k < 1.
Slots chooseSlots(const std::vector<float>& scores, int speakers, int frameCount, int k,
                  int silenceFrames);

}  // namespace sonarelle::SpeakerCacheSelection
