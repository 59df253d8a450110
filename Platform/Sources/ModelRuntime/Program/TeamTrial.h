// TeamTrial decides whether a program's predictions run their large layers on OpenMP teams
// (Kernels/OpenMpTeam.h). A team's threads spin between its layers and for about 10 ms after the
// last, so it pays only where the prediction keeps them busy: a detector's convolutions took less
// processor time than on the pool in half the wall time, a streaming encoder's windows of small
// layers on 16 threads four times the processor time for a quarter less wall time. So a program
// starts on the pool; once a prediction of shapes that ran before takes long enough, it measures
// a few pool predictions, prepares teams' kernels on two and measures as many team predictions,
// and keeps teams only where their processor time, from each prediction's start to the next's
// (the spin after it and the caller's work between predictions count on both sides), stays
// within what their speed buys: at most 1.25 times the pool's, or 0.75 times the pool's times
// the speed-up of the predictions' wall time where that is more; each side by its fastest cycle.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace platform::mil {

class TeamTrial {
 public:
  // `afterMicroseconds` 0 runs teams from the start, with no trial.
  explicit TeamTrial(int64_t afterMicroseconds);

  // A prediction starts with the process at `processor` seconds of processor time; `steady` when
  // its input shapes ran before. Returns whether it may run teams.
  bool begin(bool steady, double processor);
  // A prediction that began `steady` took `took`.
  void end(bool steady, std::chrono::steady_clock::duration took);

 private:
  enum class Stage { pool, measurePool, prepareTeams, measureTeams, teams, refused };
  // Predictions measured on each side, and those that prepare the teams' kernels first (the
  // smaller layers that join a spinning team make theirs on the second).
  static constexpr int kMeasured = 3;
  static constexpr int kPreparing = 2;

  // The least of each side's cycles: a neighbour's burst only ever adds time, and one such cycle
  // among three turned a detector's teams down at 8 threads (its pool then ran 1.5 to 4 times
  // slower).
  static constexpr double kUnmeasured = 1e30;
  struct Side {
    int cycles = 0;
    double processor = kUnmeasured;  // seconds, start to start
    double wall = kUnmeasured;       // seconds inside the prediction
  };

  const std::chrono::microseconds after_;
  std::mutex mutex_;
  Stage stage_;
  bool started_ = false;  // a steady prediction began at `lastProcessor_`
  bool lastMeasured_ = false;
  int prepared_ = 0;
  double lastProcessor_ = 0;
  Side pool_, teams_;
};

}  // namespace platform::mil
