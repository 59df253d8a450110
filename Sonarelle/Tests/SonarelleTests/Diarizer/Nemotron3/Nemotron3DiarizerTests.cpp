/*
 * Runs the whole diarizer over fixture models and synthetic tones, where the slot that should
 * light up is known beforehand. The central check is that audio fed in pieces, through append,
 * process and finish, gives bit for bit the probabilities of one whole-buffer call. Around it
 * stand tests of what the diarizer keeps between calls: its streaming state, frame count, finished
 * flag and last profile, after a reset, a skipped chunk or a failed prediction. A finished stream
 * needs a reset before it takes audio again. The last test covers the cutting of probabilities
 * into segments, which needs no model.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Diarizer/Nemotron3/Nemotron3Diarizer.h"
#include "ModelRuntime/MLModelError.h"
#include "ModelRuntimeTestSupport/MLModelDouble.h"
#include "Nemotron3TestCase.h"

namespace sonarelle::testing {
namespace {

// The stride of the flat probability vectors: slot k of frame t is at t · S + k.
constexpr int S = Nemotron3Config::numSpeakers;

// Joins chunk results in the order they were handed out, checking for each that its probabilities
// hold exactly frameCount rows. The total frame count goes to `frames` when the caller passes a
// pointer.
std::vector<float> concatenated(const std::vector<Nemotron3ChunkResult>& results, int* frames = nullptr) {
  std::vector<float> values;
  int count = 0;
  for (const auto& result : results) {
    EXPECT_EQ(result.probabilities.size(), static_cast<std::size_t>(result.frameCount) * S);
    values.insert(values.end(), result.probabilities.begin(), result.probabilities.end());
    count += result.frameCount;
  }
  if (frames) *frames = count;
  return values;
}

// Tones for slots 2 and 5 and a pause: 2.625 s, 264 mel frames (whole encoder frames, where the
// split fixture agrees with the monolithic one), 9 fixture chunks.
std::vector<float> conversation() {
  // At 16 kHz this is 42,000 samples. Slots 2 and 5 overlap from 2.2 to 2.5 s, so the tests also
  // cover two speakers at once.
  return nemotron3ToneAudio(2.625, {{2, 0.0, 1.0}, {5, 1.5, 2.5}, {2, 2.2, 2.55}});
}

// Common ground of the model-based tests: helpers that build a diarizer over a fixture record or
// over a given model, and one that plays audio as a stream.
class Nemotron3DiarizerTests : public Nemotron3TestCase {
 protected:
  Nemotron3Diarizer diarizer(const Nemotron3Config& config) {
    return Nemotron3Diarizer(config, fixtureRecord(config));
  }
  // Takes the model from the caller, so that a test can put a double in its place and make chosen
  // predictions fail.
  Nemotron3Diarizer diarizerOver(const Nemotron3Config& config, std::shared_ptr<platform::MLModel> model) {
    return Nemotron3Diarizer(config, Nemotron3Models(config, std::move(model),
                                                     nemotron3FixtureSilenceEmbedding(), std::nullopt, 0));
  }

  // Streams `audio` in pieces of the given sizes (repeated), then finishes.
  static std::vector<Nemotron3ChunkResult> stream(Nemotron3Diarizer& d, const std::vector<float>& audio,
                                                  const std::vector<std::size_t>& pieces) {
    std::vector<Nemotron3ChunkResult> results;
    std::size_t at = 0;
    // The sizes are used in a cycle and the last piece is cut to what is left: {257, 33} gives
    // 257, 33, 257 and so on. The list must not be empty, because of the modulo, and must hold a
    // size above zero, or the loop would never advance.
    for (std::size_t i = 0; at < audio.size(); ++i) {
      const std::size_t size = std::min(pieces[i % pieces.size()], audio.size() - at);
      d.appendAudio(std::span<const float>(audio).subspan(at, size));
      at += size;
      // Collecting after each append hands chunks out as soon as they are complete, so the piece
      // sizes decide how the work is spread over the calls.
      for (auto& result : d.processBufferedAudio()) results.push_back(std::move(result));
    }
    // Chunks still waiting for audio to their right come out only here; without this call the end
    // of the recording would be missing.
    for (auto& result : d.finishStream()) results.push_back(std::move(result));
    return results;
  }

  const Nemotron3Config config = nemotron3FixtureConfig();
};

TEST_F(Nemotron3DiarizerTests, SlotsFollowTheTones) {
  Nemotron3Diarizer d = diarizer(config);
  const auto result = d.processComplete(conversation());
  // 42,112 / 160 is 263 in integer division, so 264 frames are expected.
  ASSERT_EQ(result.frameCount, (42'000 + 112) / 160 + 1);
  const auto segments = Nemotron3Diarizer::segments(result.probabilities, result.frameCount, S, 0.5f,
                                                    config.outputFrameSeconds(), 0.1f);
  ASSERT_EQ(segments.size(), 3u);
  const float tolerance = 0.09f;  // an encoder frame and a window
  const struct {
    int slot;
    float start, end;
  } expected[] = {{2, 0.0f, 1.0f}, {5, 1.5f, 2.5f}, {2, 2.2f, 2.55f}};
  for (std::size_t i = 0; i < segments.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(segments[i].speakerIndex, expected[i].slot);
    EXPECT_NEAR(segments[i].startSeconds, expected[i].start, tolerance);
    EXPECT_NEAR(segments[i].endSeconds, expected[i].end, tolerance);
  }
  const auto& profile = d.lastProfile();
  // Each chunk has a core of 32 mel frames: 264 / 32 = 8.25, so eight full chunks and a ninth with
  // the last 8 frames.
  EXPECT_EQ(profile.chunkCount, 9);
  EXPECT_EQ(profile.skippedChunks, 0);
  EXPECT_GT(profile.totalSeconds, 0.0);
  // Feature and inference time are parts of the total, which may also include other work.
  EXPECT_GE(profile.totalSeconds, profile.inferenceSeconds + profile.melSeconds);
  // Slots 2 and 5 filled the speaker cache, which went through compression.
  EXPECT_TRUE(d.state().spkcacheCompressed);
}

TEST_F(Nemotron3DiarizerTests, WholeBufferFrameCounts) {
  Nemotron3Diarizer d = diarizer(config);
  const auto empty = d.processComplete({});
  EXPECT_EQ(empty.frameCount, 0);
  EXPECT_TRUE(empty.probabilities.empty());
  EXPECT_EQ(d.lastProfile().chunkCount, 0);

  // The offline geometry: 2 s give one chunk of 208 frames, cut to the 201 mel frames.
  const Nemotron3Config offline = Nemotron3Config::offline();
  Nemotron3Diarizer long_ = diarizer(offline);
  const auto result = long_.processComplete(nemotron3ToneAudio(2.0, {{6, 0.5, 1.5}}));
  // 2 s are 32,000 samples: (32,000 + 112) / 160 + 1 = 201 in integer division. Rounded up to
  // whole encoder frames of 8 that is 208, so 7 padded frames must be dropped.
  EXPECT_EQ(result.frameCount, 201);
  ASSERT_EQ(result.probabilities.size(), 201u * S);
  EXPECT_EQ(long_.lastProfile().chunkCount, 1);
  // Frame 100 lies at 1.0 s, inside the tone from 0.5 to 1.5 s, and frame 10 at 0.1 s, well before
  // it.
  EXPECT_GT(result.probabilities[100 * S + 6], 0.9f);
  EXPECT_LT(result.probabilities[10 * S + 6], 0.1f);
}

// A chunk runs only if the mask has a true flag among the 32 frames of its core; its right context
// does not count. Skipped chunks still take up their place in the output, as zeros, so frame
// positions do not shift.
TEST_F(Nemotron3DiarizerTests, SpeechMaskSkipsChunksWithoutSpeechInTheirCore) {
  const std::vector<float> audio = conversation();  // 264 frames; cores of 32 frames
  Nemotron3Diarizer d = diarizer(config);
  const auto full = d.processComplete(audio);
  struct Row {
    std::string name;
    std::vector<bool> mask;
    std::vector<int> runningChunks;
  };
  std::vector<bool> none(264, false);
  std::vector<bool> rightContextOnly(264, false);
  // Frame 40 belongs to chunk 1, whose core is frames 32 to 63.
  rightContextOnly[40] = true;  // chunk 1's core, chunk 0's right context
  std::vector<bool> oneFlag(264, false);
  // 70 / 32 = 2, so the flag falls into chunk 2, frames 64 to 95.
  oneFlag[70] = true;
  // Frames past the end of a mask count as silence: 64 flags cover chunks 0 and 1 only, and an
  // empty mask silences everything instead of meaning that no mask was given.
  const Row rows[] = {
      {"all silence", none, {}},
      {"a flag in the next chunk's core runs only that chunk", rightContextOnly, {1}},
      {"one flag inside a core", oneFlag, {2}},
      {"a short mask leaves later chunks silent", std::vector<bool>(64, true), {0, 1}},
      {"an empty mask", {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result = d.processComplete(audio, row.mask);
    ASSERT_EQ(result.frameCount, full.frameCount);
    EXPECT_EQ(d.lastProfile().chunkCount, static_cast<int>(row.runningChunks.size()));
    // Run and skipped chunks together always make up the nine of this recording.
    EXPECT_EQ(d.lastProfile().skippedChunks, 9 - static_cast<int>(row.runningChunks.size()));
    if (row.runningChunks.empty()) {
      // The same diarizer has already processed the audio, so this also shows that a whole-buffer
      // call does not carry over the earlier state.
      EXPECT_EQ(d.state(), Nemotron3StreamingState(config));
      EXPECT_TRUE(std::all_of(result.probabilities.begin(), result.probabilities.end(),
                              [](float v) { return v == 0.0f; }));
    }
    // A running chunk gives what it gives on its own; a skipped one zeros.
    for (int chunk = 0; chunk < 9; ++chunk) {
      const bool runs = std::find(row.runningChunks.begin(), row.runningChunks.end(), chunk) != row.runningChunks.end();
      const std::size_t first = static_cast<std::size_t>(chunk) * 32 * S;
      // The ninth chunk is short: it starts at frame 256 and the bound stops it at 264 instead of
      // 288.
      const std::size_t last = std::min<std::size_t>(first + 32 * S, result.probabilities.size());
      bool zeros = true;
      for (std::size_t i = first; i < last; ++i) zeros &= result.probabilities[i] == 0.0f;
      EXPECT_EQ(zeros, !runs) << "chunk " << chunk;
      // Only chunk 0 starts from the same fresh state in both runs. A later chunk may follow
      // skipped ones and then sees another history than in the full run, so its values are not
      // compared.
      if (runs && chunk == 0) {
        EXPECT_TRUE(std::equal(result.probabilities.begin() + first, result.probabilities.begin() + last,
                               full.probabilities.begin() + first));
      }
    }
  }
}

TEST_F(Nemotron3DiarizerTests, StreamingEqualsTheWholeBuffer) {
  const std::vector<float> audio = conversation();
  Nemotron3Diarizer d = diarizer(config);
  const auto complete = d.processComplete(audio);
  std::vector<std::size_t> randomSizes;
  // The fixed seed repeats the same sizes from run to run, though the distribution may map them
  // differently in another standard library.
  std::mt19937 random(11);
  for (int i = 0; i < 40; ++i) randomSizes.push_back(std::uniform_int_distribution<std::size_t>(1, 4000)(random));
  // 1601 is one sample more than ten hops of 160, so the piece ends drift across the hop grid. 257
  // and 33 alternate a larger piece with one far below a hop, and the last list delivers
  // everything in a single append.
  for (const auto& pieces : std::vector<std::vector<std::size_t>>{{1601}, {257, 33}, randomSizes, {audio.size()}}) {
    SCOPED_TRACE(pieces.front());
    // The round before left the stream finished, and a finished stream refuses audio.
    d.reset();
    int frames = 0;
    const std::vector<float> streamed = concatenated(stream(d, audio, pieces), &frames);
    EXPECT_EQ(frames, complete.frameCount);
    EXPECT_EQ(d.streamedFrameCount(), complete.frameCount);
    // Compared exactly, without a tolerance: how the audio was split must not change a single bit.
    EXPECT_TRUE(streamed == complete.probabilities);
  }
}

TEST_F(Nemotron3DiarizerTests, LongRecordingsMatchTheStreamToo) {
  // Over a minute the whole-buffer features are computed in blocks on several threads.
  const std::vector<float> audio = nemotron3ToneAudio(130.0, {{1, 10.0, 70.0}, {6, 60.0, 125.0}});
  Nemotron3Diarizer d = diarizer(config);
  // Must be computed before the stream, which serves as the reference for the threaded feature
  // blocks: a fault at a block border would show up as a difference.
  const auto complete = d.processComplete(audio);
  d.reset();
  EXPECT_TRUE(concatenated(stream(d, audio, {16'000})) == complete.probabilities);
  // The tones overlap from 60 to 70 s but sit in different slots, so they stay two segments,
  // ordered by start. The minimum of 1 s drops shorter blips.
  const auto segments = Nemotron3Diarizer::segments(complete.probabilities, complete.frameCount, S, 0.5f, 0.01f, 1.0f);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].speakerIndex, 1);
  EXPECT_EQ(segments[1].speakerIndex, 6);
}

TEST_F(Nemotron3DiarizerTests, FinishingAnyPrefixEqualsTheWholeBufferOfThatPrefix) {
  const std::vector<float> audio = conversation();
  Nemotron3Diarizer whole = diarizer(config);
  Nemotron3Diarizer streaming = diarizer(config);
  // The lengths include no audio at all, fewer samples than one hop, exact multiples of the hop
  // (12,800 = 80 · 160) and one sample beyond a multiple (7,681 = 48 · 160 + 1).
  for (std::size_t samples : {0u, 100u, 256u, 5'000u, 7'681u, 12'800u, 20'000u}) {
    SCOPED_TRACE(samples);
    const std::vector<float> prefix(audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(samples));
    const auto expected = whole.processComplete(prefix);
    streaming.reset();
    EXPECT_TRUE(concatenated(stream(streaming, prefix, {999})) == expected.probabilities);
    // Equal probabilities alone would not show a difference that affects only later chunks, so the
    // caches are compared as well.
    EXPECT_EQ(streaming.state(), whole.state());
  }
}

TEST_F(Nemotron3DiarizerTests, ResetAfterAnyStepStartsFresh) {
  const std::vector<float> audio = conversation();
  Nemotron3Diarizer fresh = diarizer(config);
  const std::vector<float> expected = concatenated(stream(fresh, audio, {4096}));
  Nemotron3Diarizer d = diarizer(config);
  // Each entry leaves the diarizer in a different condition: audio waiting, chunks partly
  // processed, stream finished, a whole buffer done, or a single step run directly on 48 frames of
  // 128 features without any audio.
  const std::vector<std::function<void()>> steps = {
      [&] { d.appendAudio(audio); },
      [&] { d.appendAudio(audio); d.processBufferedAudio(); },
      [&] { d.appendAudio(audio); d.finishStream(); },
      [&] { d.processComplete(audio); },
      [&] { d.step(std::vector<float>(48 * 128, -5.0f), 48, 0, 16); },
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    steps[i]();
    d.reset();
    EXPECT_EQ(d.state(), Nemotron3StreamingState(config));
    EXPECT_EQ(d.streamedFrameCount(), 0);
    EXPECT_FALSE(d.streamFinished());
    // Streaming again finds leftovers that the three getters above cannot show, such as buffered
    // samples.
    EXPECT_TRUE(concatenated(stream(d, audio, {4096})) == expected);
    // The stream just finished, and the next entry may begin with appendAudio, which would throw.
    d.reset();
  }
}

TEST_F(Nemotron3DiarizerTests, AFinishedStreamHandsOutNothingMore) {
  Nemotron3Diarizer d = diarizer(config);
  d.appendAudio(conversation());
  // Both calls must yield chunks: some are complete from the audio alone, the rest need the end of
  // the stream.
  EXPECT_FALSE(d.processBufferedAudio().empty());
  EXPECT_FALSE(d.finishStream().empty());
  const int frames = d.streamedFrameCount();
  const Nemotron3StreamingState state = d.state();
  EXPECT_TRUE(d.finishStream().empty());
  EXPECT_TRUE(d.processBufferedAudio().empty());
  auto error = nemotron3ErrorOf([&] { d.appendAudio(std::vector<float>(16000, 0.1f)); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->errorDescription(),
            "Invalid Nemotron 3 diarization state: appendAudio after finishStream; call reset() first");
  // The refused second of audio must not have been queued: nothing comes out, and neither the
  // frame count nor the state moves.
  EXPECT_TRUE(d.processBufferedAudio().empty());
  EXPECT_EQ(d.streamedFrameCount(), frames);
  EXPECT_EQ(d.state(), state);
  d.reset();
  d.appendAudio(std::vector<float>(100, 0.0f));
  // After a reset the stream is open again, and even 100 samples, less than one hop, give one
  // result when finished.
  EXPECT_EQ(d.finishStream().size(), 1u);
}

TEST_F(Nemotron3DiarizerTests, AFailingChunkKeepsTheStateAndIsNotOfferedAgain) {
  const std::vector<float> audio = conversation();
  // The fixture model, failing at the given predictions (counted from 0). A chunk fails only
  // when its retry without output backings fails too.
  std::shared_ptr<platform::MLModel> fixture = fixtureModel(config);
  auto failing = std::make_shared<platform::MLModelDouble>(fixture->modelDescription());
  failing->setHandler([fixture](const platform::MLModelDouble::Call& call) {
    // Predictions 2 and 3 are the two attempts at chunk 2 of the stream. The stream then uses 4 to
    // 7 and the first whole-buffer run 8 to 16, so 19 is the third prediction of the second
    // whole-buffer run.
    if (call.index == 2 || call.index == 3 || call.index == 19) {
      throw platform::MLModelError(platform::MLModelError::Kind::generic, "injected");
    }
    auto result = fixture->prediction(call.input);
    // The double returns a map, so the fixture's outputs are collected by name.
    std::map<std::string, platform::MLFeatureValue> outputs;
    for (const auto& name : result->featureNames()) outputs[name] = *result->featureValue(name);
    return outputs;
  });
  Nemotron3Diarizer d = diarizerOver(config, failing);

  // Streaming: chunks 0 and 1 run, chunk 2 fails; the next call goes on with chunk 3.
  Nemotron3Diarizer reference = diarizer(config);
  reference.appendAudio(audio);
  const std::vector<Nemotron3ChunkResult> expected = reference.processBufferedAudio();
  // Without finishStream the last two of the nine chunks still wait for their right context.
  ASSERT_EQ(expected.size(), 7u);
  Nemotron3Diarizer two = diarizer(config);
  // The audio ends about where the core of chunk 2 does, at frame 95, so that chunk lacks its
  // right context and does not run. This gives the state to expect after exactly two chunks.
  two.appendAudio(std::span<const float>(audio).first(256 + 160 * 95));  // chunks 0 and 1 only
  ASSERT_EQ(two.processBufferedAudio().size(), 2u);

  d.appendAudio(audio);
  EXPECT_THROW(d.processBufferedAudio(), platform::MLModelError);
  EXPECT_EQ(d.state(), two.state());
  // The two good chunks stay counted although the exception kept their results from the caller.
  EXPECT_EQ(d.streamedFrameCount(), 2 * 32);
  const std::vector<Nemotron3ChunkResult> later = d.processBufferedAudio();
  // Chunks 3 to 6; the failed chunk 2 is passed over.
  ASSERT_EQ(later.size(), 4u);
  // Failed attempts count too: 2 good, 2 failed and 4 good make 8.
  EXPECT_EQ(failing->predictionCount(), 8);
  EXPECT_EQ(d.streamedFrameCount(), 6 * 32);

  // Whole buffer: a failure in the third chunk discards the output and keeps the last profile;
  // the state holds the two chunks before it, which equal the stream's first two.
  d.processComplete(audio);
  ASSERT_EQ(failing->predictionCount(), 17);
  // A copy, so that it still holds the old figures for the comparison after the failing call.
  const Nemotron3Diarizer::PipelineProfile profile = d.lastProfile();
  EXPECT_THROW(d.processComplete(audio), platform::MLModelError);
  EXPECT_EQ(d.lastProfile().chunkCount, profile.chunkCount);
  EXPECT_EQ(d.lastProfile().totalSeconds, profile.totalSeconds);
  EXPECT_EQ(d.state(), two.state());
}

TEST_F(Nemotron3DiarizerTests, SplitGraphGivesTheMonolithicResult) {
  const Nemotron3Config split = nemotron3FixtureConfig(true);
  Nemotron3Diarizer splitDiarizer = diarizer(split);
  Nemotron3Diarizer monolithic = diarizer(config);
  const std::vector<float> audio = conversation();
  const auto expected = monolithic.processComplete(audio);
  const auto result = splitDiarizer.processComplete(audio);
  ASSERT_EQ(result.frameCount, expected.frameCount);
  // The two graphs do their arithmetic in different pieces, so a small tolerance replaces the
  // exact comparison used elsewhere.
  EXPECT_LT(maxDifference(result.probabilities, expected.probabilities), 1e-4f);
  EXPECT_LT(maxDifference(concatenated(stream(splitDiarizer, audio, {3000})), expected.probabilities), 1e-4f);
}

TEST_F(Nemotron3DiarizerTests, DiarizersOverSeparateRecordsRunOnTwoThreads) {
  const std::vector<float> audio = conversation();
  Nemotron3Diarizer first = diarizer(config);
  Nemotron3Diarizer second = diarizer(config);
  const auto expected = diarizer(config).processComplete(audio);
  // Each thread writes its own element and only reads the shared audio, so no lock is needed; the
  // results are read after both joins.
  Nemotron3Diarizer::CompleteResult results[2];
  std::thread a([&] { results[0] = first.processComplete(audio); });
  std::thread b([&] { results[1] = second.processComplete(audio); });
  a.join();
  b.join();
  EXPECT_TRUE(results[0].probabilities == expected.probabilities);
  EXPECT_TRUE(results[1].probabilities == expected.probabilities);
}

TEST(Nemotron3SegmentsTests, CutsSingleSpeakerStretches) {
  struct Row {
    std::string name;
    std::vector<float> probabilities;
    int frameCount, numSpeakers;
    float threshold, frameSeconds, minDuration;
    std::vector<Nemotron3Segment> expected;
  };
  // Fills a frame-by-speaker table with 0.1 and raises one speaker to 0.9 in the half-open ranges
  // [from, to).
  const auto frames = [](int count, int speakers, std::vector<std::pair<int, int>> active, int speaker = 0) {
    std::vector<float> values(static_cast<std::size_t>(count * speakers), 0.1f);
    for (const auto& [from, to] : active) {
      for (int t = from; t < to; ++t) values[static_cast<std::size_t>(t * speakers + speaker)] = 0.9f;
    }
    return values;
  };
  // Slot 0 speaks in frames 2 to 4, slot 1 in frames 2 to 7 and alone in frame 0. The two runs
  // starting at frame 2 test the order of ties.
  std::vector<float> twoSpeakers = frames(10, 2, {{2, 5}});
  for (int t = 2; t < 8; ++t) twoSpeakers[static_cast<std::size_t>(t * 2 + 1)] = 0.8f;
  twoSpeakers[0 * 2 + 1] = 0.7f;
  // A segment runs from its first active frame to the frame after its last: frames 4 to 7 at 0.25
  // s give 1.0 to 2.0, and exactly the minimum of 1.0 s is kept. Durations are float differences
  // of the rounded ends, which is why 20 frames of 0.01 s fall just short of 0.2 s. In one row
  // frameCount is 9 but only 4 probabilities exist, so the run ends at 4. Zero or negative counts
  // give no segments.
  const Row rows[] = {
      {"frames 4 to 7 at 0.25 s", frames(10, 1, {{4, 8}}), 10, 1, 0.5f, 0.25f, 1.0f, {{0, 1.0f, 2.0f}}},
      {"frames 4 to 6 are too short", frames(10, 1, {{4, 7}}), 10, 1, 0.5f, 0.25f, 1.0f, {}},
      {"20 frames of 0.01 s measure under 0.2 s", frames(30, 1, {{5, 25}}), 30, 1, 0.5f, 0.01f, 0.2f, {}},
      {"21 frames pass", frames(30, 1, {{5, 26}}), 30, 1, 0.5f, 0.01f, 0.2f, {{0, 0.01f * 5, 0.01f * 26}}},
      {"the threshold itself is inactive", std::vector<float>(5, 0.5f), 5, 1, 0.5f, 1.0f, 0.0f, {}},
      {"a run to the end closes there", frames(6, 1, {{3, 6}}), 6, 1, 0.5f, 1.0f, 0.0f, {{0, 3.0f, 6.0f}}},
      {"sorted by start, equal starts in slot order", twoSpeakers, 10, 2, 0.5f, 1.0f, 0.0f,
       {{1, 0.0f, 1.0f}, {0, 2.0f, 5.0f}, {1, 2.0f, 8.0f}}},
      {"frames past the probabilities are inactive", frames(4, 1, {{2, 4}}), 9, 1, 0.5f, 1.0f, 0.0f, {{0, 2.0f, 4.0f}}},
      {"no speakers", frames(4, 1, {{0, 4}}), 4, 0, 0.5f, 1.0f, 0.0f, {}},
      {"negative frame count", frames(4, 1, {{0, 4}}), -1, 1, 0.5f, 1.0f, 0.0f, {}},
      {"negative speaker count", frames(4, 1, {{0, 4}}), 4, -2, 0.5f, 1.0f, 0.0f, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Nemotron3Diarizer::segments(row.probabilities, row.frameCount, row.numSpeakers, row.threshold,
                                          row.frameSeconds, row.minDuration),
              row.expected);
  }
}

}  // namespace
}  // namespace sonarelle::testing
