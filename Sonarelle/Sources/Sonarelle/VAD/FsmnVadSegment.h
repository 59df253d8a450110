// FsmnVadSegment is one speech segment of the FSMN voice activity detector, in whole
// milliseconds from the start of the audio.
#pragma once

#include <cstdint>

namespace sonarelle {

struct FsmnVadSegment {
  std::int64_t startMs = 0;
  std::int64_t endMs = 0;

  friend bool operator==(const FsmnVadSegment&, const FsmnVadSegment&) = default;
};

}  // namespace sonarelle
