#include "TeamTrial.h"

namespace platform::mil {

TeamTrial::TeamTrial(int64_t afterMicroseconds, double mostProcessorRatio)
    : after_(afterMicroseconds), mostRatio_(mostProcessorRatio), stage_(afterMicroseconds <= 0 ? Stage::teams : Stage::pool) {}

bool TeamTrial::begin(bool steady, double processor) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!steady) return stage_ == Stage::teams;
  const double cycle = processor - lastProcessor_;
  if (started_ && stage_ == Stage::measurePool && !lastRanTeams_) {
    poolProcessor_ = cycle;
    stage_ = Stage::prepareTeams;
  } else if (started_ && stage_ == Stage::decideTeams && lastRanTeams_) {
    stage_ = cycle <= mostRatio_ * poolProcessor_ ? Stage::teams : Stage::refused;
  }
  bool teams = false;
  switch (stage_) {
    case Stage::prepareTeams:  // makes the teams' kernels: not a fair measure
      teams = true;
      stage_ = Stage::measureTeams;
      break;
    case Stage::measureTeams:  // measured up to the next prediction's start
      teams = true;
      stage_ = Stage::decideTeams;
      break;
    case Stage::decideTeams:
    case Stage::teams:
      teams = true;
      break;
    default:
      break;
  }
  started_ = true;
  lastRanTeams_ = teams;
  lastProcessor_ = processor;
  return teams;
}

void TeamTrial::end(bool steady, std::chrono::steady_clock::duration took) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stage_ == Stage::pool && steady && took >= after_) stage_ = Stage::measurePool;
}

}  // namespace platform::mil
