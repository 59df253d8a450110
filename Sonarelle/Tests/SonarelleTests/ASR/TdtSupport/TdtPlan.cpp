/*
 * Encodes planned tokens as audio sample values and decodes them again, so that a test knows in
 * advance what a decode must return. planAudio validates the plan through checkPlan, then paints
 * whole encoder frames with values from planValue; decodePlanValue reverses that arithmetic.
 * expectedTokens lists the result for the same plan, taking its confidences from the same table
 * through planConfidence.
 */
#include "TdtPlan.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace sonarelle::testing {

namespace {

// Float32 values between 0.25 and 1 lie at most 2^-24 apart, so steps of 2^-20 stay exact there.
constexpr float kCodeScale = 1048576.0f;  // 2^20

[[noreturn]] void broken(std::size_t index, const std::string& rule) {
  throw std::invalid_argument("planned token " + std::to_string(index) + " " + rule);
}

}  // namespace

float planValue(const PlannedToken& token) {
  // Label 7, bin 2, class 1 gives 140 + 8 + 1 = 149. A bin above 4 or a class above 3 would spill
  // into the next field, which checkPlan prevents.
  const int code = 20 * token.label + 4 * token.durationBin + token.confidenceClass;
  return kPlanBaseValue + static_cast<float>(code) / kCodeScale;
}

std::optional<PlanCode> decodePlanValue(float value) {
  // Written as a negated comparison so that NaN counts as a blank too.
  if (!(value >= kPlanBaseValue)) return std::nullopt;
  const int code = static_cast<int>(std::lround((value - kPlanBaseValue) * kCodeScale));
  // For 149: 149 / 20 = 7, 149 % 20 / 4 = 2 and 149 % 4 = 1. The class needs no % 20 first, since
  // 20 is a multiple of 4.
  return PlanCode{code / 20, code % 20 / 4, code % 4};
}

float planConfidence(int confidenceClass) {
  // at() throws std::out_of_range for a class outside the table; a negative one becomes a huge
  // index and throws as well.
  return kPlanConfidences.at(static_cast<std::size_t>(confidenceClass));
}

void checkPlan(const TokenPlan& plan, int sampleCount, int blankId) {
  // Rounds up, so a partly filled frame counts: 1,281 samples make two frames.
  const int audibleFrames = (sampleCount + kSamplesPerEncoderFrame - 1) / kSamplesPerEncoderFrame;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const PlannedToken& token = plan[i];
    if (token.label < 0 || token.label >= blankId) broken(i, "has a label outside the vocabulary");
    if (token.durationBin < 0 || token.durationBin > 4) broken(i, "has a bin outside 0…4");
    if (token.confidenceClass < 0 || token.confidenceClass > 3) {
      broken(i, "has a class outside 0…3");
    }
    if (token.frame < 0) broken(i, "lies before the audio");
    if (i == 0) continue;
    const PlannedToken& previous = plan[i - 1];
    if (token.frame <= previous.frame) broken(i, "does not come after the one before");
    if (token.label == previous.label) broken(i, "repeats the token before it");
    // Landing exactly on the next token is allowed: from frame 5 to 7, bin 2 passes and bin 3
    // fails. The error names the earlier token, whose bin is at fault.
    if (previous.durationBin > token.frame - previous.frame) {
      broken(i - 1, "skips past the next planned frame");
    }
  }
  // An empty plan is valid, and back() below needs an element.
  if (plan.empty()) return;
  // With 10 audible frames the last token may lie at frame 6 but not at 7.
  if (plan.back().frame + 3 >= audibleFrames) {
    broken(plan.size() - 1, "lies within three frames of the end of the audio");
  }
  // After the check above, bin 4 alone can still fail: frame 6 with bin 4 reaches 10 of 10 frames.
  if (plan.back().frame + plan.back().durationBin >= audibleFrames) {
    broken(plan.size() - 1, "skips past the end of the audio");
  }
}

std::vector<float> planAudio(const TokenPlan& plan, int sampleCount, int blankId,
                             const std::set<int>& speechFrames) {
  checkPlan(plan, sampleCount, blankId);
  std::vector<float> samples(static_cast<std::size_t>(sampleCount), 0.0f);
  auto fill = [&](int frame, float value) {
    const int begin = frame * kSamplesPerEncoderFrame;
    // Stops at sampleCount, so a partial last frame is filled as far as it goes.
    for (int n = begin; n < begin + kSamplesPerEncoderFrame && n < sampleCount; ++n) {
      samples[static_cast<std::size_t>(n)] = value;
    }
  };
  // Speech goes first so that a planned token overwrites it where both name the same frame.
  for (int frame : speechFrames) fill(frame, kSpeechWithoutTokensValue);
  for (const PlannedToken& token : plan) fill(token.frame, planValue(token));
  return samples;
}

std::set<int> frameRange(int first, int last) {
  std::set<int> frames;
  for (int f = first; f < last; ++f) frames.insert(f);
  return frames;
}

ExpectedTokens expectedTokens(const TokenPlan& plan, int globalFrameOffset, int firstFrame) {
  ExpectedTokens expected;
  for (const PlannedToken& token : plan) {
    // Compares the frame within the audio, before the offset is added: frame 12 with offset 100 is
    // tested as 12 and reported as 112.
    if (token.frame < firstFrame) continue;
    expected.ids.push_back(token.label);
    expected.frames.push_back(token.frame + globalFrameOffset);
    expected.durations.push_back(token.durationBin);
    expected.confidences.push_back(planConfidence(token.confidenceClass));
    expected.score += planConfidence(token.confidenceClass);
  }
  return expected;
}

}  // namespace sonarelle::testing
