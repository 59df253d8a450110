/*
 * Takes over two flat probability lists and derives their frame counts from the number of
 * speakers.
 */
#include "Diarizer/Sortformer/StreamingUpdateResult.h"

#include <utility>

#include "Foundation/Precondition.h"

namespace sonarelle {

StreamingUpdateResult::StreamingUpdateResult(std::vector<float> confirmed,
                                             std::vector<float> tentative, int numSpeakers)
    : confirmed(std::move(confirmed)), tentative(std::move(tentative)), numSpeakers(numSpeakers) {
  // With 0 speakers both frame counts would divide by zero.
  platform::precondition(numSpeakers >= 1, "a streaming update result needs a speaker slot");
}

int StreamingUpdateResult::confirmedFrameCount() const {
  // A partial frame is not counted: 10 values at 4 speakers make 2 frames.
  return static_cast<int>(confirmed.size()) / numSpeakers;
}

int StreamingUpdateResult::tentativeFrameCount() const {
  return static_cast<int>(tentative.size()) / numSpeakers;
}

}  // namespace sonarelle
