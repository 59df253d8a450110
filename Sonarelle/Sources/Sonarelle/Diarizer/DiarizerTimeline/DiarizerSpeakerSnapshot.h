// DiarizerSpeakerSnapshot (DiarizerSpeaker::Snapshot) captures one speaker track: its name, slot
// and both segment lists. It holds no identity: a track rebuilt from it gets a new id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Diarizer/DiarizerTimeline/DiarizerSegment.h"

namespace sonarelle {

struct DiarizerSpeakerSnapshot {
  std::optional<std::string> name;
  std::int64_t index = 0;
  std::vector<DiarizerSegment> finalizedSegments;
  std::vector<DiarizerSegment> tentativeSegments;
};

}  // namespace sonarelle
