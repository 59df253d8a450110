// EchoScene builds the microphone signal of a call on loudspeakers at the engine's 44,100 Hz:
// what the machine plays (the reference) comes back through an echo path (a delay, an
// attenuation and a few room reflections), and a local talker speaks over it. It also runs the
// engine's echo canceller over the scene and measures how much echo it removed and how much of
// the local talker it kept. Speech comes from espeak-ng, made when the scene is built.
#pragma once

#include <string>
#include <vector>

namespace sablewick::testing {

inline constexpr int kSceneSampleRate = 44100;

// A phrase spoken by espeak-ng, at 44,100 Hz in [-1, 1]. Throws std::runtime_error when
// espeak-ng cannot be run or its output cannot be read.
std::vector<float> spokenPhrase(const std::string& text, const std::string& voice,
                                int wordsPerMinute);

struct EchoPath {
  // From the reference to the echo's direct path; negative when the echo reaches the
  // microphone before its reference reaches the canceller.
  double delayMs = 30.0;
  double gainDb = -6.0;  // of the direct path; the reflections are weaker still
};

struct EchoScene {
  std::vector<float> reference;   // what the machine plays
  std::vector<float> echo;        // its echo at the microphone
  std::vector<float> nearEnd;     // the local talker at the microphone
  std::vector<float> microphone;  // echo + near end + a noise floor at -70 dBFS
};

// `far` starts at 0 s and again at `secondFarStart` seconds; `near` starts at `nearStart`.
// The scene lasts until the later of them ends.
EchoScene makeEchoScene(const std::vector<float>& far, const std::vector<float>& secondFar,
                        double secondFarStart, const std::vector<float>& near, double nearStart,
                        const EchoPath& path);

// The phrases of the meeting scene, spoken once so that several scenes can share them.
struct MeetingSpeech {
  std::vector<float> far;        // about 11 s
  std::vector<float> secondFar;  // about 4 s
  std::vector<float> near;       // about 5.5 s, another voice
};
MeetingSpeech meetingSpeech();

// The meeting scene: the far end for 11 s, the local talker alone from 12 s, then both at once
// from 14.5 s.
EchoScene makeMeetingScene(const MeetingSpeech& speech, const EchoPath& path);

struct CancellationRun {
  std::vector<float> output;  // the microphone after the engine's canceller
  double cpuSecondsPerFrame;  // canceller time per 10 ms frame, on the calling thread
};

// Runs the scene through the engine's path, 10 ms at a time: the aligner, the bridge, the
// wrapper and the library, with a new bridge at 44,100 Hz, one channel, no noise suppression.
CancellationRun cancelEcho(const EchoScene& scene);

struct EchoMeasurement {
  // Echo return loss enhancement over the frames with echo and no near end: echo energy over
  // output energy, in dB.
  double erleDb = 0;
  // Near-end energy over output energy where the near end speaks alone, and where both speak
  // (there the output also holds the residual echo, so the figure is a lower bound of the loss).
  double nearEndLossDb = 0;
  double doubleTalkLossDb = 0;
  std::size_t echoFrames = 0;
  std::size_t nearEndFrames = 0;
  std::size_t doubleTalkFrames = 0;
};

// Measures from `fromSeconds` on, in 10 ms frames.
EchoMeasurement measureEcho(const EchoScene& scene, const std::vector<float>& output,
                            double fromSeconds);

}  // namespace sablewick::testing
