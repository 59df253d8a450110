// Token plans: the code by which TDT test audio says which tokens the builder-made models must
// find. A planned token is (frame, label, duration bin, confidence class); its encoder frame
// carries the value
//
//   v = 0.25 + (20 · label + 4 · bin + class) · 2⁻²⁰        (exact in Float32)
//
// and a frame value below 0.25 is a blank of bin 0. planAudio() writes v into all 1,280 samples
// of the planned frame; the fixture preprocessor and encoder (TdtFixtureModels.h) carry the
// first sample of every encoder frame through to channel 0 of the encoder output, and the
// fixture joint decodes it back. With the default duration bins a token's recorded duration is
// its bin, and its confidence 0.9, 0.7, 0.6 or 0.3 for classes 0 to 3.
//
// A valid plan (checkPlan) has ascending frames, labels below the blank id that never repeat
// the previous token (the joint answers blank to the token it was just fed, so a token frame
// emits once), durations that reach neither past the next planned frame nor past the audio, and
// its last frame at least three frames before the audible audio ends (a last chunk's flush
// re-reads the final two frames).
#pragma once

#include <array>
#include <optional>
#include <set>
#include <vector>

namespace sonarelle::testing {

inline constexpr int kSamplesPerEncoderFrame = 1280;
inline constexpr float kPlanBaseValue = 0.25f;
// What planAudio writes into frames of speech without tokens: audible, yet a blank.
inline constexpr float kSpeechWithoutTokensValue = -0.3f;
inline constexpr std::array<float, 4> kPlanConfidences{0.9f, 0.7f, 0.6f, 0.3f};

struct PlannedToken {
  int frame = 0;            // encoder frame within the audio, 80 ms each
  int label = 0;            // token id below the blank id
  int durationBin = 0;      // 0 … 4
  int confidenceClass = 0;  // 0 … 3

  friend bool operator==(const PlannedToken&, const PlannedToken&) = default;
};

using TokenPlan = std::vector<PlannedToken>;

// The frame value that carries `token`.
float planValue(const PlannedToken& token);

// What the fixture joint reads from a frame value: nothing (a blank) below 0.25.
struct PlanCode {
  int label = 0;
  int durationBin = 0;
  int confidenceClass = 0;
};
std::optional<PlanCode> decodePlanValue(float value);

// 0.9, 0.7, 0.6 or 0.3.
float planConfidence(int confidenceClass);

// checkPlan throws std::invalid_argument naming the first rule `plan` breaks for audio of
// `sampleCount` samples and a model whose blank is `blankId`.
void checkPlan(const TokenPlan& plan, int sampleCount, int blankId);

// planAudio returns `sampleCount` samples: each planned frame's samples hold its value, the
// frames in `speechFrames` hold −0.3, every other sample is 0. Checks the plan first.
std::vector<float> planAudio(const TokenPlan& plan, int sampleCount, int blankId,
                             const std::set<int>& speechFrames = {});

// The frames first … last − 1.
std::set<int> frameRange(int first, int last);

// What a decode of planned audio must return for the tokens at or after `firstFrame` (earlier
// ones are what a decode with an emission threshold suppresses).
struct ExpectedTokens {
  std::vector<int> ids;
  std::vector<int> frames;     // planned frame + globalFrameOffset
  std::vector<int> durations;  // the bins
  std::vector<float> confidences;
  float score = 0;  // the confidences summed in order, in Float32
};
ExpectedTokens expectedTokens(const TokenPlan& plan, int globalFrameOffset = 0, int firstFrame = 0);

}  // namespace sonarelle::testing
