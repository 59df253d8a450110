// VadSegment is one speech segment of the offline segmentation, in seconds from the start of the
// audio, with conversions to sample indices at a given rate.
#pragma once

#include <cstdint>

namespace sonarelle {

class VadSegment {
 public:
  VadSegment(double startTime, double endTime) : startTime_(startTime), endTime_(endTime) {}

  double startTime() const { return startTime_; }  // seconds
  double endTime() const { return endTime_; }      // seconds
  double duration() const { return endTime_ - startTime_; }

  // The time × the rate, truncated toward zero; NaN gives 0, infinities and products beyond the
  // 64-bit range the nearest 64-bit limit.
  std::int64_t startSample(int sampleRate) const;
  std::int64_t endSample(int sampleRate) const;
  // endSample − startSample, each truncated on its own (held at the 64-bit limits).
  std::int64_t sampleCount(int sampleRate) const;

  friend bool operator==(const VadSegment&, const VadSegment&) = default;

 private:
  double startTime_;
  double endTime_;
};

}  // namespace sonarelle
