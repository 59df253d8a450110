// DiarizationDER scores a hypothesis diarization against a reference: both are sampled on a fixed
// frame grid, hypothesis speakers are mapped one-to-one onto the reference speakers they overlap
// most, and missed speech, false alarms and confusion are counted outside a collar around the
// reference boundaries. Pure and stateless; it logs nothing.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace sonarelle {

struct DERSpeakerSegment {
  std::string speaker;  // reference and hypothesis labels are separate name spaces
  double start = 0;     // seconds
  double end = 0;       // seconds

  friend bool operator==(const DERSpeakerSegment&, const DERSpeakerSegment&) = default;
};

struct DERResult {
  double der = 0;  // (confusion + false alarm + miss) / totalRefSpeech; 0 without reference speech
  double confusion = 0;       // seconds
  double falseAlarm = 0;      // seconds
  double miss = 0;            // seconds
  double totalRefSpeech = 0;  // seconds, once per active reference speaker
  std::map<std::string, std::string> mapping;  // matched hypothesis label → reference label
};

namespace DiarizationDER {

// compute scores `hyp` against `ref` on frames of `frameStep` seconds, leaving out a zone of
// `collar` seconds in total around every reference boundary (half on each side). The mapping is
// made over all frames, collar or not. Segments whose start is not before their end add their
// label and their end time to the grid, but no activity. Preconditions: frameStep > 0,
// collar ≥ 0, finite times whose frame indices fit 64-bit integers.
DERResult compute(const std::vector<DERSpeakerSegment>& ref,
                  const std::vector<DERSpeakerSegment>& hyp, double frameStep, double collar);

}  // namespace DiarizationDER

}  // namespace sonarelle
