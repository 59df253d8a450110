/*
 * Checks the limits that audio and embeddings must meet, with values placed close to either side
 * of them. Audio problems are reported together as an ordered list, whereas an embedding gets a
 * plain yes or no.
 */
#include "Diarizer/Segmentation/AudioValidation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using sonarelle::AudioValidation;

TEST(AudioValidationTests, AudioIssuesComeInCheckOrder) {
  const AudioValidation validation;
  // Empty audio fails every check at once, which is what exposes the order of the messages.
  const auto empty = validation.validateAudio({});
  EXPECT_FALSE(empty.isValid);
  EXPECT_EQ(empty.durationSeconds, 0.0f);
  EXPECT_THAT(empty.issues, ElementsAre("Audio too short (minimum 1 second)", "No audio data",
                                        "Audio too quiet or silent"));

  const std::vector<float> second(16000, 0.5f);
  const auto valid = validation.validateAudio(second);
  EXPECT_TRUE(valid.isValid);
  EXPECT_EQ(valid.durationSeconds, 1.0f);
  EXPECT_THAT(valid.issues, IsEmpty());

  // One sample short of a second is enough to fail, and loudness is not reported because 0.5 is
  // well above the quiet limit.
  const auto shortAudio = validation.validateAudio(std::vector<float>(15999, 0.5f));
  EXPECT_THAT(shortAudio.issues, ElementsAre("Audio too short (minimum 1 second)"));
  const auto quiet = validation.validateAudio(std::vector<float>(32000, 0.0099f));
  EXPECT_THAT(quiet.issues, ElementsAre("Audio too quiet or silent"));
  EXPECT_TRUE(validation.validateAudio(std::vector<float>(32000, 0.02f)).isValid);
}

TEST(AudioValidationTests, EmbeddingNeedsFiniteValuesAndANormAboveATenth) {
  const AudioValidation validation;
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> embedding;
    bool valid;
  };
  // A norm of about 0.1 is refused. Adding 0.01 to the 0.06 and 0.08 pair lifts the norm to
  // sqrt(0.0101), about 0.1005, which passes.
  const Case cases[] = {{{0.1f}, false},
                        {{0.06f, 0.08f, 0.01f}, true},
                        {{1, inf}, false},
                        {{1, std::numeric_limits<float>::quiet_NaN()}, false},
                        {{}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.embedding));
    EXPECT_EQ(validation.validateEmbedding(c.embedding), c.valid);
  }
}

}  // namespace
