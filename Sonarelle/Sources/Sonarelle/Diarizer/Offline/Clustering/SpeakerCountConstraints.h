// SpeakerCountConstraints is a consistent speaker-count range made from a caller's optional exact
// count and bounds, limited by the number of embeddings being clustered.
#pragma once

#include <optional>

namespace sonarelle {

struct SpeakerCountConstraints {
  std::optional<int> numSpeakers;  // the exact count when the range holds one value
  int minSpeakers = 1;             // at least 1
  int maxSpeakers = 1;             // at least minSpeakers

  // Both bounds default to [1, numEmbeddings], an exact count fixing both, and every bound lies
  // in [1, numEmbeddings]; a minimum above the maximum is lowered to it with a warning.
  static SpeakerCountConstraints resolve(int numEmbeddings, std::optional<int> numSpeakers,
                                         std::optional<int> minSpeakers,
                                         std::optional<int> maxSpeakers);

  friend bool operator==(const SpeakerCountConstraints&,
                         const SpeakerCountConstraints&) = default;
};

}  // namespace sonarelle
