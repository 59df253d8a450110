// DiarizerOutput is the document the diarizer writes to its output file: the speaker turns in
// time order, in whole milliseconds under neutral cluster names ("c1", "c2", …), and the id of
// the model family that found them. Encoded compactly with members in field order and "/"
// escaped, for example
//   {"segments":[{"clusterId":"c1","startMs":0,"endMs":1500}],
//    "modelId":"sonarelle-ee78635d\/speaker-diarization"}
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {
class JSONObjectDecoder;
class JSONWriter;
}  // namespace platform

namespace sablewick {

// One output row; not the diarization core's timeline segment.
struct DiarizerSegment {
  std::string clusterId;    // "c" and a positive number without leading zeros
  std::int64_t startMs = 0;  // at least 0
  std::int64_t endMs = 0;    // above startMs

  void encode(platform::JSONWriter& writer) const;
  static DiarizerSegment decode(const platform::JSONObjectDecoder& object);

  friend bool operator==(const DiarizerSegment&, const DiarizerSegment&) = default;
};

struct DiarizerOutput {
  std::vector<DiarizerSegment> segments;
  std::string modelId;

  void encode(platform::JSONWriter& writer) const;
  static DiarizerOutput decode(const platform::JSONObjectDecoder& object);

  friend bool operator==(const DiarizerOutput&, const DiarizerOutput&) = default;
};

}  // namespace sablewick
