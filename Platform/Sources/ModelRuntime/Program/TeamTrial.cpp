/*
 * Starts predictions on the pool and moves them to teams only when measured cycles favour it. A
 * cycle opens in one steady begin() and closes in the next, so kMeasured cycles take one more
 * begin(); end() adds the wall time and starts the trial. Calls must come in begin, end pairs,
 * with the state kept under mutex_.
 */
#include "TeamTrial.h"

#include <algorithm>

namespace platform::mil {

TeamTrial::TeamTrial(int64_t afterMicroseconds)
    : after_(afterMicroseconds), stage_(afterMicroseconds <= 0 ? Stage::teams : Stage::pool) {}

bool TeamTrial::begin(bool steady, double processor) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!steady) return stage_ == Stage::teams;
  // The cycle of the steady prediction before this one ends here.
  if (started_ && lastMeasured_) {
    Side& side = stage_ == Stage::measurePool ? pool_ : teams_;
    side.processor = std::min(side.processor, processor - lastProcessor_);
    ++side.cycles;
    if (stage_ == Stage::measurePool && pool_.cycles == kMeasured) {
      stage_ = Stage::prepareTeams;
    } else if (stage_ == Stage::measureTeams && teams_.cycles == kMeasured) {
      const double speedUp = teams_.wall > 0 ? pool_.wall / teams_.wall : 1;
      // A speed-up of 2 allows 1.5 times the pool's processor time; at 1.2 the product is 0.9, so
      // the floor of 1.25 holds.
      const double most = std::max(1.25, 0.75 * speedUp) * pool_.processor;
      stage_ = teams_.processor <= most ? Stage::teams : Stage::refused;
    }
  }
  // Set before the stage may advance below, so the last preparing prediction is not counted as a
  // measured one.
  lastMeasured_ = stage_ == Stage::measurePool || stage_ == Stage::measureTeams;
  const bool teams = stage_ == Stage::prepareTeams || stage_ == Stage::measureTeams || stage_ == Stage::teams;
  // Predictions that prepare the teams' kernels are no fair measure.
  if (stage_ == Stage::prepareTeams && ++prepared_ == kPreparing) stage_ = Stage::measureTeams;
  started_ = true;
  lastProcessor_ = processor;
  return teams;
}

void TeamTrial::end(bool steady, std::chrono::steady_clock::duration took) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!steady) return;
  const double seconds = std::chrono::duration<double>(took).count();
  if (stage_ == Stage::pool && took >= after_) {
    stage_ = Stage::measurePool;
  } else if (stage_ == Stage::measurePool && pool_.cycles < kMeasured) {
    pool_.wall = std::min(pool_.wall, seconds);
  } else if (stage_ == Stage::measureTeams && lastMeasured_) {
    teams_.wall = std::min(teams_.wall, seconds);
  }
}

}  // namespace platform::mil
