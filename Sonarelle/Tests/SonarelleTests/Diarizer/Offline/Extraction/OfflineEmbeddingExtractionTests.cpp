// The streaming embedding loop: which windows and masks give embeddings, their frames and times,
// resampling, batching of FBank and PLDA, embedding reuse, and its failures.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>

#include "../../../Shared/StreamCapture.h"
#include "Concurrency/Task.h"
#include "Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "ExtractionDoubles.h"
#include "Logging/LogCapture.h"
#include "ModelRuntimeTestSupport/FaultInjectingModel.h"
#include "Shared/ArrayAudioSampleSource.h"

namespace sonarelle::testing {
namespace {

using Kind = OfflineDiarizationError::Kind;
using Rows = std::vector<std::vector<float>>;
using Stream = platform::AsyncThrowingStream<SegmentationChunk>;

// 30 s whose sample i is 1 + i / 16000.
const ArrayAudioSampleSource& thirtySeconds() {
  // Built once, on first use, and shared by the tests, which just read it. The ramp makes a
  // sample's value tell its position: sample 320000, at 20 s, is 21.0. Neighbours differ by
  // 1/16000, which float still resolves at 31.
  static const ArrayAudioSampleSource source([] {
    std::vector<float> samples(30 * 16000);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 1.0f + static_cast<float>(i) / 16000.0f;
    return samples;
  }());
  return source;
}

// Ten frames of one second; speaker s is active (1.0) in the frames listed for it.
Rows activity(const std::vector<std::vector<int>>& activeFrames, int frames = 10) {
  // Rows are indexed by frame, then by speaker, with three speaker columns however many lists are
  // given. An empty list leaves its speaker silent: activity({{}, range(1, 4)}) marks speaker 1 in
  // frames 1 to 3. Frame numbers and the count of lists are not checked, so they must stay within
  // the rows and three columns.
  Rows rows(static_cast<size_t>(frames), std::vector<float>(3, 0.0f));
  for (size_t s = 0; s < activeFrames.size(); ++s) {
    for (int f : activeFrames[s]) rows[static_cast<size_t>(f)][s] = 1.0f;
  }
  return rows;
}

std::vector<int> range(int from, int to) {  // [from, to)
  std::vector<int> frames;
  for (int f = from; f < to; ++f) frames.push_back(f);
  return frames;
}

// At the default duration ten rows fill the 10 s window. Tests with another row count pass a
// duration that keeps the product at 10 s, such as 10.0 / 3 for three rows or 0.5 for twenty.
SegmentationChunk chunk(int index, double offset, Rows weights, double frameDuration = 1.0) {
  return SegmentationChunk{index, offset, frameDuration, {}, std::move(weights)};
}

// The chunks are queued and the stream is finished before the extractor sees it, so a test needs
// no producer thread and the extractor's loop ends by itself. Without finish() the reader would
// wait for a further chunk.
Stream streamOf(std::vector<SegmentationChunk> chunks) {
  auto [stream, continuation] = Stream::makeStream();
  for (SegmentationChunk& c : chunks) continuation.yield(std::move(c));
  continuation.finish();
  return stream;
}

OfflineDiarizerConfig configWith(std::function<void(OfflineDiarizerConfig&)> change = {}) {
  OfflineDiarizerConfig config = OfflineDiarizerConfig::default_();
  // Calling an empty std::function throws, so the default argument has to be skipped here.
  if (change) change(config);
  return config;
}

std::vector<std::string> messages(const platform::LogCapture& capture) {
  std::vector<std::string> lines;
  for (const platform::LogRecord& record : capture.records()) {
    // Other components may log during the same call, so lines are kept by category.
    if (record.category == "OfflineEmbedding") lines.push_back(record.message);
  }
  return lines;
}

bool anyStartsWith(const std::vector<std::string>& lines, const std::string& prefix) {
  // Matching a prefix lets a test recognise a line whose later part holds measured times.
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(prefix); });
}

TEST(OfflineEmbeddingExtractionTests, AnEmptyStreamGivesNoEmbeddingsAndNoTimingLine) {
  ScriptedEmbeddingStack stack;
  platform::LogCapture capture;
  // Descriptor 2 is standard error, where the profiling line is written.
  StreamCapture standardError(2);
  EXPECT_TRUE(stack.extractor(configWith()).extractEmbeddings(thirtySeconds(), streamOf({})).empty());
  EXPECT_EQ(standardError.take(), "");
  // Not even the one-row warm-up has run: with no embeddings to transform, the PLDA model is left
  // alone.
  EXPECT_TRUE(stack.pldaBatches().empty());
  const std::vector<std::string> lines = messages(capture);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Embedding extractor produced no valid speaker masks"), lines.end());
  EXPECT_FALSE(anyStartsWith(lines, "Embedding timings: "));
}

TEST(OfflineEmbeddingExtractionTests, WindowsWithoutWeightsOrAudioAreSkipped) {
  ScriptedEmbeddingStack stack;
  platform::LogCapture capture;
  StreamCapture standardError(2);
  // Window 0 has no weight rows, and window 1 starts at 30 s, exactly where the audio ends. Window
  // 2, at 4 s, is the one that can give an embedding, and it must keep its own index, 2, not its
  // position among the survivors.
  const std::vector<TimedEmbedding> embeddings = stack.extractor(configWith()).extractEmbeddings(
      thirtySeconds(), streamOf({chunk(0, 0, {}), chunk(1, 30.0, activity({range(0, 10)})),
                                 chunk(2, 4.0, activity({range(0, 10)}))}));
  ASSERT_EQ(embeddings.size(), 1u);
  EXPECT_EQ(embeddings[0].chunkIndex, 2);
  EXPECT_EQ(stack.audioInputs().size(), 2u);  // the warm-up and window 2
  const std::string written = standardError.take();
  EXPECT_TRUE(written.starts_with("[Profiling] Embedding timings: fbankTotal=")) << written;
  // The batch counts leave out warm-ups: the FBank model saw two inputs, yet fbank=1.
  EXPECT_NE(written.find("ms), batches(fbank=1, plda=1)\n"), std::string::npos) << written;
  // The one mask has ten active frames, hence the mean of 10.00. The two empty masks are window
  // 2's silent speakers 1 and 2; the skipped windows add none, or the count would be higher.
  EXPECT_TRUE(anyStartsWith(messages(capture), "Embedding masks generated: 1 (meanActiveFrames=10.00, fallbackMasks=0, emptyMasks=2)"));
}

TEST(OfflineEmbeddingExtractionTests, TimesFollowTheEffectiveOffsetAndFrameDuration) {
  ScriptedEmbeddingStack stack;
  // A NaN offset stands for a chunk without a usable start time, and the 0.0 duration passed with
  // it for one without a usable frame length.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<TimedEmbedding> embeddings = stack.extractor(configWith()).extractEmbeddings(
      thirtySeconds(), streamOf({chunk(2, nan, activity({range(2, 6)}), 0.0),
                                 chunk(3, 25.0, activity({{}, range(1, 4)}), 0.5)}));
  ASSERT_EQ(embeddings.size(), 2u);
  // No finite offset: window 2 starts at 2 × 10 s; no frame duration: 10 s / 10 frames.
  EXPECT_EQ(embeddings[0].startFrame, 2);
  // The end frame is inclusive, while the end time is where that frame stops: 20 + (5 + 1) × 1 s =
  // 26 s.
  EXPECT_EQ(embeddings[0].endFrame, 5);
  EXPECT_DOUBLE_EQ(embeddings[0].startTime, 22.0);
  EXPECT_DOUBLE_EQ(embeddings[0].endTime, 26.0);
  EXPECT_EQ(embeddings[1].speakerIndex, 1);
  // Frames 1 to 3 of half a second each from 25 s on: the start is 25 + 1 × 0.5 and the end 25 + 4
  // × 0.5.
  EXPECT_DOUBLE_EQ(embeddings[1].startTime, 25.5);
  EXPECT_DOUBLE_EQ(embeddings[1].endTime, 27.0);

  const std::vector<std::vector<float>> audio = stack.audioInputs();
  ASSERT_EQ(audio.size(), 3u);
  const auto& samples = thirtySeconds().samples;
  // Entry 0 is the warm-up. The start worked out for the missing offset must also pick the audio,
  // or times and sound would drift apart: 20 s × 16000 is sample 320000.
  EXPECT_EQ(audio[1][0], samples[20 * 16000]);
  // The last window holds the recording's remaining 5 s, then zeros.
  EXPECT_EQ(audio[2][0], samples[25 * 16000]);
  // Five seconds are 80000 samples, so index 79999 holds the recording's last sample and padding
  // begins right after it.
  EXPECT_EQ(audio[2][79999], samples.back());
  EXPECT_EQ(audio[2][80000], 0.0f);
}

TEST(OfflineEmbeddingExtractionTests, MasksFollowTheActivityOverlapAndDurationRules) {
  struct Case {
    std::string name;
    Rows weights;
    bool excludeOverlap;
    double minSegmentSeconds;
    std::vector<std::vector<float>> expectedMasks;  // one per embedding, in speaker order
    std::string summary;
  };
  // The two speakers split the window with no overlap, so any change in the masks comes from the
  // faint value set next.
  Rows faint = activity({range(5, 10), range(0, 5)});
  faint[0][0] = 0.001f;  // not active: frame 0 is not overlapped and not covered
  // The faint weight is passed on as it is, not cleared, although it does not count as activity.
  std::vector<float> faintMask = {0.001f, 0, 0, 0, 0, 1, 1, 1, 1, 1};
  const std::vector<float> ones(10, 1.0f);
  const std::vector<float> firstSeven = {1, 1, 1, 1, 1, 1, 1, 0, 0, 0};
  // In the second case speaker 0 is alone in frame 9 and speaker 1 nowhere, and neither gives an
  // embedding. In the third, speaker 0 is alone in frames 7 to 9; those 3 s miss the 5 s minimum,
  // so its full mask is used. Speaker 1 has no frame to itself and gets no fallback, which with
  // silent speaker 2 makes two empty masks. In the fourth, overlap is allowed and both masks stay
  // whole.
  const std::vector<Case> cases = {
      {"faint weights", faint, true, 1.0, {faintMask, {1, 1, 1, 1, 1, 0, 0, 0, 0, 0}}, "fallbackMasks=0, emptyMasks=1"},
      {"too little clean speech", activity({range(0, 10), range(0, 9)}), true, 1.0, {}, ""},
      {"fallback to the full mask", activity({range(0, 10), range(0, 7)}), true, 5.0, {ones}, "fallbackMasks=1, emptyMasks=2"},
      {"overlap kept", activity({range(0, 10), range(0, 7)}), false, 1.0, {ones, firstSeven}, "fallbackMasks=0, emptyMasks=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new stack and a new log capture for each case, so that no calls or lines carry over.
    ScriptedEmbeddingStack stack;
    platform::LogCapture capture;
    const std::vector<TimedEmbedding> embeddings =
        stack.extractor(configWith([&](OfflineDiarizerConfig& config) {
               config.embedding.excludeOverlap = c.excludeOverlap;
               config.embedding.minSegmentDurationSeconds = c.minSegmentSeconds;
             }))
            .extractEmbeddings(thirtySeconds(), streamOf({chunk(0, 0, c.weights)}));
    // Asserted before the loop, which indexes expectedMasks by embedding and would run past its
    // end if there were more embeddings.
    ASSERT_EQ(embeddings.size(), c.expectedMasks.size());
    for (size_t i = 0; i < embeddings.size(); ++i) EXPECT_EQ(embeddings[i].frameWeights, c.expectedMasks[i]) << i;
    if (c.name == "faint weights") {
      // Speaker 0's mask is nonzero in frame 0, but its span starts at its first active frame, 5.
      EXPECT_EQ(embeddings[0].startFrame, 5);
      EXPECT_EQ(embeddings[1].startFrame, 0);
    }
    const std::vector<std::string> lines = messages(capture);
    if (c.summary.empty()) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), "Embedding extractor produced no valid speaker masks"), lines.end());
    } else {
      // The mean of active frames sits in the middle of the line, so just the two ends are
      // compared.
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.starts_with("Embedding masks generated: ") && line.ends_with(c.summary + ")");
      }));
    }
  }
}

TEST(OfflineEmbeddingExtractionTests, MasksOfAnotherLengthAreResampledForTheModel) {
  {
    // The model's mask length equals the ten frames given, so the mask must arrive unchanged.
    // Entry 0 of the recorded weights is the warm-up's.
    ScriptedEmbeddingStack stack(160000, 10);
    stack.extractor(configWith()).extractEmbeddings(thirtySeconds(), streamOf({chunk(0, 0, activity({range(3, 10)}))}));
    ASSERT_EQ(stack.weightInputs().size(), 2u);
    EXPECT_EQ(stack.weightInputs()[1], (std::vector<float>{0, 0, 0, 1, 1, 1, 1, 1, 1, 1}));
  }
  // Three frames are stretched to six. Output j reads position (j + 0.5) × 3 / 6 − 0.5: output 1
  // reads 0.25 and gets 0.25, output 2 reads 0.75 and gets 0.75. Outputs 0 and 5 fall outside the
  // input and take its edge values, both 0.
  ScriptedEmbeddingStack stack(160000, 6);
  stack.extractor(configWith()).extractEmbeddings(thirtySeconds(), streamOf({chunk(0, 0, activity({{1}}, 3), 10.0 / 3)}));
  ASSERT_EQ(stack.weightInputs().size(), 2u);
  EXPECT_EQ(stack.weightInputs()[1], (std::vector<float>{0, 0.25f, 0.75f, 0.75f, 0.25f, 0}));
}

// Adds in float and in the same order as the scripted embedding model, so the totals can be
// compared with its value 0.
float sumOf(const std::vector<float>& values) {
  float sum = 0;
  for (float v : values) sum += v;
  return sum;
}

// Two masks, two masks and one, from three windows starting at 0, 2 and 4 s. With batches of two,
// the odd fifth mask is left for the flush at the end of the stream.
std::vector<SegmentationChunk> fiveSpeakerMasks() {
  return {chunk(0, 0, activity({range(0, 5), range(5, 10)})), chunk(1, 2, activity({range(0, 5), range(5, 10)})),
          chunk(2, 4, activity({{}, {}, range(0, 10)}))};
}

TEST(OfflineEmbeddingExtractionTests, PldaBatchesFlushWhenFullAndAtTheEndWithoutChangingTheResult) {
  ScriptedEmbeddingStack small;
  const std::vector<TimedEmbedding> batched =
      small.extractor(configWith([](OfflineDiarizerConfig& c) { c.embedding.batchSize = 2; }))
          .extractEmbeddings(thirtySeconds(), streamOf(fiveSpeakerMasks()));
  // Each transform runs its one-row warm-up first.
  EXPECT_EQ(small.pldaBatches(), (std::vector<int>{1, 2, 1, 2, 1, 1}));
  ScriptedEmbeddingStack large;
  const std::vector<TimedEmbedding> whole = large.extractor(configWith()).extractEmbeddings(thirtySeconds(), streamOf(fiveSpeakerMasks()));
  // All five masks fit one default batch, so there is one warm-up and one transform, where the
  // small run has three of each.
  EXPECT_EQ(large.pldaBatches(), (std::vector<int>{1, 5}));
  ASSERT_EQ(batched.size(), 5u);
  ASSERT_EQ(whole.size(), 5u);
  const std::vector<std::pair<int, int>> order = {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 2}};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::make_pair(batched[i].chunkIndex, batched[i].speakerIndex), order[i]);
    // Value 2 of an embedding is its call number, so equality also shows that both runs computed
    // the masks in the same order.
    EXPECT_EQ(batched[i].embedding256, whole[i].embedding256);
    EXPECT_EQ(batched[i].rho128, whole[i].rho128);
    // The scripted PLDA model adds the first two values in float before they are widened, so the
    // expected sum is formed in float too and can be compared exactly.
    EXPECT_EQ(batched[i].rho128[0], static_cast<double>(whole[i].embedding256[0] + whole[i].embedding256[1]));
  }
}

// Masked embeddings go to the model as one batch per stretch of masks that fills the next PLDA
// batch, so a runtime may run them side by side; what the model sees stays in stream order.
TEST(OfflineEmbeddingExtractionTests, EmbeddingsGoOutAsOneBatchPerPldaBatch) {
  for (int batchSize : {2, 32}) {
    SCOPED_TRACE(batchSize);
    ScriptedEmbeddingStack stack;
    // The wrapper counts a whole batch as one call, while the scripted model behind it records
    // each mask in the batch. Comparing the two counts shows how masks were grouped.
    auto embedding = std::make_shared<platform::FaultInjectingModel>(stack.embedding);
    OfflineEmbeddingExtractor extractor(stack.fbank, embedding, PLDATransform(stack.plda, std::vector<double>(128, 1.0)),
                                        configWith([&](OfflineDiarizerConfig& c) { c.embedding.batchSize = batchSize; }));
    const std::vector<TimedEmbedding> embeddings = extractor.extractEmbeddings(thirtySeconds(), streamOf(fiveSpeakerMasks()));
    ASSERT_EQ(embeddings.size(), 5u);
    // The warm-up, then [0/0, 0/1], [1/0, 1/1], [2/2] in pairs, or all five at once.
    EXPECT_EQ(embedding->callCount(), batchSize == 2 ? 4 : 2);
    const std::vector<std::vector<float>> weights = stack.weightInputs();
    // The warm-up and five masks, whichever way they were batched. This also makes the i + 1 index
    // below valid.
    ASSERT_EQ(weights.size(), 6u);
    for (size_t i = 0; i < embeddings.size(); ++i) {
      SCOPED_TRACE(i);
      // The warm-up took number 0, so embedding i comes from call i + 1. A batch whose results
      // came back in another order would fail here.
      EXPECT_EQ(embeddings[i].embedding256[2], static_cast<float>(i + 1));  // the model's call number
      EXPECT_FLOAT_EQ(embeddings[i].embedding256[0], sumOf(weights[i + 1]));
    }
  }
}

TEST(OfflineEmbeddingExtractionTests, SimilarMasksReuseAnEmbeddingWithinOneFBankBatch) {
  // The batch size of 2 also bounds the FBank batch, so windows 0 and 1 share one and window 2
  // gets the next. The three masks are identical and would pass a similarity limit of 0.99
  // wherever they were compared.
  const OfflineDiarizerConfig config = configWith([](OfflineDiarizerConfig& c) {
    c.embedding.batchSize = 2;
    c.embedding.skipStrategy = OfflineDiarizerConfig::EmbeddingSkipStrategy::maskSimilarity(0.99f);
  });
  ScriptedEmbeddingStack stack;
  StreamCapture standardError(2);
  const std::vector<TimedEmbedding> embeddings = stack.extractor(config).extractEmbeddings(
      thirtySeconds(), streamOf({chunk(0, 0, activity({range(0, 6)})), chunk(1, 2, activity({range(0, 6)})),
                                 chunk(2, 4, activity({range(0, 6)}))}));
  const std::string written = standardError.take();
  ASSERT_EQ(embeddings.size(), 3u);
  // Window 1 shares window 0's FBank batch and reuses its embedding (value 2 numbers the model
  // call); window 2 opens a new batch and computes its own.
  EXPECT_EQ(stack.weightInputs().size(), 3u);
  // The equality covers the call number in value 2, so it can't be met by a second model call with
  // the same mask.
  EXPECT_EQ(embeddings[1].embedding256, embeddings[0].embedding256);
  EXPECT_NE(embeddings[2].embedding256, embeddings[0].embedding256);
  // A reused embedding still gets its own window's time: window 1 starts at 2 s, not at window 0's
  // 0 s.
  EXPECT_DOUBLE_EQ(embeddings[1].startTime, 2.0);
  EXPECT_NE(written.find(", skipped=1/3\n"), std::string::npos) << written;

  // A mask of another length never matches.
  ScriptedEmbeddingStack other;
  // Both masks cover the first 6 s, one as 6 of 10 frames and the other as 12 of 20. The model
  // still runs for each, which with the warm-up makes three calls.
  other.extractor(config).extractEmbeddings(
      thirtySeconds(), streamOf({chunk(0, 0, activity({range(0, 6)})), chunk(1, 2, activity({range(0, 12)}, 20), 0.5)}));
  EXPECT_EQ(other.weightInputs().size(), 3u);
}

TEST(OfflineEmbeddingExtractionTests, APldaBatchWithoutATransformFails) {
  ScriptedEmbeddingStack stack;
  // Construction must succeed without a transform; its absence matters once embeddings are ready
  // to be transformed.
  const OfflineEmbeddingExtractor extractor = stack.extractor(configWith(), false);
  // One active frame in ten gives no mask, so the PLDA step isn't reached and the missing
  // transform causes no error.
  EXPECT_TRUE(extractor.extractEmbeddings(thirtySeconds(), streamOf({chunk(0, 0, activity({{1}}))})).empty());
  try {
    // With all ten frames active there is an embedding to transform, and the final flush fails.
    extractor.extractEmbeddings(thirtySeconds(), streamOf({chunk(0, 0, activity({range(0, 10)}))}));
    ADD_FAILURE() << "no error";
  } catch (const OfflineDiarizationError& error) {
    EXPECT_EQ(error.kind(), Kind::modelNotLoaded);
    EXPECT_EQ(error.message(), "PLDA transform");
  }
}

TEST(OfflineEmbeddingExtractionTests, TheStreamsErrorAndCancellationEndTheCall) {
  ScriptedEmbeddingStack stack;
  const OfflineEmbeddingExtractor extractor = stack.extractor(configWith());
  auto [failing, producer] = Stream::makeStream();
  // One good chunk goes ahead of the error, so the call already has work in hand when the stream
  // breaks. The error must come through with its own message, and not be swallowed in favour of a
  // partial result.
  producer.yield(chunk(0, 0, activity({range(0, 10)})));
  producer.finish(std::make_exception_ptr(OfflineDiarizationError(Kind::processingFailed, "segmentation broke")));
  try {
    extractor.extractEmbeddings(thirtySeconds(), failing);
    ADD_FAILURE() << "no error";
  } catch (const OfflineDiarizationError& error) {
    EXPECT_EQ(error.message(), "segmentation broke");
  }

  // The gate fixes the order: the task body waits here until cancel() has been called, so
  // extraction starts in a task that is already cancelled. Without it, the extraction could finish
  // first and value() would have nothing to throw.
  std::promise<void> cancelled;
  std::shared_future<void> go = cancelled.get_future().share();
  platform::Task task([&] {
    go.wait();
    extractor.extractEmbeddings(thirtySeconds(), streamOf({chunk(0, 0, activity({range(0, 10)}))}));
  });
  task.cancel();
  cancelled.set_value();
  // value() also waits for the task to end, which matters because its body refers to locals of
  // this test.
  EXPECT_THROW(task.value(), platform::CancellationError);
}

}  // namespace
}  // namespace sonarelle::testing
