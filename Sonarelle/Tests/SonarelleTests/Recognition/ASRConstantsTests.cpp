/*
 * Checks the sample and frame arithmetic for speech input, and the choice of sentence-ending
 * tokens from a vocabulary.
 */
#include "Shared/ASRConstants.h"

#include <gtest/gtest.h>

namespace sonarelle {
namespace {

TEST(ASRConstantsTests, EncoderFramesAndMinimumSamples) {
  EXPECT_EQ(ASRConstants::calculateEncoderFrames(0), 0);
  EXPECT_EQ(ASRConstants::calculateEncoderFrames(1), 1);
  EXPECT_EQ(ASRConstants::calculateEncoderFrames(1280), 1);
  // The division by 1280 rounds up, so a single extra sample needs another frame.
  EXPECT_EQ(ASRConstants::calculateEncoderFrames(1281), 2);
  EXPECT_EQ(ASRConstants::minimumRequiredSamples(16000), 4800);
  // The minimum is 0.3 seconds of audio at the given rate: 0.3 * 44100 = 13230.
  EXPECT_EQ(ASRConstants::minimumRequiredSamples(44100), 13230);
  EXPECT_EQ(ASRConstants::maxModelSamples, ASRConstants::sampleRate * 15);
  EXPECT_EQ(ASRConstants::samplesPerEncoderFrame,
            ASRConstants::melHopSize * ASRConstants::encoderSubsampling);
}

TEST(ASRConstantsTests, PunctuationIdsAreTheSentenceFinalMarksAlone) {
  // One leading space or U+2581 is ignored before the mark, so 2, 3 and 5 count. Two of them (10,
  // 12), a doubled mark (7) or a letter (11) do not.
  const std::unordered_map<int, std::string> vocabulary = {
      {1, "."},       {2, "\u2581?"}, {3, " !"},  {4, "\u3002"}, {5, "\u2581\uFF1F"}, {6, "\uFF01"},
      {7, ".."},      {8, "\u2581"},  {9, ","},   {10, "\u2581\u2581."}, {11, "a."}, {12, "  ."},
  };
  EXPECT_EQ(ASRConstants::punctuationTokenIds(vocabulary), (std::set<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(ASRConstants::punctuationTokens(), (std::vector<int>{7883, 7956, 8020}));
}

}  // namespace
}  // namespace sonarelle
