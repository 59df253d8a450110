// DiarizerTimelineError is the one error of a diarizer timeline: a prediction list whose length
// is not a multiple of the speaker count. The timeline checks before it changes anything.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Foundation/Error.h"

namespace sonarelle {

class DiarizerTimelineError : public platform::Error {
 public:
  enum class Kind {
    misalignedFinalizedPredictions,
    misalignedTentativePredictions,
  };

  DiarizerTimelineError(Kind kind, std::int64_t count, std::int64_t speakerCount);

  Kind kind() const { return kind_; }
  std::int64_t count() const { return count_; }                // values given
  std::int64_t speakerCount() const { return speakerCount_; }  // the timeline's slot count

  // "The number of finalized predictions (37) isn't a multiple of the speaker count (4)."
  std::string errorDescription() const override;
  std::shared_ptr<const platform::Error> clone() const override;

 private:
  Kind kind_;
  std::int64_t count_;
  std::int64_t speakerCount_;
};

}  // namespace sonarelle
