/*
 * Passes the kind to the base error as its numeric code and keeps both counts, from which the
 * message is built on request.
 */
#include "Diarizer/DiarizerTimeline/DiarizerTimelineError.h"

namespace sonarelle {

// The code is the enumerator's position, 0 or 1, so reordering Kind changes it.
DiarizerTimelineError::DiarizerTimelineError(Kind kind, std::int64_t count,
                                             std::int64_t speakerCount)
    : platform::Error("Sonarelle.DiarizerTimelineError", static_cast<long>(kind)),
      kind_(kind),
      count_(count),
      speakerCount_(speakerCount) {}

std::string DiarizerTimelineError::errorDescription() const {
  const char* which = kind_ == Kind::misalignedFinalizedPredictions ? "finalized" : "tentative";
  return std::string("The number of ") + which + " predictions (" + std::to_string(count_) +
         ") isn't a multiple of the speaker count (" + std::to_string(speakerCount_) + ").";
}

// Copies the complete object, so its kind and counts survive behind a base pointer.
std::shared_ptr<const platform::Error> DiarizerTimelineError::clone() const {
  return std::make_shared<DiarizerTimelineError>(*this);
}

}  // namespace sonarelle
