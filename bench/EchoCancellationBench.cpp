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
  std::printf("%-30s ERLE %5.1f dB", name, measured.erleDb);
  if (measured.nearEndFrames > 0 && measured.doubleTalkFrames > 0) {
    std::printf("  near-end loss %5.2f dB  double-talk loss %5.2f dB", measured.nearEndLossDb,
                measured.doubleTalkLossDb);
  }
  std::printf("  canceller %.3f ms per 10 ms frame (%.2f%% of real time)\n",
              run.cpuSecondsPerFrame * 1e3, run.cpuSecondsPerFrame / 0.010 * 100.0);
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as it is printed, piped too
  MeetingSpeech speech = meetingSpeech();

  std::printf("Speech scene, echo path gain -6 dB, measured after 5 s of convergence:\n");
  for (double delay : {-20.0, -5.0, 0.0, 30.0, 60.0, 100.0, 150.0, 200.0}) {
    char name[64];
    std::snprintf(name, sizeof name, "speech, echo delay %+.0f ms", delay);
    report(name, makeMeetingScene(speech, {.delayMs = delay, .gainDb = -6}));
  }
  report("speech, delay 30, gain 0 dB", makeMeetingScene(speech, {.delayMs = 30, .gainDb = 0}));
  report("speech, delay 30, gain -20 dB", makeMeetingScene(speech, {.delayMs = 30, .gainDb = -20}));

  // White noise as the far end, without a near end: unlike speech, its energy fills the band.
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
