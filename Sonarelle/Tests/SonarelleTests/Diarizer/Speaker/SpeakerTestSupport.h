// Embeddings, histories and log reading for the speaker database tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "Diarizer/Clustering/Speaker.h"
#include "Foundation/Date.h"
#include "Foundation/UUID.h"
#include "Logging/LogCapture.h"
#include "Shared/AppLogger.h"

namespace sonarelle::testing {

// basis is the unit vector along `axis`, times `scale`.
inline std::vector<float> basis(int axis, int dimension = 256, float scale = 1.0f) {
  std::vector<float> vector(dimension, 0.0f);
  vector[axis] = scale;
  return vector;
}

// atDistance is a unit vector at about cosine distance `distance` from basis(0), in the plane of
// the first two axes.
inline std::vector<float> atDistance(double distance, int dimension = 256) {
  std::vector<float> vector(dimension, 0.0f);
  const double cosine = 1 - distance;
  vector[0] = static_cast<float>(cosine);
  vector[1] = static_cast<float>(std::sqrt(std::max(0.0, 1 - cosine * cosine)));
  return vector;
}

// history is `count` entries along basis(0) of `dimension`, timestamped `firstTime`,
// firstTime + 1, … seconds after the reference date.
inline std::vector<RawEmbedding> history(int count, double firstTime, int dimension = 2) {
  std::vector<RawEmbedding> entries;
  for (int i = 0; i < count; ++i) {
    entries.emplace_back(platform::UUID::random(), basis(0, dimension),
                         platform::Date(firstTime + i));
  }
  return entries;
}

// The messages captured from loggers of `category`, in order.
inline std::vector<std::string> messages(const platform::LogCapture& capture,
                                         const std::string& category) {
  std::vector<std::string> texts;
  for (const platform::LogRecord& record : capture.records()) {
    if (record.category == category) texts.push_back(record.message);
  }
  return texts;
}

// Captures log records and keeps warnings off the console for one test.
class QuietLogs {
 public:
  QuietLogs() { AppLogger::setMirrorsToConsole(false); }
  ~QuietLogs() { AppLogger::setMirrorsToConsole(true); }
  std::vector<std::string> of(const std::string& category) const {
    return messages(capture_, category);
  }
  void clear() { capture_.clear(); }
  const platform::LogCapture& capture() const { return capture_; }

 private:
  platform::LogCapture capture_;
};

}  // namespace sonarelle::testing
