// The engine's echo canceller with the real library on a speech scene at 44,100 Hz.
#include <gtest/gtest.h>

#include "EchoScene.h"

namespace {

using namespace sablewick::testing;

TEST(EchoCancellationTests, AttenuatesTheEchoAfterConvergenceAndKeepsTheNearEnd) {
  EchoScene scene = makeMeetingScene(meetingSpeech(), {.delayMs = 30.0, .gainDb = -6.0});
  CancellationRun run = cancelEcho(scene);
  ASSERT_EQ(run.output.size(), scene.microphone.size());
  EchoMeasurement measured = measureEcho(scene, run.output, 5.0);
  ASSERT_GT(measured.echoFrames, 300u);
  ASSERT_GT(measured.nearEndFrames, 50u);
  ASSERT_GT(measured.doubleTalkFrames, 50u);
  // Loose bounds: the measurement in bench/ reports the figures themselves.
  EXPECT_GT(measured.erleDb, 15.0);
  EXPECT_LT(measured.nearEndLossDb, 3.0);
  EXPECT_LT(measured.doubleTalkLossDb, 15.0);
}

}  // namespace
