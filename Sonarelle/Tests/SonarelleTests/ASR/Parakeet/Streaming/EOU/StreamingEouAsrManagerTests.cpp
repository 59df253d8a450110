// The end-of-utterance recogniser over a model folder whose loaded models the load hook replaces
// with scripted networks: the encoder reads the chunk number from its channel-length cache
// (which it counts up) and gives the frame codes scripted for that chunk; the decoder and joint
// are those of EouNetworkDoubles.h.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <set>
#include <tuple>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "ASR/Parakeet/AsrTypes.h"
#include "ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.h"
#include "EouNetworkDoubles.h"
#include "StreamingThreads.h"
#include "Logging/LogCapture.h"
#include "MediaIO/AVAudioFormat.h"
#include "MediaIO/AVAudioPCMBuffer.h"
#include "ModelRuntimeTestSupport/ScopedModelLoadHook.h"
#include "TdtModelSetRepositories.h"
#include "TemporaryDirectory.h"
#include "ThrownError.h"

namespace {

using sonarelle::StreamingChunkSize;
using sonarelle::StreamingEouAsrManager;
using namespace sonarelle::testing;
namespace fs = std::filesystem;

// The scripted encoder, decoder and joint are shared by the managers a test makes, while the chunk
// number travels in each manager's own caches. A new manager therefore starts again at chunk 0 of
// script_, but prediction counts and encoderCalls_ run on through the whole test.
class EouFixture : public ::testing::Test {
 protected:
  EouFixture() {
    // The hook is handed a model that has already been loaded, so each name needs a file that
    // loads before it can be swapped.
    for (const char* name : {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc"}) {
      writeFixtureStandInModel(directory_ / name);
    }
    // The ids are those the scripted networks give: code 1 leads to 10, code 2 to 11 and 12, and
    // code 4 to 20. Id 30, from code 5, is left out on purpose so that a token without a piece can
    // be tested.
    std::ofstream(directory_ / "vocab.json")
        << R"({"10": "\u2581ten", "11": "\u2581a", "12": "b", "13": "c", "20": "\u2581twenty",)"
        << R"( "1024": "<EOU>", "1026": "<blank>"})";
    encoder_->setHandler([this](const MLModelDouble::Call& call) {
      const auto length = call.input.featureValue("cache_last_channel_len")->multiArrayValue();
      // The number comes from the cache rather than from a call counter, so a manager that loses,
      // repeats or wrongly advances its caches gets the codes of another chunk and its tokens give
      // it away.
      const int chunk = static_cast<int>((*length)[0]);
      {
        std::lock_guard lock(mutex_);
        // Erasing the entry makes the failure happen once. The counter has moved on by the time of
        // the retry, so the same chunk then succeeds. The throw comes before any output is made,
        // so the manager has no new caches to take over.
        if (failing_.erase(++encoderCalls_) > 0) throw sonarelle::ASRError::processingFailed("encoder failed");
      }
      const auto found = script_.find(chunk);
      std::vector<int> codes = found == script_.end() ? std::vector<int>() : found->second;
      // Chunks without a script and short scripts are filled up with code 0, which gives no token,
      // so a script names just the frames that matter.
      codes.resize(static_cast<std::size_t>(frames_), 0);
      auto next = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
      (*next)[0] = chunk + 1;
      std::map<std::string, MLFeatureValue> outputs{
          {"encoded_output", MLFeatureValue(encoderOf(codes))},
          {"new_cache_last_channel_len", MLFeatureValue(next)},
          {"new_pre_cache", *call.input.featureValue("pre_cache")}};
      // The caches are still returned here, so the test can tell whether the manager takes them
      // over from a chunk whose encoder output is missing.
      if (withoutOutput_ == chunk) outputs.erase("encoded_output");
      melFrames_.push_back(call.input.featureValue("audio_signal")->multiArrayValue()->shape()[2]);
      return outputs;
    });
  }

  // A loaded recogniser whose models are the scripted ones.
  std::unique_ptr<StreamingEouAsrManager> loaded(StreamingChunkSize size = StreamingChunkSize::ms160,
                                                 int debounce = 1280, bool debug = false) {
    // Set before any prediction, because the handler sizes its output by it. The encoder gives one
    // frame more than the valid length, and that frame holds code 0 unless a script reaches it.
    frames_ = size.validOutputLen() + 1;
    auto manager = std::make_unique<StreamingEouAsrManager>(platform::MLModelConfiguration(), size, debounce, debug);
    manager->loadModels(directory_.path());
    return manager;
  }
  // The lambda reads encoder_ and networks_ when a model is loaded, not when the hook is made, so
  // it may be declared ahead of them. A test must load its managers while the fixture is alive.
  platform::ScopedModelLoadHook hook_{[this](std::shared_ptr<platform::MLModel> model, const fs::path& path) {
    const std::string name = path.filename().string();
    if (name == "streaming_encoder.mlmodelc") return std::shared_ptr<platform::MLModel>(encoder_);
    if (name == "decoder.mlmodelc") return std::shared_ptr<platform::MLModel>(networks_.decoder);
    if (name == "joint_decision.mlmodelc") return std::shared_ptr<platform::MLModel>(networks_.joint);
    if (name == "decoder_joint_decision_fused.mlmodelc") return std::shared_ptr<platform::MLModel>(networks_.fused);
    return model;
  }};

  platform::testing::TemporaryDirectory directory_;
  Networks networks_;
  std::shared_ptr<MLModelDouble> encoder_ = std::make_shared<MLModelDouble>();
  std::map<int, std::vector<int>> script_;  // chunk → frame codes
  std::set<int> failing_;                   // encoder calls (from 1) that fail
  int encoderCalls_ = 0;
  // Chunk number whose answer lacks the encoder output; -1 matches no chunk.
  int withoutOutput_ = -1;
  int frames_ = 3;
  std::vector<int> melFrames_;
  std::mutex mutex_;
};

// Appends a constant signal. Its level does not matter to the results, since the scripted encoder
// ignores the audio and looks at the caches.
void append(StreamingEouAsrManager& manager, std::size_t samples, double rate = 16000, int channels = 1) {
  const auto format = *platform::AVAudioFormat::make(platform::AVAudioCommonFormat::pcmFormatFloat32, rate,
                                                     static_cast<platform::AVAudioChannelCount>(channels), false);
  const auto buffer = platform::AVAudioPCMBuffer::make(format, static_cast<platform::AVAudioFrameCount>(samples));
  // The buffer is made with a capacity; the length says how many of those frames hold audio.
  buffer->setFrameLength(static_cast<platform::AVAudioFrameCount>(samples));
  for (int c = 0; c < channels; ++c) std::fill_n(buffer->floatChannelData()[c], samples, 0.1f);
  manager.appendAudio(*buffer);
}

TEST_F(EouFixture, ChunksAreCutByTheirWindowAndShift) {
  const auto manager = loaded();
  // One sample short of the 2,560-sample window, so nothing may run yet. The next single sample
  // completes it, and the chunk then takes away its shift of 1,280 samples, not the whole window.
  append(*manager, 2559);
  manager->processBufferedAudio();
  EXPECT_EQ(encoder_->predictionCount(), 0);
  append(*manager, 1);
  manager->processBufferedAudio();
  EXPECT_EQ(encoder_->predictionCount(), 1);
  manager->processBufferedAudio();  // 1,280 left: not a chunk
  EXPECT_EQ(encoder_->predictionCount(), 1);
  append(*manager, 1280);
  manager->processBufferedAudio();
  EXPECT_EQ(encoder_->predictionCount(), 2);
  EXPECT_EQ(melFrames_, (std::vector<int>{17, 17}));

  platform::LogCapture capture;
  // The name and the log give the window, not the shift: 10,080 samples at 16 kHz are 630 ms,
  // while the chunks of ms320 advance by 5,120 samples, which are 320 ms.
  const StreamingEouAsrManager wide(platform::MLModelConfiguration(), StreamingChunkSize::ms320);
  EXPECT_EQ(wide.displayName(), "Parakeet EOU 120M (630ms)");
  EXPECT_EQ(capture.records().at(0).message, "Initialized with chunk size: 630ms, EOU debounce: 1280ms");
}

TEST_F(EouFixture, TokensGetTimesPiecesAndTheTranscript) {
  script_[3] = {0, 1};  // chunk 3, frame 1
  script_[4] = {5, 4};
  const auto manager = loaded();
  std::vector<std::string> partials;
  manager->setPartialTranscriptCallback([&](const std::string& text) {
    partials.push_back(text + "|" + manager->getPartialTranscript());  // no lock is held
  });
  // Five chunks, 0 to 4. Process is then called with an empty buffer, so the tokens can come only
  // from audio that was already waiting.
  append(*manager, 2560 + 4 * 1280);
  EXPECT_EQ(manager->process(*platform::AVAudioPCMBuffer::make(
                *platform::AVAudioFormat::make(platform::AVAudioCommonFormat::pcmFormatFloat32, 16000, 1, false), 0)),
            "");
  // A chunk advances by 80 ms and a frame by 40 ms, so chunk 3, frame 1 is at 3 × 80 + 40 = 280
  // ms, and the two frames of chunk 4 are at 320 and 360 ms.
  EXPECT_EQ(manager->getTokenTimestampsMs(), (std::vector<std::int64_t>{280, 320, 360}));
  // Id 30 has no entry in the vocabulary. It keeps its place and time among the raw tokens but
  // adds nothing to the transcript.
  EXPECT_EQ(manager->getRawTokenStrings(), (std::vector<std::string>{"\u2581ten", "<id:30>", "\u2581twenty"}));
  EXPECT_EQ(manager->getPartialTranscript(), "ten twenty");
  // Chunk 4 gives two tokens but one callback, so partial results are reported per chunk, and
  // chunks without tokens report nothing.
  EXPECT_EQ(partials, (std::vector<std::string>{"ten|ten", "ten twenty|ten twenty"}));
}

TEST_F(EouFixture, AnEndOfUtteranceIsConfirmedOnceAfterTheDebounce) {
  {
    platform::LogCapture capture;
    script_[1] = {1};
    script_[2] = {3};  // chunk 2: the end-of-utterance token and no token
    const auto manager = loaded(StreamingChunkSize::ms320);
    std::vector<std::string> ends;
    manager->setEouCallback([&](const std::string& text) { ends.push_back(text); });
    // Eleven chunks, so several still follow the confirmation and would show a second one.
    append(*manager, 10080 + 10 * 5120);
    manager->processBufferedAudio();
    EXPECT_TRUE(manager->eouDetected());
    // Chunk 2 ends at 3 × 320 = 960 ms, and the debounce of 1,280 ms is reached at 2,240 ms, the
    // end of chunk 6. The time recorded is that of the confirmation, not of the token.
    EXPECT_EQ(manager->getEouTimestampsMs(), (std::vector<std::int64_t>{2240}));
    EXPECT_EQ(ends, (std::vector<std::string>{"ten"}));
    bool logged = false;
    for (const auto& record : capture.records()) logged |= record.message == "EOU confirmed at chunk 6 (2240ms)";
    EXPECT_TRUE(logged);
  }
  // With ms160 a chunk ends 80 ms after the one before, so a mark set and confirmed in chunk 2 has
  // the time 3 × 80 = 240 ms. In the third case the debounce of 80 ms would be over at the end of
  // chunk 3, but the token in that chunk comes first.
  const struct {
    int debounce;
    std::map<int, std::vector<int>> script;
    std::vector<std::int64_t> ends;
  } cases[] = {
      {0, {{2, {3}}}, {240}},                      // confirmed in the chunk that reports it
      {0, {{2, {1, 3}}}, {}},                      // tokens in the same chunk clear the mark
      {80, {{2, {3}}, {3, {1}}, {4, {0}}}, {}},    // a later token clears it
      {0, {{2, {3}}, {5, {4, 3}}, {6, {3}}}, {240}},  // once per reset
  };
  for (const auto& c : cases) {
    script_ = c.script;
    const auto manager = loaded(StreamingChunkSize::ms160, c.debounce);
    append(*manager, 2560 + 9 * 1280);
    manager->processBufferedAudio();
    EXPECT_EQ(manager->getEouTimestampsMs(), c.ends) << c.debounce;
    manager->reset();
    EXPECT_FALSE(manager->eouDetected());
  }
}

TEST_F(EouFixture, TheFusedNetworkIsChosenOnlyByExactlyOne) {
  writeFixtureStandInModel(directory_ / "decoder_joint_decision_fused.mlmodelc");
  script_[0] = {1};
  for (const char* value : {"1", "true", "01"}) {
    SCOPED_TRACE(value);
    setenv("SONEL_EOU_FUSED", value, 1);
    // The joint's count runs on over the three managers, so each round compares it with its own
    // starting value. An unchanged count means that the fused network did the work.
    const int jointCalls = networks_.joint->predictionCount();
    const auto manager = loaded();
    append(*manager, 2560);
    manager->processBufferedAudio();
    EXPECT_EQ(networks_.joint->predictionCount() == jointCalls, std::string(value) == "1");
    // Both paths must give the same text, so the switch may change how tokens are computed but not
    // which ones come out.
    EXPECT_EQ(manager->getPartialTranscript(), "ten");
  }
  // With the model gone and the variable still asking for it, loading has to succeed on the
  // separate networks and say so in the log.
  fs::remove_all(directory_ / "decoder_joint_decision_fused.mlmodelc");
  platform::LogCapture capture;
  setenv("SONEL_EOU_FUSED", "1", 1);
  loaded();
  // The environment belongs to the whole process, so a value left set would change the path taken
  // in later tests.
  unsetenv("SONEL_EOU_FUSED");
  bool warned = false;
  for (const auto& record : capture.records()) {
    warned |= record.message == "SONEL_EOU_FUSED=1 set but decoder_joint_decision_fused.mlmodelc not found in " +
                                    directory_.path().string() + "; using reference decoder+joint path";
  }
  EXPECT_TRUE(warned);
}

TEST_F(EouFixture, FinishRunsEveryChunkThenThePaddedRest) {
  script_[0] = {1};
  script_[3] = {0, 4};
  {
    const auto manager = loaded();
    // Far less than a window. Finish pads it to one whole chunk, so audio shorter than a chunk is
    // still recognised.
    append(*manager, 100);
    EXPECT_EQ(manager->finish(), "ten");
    EXPECT_EQ(encoder_->predictionCount(), 1);
    EXPECT_TRUE(manager->getTokenTimestampsMs().empty());  // handed over and cleared
    EXPECT_EQ(manager->finish(), "");  // an empty buffer runs no model
    EXPECT_EQ(encoder_->predictionCount(), 1);
  }
  {
    const auto manager = loaded();
    // 6,700 samples: after four chunks 6,700 − 4 × 1,280 = 1,580 are left, too few for a window,
    // and padding turns them into the fifth call.
    append(*manager, 2560 + 3 * 1280 + 300);  // four whole chunks, then the rest
    EXPECT_EQ(manager->finish(), "ten twenty");
    EXPECT_EQ(encoder_->predictionCount(), 1 + 5);
  }
  // Finishing without models is an error only when there is audio to run. With an empty buffer it
  // returns an empty text before any model is needed.
  StreamingEouAsrManager unloaded;
  EXPECT_EQ(unloaded.finish(), "");
  append(unloaded, 100);
  EXPECT_EQ(thrownDescription([&] { unloaded.finish(); }), "AsrManager not initialized. Call initialize() first.");

  const auto manager = loaded();
  manager->injectSilence(0.5);
  // Silence is only put into the buffer; no chunk runs until the next processing call.
  EXPECT_EQ(encoder_->predictionCount(), 6);
  manager->processBufferedAudio();
  EXPECT_EQ(encoder_->predictionCount(), 6 + 5);  // 8,000 samples: five chunks of ms160
  const std::string unusable = "Silence must last a finite, non-negative time";
  const std::string tooLong = "Silence must last at most 600 s at a time";
  // Infinity counts as unusable rather than as too long. The huge values matter because 1e15 s at
  // 16 kHz would be 1.6e19 samples, more than a signed 64-bit count can hold, so the limit has to
  // be checked on the seconds.
  const std::pair<double, const std::string*> bad[] = {
      {-1.0, &unusable}, {std::nan(""), &unusable},
      {std::numeric_limits<double>::infinity(), &unusable},
      {600.0001, &tooLong}, {1e15, &tooLong}, {1e300, &tooLong},
  };
  for (const auto& [seconds, description] : bad) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(thrownDescription([&] { manager->injectSilence(seconds); }),
              "ASR processing failed: " + *description);
  }
  // Nothing was appended: 1,600 samples were left, and 959 more still make no chunk.
  append(*manager, 959);
  manager->processBufferedAudio();
  EXPECT_EQ(encoder_->predictionCount(), 6 + 5);
  // The limit itself is allowed. The reset then drops the ten minutes of silence without running
  // them.
  manager->injectSilence(600);
  manager->reset();
}

TEST_F(EouFixture, AFailedChunkRetriedGivesTheUninterruptedRun) {
  script_ = {{0, {1}}, {2, {2}}, {4, {3}}, {5, {0}}, {6, {4}}, {9, {0, 1}}};
  const auto run = [&](std::optional<int> failingCall) {
    failing_.clear();
    // The failing call is counted from the start of this run, so the calls made by earlier runs
    // are added to it.
    if (failingCall) failing_.insert(encoderCalls_ + *failingCall);
    const auto manager = loaded(StreamingChunkSize::ms160, 160);
    append(*manager, 2560 + 9 * 1280);
    if (failingCall) {
      // The chunks before the failing one stay done. The second processing call has to take up the
      // failed chunk from the buffer and go on, without repeating a token or leaving one out.
      EXPECT_THROW(manager->processBufferedAudio(), sonarelle::ASRError);
    }
    manager->processBufferedAudio();
    // Read before finish, which hands the transcript over and clears the token times.
    const auto times = manager->getTokenTimestampsMs();
    const auto ends = manager->getEouTimestampsMs();
    const auto pieces = manager->getRawTokenStrings();
    return std::make_tuple(times, ends, pieces, manager->finish());
  };
  const auto reference = run(std::nullopt);
  EXPECT_EQ(std::get<3>(reference), "ten ab twenty ten");
  // The audio makes ten whole chunks, so k from 1 to 10 lets each of them fail once.
  for (int k = 1; k <= 10; ++k) EXPECT_EQ(run(k), reference) << k;

  withoutOutput_ = 1;
  const auto manager = loaded();
  append(*manager, 2560 + 1280);
  EXPECT_EQ(thrownDescription([&] { manager->processBufferedAudio(); }), "ASR processing failed: Missing encoder output");
  // The token of chunk 0 survives the failure of chunk 1, and the retry below must not add it
  // again.
  EXPECT_EQ(manager->getPartialTranscript(), "ten");
  withoutOutput_ = -1;
  manager->processBufferedAudio();  // chunk 1 again, with the caches of chunk 0
  EXPECT_EQ(manager->getTokenTimestampsMs(), (std::vector<std::int64_t>{0}));
}

TEST_F(EouFixture, AnyAppendSizeGivesTheSameTokens) {
  script_ = {{0, {1}}, {7, {2}}, {12, {4}}, {20, {3}}, {30, {5}}};
  std::vector<std::vector<std::int64_t>> times;
  // The whole audio in one append comes first and is the reference. None of the other sizes
  // divides the 1,280-sample shift except 1, so chunk borders fall inside appended buffers.
  for (const std::size_t size : {std::size_t{64000}, std::size_t{1}, std::size_t{13}, std::size_t{1009}, std::size_t{7919}}) {
    for (const bool eachTime : {true, false}) {
      const auto manager = loaded();
      for (std::size_t at = 0; at < 64000; at += size) {
        append(*manager, std::min(size, 64000 - at));
        // Single samples are processed only at multiples of 997, which avoids 64,000 processing
        // calls and still stops at uneven places.
        if (eachTime && (size > 1 || at % 997 == 0)) manager->processBufferedAudio();
      }
      manager->processBufferedAudio();
      times.push_back(manager->getTokenTimestampsMs());
      EXPECT_EQ(manager->getPartialTranscript(), "ten ab twenty") << size;
    }
  }
  // Comparing times as well as text also covers the token from chunk 30, which has no piece and so
  // cannot be seen in the transcript.
  for (const auto& t : times) EXPECT_EQ(t, times.front());
}

TEST_F(EouFixture, ResetRestartsTimesAndReloadingKeepsTheTranscript) {
  script_[0] = {1};
  const auto manager = loaded(StreamingChunkSize::ms160, 1280, true);
  append(*manager, 2560 + 1280);
  manager->processBufferedAudio();
  EXPECT_EQ(manager->getTokenTimestampsMs(), (std::vector<std::int64_t>{0}));
  manager->loadModels(directory_.path());  // caches zeroed: chunk 0 again
  append(*manager, 2560);
  manager->processBufferedAudio();
  EXPECT_EQ(manager->getPartialTranscript(), "ten ten");
  EXPECT_EQ(manager->getTokenTimestampsMs(), (std::vector<std::int64_t>{0, 160}));  // the counters go on

  const fs::path file = directory_ / "features.json";
  manager->saveDebugFeatures(file);
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Three chunks of 128 × 17 values make 6,528. The 1,280 samples left before the reload would
  // have made a fourth chunk with the 2,560 appended after it, so the count also shows that
  // loading empties the audio buffer.
  EXPECT_NE(text.find("\"count\": " + std::to_string(3 * 128 * 17)), std::string::npos);

  manager->reset();
  append(*manager, 2560);
  manager->processBufferedAudio();
  EXPECT_EQ(manager->getTokenTimestampsMs(), (std::vector<std::int64_t>{0}));
  // Audio can still be appended after cleanup; the missing models are noticed only when a chunk is
  // due.
  manager->cleanup();
  append(*manager, 2560);
  EXPECT_EQ(thrownDescription([&] { manager->processBufferedAudio(); }),
            "AsrManager not initialized. Call initialize() first.");
}

}  // namespace

namespace {

// For ThreadSanitizer: a capture thread appending odd-sized buffers, a processing thread and a
// reader of the transcript and the callbacks.
TEST_F(EouFixture, CaptureProcessingAndReadingOnThreadsOfTheirOwn) {
  // The end of utterance in chunk 9 is the last scripted event. With no debounce it is confirmed
  // in its own chunk.
  script_ = {{0, {1}}, {5, {4}}, {9, {3}}};
  const auto manager = loaded(StreamingChunkSize::ms160, 0);
  std::atomic<int> callbacks = 0;
  // The callback asks the manager for its tokens, so it would hang if it were called with a
  // non-recursive lock held.
  manager->setPartialTranscriptCallback([&](const std::string& text) {
    callbacks += text.empty() ? 0 : 1;
    (void)manager->getRawTokenStrings();
  });
  manager->setEouCallback([&](const std::string&) { ++callbacks; });
  // The 400 buffers hold 13 to 109 samples each and 24,327 in all. That makes 18 chunks, enough to
  // get past chunk 9 however the threads interleave.
  runCaptureProcessingAndReader(
      *manager, [&] { for (std::size_t i = 0; i < 400; ++i) append(*manager, 13 + (i * 7919) % 97); },
      [&] {
        (void)manager->getTokenTimestampsMs();
        (void)manager->eouDetected();
      });
  EXPECT_EQ(manager->getPartialTranscript(), "ten twenty");
  EXPECT_GE(callbacks.load(), 2);
}

}  // namespace
