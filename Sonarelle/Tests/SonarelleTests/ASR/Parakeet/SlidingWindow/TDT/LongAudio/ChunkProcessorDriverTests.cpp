// The chunked driver end to end: recordings of minutes through the recogniser's long roads, the
// worker pool, windows finishing out of order, progress, failures and cancellation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"
#include "Concurrency/Task.h"
#include "Foundation/Error.h"
#include "Foundation/URL.h"
#include "Logging/LogCapture.h"
#include "LongAudioTestSupport.h"
#include "MediaIOTestSupport/AudioFixtures.h"
#include "ModelRuntimeTestSupport/CancellingModel.h"
#include "ModelRuntimeTestSupport/FaultInjectingModel.h"
#include "Shared/AudioSampleSource.h"
#include "TdtSampleSources.h"
#include "TdtWindowDoubles.h"
#include "TemporaryDirectory.h"
#include "ThrownError.h"

namespace sonarelle::testing {
namespace {

// 4,800,000 samples at 16 kHz, which is 3750 encoder frames of 1280 samples.
constexpr int kFiveMinutes = 300 * kSamplesPerSecond;

// Writes mono 16 kHz WAV with format code 3, IEEE float, at 32 bits. The test models read the
// token plan out of the sample values, so the file has to carry them without rounding to integers.
// An existing file of the same name is replaced.
platform::URL writeWav(const platform::testing::TemporaryDirectory& directory, const std::string& name,
                       const std::vector<float>& samples) {
  const auto path = directory / name;
  platform::testing::writeFile(path, platform::testing::riffWave({platform::testing::fmtChunk(3, 1, 16000, 32),
                                                                  platform::testing::dataChunkFloat(samples)}));
  return platform::URL::fileURL(path);
}

// A five-minute recording: a token every four frames, speech to the last frame.
std::vector<float> fiveMinutes(const TokenPlan& plan, AsrModelVersion version) {
  // The blank id depends on the version, so the same plan needs new audio for each version.
  const int frames = kFiveMinutes / 1280;
  return planAudio(plan, kFiveMinutes, blankOf(version), frameRange(frames - 3, frames));
}

// Runs one plan through each allowed mix of version, pool size and input road, and asks for the
// planned tokens at the planned frames each time. Text and timings must also match between runs of
// a version, so neither the number of workers nor reading from a file may show in the result.
TEST(ChunkedDriverTests, MinutesOfAudioComeOutTokenForTokenWhateverThePoolAndRoad) {
  const TokenPlan plan = spreadPlan(kFiveMinutes / 1280 - 2);
  platform::testing::TemporaryDirectory directory;
  for (AsrModelVersion version : {AsrModelVersion::v3, AsrModelVersion::v2}) {
    const std::vector<float> audio = fiveMinutes(plan, version);
    const platform::URL file = writeWav(directory, "five-minutes.wav", audio);
    // v2 gives every window after the first a frame of mel context before its start.
    const bool melContext = version == AsrModelVersion::v2;
    // Planned here only to prove that the recording really is cut into many windows. The
    // transcriptions below plan for themselves.
    const auto windows = ChunkProcessor(arraySource(audio)).planWindows(melContext, version, false);
    ASSERT_GT(windows.size(), 20u);
    EXPECT_EQ(windows[1].contextSamples, melContext ? 1280 : 0);
    // The first run of a version, pool 1 from samples, becomes the reference for its later runs.
    // It is declared inside the version loop so that v2 is not compared with v3.
    std::optional<ASRResult> first;
    for (int pool : {1, 4, 0}) {  // 0: dual decode (v3 only) on a pool of 4
      // Dual decode does not serve windows with mel context, so v2 has nothing to compare here and
      // makes four runs where v3 makes six.
      if (pool == 0 && melContext) continue;
      for (bool fromFile : {false, true}) {
        SCOPED_TRACE(::testing::Message() << (melContext ? "v2" : "v3") << ", pool " << pool
                                          << (fromFile ? ", file" : ", samples"));
        const ASRConfig config = pool == 0 ? longAudioConfig(4, true) : longAudioConfig(pool);
        // A new manager and decoder state for each run keep one run from influencing the next.
        const auto manager = AsrManager::make(config, sharedTdtModelSet(version));
        TdtDecoderState state = TdtDecoderState::make(2);
        const ASRResult result =
            fromFile ? manager->transcribe(file, state) : manager->transcribe(audio, state);
        EXPECT_EQ(firstDifference(idFrames(result), idFrames(plan)), "same");
        EXPECT_DOUBLE_EQ(result.duration, 300.0);
        EXPECT_NEAR(result.confidence, 0.9f, 1e-4);
        if (!first) first = result;
        EXPECT_EQ(result.text, first->text);
        EXPECT_EQ(result.tokenTimings, first->tokenTimings);
      }
    }
  }
}

// A recording of `seconds` with a token every four frames, a v3 set whose preprocessor passes
// through a WindowGate, and the plan the driver makes for it. A pass is known by the first
// planned token in its samples.
struct GatedRecording {
  // `pool` replaces the worker count in `config`; the other settings read from `config` are passed
  // on. The body first puts the gate in front of the preprocessor, then builds the manager, and
  // plans the windows last because the plan depends on the manager's mel context.
  GatedRecording(int seconds, AsrModelVersion version = AsrModelVersion::v3, int pool = 3,
                 ASRConfig config = longAudioConfig(3))
      : samples(seconds * kSamplesPerSecond),
        plan(spreadPlan(samples / 1280 - 2)),
        audio(planAudio(plan, samples, blankOf(version),
                        frameRange(samples / 1280 - 3, samples / 1280))),
        source(std::make_shared<RecordingSampleSource>(arraySource(audio))),
        processor(source) {
    AsrModels models = sharedTdtModelSet(version);
    // The gate needs a name for each pass but sees only its samples. The function looks at the
    // first sample of each 1280-sample frame and returns the label of the first planned token it
    // finds, or -1 when the pass holds none. It relies on passes starting on a frame boundary.
    gate = std::make_shared<WindowGate>(models.preprocessor, [](const std::vector<float>& pass) {
      for (std::size_t n = 0; n < pass.size(); n += 1280) {
        if (const auto code = decodePlanValue(pass[n])) return code->label;
      }
      return -1;
    });
    // Must happen before the manager is made, since the manager is given this model set.
    models.preprocessor = gate;
    const ASRConfig& base = config;
    manager = AsrManager::make(
        ASRConfig(16000, TdtConfig::default_(), 1024, pool, base.streamingEnabled(),
                  base.streamingThreshold(), base.melChunkContextOverride(),
                  base.dualDecodeArbitration(), base.seamGapRepair(), 0.5,
                  base.seamTimingRealignment()),
        models);
    // Uses the same mel context as the manager, so that these windows match the ones process()
    // will plan.
    windows = processor.planWindows(manager->melChunkContext(), version, false);
    for (const PlannedWindow& window : windows) {
      // The earliest sample a pass contains, counting the audio put in front of the window. With a
      // start of 12800 and 1280 context samples it is 11520, so the first token at frame 9 or
      // later names the window.
      const std::int64_t first = window.start - std::max(window.contextSamples, window.warmupSamples);
      for (const PlannedToken& token : plan) {
        if (std::int64_t{token.frame} * 1280 >= first) {
          // Works only while the windows begin with different labels: a repeated label would
          // overwrite the earlier window's entry.
          windowOfLabel[token.label] = window.index;
          break;
        }
      }
    }
  }

  // The window keys of gate passes (first labels) as window indices.
  std::vector<int> asWindows(const std::vector<int>& labels) const {
    // Keeps the order of the passes. A label that begins no window, such as the -1 of a pass
    // without tokens, makes at() throw instead of passing unnoticed.
    std::vector<int> indices;
    for (int label : labels) indices.push_back(windowOfLabel.at(label));
    return indices;
  }
  // The reverse lookup, for telling the gate which window to hold or release. It gives -1 for an
  // index without an entry.
  int labelOfWindow(int index) const {
    for (const auto& [label, window] : windowOfLabel) {
      if (window == index) return label;
    }
    return -1;
  }
  // Labels of the first `count` windows, as the set that hold() takes.
  std::set<int> labelsOfWindows(int count) const {
    std::set<int> labels;
    for (int i = 0; i < count; ++i) labels.insert(labelOfWindow(i));
    return labels;
  }
  // Reads of at least a window's length (the planner reads less at a time).
  int windowReads() const {
    int count = 0;
    // Adds one for each read of 100,000 samples or more, which leaves out the planner's small
    // reads and counts window loads.
    for (const SampleRead& read : source->reads()) count += read.count >= 100000;
    return count;
  }
  // Calls the chunk driver directly, past transcribe() and its choice of road, so a short
  // recording can be driven through windows too.
  ASRResult process(const ChunkProcessor::ProgressHandler& progress = nullptr) const {
    return processor.process(*manager, std::chrono::steady_clock::now(), progress, std::nullopt);
  }

  // The declaration order matters: the plan is built from the sample count, the audio from the
  // plan, the source from the audio and the processor from the source.
  int samples;
  TokenPlan plan;
  std::vector<float> audio;
  std::shared_ptr<RecordingSampleSource> source;
  ChunkProcessor processor;
  // Shared with the manager's model set, so a test can steer passes that are already running on
  // the workers.
  std::shared_ptr<WindowGate> gate;
  std::shared_ptr<AsrManager> manager;
  std::vector<PlannedWindow> windows;
  std::map<int, int> windowOfLabel;
};

// Records what the window handler sees; waits for a count of calls.
struct WindowLog {
  // The handler captures this object, so the log has to outlive the last window the manager
  // reports. Handlers can run off the test's thread, hence the lock around the list.
  void attach(AsrManager& manager) {
    manager.setWindowHandler([this](const AsrManager::WindowProgress& window) {
      std::lock_guard lock(mutex);
      windows.push_back(window);
      changed.notify_all();
    });
  }
  // Gives up after ten seconds and returns false, so a window that never finishes fails the test
  // instead of hanging it.
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return windows.size() >= count; });
  }
  // Copies the indices under the lock, in the order the windows were reported, and can be called
  // while windows are still running.
  std::vector<int> indices() {
    std::lock_guard lock(mutex);
    std::vector<int> order;
    for (const auto& window : windows) order.push_back(window.index);
    return order;
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<AsrManager::WindowProgress> windows;
};

TEST(ChunkedDriverTests, WindowsFinishingOutOfOrderMergeInWindowOrder) {
  // A run with one worker supplies the text and timings that the scrambled run has to reproduce.
  GatedRecording reference(60, AsrModelVersion::v3, 1);
  const ASRResult expected = reference.process();

  GatedRecording recording(60);
  ASSERT_EQ(recording.windows.size(), 5u);
  WindowLog log;
  log.attach(*recording.manager);
  // With all five windows held, none finishes until the test lets it, which makes the finishing
  // order a matter of the test and not of scheduling.
  recording.gate->hold(recording.labelsOfWindows(5));
  std::optional<ASRResult> result;
  // The driver blocks while its windows are held, so it runs in a task of its own and the test
  // thread stays free to release them. The result is read only after run.value() has returned.
  platform::Task run([&] { result = recording.process(); });

  // Three windows on the three workers; the driver waits for one of them before it reads the
  // fourth, so at most pool + 1 window buffers are ever alive.
  ASSERT_TRUE(recording.gate->waitUntilHeld(3));
  // Time for the driver to make a fourth read if it were going to. The check below can only catch
  // a read made within this pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(recording.windowReads(), 3);
  // Windows 3 and 4 can start only after workers come free, so they are at the end of the order,
  // with 4 finishing before 3. Waiting for each report before the next release keeps two windows
  // from finishing in the wrong order.
  for (int window : {2, 1, 0, 4, 3}) {
    const std::size_t before = log.indices().size();
    recording.gate->release(recording.labelOfWindow(window));
    ASSERT_TRUE(log.waitFor(before + 1));
  }
  run.value();

  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, expected.text);
  EXPECT_EQ(result->tokenTimings, expected.tokenTimings);
  EXPECT_EQ(firstDifference(idFrames(*result), idFrames(recording.plan)), "same");
  // The handler reports in finishing order, while the merged result above follows the recording.
  EXPECT_EQ(log.indices(), (std::vector<int>{2, 1, 0, 4, 3}));
  EXPECT_EQ(recording.gate->mostInFlight(), 3);
  for (const AsrManager::WindowProgress& window : log.windows) {
    SCOPED_TRACE(window.index);
    const WindowFrames frames = ChunkProcessor::windowFrames(recording.windows[window.index]);
    EXPECT_EQ(window.windowCount, 5);
    // One frame is 1280 / 16000 = 0.08 seconds.
    EXPECT_DOUBLE_EQ(window.startSeconds, frames.decodeStart * 0.08);
    EXPECT_DOUBLE_EQ(window.endSeconds, frames.end * 0.08);
    // The window's own tokens, before any merging; one in its last frames may be left to the
    // next window.
    const PlannedWindow& planned = recording.windows[window.index];
    // Two bounds for the window's text. `inside` has the planned tokens between its start and its
    // audio end, `clear` leaves out those in the last three frames. With an end at frame 100, a
    // token at 96 is clear, while 97 to 99 may be missing.
    std::vector<int> inside, clear;
    for (const PlannedToken& token : recording.plan) {
      if (token.frame < planned.start / 1280 || token.frame >= planned.audioEnd / 1280) continue;
      inside.push_back(token.label);
      if (token.frame + 3 < planned.audioEnd / 1280) clear.push_back(token.label);
    }
    // The clear text must be a prefix of the window's text, and that in turn a prefix of the full
    // text, so tokens may be lost only at the end.
    EXPECT_TRUE(window.text.starts_with(recording.manager->convertTokensToText(clear)));
    EXPECT_TRUE(recording.manager->convertTokensToText(inside).starts_with(window.text));
  }
}

TEST(ChunkedDriverTests, ThePoolDecodesOneWindowPerWorkerAndProgressFollowsTheDispatch) {
  for (int pool : {1, 4, 8}) {
    SCOPED_TRACE(pool);
    GatedRecording recording(60, AsrModelVersion::v3, pool);
    const int windows = static_cast<int>(recording.windows.size());
    platform::LogCapture capture;
    // With everything held, the number of waiting passes equals the number of workers that found a
    // window.
    recording.gate->hold(recording.labelsOfWindows(windows));
    std::vector<double> progress;
    std::optional<ASRResult> result;
    platform::Task run([&] { result = recording.process([&](double p) { progress.push_back(p); }); });
    // 60 seconds make five windows, so a pool of 8 is never full and only five passes can wait.
    const int busy = std::min(pool, windows);
    ASSERT_TRUE(recording.gate->waitUntilHeld(busy));
    // One more pass must not appear within a tenth of a second, so false is the wanted answer
    // here.
    EXPECT_FALSE(recording.gate->waitUntilHeld(busy + 1, 0.1));
    recording.gate->releaseAll();
    run.value();

    EXPECT_EQ(firstDifference(idFrames(*result), idFrames(recording.plan)), "same");
    EXPECT_EQ(recording.gate->mostInFlight(), busy);
    // Every window but the last reports its nominal end; nothing reports 1.0.
    std::vector<double> expected;
    // Compared in order although windows may finish in another one: progress is reported as
    // windows are handed out, not as they are finished.
    for (const PlannedWindow& window : recording.windows) {
      if (!window.isLastChunk) expected.push_back(static_cast<double>(window.chunkEnd) / recording.samples);
    }
    EXPECT_EQ(progress, expected);
    const std::vector<std::string> lines = loggedLines(capture, "ChunkProcessor");
    // The pool is announced in the log only when there is more than one worker.
    const std::string poolLine = "ChunkProcessor using worker pool of size " + std::to_string(pool);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), poolLine), pool > 1 ? 1 : 0);
  }
}

TEST(ChunkedDriverTests, AFailingWindowCancelsTheOthersAndItsErrorComesOut) {
  GatedRecording recording(60);
  // No fault is set on this wrapper. It serves as a counter that shows whether a pass got beyond
  // the preprocessor.
  auto encoder = std::make_shared<platform::FaultInjectingModel>(recording.manager->asrModels()->encoder);
  // The copied set still has the gate as its preprocessor, so loading it swaps only the encoder.
  AsrModels models = *recording.manager->asrModels();
  models.encoder = encoder;
  recording.manager->loadModels(models);
  // Only the first three windows are held. A fourth, started by mistake, would run straight
  // through and show up in both the started list and the encoder count.
  recording.gate->hold(recording.labelsOfWindows(3));
  WindowLog log;
  log.attach(*recording.manager);
  std::optional<ASRResult> result;
  std::string error;
  platform::Task run([&] { error = thrownDescription([&] { result = recording.process(); }); });
  ASSERT_TRUE(recording.gate->waitUntilHeld(3));
  // The error has to be in place before the release, or window 1 would go on as normal.
  recording.gate->failOn(recording.labelOfWindow(1),
                         std::make_exception_ptr(ASRError::processingFailed("window 1 broke")));
  recording.gate->release(recording.labelOfWindow(1));
  run.value();

  EXPECT_EQ(error, "ASR processing failed: window 1 broke");
  EXPECT_FALSE(result);
  // The held windows were let go by their cancellation and stopped before the encoder; no
  // later window started.
  EXPECT_EQ(encoder->callCount(), 0);
  // Sorted because three workers may reach the gate in any order.
  std::vector<int> started = recording.asWindows(recording.gate->started());
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(log.indices().empty());
}

// Cancels the task that runs it on its first read.
class CancellingSampleSource : public AudioSampleSource {
 public:
  // Wraps another source and calls `cancel` when samples are first copied, which puts the
  // cancellation inside the driver's planning.
  CancellingSampleSource(std::shared_ptr<const AudioSampleSource> inner, std::function<void()> cancel)
      : inner_(std::move(inner)), cancel_(std::move(cancel)) {}
  std::int64_t sampleCount() const override { return inner_->sampleCount(); }
  void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override {
    // The exchange lets exactly one read trigger the cancellation, even with several threads
    // reading. The read itself still completes, so it is the driver that has to notice and stop.
    if (!cancelled_.exchange(true)) cancel_();
    inner_->copySamples(destination, offset, count);
  }

 private:
  std::shared_ptr<const AudioSampleSource> inner_;
  std::function<void()> cancel_;
  // Mutable because copySamples() is const, and atomic because reads may come from several
  // threads.
  mutable std::atomic<bool> cancelled_{false};
};

TEST(ChunkedDriverTests, CancellationStopsTheDriverDuringPlanningAndBetweenWindows) {
  GatedRecording recording(60, AsrModelVersion::v3, 1);
  // Declared outside the helper so that the cancel callbacks below, which capture it by reference,
  // reach whichever run is current.
  platform::Task task;
  std::atomic<bool> started{false};
  const auto runCancelled = [&](const ChunkProcessor& processor) {
    std::string outcome;
    // The body waits for `started`, which is set only after the new task has been assigned.
    // Without the wait it could cancel the object `task` held before.
    task = platform::Task([&] {
      while (!started) std::this_thread::yield();
      outcome = thrownDescription([&] {
        processor.process(*recording.manager, std::chrono::steady_clock::now(), nullptr, std::nullopt);
      });
    });
    started = true;
    task.value();
    // Reset so that the next run waits for its own assignment as well.
    started = false;
    return outcome;
  };
  // The expected text is taken from a real CancellationError, so the test does not depend on its
  // wording.
  const std::string cancelled = thrownDescription([] { throw platform::CancellationError(); });

  // Cancelled while planning reads: no window is decoded.
  const ChunkProcessor planning(
      std::make_shared<CancellingSampleSource>(arraySource(recording.audio), [&] { task.cancel(); }));
  EXPECT_EQ(runCancelled(planning), cancelled);
  EXPECT_TRUE(recording.gate->started().empty());

  // Cancelled while the second window runs: the driver stops at its next check.
  AsrModels models = *recording.manager->asrModels();
  // The canceller wraps the gate and acts on the second call. That pass still reaches the gate, so
  // two starts are counted below and a third would mean that the driver went on.
  models.preprocessor = std::make_shared<platform::CancellingModel>(models.preprocessor, [&] { task.cancel(); }, 2);
  recording.manager->loadModels(models);
  EXPECT_EQ(runCancelled(recording.processor), cancelled);
  // The gate counts over both runs. The first added nothing, so the two starts belong to this one.
  EXPECT_EQ(recording.gate->started().size(), 2u);
}

TEST(ChunkedDriverTests, ShortPlansSkipWhatTheyCannotUse) {
  // No window: an empty result of the recording's duration.
  const auto manager = readableManager();
  // An empty source is no error for the driver: it gives empty text, no timings, a duration of 0
  // and a confidence of 0.1.
  const ASRResult empty = ChunkProcessor(arraySource({})).process(
      *manager, std::chrono::steady_clock::now(), nullptr, std::nullopt);
  EXPECT_EQ(empty.text, "");
  EXPECT_FLOAT_EQ(empty.confidence, 0.1f);
  EXPECT_EQ(empty.tokenTimings, std::vector<TokenTiming>{});
  EXPECT_DOUBLE_EQ(empty.duration, 0.0);

  // One window: no seam-word collapse ("the The" stays) and no repair of the speech before it.
  AsrModels models = readableModelSet(AsrModelVersion::v3);
  // The leading U+2581 marks the start of a word and becomes the space in "the The". The two words
  // differ only in case, which makes them a candidate for the collapse at a seam.
  models.vocabulary[kX] = "\u2581The";
  const TokenPlan single{{40, kThe, 0, 0}, {45, kX, 0, 0}};
  // Only the gate and the manager of this recording are used. The audio comes from its own plan of
  // 200,000 samples below.
  GatedRecording one(12);
  AsrModels gated = models;
  gated.preprocessor = one.gate;
  one.manager->loadModels(gated);
  // Speech in frames 5 to 30 comes before the first token at 40, so there is a stretch that a
  // repair could have picked. The single pass counted below shows that none was tried.
  const ChunkProcessor oneWindow(arraySource(planAudio(single, 200000, 8192, frameRange(5, 30))));
  const ASRResult window =
      oneWindow.process(*one.manager, std::chrono::steady_clock::now(), nullptr, std::nullopt);
  EXPECT_EQ(window.text, "the The");
  EXPECT_EQ(one.gate->started().size(), 1u);

  // Two windows but one token: no repair either, though speech without tokens comes first.
  // With two tokens that stretch is probed: one placement, empty, and the five recovery passes.
  const int probed = 2 + 1 + static_cast<int>(AsrManager::emptyDecodeRecoveryPolicies().size());
  for (const auto& [plan, passes] : {std::pair{TokenPlan{{172, kThe, 0, 0}}, 2},
                                     std::pair{TokenPlan{{172, kThe, 0, 0}, {176, kCat, 0, 0}}, probed}}) {
    GatedRecording two(20);
    AsrModels twoGated = models;
    twoGated.preprocessor = two.gate;
    two.manager->loadModels(twoGated);
    // 20 seconds of audio with speech from frame 100 to 168 and the first token at 172. Both plans
    // share this stretch and differ only in having a second token.
    const ChunkProcessor twoWindows(arraySource(planAudio(plan, 320000, 8192, frameRange(100, 168))));
    // The result is dropped, as only the number of passes through the gate matters here.
    twoWindows.process(*two.manager, std::chrono::steady_clock::now(), nullptr, std::nullopt);
    EXPECT_EQ(static_cast<int>(two.gate->started().size()), passes);
  }
}

TEST(ChunkedDriverTests, DualDecodeServesTheV3FamilyWithoutMelContextOnly) {
  const TokenPlan plan = spreadPlan(60 * kSamplesPerSecond / 1280 - 2);
  const struct {
    const char* name;
    AsrModelVersion version;
    // An empty value sets no override, so the second case differs from the first only in having
    // mel context forced on.
    std::optional<bool> melContext;
    bool arbitrated;
  } cases[] = {{"v3", AsrModelVersion::v3, std::nullopt, true},
               {"v3 with mel context", AsrModelVersion::v3, true, false},
               {"v2", AsrModelVersion::v2, std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Dual decode is switched on in all three cases, so whether it runs is decided by the version
    // and the mel context alone.
    const auto manager = AsrManager::make(
        longAudioConfig(2, true, true, 480000, true, c.melContext), sharedTdtModelSet(c.version));
    platform::LogCapture capture;
    TdtDecoderState state = TdtDecoderState::make(2);
    const int frames = 60 * kSamplesPerSecond / 1280;
    const ASRResult result = manager->transcribe(
        planAudio(plan, 60 * kSamplesPerSecond, blankOf(c.version), frameRange(frames - 3, frames)),
        state);
    // The token count must be the same with and without arbitration.
    EXPECT_EQ(idFrames(result).size(), plan.size());
    const std::vector<std::string> lines = loggedLines(capture, "ChunkProcessor");
    // The transcript looks alike either way, so the probe's log line is what tells whether two
    // decodes were compared.
    const bool probed = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.starts_with("[dual-decode probe]");
    });
    EXPECT_EQ(probed, c.arbitrated);
  }
}

// The values a progress stream yields until it ends, and how it ended.
struct StreamOutcome {
  std::vector<double> values;
  std::string error;  // "no error" when it ended normally
};
// Reads until the stream ends or throws, and keeps the values received before an error. The tests
// call it after the transcription has returned, so it reads what the stream has stored.
StreamOutcome drain(const ProgressEmitter::ProgressStream& stream) {
  StreamOutcome outcome;
  outcome.error = thrownDescription([&] {
    while (const std::optional<double> value = stream.next()) outcome.values.push_back(*value);
  });
  return outcome;
}

TEST(LongRoadTests, OnlyAudioBeyondOneWindowRunsInAProgressSessionThatEndsWithTheOutcome) {
  const auto manager = readableManager();
  const TokenPlan plan{{10, kThe, 0, 0}, {170, kCat, 0, 0}, {181, kSat, 0, 0}};
  // Taken before the short transcription, to show that this one neither reports to the session nor
  // ends it.
  const auto stream = manager->transcriptionProgressStream();
  TdtDecoderState state = TdtDecoderState::make(2);
  // 240,000 samples, 15 seconds, still fit one window. The single sample more used below sends the
  // audio down the long road.
  EXPECT_EQ(manager->transcribe(planAudio(plan, 240000, 8192), state).text, "the cat sat");
  TdtDecoderState untouched = TdtDecoderState::make(2);
  const auto untouchedHidden = untouched.hiddenState;
  const ASRResult longest = manager->transcribe(planAudio(plan, 240001, 8192), untouched);
  EXPECT_EQ(longest.text, "the cat sat");
  EXPECT_DOUBLE_EQ(longest.duration, 240001.0 / 16000);
  // The long road leaves the caller's decoder state alone: the hidden state is unchanged and no
  // last token is stored.
  EXPECT_EQ(untouched.hiddenState, untouchedHidden);
  EXPECT_FALSE(untouched.lastToken);
  // The single window closed nothing: the first window's progress, then 1.0 and the end.
  const auto windows = ChunkProcessor(arraySource(planAudio(plan, 240001, 8192))).planWindows(false, AsrModelVersion::v3, false);
  // A session starts with 0.0, adds the relative end of each window but the last, and closes with
  // 1.0.
  std::vector<double> expected{0.0};
  for (const PlannedWindow& window : windows) {
    if (!window.isLastChunk) expected.push_back(window.chunkEnd / 240001.0);
  }
  expected.push_back(1.0);
  const StreamOutcome finished = drain(stream);
  EXPECT_EQ(finished.values, expected);
  EXPECT_EQ(finished.error, "no error");

  // A failure fails the session with the error.
  AsrModels failing = readableModelSet(AsrModelVersion::v3);
  auto preprocessor = std::make_shared<platform::FaultInjectingModel>(failing.preprocessor);
  // Fails from the first call on, so no window gets through the preprocessor.
  preprocessor->failFromCall(1, std::make_exception_ptr(ASRError::processingFailed("front end broke")));
  failing.preprocessor = preprocessor;
  manager->loadModels(failing);
  // The earlier session has ended, so a new stream is needed, and it is taken before the call that
  // fails.
  const auto next = manager->transcriptionProgressStream();
  EXPECT_EQ(thrownDescription([&] { manager->transcribe(planAudio(plan, 240001, 8192), state); }),
            "ASR processing failed: front end broke");
  const StreamOutcome failed = drain(next);
  // The starting 0.0 was sent before the failure and can still be read; the error comes after it.
  EXPECT_EQ(failed.values.front(), 0.0);
  EXPECT_EQ(failed.error, "ASR processing failed: front end broke");
}

TEST(LongRoadTests, FilesAboveTheThresholdAreMappedAndLeaveNoTemporaryFile) {
  platform::testing::TemporaryDirectory directory;
  // Used only as TMPDIR. The input files are in the other directory, so anything found here was
  // left behind by a transcription.
  platform::testing::TemporaryDirectory temporary;
  // Copied into a string, because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  const std::optional<std::string> previous =
      std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
  setenv("TMPDIR", temporary.path().c_str(), 1);
  const TokenPlan plan{{10, kThe, 0, 0}, {100, kCat, 0, 0}, {140, kSat, 0, 0}};
  // Float samples: converted into a temporary file, then mapped.
  const platform::URL file = writeWav(directory, "float.wav", planAudio(plan, 200000, 8192));
  // 4000 samples are 250 ms, just under the 300 ms that the recogniser asks for.
  const platform::URL shortFile = writeWav(directory, "short.wav", std::vector<float>(4000, 0.0f));
  const platform::URL pcm = platform::URL::fileURL(directory / "pcm.wav");
  platform::testing::writeFile(directory / "pcm.wav",
                               platform::testing::pcm16Wav(std::vector<std::int16_t>(200000), 16000));

  // The threshold of 100,000 samples puts the two files of 200,000 above it.
  const auto manager = AsrManager::make(longAudioConfig(4, false, true, 100000),
                                        readableModelSet(AsrModelVersion::v3));
  WindowLog log;
  log.attach(*manager);
  const auto stream = manager->transcriptionProgressStream();
  TdtDecoderState state = TdtDecoderState::make(2);
  // 200,000 samples go to the chunk driver (which reports its one window) without a session.
  EXPECT_EQ(manager->transcribe(file, state).text, "the cat sat");
  EXPECT_EQ(log.indices(), (std::vector<int>{0}));
  EXPECT_EQ(manager->transcribe(pcm, state).text, "");
  // Calls the disk-backed road directly, since a file this short is below the threshold.
  EXPECT_EQ(thrownDescription([&] { manager->transcribeDiskBacked(shortFile, state); }),
            "Invalid audio data provided. Must be at least 300ms of 16kHz audio.");
  // Checked after a normal run, a PCM file and a refused one, so each of these has to clean up
  // after itself.
  EXPECT_TRUE(std::filesystem::is_empty(temporary.path()));
  // With streaming off the same file is read into memory: one window, no report.
  const auto inMemory = AsrManager::make(longAudioConfig(4, false, true, 100000, false),
                                         readableModelSet(AsrModelVersion::v3));
  WindowLog none;
  none.attach(*inMemory);
  EXPECT_EQ(inMemory->transcribe(file, state).text, "the cat sat");
  EXPECT_TRUE(none.indices().empty());

  // A failure on the disk-backed road leaves nothing behind either.
  AsrModels failing = readableModelSet(AsrModelVersion::v3);
  auto preprocessor = std::make_shared<platform::FaultInjectingModel>(failing.preprocessor);
  preprocessor->failFromCall(1, std::make_exception_ptr(ASRError::processingFailed("front end broke")));
  failing.preprocessor = preprocessor;
  manager->loadModels(failing);
  EXPECT_EQ(thrownDescription([&] { manager->transcribe(file, state); }),
            "ASR processing failed: front end broke");
  EXPECT_TRUE(std::filesystem::is_empty(temporary.path()));
  manager->loadModels(readableModelSet(AsrModelVersion::v3));
  // The session the getter opened is still the one a long transcription ends.
  manager->transcribe(planAudio(plan, 240001, 8192), state);
  const StreamOutcome outcome = drain(stream);
  EXPECT_EQ(outcome.values.front(), 0.0);
  EXPECT_EQ(outcome.values.back(), 1.0);
  // A single 1.0 shows that none of the file transcriptions completed the session on their own.
  EXPECT_EQ(std::count(outcome.values.begin(), outcome.values.end(), 1.0), 1);

  // The variable belongs to the whole process, so later tests would see the change. The checks
  // above are EXPECTs, which do not return early, so a failed one still leads here.
  if (previous) setenv("TMPDIR", previous->c_str(), 1);
  else unsetenv("TMPDIR");
}

TEST(ChunkedDriverTests, JapaneseMergesAndRepairsWithoutWordInformation) {
  // Two windows; a gap of ten frames of speech without tokens in the first. With word
  // information (v2) the gap is probed, without it (tdtJa) it is too short.
  const TokenPlan plan{{20, 10, 0, 0}, {30, 11, 0, 0}, {41, 12, 0, 0}, {170, 13, 0, 0}, {176, 14, 0, 0}};
  // Both versions get identical audio. Two passes are the windows themselves, and the third for v2
  // is the probe of the gap between the tokens at frames 30 and 41.
  for (const auto& [version, passes] : {std::pair{AsrModelVersion::v2, 3}, std::pair{AsrModelVersion::tdtJa, 2}}) {
    SCOPED_TRACE(passes);
    GatedRecording recording(20, version, 1);
    const ChunkProcessor processor(arraySource(planAudio(plan, 320000, 1024, frameRange(31, 41))));
    const ASRResult result =
        processor.process(*recording.manager, std::chrono::steady_clock::now(), nullptr, std::nullopt);
    EXPECT_EQ(static_cast<int>(recording.gate->started().size()), passes);
    // The probe must not add a token that was not planned.
    EXPECT_EQ(idFrames(result).size(), plan.size());
  }
}

// Every window after the first hears its audio a frame late: with the seam's frames the merge
// takes the later window's timing for the aligned tokens of an overlap, without them it keeps the
// earlier one's.
TEST(ChunkedDriverTests, SeamTimingRealignmentCanBeSwitchedOff) {
  const int samples = 60 * kSamplesPerSecond;
  const TokenPlan plan = spreadPlan(samples / 1280 - 2);
  const std::vector<float> audio =
      planAudio(plan, samples, 1024, frameRange(samples / 1280 - 3, samples / 1280));
  AsrModels models = sharedTdtModelSet(AsrModelVersion::v2);
  // Stands in front of the preprocessor and rewrites each pass. Windows overlap, so a token near a
  // seam is heard at two different frames, and the result shows whose timing the merge kept.
  models.preprocessor = std::make_shared<SignalRewritingPreprocessor>(
      models.preprocessor, [&](std::vector<float>& signal) {
        for (std::size_t n = 0; n < signal.size(); n += 1280) {
          const std::optional<PlanCode> code = decodePlanValue(signal[n]);
          if (!code) continue;
          // A pass that begins with the plan's first label is the first window and stays as it is.
          // Other passes are shifted, including those without a planned token.
          if (code->label == plan.front().label) return;
          break;
        }
        // The length stays the same and the last 1280 samples drop out. Shifting does not clear
        // the front, so the first frame is filled with silence; otherwise its old samples could be
        // decoded twice.
        std::shift_right(signal.begin(), signal.end(), 1280);
        std::fill_n(signal.begin(), 1280, 0.0f);
      });
  std::vector<IdFrames> results;
  for (bool realign : {true, false}) {
    // The two managers share the models and differ only in the last argument, the realignment
    // switch.
    const auto manager =
        AsrManager::make(longAudioConfig(4, false, true, 480000, true, std::nullopt, realign), models);
    TdtDecoderState state = TdtDecoderState::make(2);
    results.push_back(idFrames(manager->transcribe(audio, state)));
  }
  // ASSERT rather than EXPECT, because the loop below indexes both results by position in the
  // plan.
  ASSERT_EQ(results[0].size(), plan.size());
  ASSERT_EQ(results[1].size(), plan.size());
  const IdFrames planned = idFrames(plan);
  int realigned = 0;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    EXPECT_EQ(results[0][i].first, planned[i].first);
    EXPECT_EQ(results[1][i].first, planned[i].first);
    // Labels have to match the plan with either setting, so only the frames may differ, and each
    // differing token adds one.
    realigned += results[0][i].second != results[1][i].second;
  }
  // At least one token has to move, or the switch would have no effect that this test could see.
  EXPECT_GT(realigned, 0);
}

}  // namespace
}  // namespace sonarelle::testing
