// The diarizer through the Diarizer protocol: the shared conformance checks, what voices it
// hears, and how it fails.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Concurrency/Task.h"
#include "DiarizerConformance.h"
#include "Diarizer/Sortformer/SortformerError.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLModelError.h"
#include "ModelRuntimeTestSupport/FaultInjectingModel.h"
#include "SortformerTestAudio.h"
#include "SortformerTestCase.h"

namespace sonarelle::testing {
namespace {

// The model's probabilities follow what the stream carries in its cache and FIFO, so a state
// that survives a reset shows.
DiarizerFactory factoryFor(const SortformerConfig& config) {
  // Captures the configuration by value because the factory outlives the reference it was given.
  // Each call builds a new diarizer, so the conformance checks do not share stream state between
  // instances.
  return [config]() -> std::shared_ptr<Diarizer> {
    return loadedDiarizer(config, DiarizerTimelineConfig::sortformerDefault(), 0.01f);
  };
}

TEST(SortformerProtocolTests, TheFastPresetConformsToTheDiarizerProtocol) {
  // Slots 0 and 2 overlap from 1.1 to 1.3 s, and slot 3 speaks up to the very end, so no silence
  // closes its last segment before the session is finalized.
  const std::vector<float> audio = voiceAudio(3.3, {{0, 0.2, 1.3}, {2, 1.1, 2.4}, {3, 2.6, 3.3}});
  expectDiarizerConformance(factoryFor(SortformerConfig::default_()), audio);
}

TEST(SortformerProtocolTests, TheSmallGeometryConformsToTheDiarizerProtocol) {
  // Chunks of 16 mel frames and a FIFO of 4: the cache fills and is compressed on the way.
  const std::vector<float> audio = voiceAudio(2.6, {{1, 0.1, 0.9}, {0, 0.7, 1.7}, {3, 1.9, 2.5}});
  DiarizerConformanceOptions options;
  // Sizes are in samples. At 16 kHz, 160 samples are 10 ms, while 161 moves the piece boundary by
  // one more sample each time, and a size of 1 checks that nothing depends on how much arrives at
  // once.
  options.pieceSizes = {1, 160, 161, 4095};
  options.stepPieceSize = 2500;
  expectDiarizerConformance(factoryFor(smallConfig()), audio, options);
}

TEST(SortformerProtocolTests, VoicesLandInTheirSlotsAtTheirTimes) {
  struct Row {
    const char* label;
    double seconds;
    std::vector<VoiceStretch> stretches;
  };
  const Row rows[] = {
      {"two voices taking turns", 4.0, {{0, 0.4, 1.8}, {1, 2.2, 3.6}}},
      {"two voices overlapping", 4.0, {{3, 0.5, 2.5}, {2, 1.5, 3.5}}},
      {"three voices", 6.0, {{1, 0.3, 2.0}, {2, 2.0, 3.9}, {0, 4.4, 5.6}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::vector<float> audio = voiceAudio(row.seconds, row.stretches);
    std::shared_ptr<Diarizer> streaming = loadedDiarizer();
    // Feeds half a second per call. The last piece is cut to what remains, and the loop condition
    // keeps audio.size() - at from wrapping below zero.
    for (std::size_t at = 0; at < audio.size(); at += 8000) {
      streaming->process(
          std::span(audio).subspan(at, std::min<std::size_t>(8000, audio.size() - at)), 16000.0);
    }
    streaming->finalizeSession();
    // A second diarizer, so the one-call run starts without any state from the streamed one. Both
    // timelines must then meet the same expectations.
    std::shared_ptr<Diarizer> whole = loadedDiarizer();
    for (const auto& timeline :
         {streaming->timeline(),
          whole->processComplete(audio, std::nullopt, std::nullopt, true, {})}) {
      const std::vector<SlotSegment> segments = finalizedSegments(*timeline);
      // Each voice speaks once per row, so the exact count rules out split and spurious segments
      // and makes the search by slot below unambiguous.
      ASSERT_EQ(segments.size(), row.stretches.size());
      for (const VoiceStretch& stretch : row.stretches) {
        SCOPED_TRACE("voice " + std::to_string(stretch.voice));
        const auto found =
            std::find_if(segments.begin(), segments.end(),
                         [&](const SlotSegment& s) { return s.slot == stretch.voice; });
        ASSERT_NE(found, segments.end());
        // Compared in output frames with one frame of slack, since a voice may start or stop
        // inside a frame.
        EXPECT_NEAR(static_cast<double>(found->start), frameAt(stretch.start), 1);
        EXPECT_NEAR(static_cast<double>(found->end), frameAt(stretch.end), 1);
      }
    }
  }
}

TEST(SortformerProtocolTests, ABrokenModelStepFailsTheCallAndPostsNothing) {
  const SortformerConfig config = SortformerConfig::default_();
  struct Row {
    const char* label;
    std::function<void(Features&)> change;
    std::string description;
  };
  const Row rows[] = {
      {"a negative length",
       [](Features& f) {
         f["chunk_pre_encoder_lengths_out"] = platform::MLFeatureValue(int32Scalar(-2));
       },
       "Inference failed: Negative chunk_pre_encoder_lengths: -2"},
      {"no length",
       [](Features& f) {
         f["chunk_pre_encoder_lengths_out"] = platform::MLFeatureValue(
             platform::MLMultiArray::make({0}, platform::MLMultiArrayDataType::int32));
       },
       "Inference failed: Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out"},
      {"fewer embedding frames than the look-ahead",
       [](Features& f) {
         // Five frames of 512 values are 2560, but the look-ahead of 7 frames needs 7 * 512 =
         // 3584, the two figures in the message.
         f["chunk_pre_encoder_lengths_out"] = platform::MLFeatureValue(int32Scalar(5));
       },
       "Insufficient chunk length: Not enough chunk embeddings for streaming update: 3584 > 2560"},
      {"predictions one value short of the look-ahead",
       [](Features& f) {
         const auto all = f.at("speaker_preds_out").multiArrayValue();
         // The first step has neither cache nor FIFO rows, so its 13 chunk frames of 4 slots need
         // 52 values. Keeping 51 misses that by exactly one.
         auto cut = platform::MLMultiArray::make({51}, platform::MLMultiArrayDataType::float32);
         for (int i = 0; i < 51; ++i) (*cut)[i] = (*all)[i];
         f["speaker_preds_out"] = platform::MLFeatureValue(cut);
       },
       "Insufficient preds length: Not enough predictions for tentative predictions in streaming "
       "update: 52 > 51"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // The SortformerModels object here is a temporary. The shared pointer from mainModel() keeps
    // the model itself alive inside the wrapper.
    auto faulty =
        std::make_shared<platform::FaultInjectingModel>(fixtureModels(config).mainModel());
    faulty->setOutputTransform(rewriting(row.change));
    std::shared_ptr<Diarizer> diarizer = diarizerOver(config, faulty);
    try {
      diarizer->process(voiceAudio(2.0, {{1, 0.2, 1.5}}), std::nullopt);
      // Records the failure without leaving the test, so the frame counts below and the remaining
      // rows are still checked.
      ADD_FAILURE() << "the call succeeded";
    } catch (const SortformerError& error) {
      EXPECT_EQ(error.errorDescription(), row.description);
    }
    // Both counters must stay at zero, because the failed step was the first one and the call may
    // not leave part of an update behind.
    EXPECT_EQ(diarizer->timeline()->numFrames(), 0);
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
  }
}

TEST(SortformerProtocolTests, AFailureOnALaterChunkPostsNothingOfThatCall) {
  const SortformerConfig config = SortformerConfig::default_();
  auto faulty = std::make_shared<platform::FaultInjectingModel>(fixtureModels(config).mainModel());
  std::shared_ptr<Diarizer> diarizer = diarizerOver(config, faulty);
  const std::vector<float> audio = voiceAudio(6.0, {{0, 0.2, 2.0}, {3, 3.0, 5.5}});
  // The first 16680 samples complete exactly one chunk, which means one model call and 6 finalized
  // frames. The counts further down build on this.
  ASSERT_TRUE(diarizer->process(std::span(audio).first(16680), std::nullopt).has_value());
  const std::vector<float> before = diarizer->timeline()->finalizedPredictions();
  // The rest holds nine chunks; the third of them fails.
  faulty->failOnCall(faulty->callCount() + 3);
  EXPECT_THROW(diarizer->process(std::span(audio).subspan(16680), std::nullopt),
               platform::MLModelError);
  // The failing call is counted, and no call follows it: processing stops at the first error.
  EXPECT_EQ(faulty->callCount(), 4);
  EXPECT_EQ(diarizer->timeline()->finalizedPredictions(), before);
  // Still the 6 frames of the first call. The two chunks that succeeded before the failure do not
  // appear in the timeline or in the processed count.
  EXPECT_EQ(diarizer->timeline()->numFinalizedFrames(), 6);
  EXPECT_EQ(diarizer->numFramesProcessed(), 6);
  // The stream goes on with the chunks that were not run.
  EXPECT_TRUE(diarizer->finalizeSession().has_value());
  EXPECT_GT(diarizer->numFramesProcessed(), 6);
}

// BlockingModel holds its first prediction until released.
class BlockingModel : public platform::MLModel {
 public:
  // The base class is initialized before the members, so inner is read for its description and
  // configuration before it is moved into inner_.
  explicit BlockingModel(std::shared_ptr<platform::MLModel> inner)
      : MLModel(inner->modelDescription(), inner->configuration()), inner_(std::move(inner)) {}

  // Returns once the first prediction has reached the model. The flag is kept under the mutex, so
  // it makes no difference whether the prediction or this call comes first.
  void waitUntilBlocked() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return blocked_; });
  }
  // The flag stays set, so a release that comes before the prediction blocks is not lost.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  int calls() const { return calls_; }

 protected:
  std::shared_ptr<platform::MLFeatureProvider> predict(
      const platform::MLFeatureProvider& input, platform::MLState*,
      const platform::MLPredictionOptions& options) override {
    // The atomic increment hands the value 0 to exactly one caller, so only the first prediction
    // waits and later ones pass straight through.
    if (calls_++ == 0) {
      std::unique_lock lock(mutex_);
      blocked_ = true;
      // One condition variable serves both directions: this wakes waitUntilBlocked(), then the
      // wait gives up the mutex so that release() can take it.
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    // Runs after the lock has gone out of scope, so the inner model does not compute while the
    // mutex is held.
    return inner_->prediction(input, options);
  }

 private:
  std::shared_ptr<platform::MLModel> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool blocked_ = false;
  bool released_ = false;
  // Atomic because the test thread reads it through calls() without taking the mutex.
  std::atomic<int> calls_{0};
};

TEST(SortformerProtocolTests, CancellationIsNoticedBetweenChunks) {
  const SortformerConfig config = SortformerConfig::default_();
  const std::vector<float> audio = voiceAudio(4.0, {{2, 0.5, 3.5}});
  const std::vector<std::pair<const char*, std::function<void(Diarizer&)>>> operations = {
      {"process", [&](Diarizer& d) { d.process(audio, std::nullopt); }},
      {"processComplete",
       [&](Diarizer& d) { d.processComplete(audio, std::nullopt, std::nullopt, true, {}); }},
  };
  for (const auto& [label, operation] : operations) {
    SCOPED_TRACE(label);
    auto model = std::make_shared<BlockingModel>(fixtureModels(config).mainModel());
    std::shared_ptr<Diarizer> diarizer = diarizerOver(config, model);
    // The callable is copied into the task, while the diarizer is captured by reference. It has to
    // stay alive until task.value() below has returned or thrown.
    platform::Task task([&, operation = operation] { operation(*diarizer); });
    // The order fixes the moment of cancellation: the first step is already inside the model when
    // cancel() is called, and it can finish only after release(). Cancelling earlier could stop
    // the run before any model call.
    model->waitUntilBlocked();
    task.cancel();
    model->release();
    EXPECT_THROW(task.value(), platform::CancellationError);
    // The blocked step is allowed to finish and the second never starts, so the cancellation is
    // seen between the two. The finished chunk is not posted either, as the empty timeline shows.
    EXPECT_EQ(model->calls(), 1);
    EXPECT_EQ(diarizer->timeline()->numFrames(), 0);
  }
}

TEST(SortformerConcurrencyTests, ReadersSeeWholeUpdatesWhileOneThreadStreams) {
  const std::vector<float> audio = voiceAudio(8.0, {{0, 0.3, 2.5}, {1, 2.0, 4.5}, {3, 5.0, 7.5}});
  auto reference = loadedDiarizer();
  // The same audio in a single call and on a single thread gives the result that the streamed run
  // must reach.
  reference->process(audio, std::nullopt);
  reference->finalizeSession();

  std::shared_ptr<Diarizer> diarizer = loadedDiarizer();
  std::atomic<bool> done{false};
  std::atomic<std::int64_t> reads{0};
  const auto reader = [&] {
    std::int64_t lastFrames = 0;
    while (!done) {
      const std::int64_t frames = diarizer->numFramesProcessed();
      // The processed count may stand still between two reads but must never go back. Each reader
      // thread keeps its own last value.
      EXPECT_GE(frames, lastFrames);
      lastFrames = frames;
      const auto timeline = diarizer->timeline();
      const std::vector<float> predictions = timeline->finalizedPredictions();
      // A frame contributes four values, one per slot, so any remainder would mean that a
      // half-written row was visible.
      EXPECT_EQ(predictions.size() % 4, 0u);
      for (const auto& [slot, speaker] : timeline->speakers()) {
        // The segments are fetched before numFrames() is evaluated, so frames the streaming thread
        // adds in between raise the bound and do not break the check.
        for (const DiarizerSegment& segment : speaker->finalizedSegments())
          EXPECT_LE(segment.endFrame, timeline->numFrames());
      }
      ++reads;
    }
  };
  std::thread first(reader);
  std::thread second(reader);
  // 3001 samples do not line up with 10 ms steps, so updates arrive at shifting offsets, with many
  // small calls for the readers to run against.
  for (std::size_t at = 0; at < audio.size(); at += 3001) {
    diarizer->process(std::span(audio).subspan(at, std::min<std::size_t>(3001, audio.size() - at)),
                      std::nullopt);
  }
  diarizer->finalizeSession();
  // Set only after finalizeSession(), so the readers also run against the final update. Both
  // threads must be joined before the locals they capture go out of scope.
  done = true;
  first.join();
  second.join();
  // Guards against a run in which the readers never completed a pass and the checks inside them
  // proved nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(diarizer->numFramesProcessed(), reference->numFramesProcessed());
  EXPECT_EQ(finalizedSegments(*diarizer->timeline()), finalizedSegments(*reference->timeline()));
}

}  // namespace
}  // namespace sonarelle::testing
