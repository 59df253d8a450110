#include "SpeakerLens/SystemMeetingSurfaceSource.h"

namespace sablewick {

MeetingSurfaceResolution SystemMeetingSurfaceSource::resolve(
    const std::vector<MeetingSpeakerTarget>&) {
  return {};
}

}  // namespace sablewick
