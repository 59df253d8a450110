// When a program's predictions run OpenMP teams: never for short ones, and after a long one only
// while the teams cost little more processor time, start to start, than the pool.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "ModelRuntime/Program/TeamTrial.h"

namespace platform::mil {
namespace {

using std::chrono::milliseconds;

struct Prediction {
  bool steady;
  double processor;  // the process's processor seconds as it starts
  milliseconds took;
};

// Whether each prediction of `run` was allowed teams.
std::vector<bool> teamsOf(TeamTrial& trial, const std::vector<Prediction>& run) {
  std::vector<bool> allowed;
  for (const Prediction& p : run) {
    allowed.push_back(trial.begin(p.steady, p.processor));
    trial.end(p.steady, p.took);
  }
  return allowed;
}

TEST(TeamTrialTests, TeamsRunOnlyWhereTheyCostLittleMoreProcessorTime) {
  const milliseconds longer(30), shorter(2);
  struct Case {
    const char* label;
    std::vector<Prediction> run;
    std::vector<bool> expected;
  };
  const Case cases[] = {
      {"short predictions stay on the pool",
       {{false, 0, shorter}, {true, 1, shorter}, {true, 2, shorter}, {true, 3, shorter}, {true, 4, shorter}},
       {false, false, false, false, false}},
      {"a first prediction of new shapes counts for nothing",
       {{false, 0, longer}, {true, 1, shorter}, {true, 2, shorter}},
       {false, false, false}},
      // Pool cycle 1 s (from the long one to the next); the measured team cycle 1.4 s.
      {"teams kept at 1.4 times the pool's processor time",
       {{true, 0, longer}, {true, 1, longer}, {true, 2.5, longer}, {true, 3.9, longer}, {true, 5, longer}, {true, 6, longer}},
       {false, true, true, true, true, true}},
      {"teams refused at twice the pool's, for good",
       {{true, 0, longer}, {true, 1, longer}, {true, 2.5, longer}, {true, 4.5, longer}, {true, 5, longer}, {true, 5.1, longer}},
       {false, true, true, false, false, false}},
      {"new shapes during the trial run on the pool",
       {{true, 0, longer}, {true, 1, longer}, {false, 1.5, longer}, {true, 2.5, longer}, {true, 3.9, longer}, {false, 4, longer}},
       {false, true, false, true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TeamTrial trial(10000);
    EXPECT_EQ(teamsOf(trial, c.run), c.expected);
  }
  TeamTrial always(0);
  EXPECT_EQ(teamsOf(always, {{false, 0, shorter}, {true, 0.1, shorter}}), (std::vector<bool>{true, true}));
}

}  // namespace
}  // namespace platform::mil
