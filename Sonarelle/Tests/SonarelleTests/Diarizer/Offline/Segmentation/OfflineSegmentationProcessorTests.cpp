// The offline segmentation stage: the window schedule and batching, powerset decoding, output
// selection and its failures, the chunk handler, warm-up, cancellation and the profiling line.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <mutex>

#include "../../../Shared/StreamCapture.h"
#include "Concurrency/Task.h"
#include "Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.h"
#include "FeatureFixtures.h"
#include "Logging/LogCapture.h"
#include "ModelRuntime/MLModelError.h"
#include "ModelRuntime/MLMultiArray.h"
#include "ModelRuntimeTestSupport/ArrayFixtures.h"
#include "ModelRuntimeTestSupport/MLModelDouble.h"
#include "Shared/ArrayAudioSampleSource.h"

namespace sonarelle::testing {
namespace {

using platform::MLFeatureValue;
using platform::MLModelDouble;
using platform::MLMultiArray;
using Kind = OfflineDiarizationError::Kind;
using Rows = std::vector<std::vector<float>>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A segmentation model whose every window scores `rows`, recording what it was given.
class ScriptedSegmentation {
 public:
  // The default is 4 frames of 7 equal scores, which decode to non-speech. The handler captures
  // this, so the object must stay alive and in place for as long as the model is called.
  explicit ScriptedSegmentation(Rows rows = Rows(4, std::vector<float>(7, 0.0f)))
      : model(std::make_shared<MLModelDouble>(description())), rows_(std::move(rows)) {
    model->setHandler([this](const MLModelDouble::Call& call) { return answer(call); });
  }

  static platform::MLModelDescription description() {
    platform::MLModelDescription description;
    description.inputDescriptionsByName["audio"] = arrayFeature("audio");
    description.outputDescriptionsByName["segments"] = arrayFeature("segments");
    return description;
  }

  // Replaces the output of each call with `make(windows)`.
  void setOutput(std::function<std::map<std::string, MLFeatureValue>(int windows)> make) {
    std::lock_guard lock(mutex_);
    make_ = std::move(make);
  }
  // Call 0 is the warm-up and call 1 the first real batch. The index is stored without the lock,
  // so set it before processing starts.
  void failOnCall(int index) { failingCall_ = index; }

  // Holds the warm-up's shape first, which rowSums() leaves out. A call that was told to fail is
  // not recorded.
  std::vector<std::vector<int>> inputShapes() const {
    std::lock_guard lock(mutex_);
    return inputShapes_;
  }
  // The sum of each window row given to the model after the warm-up, in order.
  std::vector<double> rowSums() const {
    std::lock_guard lock(mutex_);
    return rowSums_;
  }

  std::shared_ptr<MLModelDouble> model;

 private:
  // The order matters: a scripted failure throws before anything is recorded, the input is
  // recorded next, and the output then comes from make_ if one is set, or else from rows_ repeated
  // once per window.
  std::map<std::string, MLFeatureValue> answer(const MLModelDouble::Call& call) {
    if (call.index == failingCall_) {
      throw platform::MLModelError(platform::MLModelError::Kind::generic, "scripted failure");
    }
    auto audio = call.input.featureValue("audio")->multiArrayValue();
    const int windows = audio->shape()[0];
    const int length = audio->shape()[2];
    // Held to the end of the call, also while make_ runs, so a make_ function must not call back
    // into setOutput, inputShapes or rowSums, which take the same non-recursive mutex.
    std::lock_guard lock(mutex_);
    inputShapes_.push_back(audio->shape());
    // The warm-up is skipped so that rowSums_[w] lines up with window w of the audio.
    if (call.index > 0) {
      for (int w = 0; w < windows; ++w) {
        double sum = 0;
        for (int i = 0; i < length; ++i) sum += (*audio)[{w, 0, i}];
        rowSums_.push_back(sum);
      }
    }
    if (make_) return make_(windows);
    const int frames = static_cast<int>(rows_.size());
    const int classes = static_cast<int>(rows_.front().size());
    std::vector<float> values;
    for (int w = 0; w < windows; ++w) {
      for (const auto& row : rows_) values.insert(values.end(), row.begin(), row.end());
    }
    return {{"segments", MLFeatureValue(floatArray({windows, frames, classes}, values))}};
  }

  mutable std::mutex mutex_;
  Rows rows_;
  std::function<std::map<std::string, MLFeatureValue>(int)> make_;
  int failingCall_ = -1;
  std::vector<std::vector<int>> inputShapes_;
  std::vector<double> rowSums_;
};

// Samples 1, 2, 3, … so every window's content is known.
std::vector<float> ramp(std::int64_t count) {
  std::vector<float> samples(static_cast<size_t>(count));
  // A float holds whole numbers exactly up to 16777216, and the longest ramp here ends at 1248001,
  // so sums can be compared without a tolerance.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i + 1);
  return samples;
}

// Sums an arithmetic series: first plus last value, times the count, halved. rampSum(2, 5) covers
// the values 3, 4 and 5 and gives (3 + 5) * 3 / 2 = 12.
double rampSum(std::int64_t from, std::int64_t to) {  // samples [from, to) of ramp()
  return (static_cast<double>(from + 1) + static_cast<double>(to)) * static_cast<double>(to - from) / 2;
}

std::exception_ptr errorOf(const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Yields the message of a processingFailed error and a marked text for other outcomes, so that a
// wrong error, or none, shows up as a string mismatch in the calling EXPECT_EQ.
std::string processingMessage(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const OfflineDiarizationError& e) {
    return e.kind() == Kind::processingFailed ? e.message() : "other kind: " + e.errorDescription();
  } catch (const std::exception& e) {
    return std::string("other error: ") + e.what();
  }
  return "no error";
}

// A window starts every 32000 samples for as long as that start lies inside the audio, so the
// count is the sample count divided by 32000, rounded up: 160000 gives 5 and 160001 gives 6. The
// last case makes 40 windows, which a batch size of 32 splits into 32 and 8.
TEST(OfflineSegmentationProcessorTests, WindowsStartEveryStepAndBatchInOrder) {
  struct Case {
    std::int64_t samples;
    int windows;
    std::vector<std::vector<int>> shapes;  // after the warm-up
  };
  const std::vector<Case> cases = {
      {1, 1, {{1, 1, 160000}}},
      {160000, 5, {{5, 1, 160000}}},
      {160001, 6, {{6, 1, 160000}}},
      {32000 * 39 + 1, 40, {{32, 1, 160000}, {8, 1, 160000}}},
  };
  const OfflineDiarizerConfig config = OfflineDiarizerConfig::default_();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.samples) + " samples");
    ScriptedSegmentation scripted;
    const ArrayAudioSampleSource source(ramp(c.samples));
    std::vector<int> indices;
    const SegmentationOutput output = OfflineSegmentationProcessor().process(
        source, *scripted.model, config, [&](const SegmentationChunk& chunk) {
          indices.push_back(chunk.chunkIndex);
          EXPECT_EQ(chunk.chunkOffsetSeconds, 2.0 * chunk.chunkIndex);
          EXPECT_EQ(chunk.speakerWeights.size(), 4u);
          return SegmentationChunkContinuation::proceed;
        });
    ASSERT_EQ(output.numChunks, c.windows);
    std::vector<std::vector<int>> expectedShapes = {{1, 1, 160000}};
    expectedShapes.insert(expectedShapes.end(), c.shapes.begin(), c.shapes.end());
    EXPECT_EQ(scripted.inputShapes(), expectedShapes);
    const std::vector<double> sums = scripted.rowSums();
    ASSERT_EQ(sums.size(), static_cast<size_t>(c.windows));
    // A window near the end is short of audio: with 160001 samples, window 5 starts at 160000 and
    // holds one real sample, so its sum is 160001.
    for (int w = 0; w < c.windows; ++w) {
      const std::int64_t start = 32000LL * w;
      EXPECT_EQ(output.chunkOffsets[static_cast<size_t>(w)], start / 16000.0);
      // Each window holds its samples followed by zeros, whether read whole or shifted on.
      EXPECT_EQ(sums[static_cast<size_t>(w)], rampSum(start, std::min(c.samples, start + 160000))) << w;
      EXPECT_EQ(indices[static_cast<size_t>(w)], w);
    }
    EXPECT_EQ(output.numFrames, 4);
    EXPECT_DOUBLE_EQ(output.frameDuration, 2.5);
    EXPECT_EQ(output.numSpeakers, 3);
  }
}

// Every entry in the table becomes one frame of a single window, so one run covers the whole
// decoding. Class 0 is non-speech, 1 to 3 are single speakers, 4 to 6 are pairs and 7 is all
// three.
TEST(OfflineSegmentationProcessorTests, FramesDecodeThroughThePowersetTable) {
  auto row = [](int best, int classes = 9) {
    std::vector<float> scores(static_cast<size_t>(classes), -2.0f);
    scores[static_cast<size_t>(best)] = 3.0f;
    return scores;
  };
  std::vector<float> tie(9, 0.0f);
  tie[2] = tie[5] = 4.0f;
  // With NaN in class 0, a search that starts from that value would not move on, since 1.0 > NaN
  // is false. The expected winner is class 1, so NaN has to be passed over.
  std::vector<float> nanFirst(9, 0.0f);
  nanFirst[0] = kNaN;
  nanFirst[1] = 1.0f;
  const std::vector<std::pair<std::vector<float>, std::vector<float>>> cases = {
      {row(0), {0, 0, 0}}, {row(1), {1, 0, 0}}, {row(2), {0, 1, 0}}, {row(3), {0, 0, 1}},
      {row(4), {1, 1, 0}}, {row(5), {1, 0, 1}}, {row(6), {0, 1, 1}}, {row(7), {1, 1, 1}},
      {row(8), {1, 1, 1}},  // beyond the table: clamped to its last entry
      {std::vector<float>(9, 0.5f), {0, 0, 0}},  // all equal: non-speech
      {tie, {0, 1, 0}},                          // ties keep the first class
      {nanFirst, {1, 0, 0}},                     // NaN never wins
  };
  Rows rows;
  for (const auto& c : cases) rows.push_back(c.first);
  ScriptedSegmentation scripted(rows);
  platform::LogCapture capture;
  const ArrayAudioSampleSource source(std::vector<float>(100, 0.1f));
  const SegmentationOutput output =
      OfflineSegmentationProcessor().process(source, *scripted.model, OfflineDiarizerConfig::default_());
  ASSERT_EQ(output.numChunks, 1);
  for (size_t f = 0; f < cases.size(); ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    EXPECT_EQ(output.speakerWeights.nestedWindow(0)[f], cases[f].second);
  }
  // Rows are renormalised into log-probabilities.
  double total = 0;
  // Frame 1 has raw scores of 3 and -2, whose exponentials add up to about 21.2, so a total of 1
  // shows that normalisation took place.
  for (float logp : output.logProbs.row(0, 1)) total += std::exp(logp);
  EXPECT_NEAR(total, 1.0, 1e-6);
  // Twelve frames go in. The histogram leaves out the one with class 8, giving 11, and classes 1
  // to 7 plus the tie and the NaN row make 9 speech frames.
  bool errorLogged = false, histogramLogged = false;
  for (const platform::LogRecord& record : capture.records()) {
    if (record.category != "OfflineSegmentation") continue;
    errorLogged |= record.type == platform::OSLogType::error &&
                   record.message == "Segmentation model returned 9 classes but only 8 powerset entries available";
    // The class-8 frame is not counted; the NaN row counts as class 1.
    histogramLogged |= record.message.starts_with("Segmentation histogram: speechFrames=9 totalFrames=11 ");
  }
  EXPECT_TRUE(errorLogged);
  EXPECT_TRUE(histogramLogged);
}

// The output is picked by a known name first and by being an array second. The scores here have 2
// frames, not the 4 of the default rows, so a numFrames of 2 shows that the scripted array was
// read.
TEST(OfflineSegmentationProcessorTests, OutputIsChosenByNameThenByKind) {
  const auto scores = [](int windows) { return MLFeatureValue(floatArray({windows, 2, 7}, std::vector<float>(14 * windows, 0.0f))); };
  const ArrayAudioSampleSource source(std::vector<float>(10, 0.1f));
  const OfflineDiarizerConfig config = OfflineDiarizerConfig::default_();
  {
    ScriptedSegmentation scripted;
    // a_scalar sorts before log_probs in the map, so simply taking the first output would pick the
    // scalar.
    scripted.setOutput([&](int n) -> std::map<std::string, MLFeatureValue> {
      return {{"log_probs", scores(n)}, {"a_scalar", MLFeatureValue::withDouble(1)}};
    });
    EXPECT_EQ(OfflineSegmentationProcessor().process(source, *scripted.model, config).numFrames, 2);
  }
  {
    ScriptedSegmentation scripted;
    scripted.setOutput([&](int n) -> std::map<std::string, MLFeatureValue> {
      return {{"a_scalar", MLFeatureValue::withDouble(1)}, {"zz_scores", scores(n)}};
    });
    EXPECT_EQ(OfflineSegmentationProcessor().process(source, *scripted.model, config).numFrames, 2);
  }
  ScriptedSegmentation scripted;
  scripted.setOutput([](int) -> std::map<std::string, MLFeatureValue> {
    return {{"count", MLFeatureValue::withInt64(3)}, {"label", MLFeatureValue::withString("x")}};
  });
  EXPECT_EQ(processingMessage(errorOf([&] { OfflineSegmentationProcessor().process(source, *scripted.model, config); })),
            "Segmentation model missing expected multiarray output. Available: [\"count\", \"label\"]");
}

TEST(OfflineSegmentationProcessorTests, OutputsThatCannotHoldTheBatchFail) {
  const OfflineDiarizerConfig config = OfflineDiarizerConfig::default_();
  const ArrayAudioSampleSource fourWindows(std::vector<float>(32000 * 3 + 1, 0.1f));
  struct Case {
    std::string name;
    std::function<std::map<std::string, MLFeatureValue>(int)> output;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"rank 4",
       [](int) { return std::map<std::string, MLFeatureValue>{{"segments", MLFeatureValue(floatArray({1, 2, 4, 7}, {}))}}; },
       "Unexpected segmentation output shape [1, 2, 4, 7]"},
      {"one window for four",
       [](int) { return std::map<std::string, MLFeatureValue>{{"segments", MLFeatureValue(floatArray({1, 4, 7}, {}))}}; },
       "Segmentation output holds 1 windows for a batch of 4"},
      {"rank 2 for four",
       [](int) { return std::map<std::string, MLFeatureValue>{{"segments", MLFeatureValue(floatArray({589, 7}, {}))}}; },
       "Segmentation output holds 1 windows for a batch of 4"},
      {"no classes",
       [](int n) { return std::map<std::string, MLFeatureValue>{{"segments", MLFeatureValue(floatArray({n, 4, 0}, {}))}}; },
       "Unexpected segmentation output shape [4, 4, 0]"},
      {"windows overlapping past the storage",
       [](int n) {
         // Four frames of 7 classes need 28 elements per window, but the window stride is 7, so
         // the windows overlap. The last element sits at 3 * 7 + 3 * 7 + 6 = 48, although the
         // shape promises 112 separate elements.
         return std::map<std::string, MLFeatureValue>{
             {"segments", MLFeatureValue(platform::makeStridedArray({n, 4, 7}, platform::MLMultiArrayDataType::float32, {7, 7, 1}))}};
       },
       "Segmentation output [4, 4, 7] with strides [7, 7, 1] reaches past its storage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSegmentation scripted;
    scripted.setOutput(c.output);
    EXPECT_EQ(processingMessage(errorOf([&] { OfflineSegmentationProcessor().process(fourWindows, *scripted.model, config); })),
              c.message);
  }
  // Later batches must keep the first one's frame and class counts.
  OfflineDiarizerConfig pairs = config;
  // Batches of 2 split the four windows into two batches, so the second can disagree with the
  // first.
  pairs.segmentation.batchSize = 2;
  for (const auto& [frames, classes] : {std::pair{5, 7}, std::pair{4, 8}}) {
    ScriptedSegmentation scripted;
    int batches = 0;
    scripted.setOutput([&, frames = frames, classes = classes](int n) {
      // The warm-up has one window, so n == 2 counts just the real batches, and the shape changes
      // from the second one on.
      if (n == 2) ++batches;
      const int f = batches > 1 ? frames : 4;
      const int k = batches > 1 ? classes : 7;
      return std::map<std::string, MLFeatureValue>{
          {"segments", MLFeatureValue(floatArray({n, f, k}, std::vector<float>(static_cast<size_t>(n * f * k), 0)))}};
    });
    EXPECT_EQ(processingMessage(errorOf([&] { OfflineSegmentationProcessor().process(fourWindows, *scripted.model, pairs); })),
              "Segmentation output changed shape to [2, " + std::to_string(frames) + ", " +
                  std::to_string(classes) + "]");
  }
  // A rank-2 output is one window, which is all a batch of one holds.
  ScriptedSegmentation scripted;
  scripted.setOutput([](int) {
    return std::map<std::string, MLFeatureValue>{{"segments", MLFeatureValue(floatArray({3, 7}, std::vector<float>(21, 0)))}};
  });
  const ArrayAudioSampleSource oneWindow(std::vector<float>(1, 0.1f));
  EXPECT_EQ(OfflineSegmentationProcessor().process(oneWindow, *scripted.model, config).numChunks, 1);
}

// The batches hold windows 0 and 1, 2 and 3, then 4. The handler stops on its third call, which is
// window 2, so window 3 and the whole last batch are decoded without a call. Stopping ends the
// notifications and not the run, unlike cancellation.
TEST(OfflineSegmentationProcessorTests, AStoppedHandlerIsNotCalledAgainButEveryWindowIsDecoded) {
  ScriptedSegmentation scripted;
  OfflineDiarizerConfig config = OfflineDiarizerConfig::default_();
  config.segmentation.batchSize = 2;
  const ArrayAudioSampleSource source(std::vector<float>(32000 * 5, 0.1f));
  int calls = 0;
  const SegmentationOutput output = OfflineSegmentationProcessor().process(
      source, *scripted.model, config, [&](const SegmentationChunk&) {
        return ++calls == 3 ? SegmentationChunkContinuation::stop : SegmentationChunkContinuation::proceed;
      });
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(output.numChunks, 5);
  EXPECT_EQ(output.speakerWeights.count(), 5);
}

// Runs the same input twice, once keeping log-probabilities as the reference and once without. The
// chunks of the second run must still carry both arrays, equal to the matching windows of the
// reference.
TEST(OfflineSegmentationProcessorTests, WithoutLogProbsTheOutputKeepsTheWeightsAndTheChunksCarryBoth) {
  Rows rows(4, std::vector<float>(7, 0.0f));
  rows[1][1] = 5;  // local speaker 0 on frame 1
  const OfflineDiarizerConfig config = OfflineDiarizerConfig::default_();
  const ArrayAudioSampleSource source(std::vector<float>(32000 * 2, 0.1f));
  ScriptedSegmentation full(rows);
  const SegmentationOutput reference = OfflineSegmentationProcessor().process(source, *full.model, config);
  ScriptedSegmentation lean(rows);
  OfflineSegmentationProcessor processor;
  processor.keepsLogProbs = false;
  std::vector<SegmentationChunk> chunks;
  const SegmentationOutput output = processor.process(source, *lean.model, config, [&](SegmentationChunk&& chunk) {
    chunks.push_back(std::move(chunk));
    return SegmentationChunkContinuation::proceed;
  });
  EXPECT_TRUE(output.logProbs.empty());
  EXPECT_EQ(output.speakerWeights, reference.speakerWeights);
  EXPECT_EQ(output.numChunks, reference.numChunks);
  ASSERT_EQ(chunks.size(), static_cast<size_t>(reference.numChunks));
  for (int w = 0; w < reference.numChunks; ++w) {
    EXPECT_EQ(chunks[static_cast<size_t>(w)].logProbs, reference.logProbs.nestedWindow(w));
    EXPECT_EQ(chunks[static_cast<size_t>(w)].speakerWeights, reference.speakerWeights.nestedWindow(w));
  }
  EXPECT_EQ(reference.speakerWeights.at(0, 1, 0), 1.0f);
}

TEST(OfflineSegmentationProcessorTests, EmptySourcesAndEmptyBatchesFailBeforeAnyWindow) {
  ScriptedSegmentation scripted;
  const ArrayAudioSampleSource empty(std::vector<float>{});
  try {
    OfflineSegmentationProcessor().process(empty, *scripted.model, OfflineDiarizerConfig::default_());
    ADD_FAILURE() << "no error";
  } catch (const OfflineDiarizationError& error) {
    EXPECT_EQ(error.kind(), Kind::noSpeechDetected);
  }
  // The empty source is rejected ahead of the warm-up too, so the model has not been called at
  // all.
  EXPECT_EQ(scripted.model->predictionCount(), 0);

  OfflineDiarizerConfig noBatch = OfflineDiarizerConfig::default_();
  // process() does not answer with the invalidBatchSize kind that validate() uses: a batch size of
  // 0 ends in a processingFailed error about missing windows.
  noBatch.segmentation.batchSize = 0;
  const ArrayAudioSampleSource source(std::vector<float>(100, 0.1f));
  EXPECT_EQ(processingMessage(errorOf([&] { OfflineSegmentationProcessor().process(source, *scripted.model, noBatch); })),
            "Segmentation produced no analysis windows");
}

// A warm-up failure is logged at debug level and the run goes on. The same failure in a real batch
// reaches the caller as the model's own MLModelError, not wrapped in an OfflineDiarizationError.
TEST(OfflineSegmentationProcessorTests, AFailedWarmupIsLoggedAndAFailedBatchEndsTheRun) {
  const ArrayAudioSampleSource source(std::vector<float>(100, 0.1f));
  {
    ScriptedSegmentation scripted;
    scripted.failOnCall(0);
    platform::LogCapture capture;
    EXPECT_EQ(OfflineSegmentationProcessor().process(source, *scripted.model, OfflineDiarizerConfig::default_()).numChunks, 1);
    bool logged = false;
    for (const platform::LogRecord& record : capture.records()) {
      logged |= record.type == platform::OSLogType::debug &&
                record.message == "Segmentation warmup skipped due to error: scripted failure";
    }
    EXPECT_TRUE(logged);
  }
  ScriptedSegmentation scripted;
  scripted.failOnCall(1);
  EXPECT_THROW(OfflineSegmentationProcessor().process(source, *scripted.model, OfflineDiarizerConfig::default_()),
               platform::MLModelError);
}

TEST(OfflineSegmentationProcessorTests, CancellationStopsTheRunAtTheNextCheck) {
  ScriptedSegmentation scripted;
  OfflineDiarizerConfig config = OfflineDiarizerConfig::default_();
  config.segmentation.batchSize = 1;
  const ArrayAudioSampleSource source(std::vector<float>(32000 * 4, 0.1f));
  // The task body needs its own handle in order to cancel itself, but it may start running before
  // task has been initialised. It therefore waits on a future that is filled once the handle
  // exists.
  std::promise<platform::Task> handle;
  std::shared_future<platform::Task> self = handle.get_future().share();
  int windows = 0;
  platform::Task task([&] {
    OfflineSegmentationProcessor().process(source, *scripted.model, config, [&](const SegmentationChunk&) {
      ++windows;
      // Blocks until set_value() below has run. The handler still answers proceed, so the run is
      // ended by the cancellation and not by a stop.
      self.get().cancel();
      return SegmentationChunkContinuation::proceed;
    });
  });
  handle.set_value(task);
  // value() waits for the task to end and rethrows its error, so windows and the prediction count
  // are read after the work is done.
  EXPECT_THROW(task.value(), platform::CancellationError);
  EXPECT_EQ(windows, 1);
  EXPECT_EQ(scripted.model->predictionCount(), 2);  // the warm-up and the first batch
}

TEST(OfflineSegmentationProcessorTests, TheTimingLineGoesToStandardErrorAsAProfilingLine) {
  ScriptedSegmentation scripted;
  const ArrayAudioSampleSource source(std::vector<float>(100, 0.1f));
  // Descriptor 2 is standard error. The capture starts right before the run, so the text taken
  // holds what was written during that run.
  StreamCapture standardError(2);
  OfflineSegmentationProcessor().process(source, *scripted.model, OfflineDiarizerConfig::default_());
  const std::string written = standardError.take();
  // Timings differ from run to run, so just the fixed start and the end of the line are compared;
  // 100 samples make one window.
  EXPECT_TRUE(written.starts_with("[Profiling] Segmentation timings: windows=1 prepareTotal=")) << written;
  EXPECT_TRUE(written.ends_with("ms)\n")) << written;
}

}  // namespace
}  // namespace sonarelle::testing
