/*
 * Resolves optional speaker counts into one range. An exact count overrides both bounds, each
 * bound is then limited by the number of embeddings, and a conflict is settled in favour of the
 * maximum.
 */
#include "Diarizer/Offline/Clustering/SpeakerCountConstraints.h"

#include <algorithm>
#include <string>

#include "Shared/AppLogger.h"

namespace sonarelle {
namespace {

const AppLogger& constraintsLogger() {
  static const AppLogger logger("SpeakerCountConstraints");
  return logger;
}

}  // namespace

SpeakerCountConstraints SpeakerCountConstraints::resolve(int numEmbeddings,
                                                         std::optional<int> numSpeakers,
                                                         std::optional<int> minSpeakers,
                                                         std::optional<int> maxSpeakers) {
  int max = numSpeakers ? *numSpeakers : maxSpeakers ? *maxSpeakers : numEmbeddings;
  // The lower limit of 1 is applied last, so even zero embeddings give a bound of 1.
  max = std::max(std::min(max, numEmbeddings), 1);
  int min = numSpeakers ? *numSpeakers : minSpeakers ? *minSpeakers : 1;
  min = std::max(std::min(min, numEmbeddings), 1);
  // Only separate bounds can conflict, since an exact count sets both alike. A minimum of 5 with a
  // maximum of 3 and 10 embeddings becomes the range 3 to 3.
  if (max < min) {
    constraintsLogger().warning("minSpeakers (" + std::to_string(min) + ") > maxSpeakers (" +
                                std::to_string(max) + "); clamping minSpeakers to " +
                                std::to_string(max));
    min = max;
  }
  // A range of one value counts as exact, however it arose. An exact count of 8 with 5 embeddings
  // resolves to 5, not 8. When the bounds differ no exact count was given, so the fallback is
  // empty.
  const std::optional<int> resolved = min == max ? std::optional<int>(min) : numSpeakers;
  constraintsLogger().debug("Resolved constraints: numSpeakers=" +
                            (resolved ? std::to_string(*resolved) : std::string("nil")) +
                            ", min=" + std::to_string(min) + ", max=" + std::to_string(max));
  return SpeakerCountConstraints{resolved, min, max};
}

}  // namespace sonarelle
