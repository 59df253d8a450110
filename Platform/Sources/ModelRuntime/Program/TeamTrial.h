// TeamTrial decides whether a program's predictions run their large layers on OpenMP teams
// (Kernels/OpenMpTeam.h). A team's threads spin between its layers and for about 10 ms after the
// last, so it pays only where the prediction keeps them busy: a detector's convolutions did (the
// same processor time as the pool, in half the wall time), a streaming encoder's chunk of small
// layers on 16 threads took four times the processor time for a quarter less wall time. So a
// program starts on the pool; once a prediction of shapes that ran before takes long enough, it
// runs two with teams (the first prepares their kernels) and keeps them only if the processor
// time from the start of the second to the start of the next is at most `mostProcessorRatio`
// times that of a pool prediction's, measured the same way (so the spin after the prediction
// counts, and the caller's work between predictions counts on both sides).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace platform::mil {

class TeamTrial {
 public:
  // `afterMicroseconds` 0 runs teams from the start, with no trial.
  explicit TeamTrial(int64_t afterMicroseconds, double mostProcessorRatio = 1.5);

  // A prediction starts with the process at `processor` seconds of processor time; `steady` when
  // its input shapes ran before. Returns whether it may run teams.
  bool begin(bool steady, double processor);
  // A prediction that began `steady` took `took`.
  void end(bool steady, std::chrono::steady_clock::duration took);

 private:
  enum class Stage { pool, measurePool, prepareTeams, measureTeams, decideTeams, teams, refused };

  const std::chrono::microseconds after_;
  const double mostRatio_;
  std::mutex mutex_;
  Stage stage_;
  bool started_ = false;  // a steady prediction began at `lastProcessor_`
  bool lastRanTeams_ = false;
  double lastProcessor_ = 0;
  double poolProcessor_ = 0;  // a pool prediction's processor time, start to start
};

}  // namespace platform::mil
