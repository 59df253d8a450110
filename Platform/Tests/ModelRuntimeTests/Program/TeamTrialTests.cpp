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

// A long first steady prediction, three measured on the pool (1 s of processor time each, start
// to start, 30 ms each), two preparing teams, three measured on teams (`teamCycle` seconds and
// `teamTook` each), then two more.
std::vector<Prediction> trialRun(double teamCycle, milliseconds teamTook) {
  std::vector<Prediction> run;
  double at = 0;
  for (int i = 0; i < 4; ++i) run.push_back({true, at++, milliseconds(30)});
  for (int i = 0; i < 2; ++i, at += 5) run.push_back({true, at, milliseconds(80)});
  for (int i = 0; i < 5; ++i, at += teamCycle) run.push_back({true, at, teamTook});
  return run;
}

TEST(TeamTrialTests, TeamsRunOnlyWhereTheyCostLittleMoreProcessorTime) {
  const milliseconds shorter(2);
  const std::vector<bool> trial = {false, false, false, false, true, true, true, true, true};
  auto then = [&](bool kept) {
    std::vector<bool> all = trial;
    all.push_back(kept);
    all.push_back(kept);
    return all;
  };
  struct Case {
    const char* label;
    std::vector<Prediction> run;
    std::vector<bool> expected;
  };
  const Case cases[] = {
      {"short predictions stay on the pool",
       {{false, 0, shorter}, {true, 1, shorter}, {true, 2, shorter}, {true, 3, shorter}, {true, 4, shorter}},
       {false, false, false, false, false}},
      {"a long first prediction of new shapes counts for nothing",
       {{false, 0, milliseconds(30)}, {true, 1, shorter}, {true, 2, shorter}},
       {false, false, false}},
      {"kept at 1.2 times the pool's processor time", trialRun(1.2, milliseconds(30)), then(true)},
      {"kept at 1.4 times for twice the speed", trialRun(1.4, milliseconds(15)), then(true)},
      {"refused at 1.4 times for the same speed, for good", trialRun(1.4, milliseconds(30)), then(false)},
      {"refused at 3 times for twice the speed", trialRun(3, milliseconds(15)), then(false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TeamTrial trial(10000);
    EXPECT_EQ(teamsOf(trial, c.run), c.expected);
  }
  // New shapes in the trial run on the pool and leave its measures alone.
  std::vector<Prediction> run = trialRun(1.2, milliseconds(30));
  run.insert(run.begin() + 2, {false, 1.5, milliseconds(30)});
  run.insert(run.begin() + 8, {false, 10.1, milliseconds(30)});
  std::vector<bool> expected = then(true);
  expected.insert(expected.begin() + 2, false);
  expected.insert(expected.begin() + 8, false);
  TeamTrial interleaved(10000);
  EXPECT_EQ(teamsOf(interleaved, run), expected);
  // A neighbour's burst through one measured team cycle (three times its processor time and wall
  // time) does not decide.
  std::vector<Prediction> burst = trialRun(1.2, milliseconds(30));
  burst[7].took = milliseconds(90);
  for (size_t i = 8; i < burst.size(); ++i) burst[i].processor += 2.4;
  TeamTrial noisy(10000);
  EXPECT_EQ(teamsOf(noisy, burst), then(true));
  TeamTrial always(0);
  EXPECT_EQ(teamsOf(always, {{false, 0, shorter}, {true, 0.1, shorter}}), (std::vector<bool>{true, true}));
}

}  // namespace
}  // namespace platform::mil
