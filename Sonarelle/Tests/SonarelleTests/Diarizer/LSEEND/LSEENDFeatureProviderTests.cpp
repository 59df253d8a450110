// The LS-EEND feature provider: queueing audio at any rate, the mask's start-up frames, the
// right-context drain, snapshots and resets.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Diarizer/LS-EEND/LSEENDFeatureProvider.h"
#include "Diarizer/LS-EEND/LSEENDModel.h"
#include "Foundation/URL.h"
#include "LSEENDFixtureModel.h"
#include "LSEENDTestAudio.h"
#include "MediaIOTestSupport/AudioFixtures.h"
#include "ModelRuntime/MLMultiArray.h"
#include "ModelRuntimeTestSupport/ArrayFixtures.h"
#include "TemporaryDirectory.h"

namespace sonarelle::testing {
namespace {

// What one step hands the model and what the model leaves behind.
struct StepRecord {
  // Everything is held as copied numbers, not as handles to the model's arrays, so later steps
  // cannot change a record and == compares contents.
  std::vector<double> mel;
  std::vector<double> mask;
  int warmup = 0;
  std::vector<float> probabilities;
  std::vector<std::vector<double>> caches;

  bool operator==(const StepRecord&) const = default;
};

std::vector<std::vector<double>> cachesOf(const LSEENDState& s) {
  std::vector<std::vector<double>> out;
  for (const auto* t : {&s.encRetKv, &s.encRetScale, &s.encConvCache, &s.cnnWindow, &s.decRetKv,
                        &s.decRetScale}) {
    out.push_back(platform::valuesOf(**t));
  }
  return out;
}

// Runs one full step, or returns nothing when too little audio is queued. The order matters: the
// inputs are copied before predict(), and the caches after it, because prediction is what moves
// them on. Comparing two records therefore covers both what went in and what was carried forward.
std::optional<StepRecord> step(LSEENDFeatureProvider& provider, LSEENDModel& model) {
  const std::shared_ptr<LSEENDInput> input = provider.emitNextChunk();
  if (!input) return std::nullopt;
  StepRecord record;
  record.mel = platform::valuesOf(*input->melFeatures());
  record.mask = platform::valuesOf(*input->decoderMask());
  record.warmup = input->warmupFrames();
  record.probabilities = model.predict(*input);
  record.caches = cachesOf(input->state());
  return record;
}

// Takes chunks without running the model, as the start-up count depends on the provider alone. It
// stops early when the queue runs dry, which shows up as a list shorter than expected.
std::vector<int> warmups(LSEENDFeatureProvider& provider, int steps) {
  std::vector<int> out;
  for (int i = 0; i < steps; ++i) {
    const auto input = provider.emitNextChunk();
    if (!input) break;
    out.push_back(input->warmupFrames());
  }
  return out;
}

class LSEENDFeatureProviderTests : public ::testing::Test {
 protected:
  platform::testing::TemporaryDirectory directory;
  // Five seconds at 8000 Hz, 40000 samples. Once drained with silence, they give five model steps.
  const std::vector<float> audio = lseendVoiceAudio(5.0, {{0, 0.5, 2.0}, {1, 2.5, 4.5}});
};

TEST_F(LSEENDFeatureProviderTests, TheMaskHoldsTheStartUpFramesOfTheFirstSteps) {
  // The delay is spent ten frames at a time: 25 becomes 10, 10 and 5, after which steps have no
  // start-up frames, while 3 fits within the first step.
  const std::pair<std::int64_t, std::vector<int>> rows[] = {{25, {10, 10, 5, 0, 0}},
                                                            {3, {3, 0, 0, 0, 0}}};
  for (const auto& [delay, expected] : rows) {
    SCOPED_TRACE(delay);
    LSEENDFeatureProvider provider(fixtureMetadata(delay));
    provider.enqueueAudio(audio, std::nullopt, true);
    provider.drainRightContextWithSilence(true);
    EXPECT_EQ(warmups(provider, 5), expected);
    // The mask window carries the same zeros.
    provider.reset();
    provider.enqueueAudio(audio, std::nullopt, true);
    const auto input = provider.emitNextChunk();
    ASSERT_TRUE(input);
    const std::vector<double> mask = platform::valuesOf(*input->decoderMask());
    for (std::size_t i = 0; i < mask.size(); ++i) {
      // With a delay of 3, entries 0 to 2 are zero and the others one, so the mask has to agree
      // with the warmup counts checked above.
      EXPECT_EQ(mask[i], static_cast<std::int64_t>(i) < delay ? 0.0 : 1.0) << i;
    }
  }
}

TEST_F(LSEENDFeatureProviderTests, AudioAtTheModelsRateIsQueuedAsItIs) {
  LSEENDFeatureProvider plain(fixtureMetadata());
  LSEENDFeatureProvider withRate(fixtureMetadata());
  LSEENDFeatureProvider resampled(fixtureMetadata());
  plain.enqueueAudio(audio, std::nullopt, false);
  withRate.enqueueAudio(audio, 8000.0, false);
  // A new provider already queues 256 samples ahead of the first audio. Stating the model's own
  // rate must not send the audio through the resampler, so both counts are exact, while the
  // resampled queue below may differ by a few samples.
  EXPECT_EQ(plain.unreadAudioSamples(), 256 + audio.size());
  EXPECT_EQ(withRate.unreadAudioSamples(), 256 + audio.size());
  EXPECT_EQ(plain.unreadMelFloats(), 7u * 23);  // not processed yet: the left context only
  const std::vector<float> doubleRate = lseendVoiceAudio(5.0, {{0, 0.5, 2.0}, {1, 2.5, 4.5}}, 16000);
  resampled.enqueueAudio(doubleRate, 16000.0, false);
  EXPECT_NEAR(static_cast<double>(resampled.unreadAudioSamples()), 256.0 + audio.size(), 8);
  const auto a = plain.emitNextChunk();
  // The audio was queued with processing switched off, so emitNextChunk() had to compute the mel
  // frames itself. They are copied at once, before the second provider is asked for its chunk.
  const std::vector<double> first = platform::valuesOf(*a->melFeatures());
  const auto b = withRate.emitNextChunk();
  EXPECT_EQ(platform::valuesOf(*b->melFeatures()), first);
}

TEST_F(LSEENDFeatureProviderTests, TheDrainLeavesOnlyTheContextOfTheLastWindow) {
  LSEENDFeatureProvider provider(fixtureMetadata());
  // The drain has to end with 312 samples queued whatever the length of the input, even for a
  // single sample.
  const std::size_t audioContext = 512 - 200;
  for (std::size_t size : {std::size_t{1}, std::size_t{4321}, audio.size()}) {
    SCOPED_TRACE(size);
    provider.reset();
    provider.enqueueAudio(std::span(audio).first(size), std::nullopt, true);
    provider.drainRightContextWithSilence(true);
    EXPECT_EQ(provider.unreadAudioSamples(), audioContext);
    // Every whole audio chunk became 40 mel frames behind the 7 frames of left context.
    EXPECT_EQ((provider.unreadMelFloats() - 23u * 7) % (23u * 40), 0u);
    // Needed beside the remainder check, which also passes when there are no new frames at all:
    // 161 floats of left context less 161 is 0. A single sample must still produce a whole chunk.
    EXPECT_GT(provider.unreadMelFloats(), 23u * 7);
  }
}

TEST_F(LSEENDFeatureProviderTests, ARollbackRepeatsTheNextStepAndItsCaches) {
  const std::shared_ptr<LSEENDModel> model = loadLSEENDFixtureModel(directory.path());
  LSEENDFeatureProvider provider(model->metadata());
  // 25000 samples are enough for exactly two steps: one before the snapshot and one after it. That
  // is why no step is left once the rollback has been followed by a single repeat.
  provider.enqueueAudio(std::span(audio).first(25000), std::nullopt, true);
  ASSERT_TRUE(step(provider, *model));
  LSEENDFeatureProvider::Snapshot snapshot = provider.takeSnapshot();
  const std::optional<StepRecord> expected = step(provider, *model);
  ASSERT_TRUE(expected);
  // Moves the provider far from the snapshot by queueing more audio, padding it and running until
  // it is empty, so the rollback has to restore the queues, the mask and the caches together.
  provider.enqueueAudio(std::span(audio).subspan(25000), 8000.0, true);
  provider.drainRightContextWithSilence(true);
  while (step(provider, *model)) {
  }
  provider.rollback(std::move(snapshot), false);
  EXPECT_EQ(step(provider, *model), expected);
  EXPECT_FALSE(step(provider, *model));  // the audio after the snapshot is gone too
}

TEST_F(LSEENDFeatureProviderTests, RollingBackKeepingTheStateKeepsTheCaches) {
  const std::shared_ptr<LSEENDModel> model = loadLSEENDFixtureModel(directory.path());
  LSEENDFeatureProvider provider(model->metadata());
  provider.enqueueAudio(audio, std::nullopt, true);
  LSEENDFeatureProvider::Snapshot snapshot = provider.takeSnapshot();
  ASSERT_TRUE(step(provider, *model));
  // Holds the array handle itself. After the rollback the state must still refer to this array,
  // and its value of 1, where a reset state has 0, shows that the completed step was kept.
  const auto scale = provider.input()->state().encRetScale;
  provider.rollback(std::move(snapshot), true);
  EXPECT_EQ(provider.input()->state().encRetScale, scale);
  EXPECT_EQ(platform::valuesOf(*scale), (std::vector<double>{1}));
  EXPECT_EQ(step(provider, *model)->warmup, 3);  // the queues and the mask went back
  // A provider made from a snapshot continues where it was taken.
  LSEENDFeatureProvider restored(model->metadata(), provider.takeSnapshot());
  // The two providers share the model, but each must step on its own caches. If the snapshot only
  // pointed at the live arrays, the first step would change the starting point of the second and
  // the records would differ.
  EXPECT_EQ(step(restored, *model), step(provider, *model));
}

TEST_F(LSEENDFeatureProviderTests, AResetStartsTheNextWindowWithZeroContext) {
  const std::shared_ptr<LSEENDModel> model = loadLSEENDFixtureModel(directory.path());
  LSEENDFeatureProvider provider(model->metadata());
  provider.enqueueAudio(audio, std::nullopt, true);
  const std::optional<StepRecord> fresh = step(provider, *model);
  while (step(provider, *model)) {
  }
  const auto input = provider.input();
  provider.reset();
  // A reset keeps the input object and clears it in place, so code that already holds the pointer
  // sees the cleared caches, as the next line checks through the old handle.
  EXPECT_EQ(provider.input(), input);
  EXPECT_EQ(platform::valuesOf(*input->state().encRetScale), (std::vector<double>{0}));
  provider.enqueueAudio(audio, std::nullopt, true);
  const std::optional<StepRecord> again = step(provider, *model);
  EXPECT_EQ(again, fresh);
  // The first 7 frames of 23 values are the left context. They must be zero again, not the tail of
  // the audio from before the reset.
  for (std::size_t i = 0; i < 7u * 23; ++i) ASSERT_EQ(again->mel[i], 0.0) << i;
  EXPECT_EQ(again->warmup, 3);
}

TEST_F(LSEENDFeatureProviderTests, AFileIsReadAtTheModelsRate) {
  const std::filesystem::path file = directory / "voices.wav";
  platform::testing::writeFile(file, platform::testing::pcm16Wav(
                                         platform::testing::toInt16(lseendVoiceAudio(
                                             3.0, {{1, 0.2, 2.8}}, 16000)),
                                         16000));
  LSEENDFeatureProvider provider(fixtureMetadata());
  const std::size_t queued = provider.enqueueAudioFile(platform::URL::fileURL(file));
  // Three seconds at 16000 Hz are 48000 samples, which become about 24000 at the model's rate.
  // That is enough for one ready chunk only, because the second still lacks audio to its right.
  EXPECT_NEAR(static_cast<double>(queued), 24000.0, 8);
  EXPECT_EQ(provider.readyChunks(), 1);
  EXPECT_ANY_THROW(provider.enqueueAudioFile(platform::URL::fileURL(directory / "missing.wav")));
  // A file that cannot be opened must leave the queue as it was, so the chunk from the first file
  // is still ready.
  EXPECT_EQ(provider.readyChunks(), 1);
}

}  // namespace
}  // namespace sonarelle::testing
