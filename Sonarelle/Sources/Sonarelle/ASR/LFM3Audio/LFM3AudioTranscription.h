// LFM3AudioTranscription is the result of one offline transcription. A plain value.
#pragma once

#include <string>

namespace sonarelle {

struct LFM3AudioTranscription {
  std::string text;
  double audioDuration = 0;   // seconds: samples ÷ 16,000
  double processingTime = 0;  // seconds from acquiring the busy gate to the end, the wait excluded
  int tokenCount = 0;         // generated ids over every segment, stop tokens excluded

  // Audio seconds per processing second; 0 when processingTime is not above 0.
  double rtfx() const { return processingTime > 0 ? audioDuration / processingTime : 0; }
};

}  // namespace sonarelle
