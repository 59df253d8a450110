// The multilingual recogniser's chunk pipeline around one chunk: when the next chunk's prefetch
// yields nothing and that it runs beside the decoding; a bias that turns a blank window row into
// a hit and the drain's model choice; reset, finish and other calls meeting a stream part-way.
// The silence gate needs the gate switched on for the process, so its tests
// (MultilingualGatedPipeline) skip here and CTest runs them in a process of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "../../../../Shared/StreamCapture.h"
#include "Foundation/Environment.h"
#include "LatchedModel.h"
#include "ModelRuntimeTestSupport/ArrayFixtures.h"
#include "ModelRuntimeTestSupport/FaultInjectingModel.h"
#include "ModelRuntimeTestSupport/ScopedModelLoadHook.h"
#include "ModelRuntimeTestSupport/WrappedModels.h"
#include "NemotronMultilingualFixtures.h"
#include "ScopedEnvironment.h"
#include "SlidingWindowTestSupport.h"
#include "StreamingNemotronMultilingualAsrManagerTesting.h"
#include "TemporaryDirectory.h"

namespace {

using sonarelle::CustomVocabularyTerm;
using sonarelle::TokenTiming;
using sonarelle::testing::LatchedModel;
using sonarelle::testing::MultilingualAsset;
using sonarelle::testing::MultilingualFixtureOptions;
using Manager = sonarelle::StreamingNemotronMultilingualAsrManager;
using Testing = sonarelle::StreamingNemotronMultilingualAsrManagerTesting;
using A = MultilingualAsset;
namespace fs = std::filesystem;

constexpr int kBlank = sonarelle::testing::kMultilingualBlank;
constexpr int kChunk = sonarelle::testing::kMultilingualChunkSamples;
// Bounds how long a latched call stays held, so a test whose two sides never meet ends with
// timedOut() true rather than hanging. It must stay well above the 100 ms for which
// CallsMadeWhileAChunkIsHeldWaitTheirTurn holds a call on purpose.
constexpr std::chrono::seconds kLatchTimeout(5);

const std::vector<float> kSilence(kChunk, 0.0f);

// A null array reads as an empty vector, so a state that does not exist yet can be compared before
// and after a chunk like one that does.
std::vector<double> values(const std::shared_ptr<platform::MLMultiArray>& array) {
  return array ? platform::valuesOf(*array) : std::vector<double>{};
}

// Sets only the text; the five optional settings stay unset, so the bias comes from the manager's
// own defaults.
CustomVocabularyTerm term(std::string text) {
  return CustomVocabularyTerm(std::move(text), std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

using sonarelle::testing::picking;
using sonarelle::testing::threeTokens;

// Every row a blank that no boost overturns.
MultilingualFixtureOptions firmBlanks() {
  MultilingualFixtureOptions options;
  for (int band = 0; band < sonarelle::testing::kMultilingualMels; ++band) {
    // Rows are keyed by the mel band the audio excites and the token last fed to the decoder. The
    // loop includes kBlank itself because a decoder with no token behind it is fed the blank.
    // Tests then overwrite single rows, and whatever follows a hit is still a firm blank.
    for (int fed = 0; fed <= kBlank; ++fed) options.logits[{band, fed}] = picking(kBlank);
  }
  return options;
}

using sonarelle::testing::joined;
using sonarelle::testing::tone;

// Half-open range: from == to gives an empty vector, which the cut at either end of the audio
// relies on. The caller keeps from <= to <= audio.size(); nothing here checks it.
std::vector<float> slice(const std::vector<float>& audio, std::size_t from, std::size_t to) {
  return {audio.begin() + static_cast<std::ptrdiff_t>(from), audio.begin() + static_cast<std::ptrdiff_t>(to)};
}

// Live decoding of this audio hears "." in the first span; the rescue of the second finds
// "hello": an utterance whose text depends on the stream's every part.
MultilingualFixtureOptions rescueRows() {
  MultilingualFixtureOptions options;
  // tone(1000) lands in band 2 and tone(3000) in band 5. After "." the token fed is 8, and no {5,
  // 8} row is listed, so the live pass does not find the word. Decoding the second span afresh
  // from the blank gives 0, and feeding 0 gives 1: together "hello".
  options.logits = {{{2, kBlank}, picking(8)}, {{5, kBlank}, picking(0)}, {{5, 0}, picking(1)}};
  return options;
}

std::vector<float> rescueAudio() { return joined({tone(1000), kSilence, tone(3000), kSilence, kSilence}); }

// One utterance as a caller sees it.
struct Utterance {
  std::string text;
  std::vector<TokenTiming> timings;
  std::vector<std::string> partials;
  // The defaulted comparison covers text, timings and the partials in their order, so one
  // EXPECT_EQ also catches a partial that is repeated, lost or left over from an earlier
  // utterance.
  friend bool operator==(const Utterance&, const Utterance&) = default;
};

// Loads managers from generated model directories while a load hook puts a wrapper around every
// model. The wrapper counts predictions and can alter outputs; models named in latching_ get a
// LatchedModel outside it, whose calls a test can hold and release. A test therefore fills
// latching_, calls loadModels, and only then asks for wrapped() or latched() by the model file's
// base name.
class MultilingualPipelineTest : public ::testing::Test {
 protected:
  MultilingualPipelineTest() { sonarelle::AppLogger::setMirrorsToConsole(false); }
  // The mirroring switch is static and outlives the fixture, so it is put back for whatever test
  // runs next in this process.
  ~MultilingualPipelineTest() override { sonarelle::AppLogger::setMirrorsToConsole(true); }

  fs::path write(const std::vector<MultilingualAsset>& assets, const MultilingualFixtureOptions& options,
                 const std::string& name) {
    // Each name gets a directory of its own, so the cases of one test do not load each other's
    // models.
    const fs::path directory = directory_.path() / name;
    sonarelle::testing::writeMultilingualDirectory(directory, assets, options);
    return directory;
  }

  int predictions(const std::string& name) { return wrapped_.predictions(name); }
  std::shared_ptr<platform::FaultInjectingModel> wrapped(const std::string& name) { return wrapped_.at(name); }
  // Throws std::out_of_range unless a model of this name was loaded while latching_ contained it.
  // A later load under the same name replaces the entry, so fetch the latch after loading the
  // manager it is meant for.
  std::shared_ptr<LatchedModel> latched(const std::string& name) {
    std::lock_guard lock(mutex_);
    return latched_.at(name);
  }

  // Models of these base names load behind a LatchedModel as well.
  std::set<std::string> latching_;
  platform::testing::TemporaryDirectory directory_;
  platform::WrappedModels wrapped_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<LatchedModel>> latched_;
  // Declared last on purpose: the lambda uses wrapped_, mutex_, latching_ and latched_, so the
  // hook has to be built after them and destroyed before them.
  platform::ScopedModelLoadHook hook_{[this](std::shared_ptr<platform::MLModel> model, const fs::path& path) {
    const std::string name = path.stem().string();
    // Wrapping comes first, so a latched model's calls still pass through the wrapper and are
    // counted there.
    auto faulty = wrapped_.wrap(model, path);
    if (latching_.count(name) == 0) return std::shared_ptr<platform::MLModel>(faulty);
    std::lock_guard lock(mutex_);
    auto latch = std::make_shared<LatchedModel>(faulty, kLatchTimeout);
    latched_[name] = latch;
    return std::shared_ptr<platform::MLModel>(latch);
  }};
};

// The gate's threshold, 2⁻⁷, is set for the process by CTest; a chunk of that constant value has
// exactly that RMS.
class MultilingualGatedPipeline : public MultilingualPipelineTest {
 protected:
  // A power of two keeps the arithmetic exact: its square is 2⁻¹⁴, the mean of equal squares is
  // the same, and the root is 2⁻⁷ again. The "at the threshold" cases thus do not hang on
  // rounding.
  static constexpr float kThreshold = 0.0078125f;
  void SetUp() override {
    if (Manager::vadRmsThreshold() == 0) GTEST_SKIP() << "run by CTest with SONARELLE_VAD_RMS_THRESHOLD set";
    ASSERT_EQ(Manager::vadRmsThreshold(), kThreshold);
    // The expected values in the gate tests are worked out for a hangover of 2; with another value
    // the decoded and skipped rows would shift.
    ASSERT_EQ(Manager::vadHangoverChunks(), 2);
  }
  static std::vector<float> atThreshold(std::size_t count = kChunk) { return std::vector<float>(count, kThreshold); }
};

// --- The next chunk's prefetch ---

TEST_F(MultilingualPipelineTest, ThePrefetchRunsBesideTheDecoding) {
  struct Case {
    const char* name;
    std::vector<MultilingualAsset> assets;
    std::string firstStep;  // the model of the decode's first prediction
  };
  const Case cases[] = {
      {"frame loop", {A::encoder, A::decoderJoint}, "decoder_joint"},
      {"speculative windows", {A::encoder, A::decoder, A::joint, A::jointNoEncProjBatched}, "decoder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must be set before loadModels, because the hook decides at load time whether to add a latch.
    latching_ = {"encoder", c.firstStep};
    Manager manager;
    manager.loadModels(write(c.assets, threeTokens(), c.name));
    const std::shared_ptr<LatchedModel> encoder = latched("encoder");
    const std::shared_ptr<LatchedModel> step = latched(c.firstStep);
    // The chunk's own encoder call, then its prefetch's, which waits for the decode to begin.
    encoder->holdCall(encoder->callCount() + 2);
    const int firstStep = step->callCount() + 1;
    bool prefetchWaiting = false;
    step->setOnCall([&](int call) {
      // Only the decode's first step takes part in the handshake; later steps pass straight
      // through.
      if (call != firstStep) return;
      prefetchWaiting = encoder->waitUntilHeld();
      encoder->open();
    });
    Testing::processChunk(manager, kSilence, kSilence);
    EXPECT_TRUE(prefetchWaiting) << "the prefetch's encoder call had not begun when decoding started";
    EXPECT_FALSE(encoder->timedOut()) << "decoding did not start while the prefetch ran";
    EXPECT_TRUE(Testing::hasPrefetch(manager));
    EXPECT_EQ(Testing::tokenIds(manager), (std::vector<int>{0, 1, 2}));
  }
}

// Tells two kinds of failure apart by the encoder count: 1 means the prefetch was never started, 2
// means its encoder ran but the result was not kept because a loop-back cache was missing.
TEST_F(MultilingualPipelineTest, WhenThePrefetchYieldsNothing) {
  struct Case {
    const char* name;
    MultilingualAsset encoder;
    bool next;
    bool switchedOff;
    std::string missingOutput;
    int encoderCalls;  // in the first chunk: 2 when the prefetch ran its encoder
    bool prefetched;
  };
  const Case cases[] = {
      {"a prefetch", A::encoder, true, false, "", 2, true},
      {"no next chunk", A::encoder, false, false, "", 1, false},
      {"the switch set empty", A::encoder, true, true, "", 1, false},
      {"a stateful encoder", A::statefulEncoder, true, false, "", 1, false},
      {"no cache_len_out", A::encoder, true, false, "cache_len_out", 2, false},
      {"no cache_time_out", A::encoder, true, false, "cache_time_out", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sonarelle::testing::ScopedEnvironment environment;
    // An empty value still counts as set, so the variable's presence is what switches the prefetch
    // off. The later rows that expect two encoder calls need it unset again, hence one
    // ScopedEnvironment per case.
    if (c.switchedOff) environment.set("SONARELLE_DISABLE_TRIPLE_STAGE", "");
    Manager manager;
    manager.loadModels(write({c.encoder, A::decoderJoint}, threeTokens(), c.name));
    // Installed after loading, so only the predictions made for chunks lose the output.
    if (!c.missingOutput.empty()) wrapped("encoder")->setOutputTransform(platform::removingFeature(c.missingOutput));
    const std::vector<double> timeBefore = values(Testing::cacheTime(manager));
    const std::vector<double> lengthBefore = values(Testing::cacheLen(manager));
    const int start = predictions("encoder");
    Testing::processChunk(manager, kSilence, c.next ? std::optional(kSilence) : std::nullopt);
    EXPECT_EQ(predictions("encoder") - start, c.encoderCalls);
    EXPECT_EQ(Testing::hasPrefetch(manager), c.prefetched);
    // A missing loop-back cache keeps its value and the chunk decodes as usual.
    if (c.missingOutput == "cache_time_out") {
      EXPECT_EQ(values(Testing::cacheTime(manager)), timeBefore);
    }
    if (c.missingOutput == "cache_len_out") {
      EXPECT_EQ(values(Testing::cacheLen(manager)), lengthBefore);
    }
    EXPECT_EQ(Testing::tokenIds(manager), (std::vector<int>{0, 1, 2}));

    // The next chunk runs its own encoder unless it was prefetched.
    const int second = predictions("encoder");
    Testing::processChunk(manager, kSilence);
    // A kept prefetch stands in for this chunk's encoder call, so the count does not move; without
    // one the chunk encodes itself. Either way the stream ends at the same place: two chunks of
    // two frames, a frame base of 4.
    EXPECT_EQ(predictions("encoder") - second, c.prefetched ? 0 : 1);
    EXPECT_EQ(Testing::processedChunks(manager), 2);
    EXPECT_EQ(Testing::frameBase(manager), 4);
  }
}

// --- Speculative windows and the bias ---

// A bias runs in both the plain test process and the gated one, which also switches the
// bias-flip trace on.
TEST_F(MultilingualPipelineTest, ABiasTurnsABlankWindowRowIntoAHit) {
  // On the tone a blank (4.5) beats "▁new" (0.25) until the bias adds 4.5 to "▁new".
  MultilingualFixtureOptions options = firmBlanks();
  // The margin is chosen so that only the bias decides: 0.25 + 4.5 = 4.75 beats 4.5, while 0.25
  // alone loses. The firm blanks elsewhere stay blank under the same bias.
  std::vector<float> nearlyBlank(sonarelle::testing::kMultilingualLogits, 0.0f);
  nearlyBlank[kBlank] = 4.5f;
  nearlyBlank[3] = 0.25f;
  options.logits[{2, kBlank}] = nearlyBlank;
  const fs::path directory = write({A::encoder, A::decoder, A::joint, A::jointNoEncProjBatched}, options, "flip");

  Manager plain;
  plain.loadModels(directory);
  Testing::processChunk(plain, tone(1000));
  EXPECT_TRUE(Testing::tokenIds(plain).empty());
  // Both frames fit into one window, and with no hit in it a single window finishes the chunk.
  EXPECT_EQ(plain.specWindowsAllBlank(), 1);

  Manager biased;
  biased.loadModels(directory);
  biased.setCustomVocabulary({term("New York")});
  // Capturing starts after loading and the vocabulary, so the exact comparison below sees only
  // what decoding writes.
  sonarelle::testing::StreamCapture standardError(STDERR_FILENO);
  Testing::processChunk(biased, tone(1000));
  const std::string trace = standardError.take();
  // One token and no more: once 3 is fed, the row for {2, 3} is a firm blank, which ends the
  // emission on this frame.
  EXPECT_EQ(Testing::tokenIds(biased), (std::vector<int>{3}));
  const std::vector<TokenTiming> timings = Testing::timings(biased);
  ASSERT_EQ(timings.size(), 1u);
  EXPECT_EQ(timings[0].token, "\u2581new");
  EXPECT_DOUBLE_EQ(timings[0].startTime, 0.0);
  // The hit window, then one blank window over the second frame.
  EXPECT_EQ(biased.specWindowsHitNonBlank(), 1);
  EXPECT_EQ(biased.specWindowsAllBlank(), 1);
  // The trace shows the scores before the bias, so it reads 0.25 and not 4.75.
  EXPECT_EQ(trace, Manager::nemotronBiasLogEnabled() ? "bias-flip: '<blank>'(4.5) -> '\u2581new'(0.25)\n" : "");
}

// A window over the batched joint finds the first non-blank frame, then a second model drains that
// frame token by token. With a bias the argmax model is passed over for one of the others; without
// a bias it is preferred where present. Reading the counters of all the candidates also catches a
// drain that ran on the wrong model.
TEST_F(MultilingualPipelineTest, TheDrainChoosesItsModelByTheBias) {
  struct Case {
    const char* name;
    std::vector<MultilingualAsset> decoders;
    bool bias;
    std::string drain;  // the model that drained the hit frame, with one prediction
  };
  const Case cases[] = {
      {"B2 without a bias", {A::decoder, A::joint, A::decoderJointArgmax}, false, "decoder_joint_argmax"},
      {"bare pair over B2 with a bias", {A::decoder, A::joint, A::decoderJointArgmax}, true, "joint"},
      {"B1 over B2 with a bias", {A::decoder, A::decoderJointArgmax, A::decoderJoint}, true, "decoder_joint"},
      {"B2 over B1 without a bias", {A::decoder, A::decoderJointArgmax, A::decoderJoint}, false, "decoder_joint_argmax"},
      {"B3 with a bias", {A::decoder, A::joint, A::decoderJointNoEncProj}, true, "decoder_joint_noencproj"},
      {"bare pair", {A::decoder, A::joint}, false, "joint"},
  };
  // Frame 0 hits "▁hel" in the window, whose drain step gives blank; frame 1 is a blank window.
  MultilingualFixtureOptions options = firmBlanks();
  // Only a blank in the fed position picks token 0. With 0 fed the row is a firm blank, so the
  // drain stops after one prediction, which is why each drain count below is exactly 1.
  options.logits[{0, kBlank}] = picking(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<MultilingualAsset> assets{A::encoder, A::jointNoEncProjBatched};
    assets.insert(assets.end(), c.decoders.begin(), c.decoders.end());
    Manager manager;
    manager.loadModels(write(assets, options, c.name));
    if (c.bias) manager.setCustomVocabulary({term("new york")});
    ASSERT_EQ(Testing::hasBias(manager), c.bias);
    std::map<std::string, int> before;
    for (const char* name : {"decoder_joint_argmax", "decoder_joint", "decoder_joint_noencproj", "joint", "decoder"}) {
      // Taken after loading and after setting the vocabulary, so only the chunk's own predictions
      // enter the differences.
      before[name] = predictions(name);
    }
    Testing::processChunk(manager, kSilence);
    EXPECT_EQ(Testing::tokenIds(manager), (std::vector<int>{0}));
    for (const auto& [name, count] : before) {
      int expected = name == c.drain ? 1 : 0;
      // The decoder opens both windows, and steps the bare pair's drain.
      if (name == "decoder") expected = c.drain == "joint" ? 3 : 2;
      EXPECT_EQ(predictions(name) - count, expected) << name;
    }
  }
}

// --- Stopping at any point ---

class StreamRun {
 public:
  explicit StreamRun(Manager& manager) : manager_(manager) {
    manager_.setPartialCallback([this](const std::string& text) {
      std::lock_guard lock(mutex_);
      partials_.push_back(text);
    });
  }
  // Detaches the callback before mutex_ and partials_ go away.
  ~StreamRun() { manager_.setPartialCallback(nullptr); }
  void forgetPartials() {
    std::lock_guard lock(mutex_);
    partials_.clear();
  }
  Utterance finish() {
    // Called without the lock: finishing can publish a partial, and the callback takes the same
    // non-recursive mutex.
    auto [text, timings] = manager_.finishWithTokenTimings();
    std::lock_guard lock(mutex_);
    Utterance utterance{text, timings, partials_};
    partials_.clear();
    return utterance;
  }

 private:
  Manager& manager_;
  std::mutex mutex_;
  std::vector<std::string> partials_;
};

// Breaks off after each chunk in turn, resets, and runs the whole audio again. Comparing text,
// timings, partials and decode statistics with a manager that was never interrupted shows any
// state the reset left behind, whether token history, caches, a prefetch or buffered samples.
TEST_F(MultilingualPipelineTest, AResetAfterAnyChunkStartsAfresh) {
  const sonarelle::SharedNemotronMultilingualModels set =
      Manager::preloadShared(write({A::encoder, A::decoderJoint}, rescueRows(), "rescue"));
  const std::vector<float> audio = rescueAudio();
  const auto whole = [&](Manager& manager, StreamRun& run) {
    manager.process(audio);
    return run.finish();
  };
  Manager fresh;
  fresh.loadFromShared(set);
  StreamRun freshRun(fresh);
  const Utterance expected = whole(fresh, freshRun);
  EXPECT_EQ(expected.text, ". hello");

  for (const bool prefetchWaiting : {false, true}) {
    for (std::size_t k = 1; k <= audio.size() / kChunk; ++k) {
      SCOPED_TRACE((prefetchWaiting ? "a prefetch waiting, chunk " : "chunk by chunk, chunk ") + std::to_string(k));
      Manager manager;
      manager.loadFromShared(set);
      StreamRun run(manager);
      for (std::size_t i = 0; i < k; ++i) {
        const std::vector<float> chunk = slice(audio, i * kChunk, (i + 1) * kChunk);
        if (!prefetchWaiting) {
          manager.process(chunk);
          continue;
        }
        // The successor is prefetched and never taken; half a chunk waits in the buffer.
        const std::size_t next = (i + 1) % (audio.size() / kChunk);
        Testing::processChunk(manager, chunk, slice(audio, next * kChunk, (next + 1) * kChunk));
      }
      if (prefetchWaiting) {
        EXPECT_TRUE(Testing::hasPrefetch(manager));
        manager.appendAudio(*sonarelle::testing::bufferOf(audio.data(), kChunk / 2));
      }
      manager.reset();
      // The interrupted run's partials are not part of the utterance being compared.
      run.forgetPartials();
      EXPECT_EQ(whole(manager, run), expected);
      EXPECT_EQ(manager.lastDecodeStats(), fresh.lastDecodeStats());
    }
  }
}

// Cuts the audio at every 640 samples, both ends included, so finish meets an empty buffer, whole
// chunks and part chunks. The tail then runs as a second utterance on the same manager, which
// shows that finish leaves a clean start.
TEST_F(MultilingualPipelineTest, FinishAtAnyPointFlushesWhatWaits) {
  const sonarelle::SharedNemotronMultilingualModels set =
      Manager::preloadShared(write({A::encoder, A::decoderJoint}, rescueRows(), "rescue"));
  const std::vector<float> audio = rescueAudio();
  for (const bool appended : {false, true}) {
    for (std::size_t cut = 0; cut <= audio.size(); cut += 640) {
      SCOPED_TRACE((appended ? "appended, cut at " : "processed, cut at ") + std::to_string(cut));
      const std::vector<float> head = slice(audio, 0, cut);
      const std::vector<float> tail = slice(audio, cut, audio.size());
      // The reference hears the head padded with silence to whole chunks, as finish pads it.
      std::vector<float> padded = head;
      // Rounds up to whole chunks: a cut of 0 stays 0, kChunk stays kChunk, and kChunk + 640
      // becomes 2 * kChunk.
      padded.resize((cut + kChunk - 1) / kChunk * kChunk, 0.0f);
      Manager reference;
      reference.loadFromShared(set);
      StreamRun referenceRun(reference);
      reference.process(padded);
      const Utterance first = referenceRun.finish();
      reference.process(tail);
      const Utterance second = referenceRun.finish();

      Manager manager;
      manager.loadFromShared(set);
      StreamRun run(manager);
      if (appended) {
        // Appended audio only waits in the buffer, so here finish has to decode the whole head; in
        // the other mode process has already decoded the full chunks.
        if (!head.empty()) manager.appendAudio(*sonarelle::testing::bufferOf(head.data(), head.size()));
      } else {
        manager.process(head);
      }
      EXPECT_EQ(run.finish(), first);
      // Nothing waits for the next utterance.
      EXPECT_EQ(Testing::stream(manager).audioSamples, Testing::stream(manager).audioOffset);
      manager.process(tail);
      EXPECT_EQ(run.finish(), second);
      EXPECT_EQ(manager.lastDecodeStats(), reference.lastDecodeStats());
    }
  }
}

// Holds one chunk inside its encoder call, makes a second call from another thread, and checks
// that it neither returns early nor changes the outcome. The reference makes the same calls one
// after the other on a single thread.
TEST_F(MultilingualPipelineTest, CallsMadeWhileAChunkIsHeldWaitTheirTurn) {
  struct Case {
    const char* name;
    std::function<std::string(Manager&)> call;
  };
  const std::vector<float> rest = joined({kSilence, tone(3000), kSilence, kSilence});
  const Case cases[] = {
      {"process", [&](Manager& m) { return m.process(rest); }},
      {"finish", [](Manager& m) { return m.finish(); }},
      {"reset", [](Manager& m) {
         m.reset();
         return std::string();
       }},
  };
  latching_ = {"encoder"};
  const fs::path directory = write({A::encoder, A::decoderJoint}, rescueRows(), "rescue");
  // What the call gives, and the text of the stream after it, run one after the other.
  const auto afterwards = [&](Manager& m, const std::string& answer) {
    // Running the rest of the audio afterwards exposes state the overlapping call may have
    // disturbed. The "|" keeps words from moving unnoticed between the call's answer and the final
    // text.
    m.process(rest);
    return answer + "|" + m.finish();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manager sequential;
    sequential.loadModels(directory);
    sequential.process(tone(1000));
    const std::string expected = afterwards(sequential, c.call(sequential));

    Manager manager;
    manager.loadModels(directory);
    // Fetched after the second load, because the map entry now belongs to this manager; the
    // sequential manager's latch was replaced.
    const std::shared_ptr<LatchedModel> encoder = latched("encoder");
    encoder->holdCall(encoder->callCount() + 1);
    std::thread held([&] { manager.process(tone(1000)); });
    ASSERT_TRUE(encoder->waitUntilHeld());
    // Readers answer while the chunk is held.
    EXPECT_EQ(manager.getPartialTranscript(), "");
    // The chunk is counted before its encoder call returns.
    EXPECT_EQ(manager.chunkCount(), 1);
    std::atomic<bool> returned{false};
    std::string answer;
    std::thread waiting([&] {
      // answer is a plain string: it is written before the flag is set and read only after the
      // thread is joined.
      answer = c.call(manager);
      returned = true;
    });
    // Time enough to run it; a call that does not wait would have returned by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned) << "ran while a chunk was held";
    encoder->open();
    held.join();
    waiting.join();
    EXPECT_FALSE(encoder->timedOut());
    EXPECT_EQ(afterwards(manager, answer), expected);
  }
}

// --- The silence gate ---

TEST_F(MultilingualGatedPipeline, TheGateSkipsLowChunksAfterTheHangover) {
  struct Step {
    const char* name;
    std::vector<float> chunk;
    bool decoded;
    std::int64_t frames;  // added to the frame base
    std::int64_t lowRun;
  };
  // The rows run in order on one manager, each starting from the low run the previous one left.
  // With a hangover of 2, a low chunk is decoded while the run is at 1 and skipped from 2 on. A
  // skipped chunk still moves the frame base by its whole 1,280-sample frames: 17,920 gives 14,
  // and 1,000 gives 0.
  const Step steps[] = {
      {"a loud chunk", tone(1000), true, 2, 0},
      {"the first low chunk is decoded", kSilence, true, 2, 1},
      {"the second is skipped", kSilence, false, 2, 2},
      {"17,920 samples skipped", std::vector<float>(17920, 0.0f), false, 14, 3},
      {"1,000 samples skipped", std::vector<float>(1000, 0.0f), false, 0, 4},
      {"an empty chunk is low", {}, false, 0, 5},
      {"a chunk at the threshold is not low", atThreshold(), true, 2, 0},
      {"a low run starts again", kSilence, true, 2, 1},
  };
  Manager manager;
  manager.loadModels(write({A::encoder, A::decoderJoint}, threeTokens(), "gate"));
  int partials = 0;
  manager.setPartialCallback([&](const std::string&) { ++partials; });
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Snapshots from before the step, since the counters accumulate over all rows and only the
    // differences are checked.
    const std::int64_t chunks = manager.chunkCount();
    const std::int64_t skips = manager.vadSkipCount();
    const std::int64_t processed = Testing::processedChunks(manager);
    const std::int64_t base = Testing::frameBase(manager);
    const int encoderCalls = predictions("encoder");
    const int partialsBefore = partials;
    const std::vector<double> channel = values(Testing::cacheChannel(manager));
    const std::vector<double> melCache = values(Testing::melCache(manager));
    const std::vector<double> hidden = values(Testing::hState(manager));
    const std::int32_t lastToken = Testing::lastToken(manager);
    const std::size_t tokens = Testing::tokenIds(manager).size();
    Testing::processChunk(manager, step.chunk);
    EXPECT_EQ(manager.chunkCount() - chunks, 1);
    EXPECT_EQ(Testing::processedChunks(manager) - processed, step.decoded ? 1 : 0);
    EXPECT_EQ(manager.vadSkipCount() - skips, step.decoded ? 0 : 1);
    EXPECT_EQ(Testing::frameBase(manager) - base, step.frames);
    EXPECT_EQ(Testing::lowRun(manager), step.lowRun);
    EXPECT_EQ(predictions("encoder") - encoderCalls, step.decoded ? 1 : 0);
    // A decoded chunk is expected to change the caches and the decoder state, so the comparisons
    // below hold for skipped ones only.
    if (step.decoded) continue;
    // A skipped chunk touches nothing else.
    EXPECT_EQ(values(Testing::cacheChannel(manager)), channel);
    EXPECT_EQ(values(Testing::melCache(manager)), melCache);
    EXPECT_EQ(values(Testing::hState(manager)), hidden);
    EXPECT_EQ(Testing::lastToken(manager), lastToken);
    EXPECT_EQ(Testing::tokenIds(manager).size(), tokens);
    EXPECT_EQ(partials, partialsBefore);
  }
}

// The level alone decides here. After the loud chunk the low run is 0, so the hangover would still
// let one low successor be decoded, yet it is not prefetched and would run its own encoder when it
// comes.
TEST_F(MultilingualGatedPipeline, ANextChunkTheGateWouldSkipIsNotPrefetched) {
  struct Case {
    const char* name;
    std::vector<float> next;
    bool prefetched;
  };
  const Case cases[] = {
      {"empty", {}, false},
      {"below the threshold", std::vector<float>(kChunk, kThreshold / 2), false},
      {"at the threshold", atThreshold(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manager manager;
    manager.loadModels(write({A::encoder, A::decoderJoint}, threeTokens(), c.name));
    const int start = predictions("encoder");
    // An empty vector still arrives as a next chunk, unlike std::nullopt, so the first case tests
    // the gate and not the absence of a successor.
    Testing::processChunk(manager, tone(1000), c.next);
    EXPECT_EQ(Testing::hasPrefetch(manager), c.prefetched);
    EXPECT_EQ(predictions("encoder") - start, c.prefetched ? 2 : 1);
  }
}

}  // namespace
