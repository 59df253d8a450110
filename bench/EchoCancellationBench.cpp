// Echo return loss enhancement and CPU time of the engine's echo canceller at 44,100 Hz, on the
// meeting scene of the echo test (espeak-ng speech through a synthetic echo path, a local talker
// alone and over the far end), for several echo delays, and on white noise.
//
//   EchoCancellationBench          prints one line per case
#include <cstdio>
#include <random>
#include <vector>

#include "EchoScene.h"

using namespace sablewick::testing;

namespace {

void report(const char* name, const EchoScene& scene) {
  CancellationRun run = cancelEcho(scene);
  EchoMeasurement measured = measureEcho(scene, run.output, 5.0);
  std::printf("%-28s ERLE %6.1f dB  near-end loss %5.2f dB  double-talk loss %5.2f dB  "
              "canceller %.3f ms per 10 ms frame (%.2f%% of real time)\n",
              name, measured.erleDb, measured.nearEndLossDb, measured.doubleTalkLossDb,
              run.cpuSecondsPerFrame * 1e3, run.cpuSecondsPerFrame / 0.010 * 100.0);
}

}  // namespace

int main() {
  std::vector<float> far = spokenPhrase(
      "The quarterly report shows that revenue grew in every region. We expect the new product "
      "line to ship before the end of the year, and the team is hiring engineers in three offices.",
      "en", 150);
  std::vector<float> secondFar =
      spokenPhrase("Let me share the slides for the second quarter now, starting with sales.",
                   "en", 160);
  std::vector<float> near = spokenPhrase(
      "Sorry, can you repeat the last number? I think the figure for Europe was lower than that.",
      "en-us+f3", 160);
  for (float& sample : near) sample *= 0.7f;

  std::printf("Speech scene, echo path gain -6 dB, measured after 5 s of convergence:\n");
  for (double delay : {-20.0, -5.0, 0.0, 30.0, 60.0, 100.0, 150.0, 200.0}) {
    char name[64];
    std::snprintf(name, sizeof name, "speech, echo delay %+.0f ms", delay);
    report(name, makeEchoScene(far, secondFar, 14.5, near, 12.0, {.delayMs = delay, .gainDb = -6}));
  }
  report("speech, delay 30, gain 0 dB",
         makeEchoScene(far, secondFar, 14.5, near, 12.0, {.delayMs = 30, .gainDb = 0}));
  report("speech, delay 30, gain -20 dB",
         makeEchoScene(far, secondFar, 14.5, near, 12.0, {.delayMs = 30, .gainDb = -20}));

  // White noise as the far end (no near end): the signal of the first quick probe.
  std::mt19937 random(1);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> white(16 * kSceneSampleRate);
  for (float& sample : white) sample = noise(random);
  for (double delay : {0.0, 30.0, 100.0}) {
    char name[64];
    std::snprintf(name, sizeof name, "white noise, delay %+.0f ms", delay);
    report(name, makeEchoScene(white, {}, 0, {}, 0, {.delayMs = delay, .gainDb = -6}));
  }
  return 0;
}
