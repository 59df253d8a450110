// What the long-audio tests share: plan-coded recordings of minutes, managers over the shared
// builder-made sets with chosen doubles, and the tokens a result holds.
#pragma once

#include <cmath>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/TDT/AsrManager.h"
#include "Logging/LogCapture.h"
#include "RecognizerTestSupport.h"
#include "TdtPlan.h"
#include "TdtSharedModelSets.h"

namespace sonarelle::testing {

inline constexpr int kSamplesPerSecond = 16000;

// A token every `every` frames from `first` on, ending at least 4 frames before `frames`; labels
// run through 1 … 900 so no token repeats the one before it.
inline TokenPlan spreadPlan(int frames, int every = 4, int first = 5, int durationBin = 1) {
  TokenPlan plan;
  int label = 0;
  for (int frame = first; frame + 4 < frames; frame += every) {
    plan.push_back({frame, 1 + label % 900, durationBin, 0});
    ++label;
  }
  return plan;
}

// The (id, frame) pairs of a plan, or of a result's timings (the start frame plus the one-frame
// emission delay).
using IdFrames = std::vector<std::pair<int, int>>;
inline IdFrames idFrames(const TokenPlan& plan) {
  IdFrames pairs;
  for (const PlannedToken& token : plan) pairs.push_back({token.label, token.frame});
  return pairs;
}
inline IdFrames idFrames(const ASRResult& result) {
  IdFrames pairs;
  for (const TokenTiming& timing : result.tokenTimings.value_or(std::vector<TokenTiming>{})) {
    pairs.push_back({timing.tokenId, static_cast<int>(std::lround(timing.startTime / 0.08)) + 1});
  }
  return pairs;
}

// Where two token lists part: "same" or the first differing position with a few entries each.
inline std::string firstDifference(const IdFrames& actual, const IdFrames& expected) {
  if (actual == expected) return "same";
  std::size_t i = 0;
  while (i < actual.size() && i < expected.size() && actual[i] == expected[i]) ++i;
  std::ostringstream text;
  const auto show = [&](const IdFrames& list) {
    for (std::size_t k = i; k < list.size() && k < i + 4; ++k) {
      text << '(' << list[k].first << ',' << list[k].second << ')';
    }
  };
  text << "at " << i << " of " << actual.size() << '/' << expected.size() << ": ";
  show(actual);
  text << " vs ";
  show(expected);
  return text.str();
}

// The messages logged under `category` that begin with `prefix`, in order.
inline std::vector<std::string> loggedLines(const platform::LogCapture& log, const std::string& category,
                                            const std::string& prefix = "") {
  std::vector<std::string> lines;
  for (const auto& record : log.records()) {
    if (record.category == category && record.message.starts_with(prefix)) lines.push_back(record.message);
  }
  return lines;
}

inline ASRConfig longAudioConfig(int pool, bool dualDecode = false, bool seamGapRepair = true,
                                 int streamingThreshold = 480000, bool streamingEnabled = true,
                                 std::optional<bool> melChunkContext = std::nullopt,
                                 bool seamTimingRealignment = true) {
  return ASRConfig(16000, TdtConfig::default_(), 1024, pool, streamingEnabled, streamingThreshold,
                   melChunkContext, dualDecode, seamGapRepair, 0.5, seamTimingRealignment);
}

inline int blankOf(AsrModelVersion version) { return version.blankId(); }

}  // namespace sonarelle::testing
