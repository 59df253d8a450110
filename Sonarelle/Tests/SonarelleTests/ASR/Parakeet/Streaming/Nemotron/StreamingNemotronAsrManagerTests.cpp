// The English Nemotron recogniser over a small model folder (8 mel bands, 16 chunk frames, a
// pre-encode cache of 3) whose loaded models the load hook replaces with scripted networks: the
// encoder takes the chunk number from its length cache (which it counts up) and gives the frame
// codes scripted for that chunk in channel 0; the decoder echoes the fed token in step 0; the
// joint scores one-hot by (code, fed token).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "ASR/Parakeet/AsrTypes.h"
#include "ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.h"
#include "MediaIO/AVAudioFormat.h"
#include "MediaIO/AVAudioPCMBuffer.h"
#include "ModelRuntime/MLFeatureValue.h"
#include "ModelRuntime/MLMultiArray.h"
#include "ModelRuntimeTestSupport/MLModelDouble.h"
#include "ModelRuntimeTestSupport/ScopedModelLoadHook.h"
#include "Numerics/Float16.h"
#include "StreamingThreads.h"
#include "TdtModelSetRepositories.h"
#include "TemporaryDirectory.h"
#include "ThrownError.h"

namespace {

using platform::MLFeatureValue;
using platform::MLModelDouble;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using sonarelle::StreamingNemotronAsrManager;
using sonarelle::TokenTiming;
using sonarelle::testing::runCaptureProcessingAndReader;
using sonarelle::testing::thrownDescription;
namespace fs = std::filesystem;

// The last of the 17 logits, equal to blank_idx in the metadata the fixture writes.
constexpr int kBlank = 16;
// Samples in one chunk: 160 ms at 16 kHz, or 16 mel frames of 160 samples. The scripted encoder
// turns it into two frames of 0.08 s each.
constexpr int kChunk = 2560;

// 0 blank; 1 token 3 once; 4 token 5 once; 6 ten tokens in a row (fed + 1); 7 a tie of 2 and 9
// (2 wins) once.
int scored(int code, int fed, std::vector<float>& logits) {
  logits.assign(17, 0.0f);
  int best = kBlank;
  switch (code) {
    // The answer depends on the fed token so that a frame ends: once 3 has been emitted and fed
    // back, the same code scores blank. It also means that code 1 gives nothing if 3 was already
    // the last token.
    case 1: best = fed == 3 ? kBlank : 3; break;
    case 4: best = fed == 5 ? kBlank : 5; break;
    // The result lies between 0 and 15, so this code never scores blank and only the decoder's own
    // limit per frame stops it. From a fresh start the fed token is 16, and (16 + 1) % 16 gives
    // token 1 first.
    case 6: best = (fed + 1) % kBlank; break;
    case 7:
      if (fed != 2) {
        // Both get the same score, and the early return keeps the one-hot line below from
        // disturbing the tie.
        logits[2] = logits[9] = 5.0f;
        return 2;
      }
      break;
    default: break;
  }
  logits[static_cast<std::size_t>(best)] = 1.0f;
  return best;
}

// Returns a new array and leaves the input alone, so a state that the manager keeps after a failed
// call still has its old values. A length cache of 1 comes back as 2, which is how the encoder
// script moves to the next chunk.
std::shared_ptr<MLMultiArray> plusOne(const MLMultiArray& state) {
  auto next = MLMultiArray::make(state.shape(), state.dataType());
  for (int i = 0; i < state.count(); ++i) (*next)[i] = state[i] + 1;
  return next;
}

// Builds the model folder and the scripted networks once per test. A test sets script_ and the
// switches, calls loaded(), then appends audio and processes it. The handlers read those members
// at call time, so a switch changed after loading affects the following chunks but not the
// load-time encoder probe.
class NemotronFixture : public ::testing::Test {
 protected:
  NemotronFixture() {
    fs::create_directories(directory_ / "encoder");
    for (const char* name : {"encoder/encoder_int8.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc"}) {
      sonarelle::testing::writeFixtureStandInModel(directory_ / name);
    }
    // The sizes must agree with each other and with the scripted networks: 3 cached frames plus 16
    // new ones make the 19 total, encoder_dim is the 4 channels of the encoder output, and
    // blank_idx follows the 16 vocabulary entries.
    std::ofstream(directory_ / "metadata.json")
        << R"({"mel_features": 8, "chunk_mel_frames": 16, "chunk_ms": 160, "pre_encode_cache": 3,)"
        << R"( "total_mel_frames": 19, "encoder_dim": 4, "decoder_hidden": 8, "decoder_layers": 1,)"
        << R"( "cache_channel_shape": [1, 1, 2, 4], "cache_time_shape": [1, 1, 4, 2], "blank_idx": 16})";
    std::string vocabulary = "{";
    // Ids 0 to 15 only; the blank has no text. Token 3 reads as "▁t3", which becomes "t3" in a
    // transcript.
    for (int id = 0; id < 16; ++id) {
      // Appending piece by piece keeps g++ 12 from a false -Wrestrict warning.
      if (id) vocabulary += ", ";
      vocabulary += "\"";
      vocabulary += std::to_string(id);
      vocabulary += "\": \"\u2581t";
      vocabulary += std::to_string(id);
      vocabulary += "\"";
    }
    std::ofstream(directory_ / "tokenizer.json") << vocabulary << "}";

    encoder_->setHandler([this](const MLModelDouble::Call& call) {
      const int length = static_cast<int>((*call.input.featureValue("cache_len")->multiArrayValue())[0]);
      // Guards the call counter, the failure set and the recorded inputs, all of which this
      // handler changes.
      std::lock_guard lock(mutex_);
      const int callNumber = ++encoderCalls_;
      // Erasing the number makes the failure happen once: a retry of the same chunk is a new call
      // with the next number. The throw comes before anything is recorded or returned, so the
      // caller gets no advanced cache.
      if (failing_.erase(callNumber) > 0) throw sonarelle::ASRError::processingFailed("encoder failed");
      const auto mel = call.input.featureValue("mel")->multiArrayValue();
      melInputs_.push_back(std::vector<float>(static_cast<const float*>(mel->dataPointer()),
                                              static_cast<const float*>(mel->dataPointer()) + mel->count()));
      // The length cache is 1 on a fresh stream, so chunks count from 0.
      const int chunk = length - 1;
      const auto found = script_.find(chunk);
      std::vector<int> codes = found == script_.end() ? std::vector<int>() : found->second;
      // Short scripts are filled up with blanks and long ones cut: {4} with two frames becomes {4,
      // 0}.
      codes.resize(static_cast<std::size_t>(frames_), 0);
      auto encoded = MLMultiArray::make({1, 4, frames_ > 0 ? frames_ : 0}, MLMultiArrayDataType::float32);
      for (int t = 0; t < frames_; ++t) {
        (*encoded)[{0, 0, t}] = codes[static_cast<std::size_t>(t)];
        (*encoded)[{0, 1, t}] = zeroEncoder_ ? 0.0 : 1.0;
      }
      std::map<std::string, MLFeatureValue> outputs{{"encoded", MLFeatureValue(encoded)}};
      // Leaving these outputs out freezes the length cache, so the encoder goes on reading the
      // same script entry.
      if (withCaches_) {
        outputs.emplace("cache_len_out", MLFeatureValue(plusOne(*call.input.featureValue("cache_len")->multiArrayValue())));
        outputs.emplace("cache_channel_out", MLFeatureValue(plusOne(*call.input.featureValue("cache_channel")->multiArrayValue())));
      }
      if (withoutEncoded_) outputs.erase("encoded");
      return outputs;
    });
    decoder_->setHandler([this](const MLModelDouble::Call& call) {
      const int fed = static_cast<int>((*call.input.featureValue("token")->multiArrayValue())[0]);
      auto out = MLMultiArray::make({1, 8, 2}, MLMultiArrayDataType::float32);
      (*out)[{0, 0, 0}] = fed;
      (*out)[{0, 0, 1}] = -5;
      return std::map<std::string, MLFeatureValue>{
          {"decoder_out", MLFeatureValue(out)},
          {"h_out", MLFeatureValue(plusOne(*call.input.featureValue("h_in")->multiArrayValue()))},
          {"c_out", MLFeatureValue(plusOne(*call.input.featureValue("c_in")->multiArrayValue()))}};
    });
    joint_->setHandler([this](const MLModelDouble::Call& call) {
      {
        // The lock covers only the count and the failure check. As with the encoder, a listed call
        // fails once and its retry gets a new number.
        std::lock_guard lock(mutex_);
        if (jointFailing_.erase(++jointCalls_) > 0) throw sonarelle::ASRError::processingFailed("joint failed");
      }
      // Element 0 of the encoder step is channel 0, the frame code, and element 0 of the decoder
      // step is the token the decoder echoed.
      const int code = static_cast<int>((*call.input.featureValue("encoder")->multiArrayValue())[0]);
      const int fed = static_cast<int>((*call.input.featureValue("decoder")->multiArrayValue())[0]);
      std::vector<float> logits;
      scored(code, fed, logits);
      return std::map<std::string, MLFeatureValue>{{"logits", MLFeatureValue(logitsArray(logits))}};
    });
    // Does the work of decoder and joint in one call, with the token as a direct input. It shares
    // scored() with the separate joint, so both paths must yield the same tokens.
    fused_->setHandler([this](const MLModelDouble::Call& call) {
      const int code = static_cast<int>((*call.input.featureValue("encoder")->multiArrayValue())[0]);
      const int fed = static_cast<int>((*call.input.featureValue("token")->multiArrayValue())[0]);
      std::vector<float> logits;
      scored(code, fed, logits);
      return std::map<std::string, MLFeatureValue>{
          {"logits", MLFeatureValue(logitsArray(logits))},
          {"h_out", MLFeatureValue(plusOne(*call.input.featureValue("h_in")->multiArrayValue()))},
          {"c_out", MLFeatureValue(plusOne(*call.input.featureValue("c_in")->multiArrayValue()))}};
    });
  }

  std::shared_ptr<MLMultiArray> logitsArray(const std::vector<float>& values) const {
    auto array = MLMultiArray::make({1, 1, 17}, halfLogits_ ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32);
    for (int i = 0; i < 17; ++i) {
      // The half-precision array is filled through its raw 16-bit storage, so each score is
      // converted to its bit pattern first.
      if (halfLogits_) {
        static_cast<std::uint16_t*>(array->dataPointer())[i] = platform::float32ToFloat16(values[static_cast<std::size_t>(i)]);
      } else {
        static_cast<float*>(array->dataPointer())[i] = values[static_cast<std::size_t>(i)];
      }
    }
    return array;
  }

  // Loading runs the encoder once as a probe, so tests take their call counts, or clear the
  // recorded inputs, after this returns.
  std::unique_ptr<StreamingNemotronAsrManager> loaded() {
    auto manager = std::make_unique<StreamingNemotronAsrManager>();
    manager->loadModels(directory_.path());
    return manager;
  }

  // Matches on the file name alone and passes other models through unchanged. The lambda reads the
  // doubles when a model is loaded, by which time the members declared below it have been
  // constructed.
  platform::ScopedModelLoadHook hook_{[this](std::shared_ptr<platform::MLModel> model, const fs::path& path) {
    const std::string name = path.filename().string();
    if (name == "encoder_int8.mlmodelc") return std::shared_ptr<platform::MLModel>(encoder_);
    if (name == "decoder.mlmodelc") return std::shared_ptr<platform::MLModel>(decoder_);
    if (name == "joint.mlmodelc") return std::shared_ptr<platform::MLModel>(joint_);
    if (name == "decoder_joint.mlmodelc") return std::shared_ptr<platform::MLModel>(fused_);
    return model;
  }};

  platform::testing::TemporaryDirectory directory_;
  std::shared_ptr<MLModelDouble> encoder_ = std::make_shared<MLModelDouble>();
  std::shared_ptr<MLModelDouble> decoder_ = std::make_shared<MLModelDouble>();
  std::shared_ptr<MLModelDouble> joint_ = std::make_shared<MLModelDouble>();
  std::shared_ptr<MLModelDouble> fused_ = std::make_shared<MLModelDouble>();
  // Chunk number from 0 to one code per encoder frame; a chunk without an entry is all blanks.
  std::map<int, std::vector<int>> script_;
  // Encoder call numbers from 1, with the probe of each load counted; a number is removed when its
  // call fails.
  std::set<int> failing_;
  std::set<int> jointFailing_;  // joint calls (from 1) that fail
  int jointCalls_ = 0;
  // One flat copy per encoder call that did not fail, band after band: 8 bands of 19 frames, 152
  // values for a chunk. The probe's input is in here too.
  std::vector<std::vector<float>> melInputs_;
  int encoderCalls_ = 0;
  int frames_ = 2;
  bool withCaches_ = true;
  bool withoutEncoded_ = false;
  bool zeroEncoder_ = false;
  bool halfLogits_ = false;
  std::mutex mutex_;
};

// The sine starts at phase 0 for every buffer, so two appends do not form one continuous wave.
void append(StreamingNemotronAsrManager& manager, std::size_t samples, float level = 0.1f) {
  const auto format = *platform::AVAudioFormat::make(platform::AVAudioCommonFormat::pcmFormatFloat32, 16000, 1, false);
  const auto buffer = platform::AVAudioPCMBuffer::make(format, static_cast<platform::AVAudioFrameCount>(samples));
  // make sets the capacity; the frame length says how many samples are valid.
  buffer->setFrameLength(static_cast<platform::AVAudioFrameCount>(samples));
  for (std::size_t i = 0; i < samples; ++i) {
    buffer->floatChannelData()[0][i] = level * std::sin(0.3f * static_cast<float>(i));
  }
  manager.appendAudio(*buffer);
}

TEST_F(NemotronFixture, WholeChunksRunAndFinishRunsTheRestPadded) {
  script_[0] = {0, 1};
  script_[2] = {4};
  const auto manager = loaded();
  EXPECT_EQ(manager->displayName(), "Nemotron 0.6B (160ms)");
  const int probe = encoder_->predictionCount();
  // 2 × 2560 + 1000 = 6120 samples: two whole chunks run now and 1000 samples wait for finish.
  append(*manager, 2 * kChunk + 1000);
  manager->processBufferedAudio();
  EXPECT_EQ(encoder_->predictionCount() - probe, 2);
  EXPECT_EQ(manager->getPartialTranscript(), "t3");
  const auto [text, timings] = manager->finishWithTokenTimings();
  EXPECT_EQ(encoder_->predictionCount() - probe, 3);
  EXPECT_EQ(text, "t3 t5");
  ASSERT_EQ(timings.size(), 2u);
  EXPECT_NEAR(timings[0].startTime, 0.08, 1e-12);  // frame 1 of chunk 0
  EXPECT_NEAR(timings[0].endTime, 0.16, 1e-12);
  // Frames count on across chunks, two per chunk: 2 × 2 + 0 = 4, and 4 × 0.08 s = 0.32 s.
  EXPECT_NEAR(timings[1].startTime, 0.32, 1e-12);  // frame 0 of chunk 2
  EXPECT_EQ(timings[1].token, "\u2581t5");
  EXPECT_EQ(timings[1].confidence, 1.0f);
  // finish hands over the results and clears them, so anything needed from the getters has to be
  // read before it.
  EXPECT_EQ(manager->getPartialTranscript(), "");
  EXPECT_TRUE(manager->getTokenTimings().empty());

  // Unprocessed audio at finish: every whole chunk, then the padded rest.
  append(*manager, 3 * kChunk + 100);
  manager->finish();
  EXPECT_EQ(encoder_->predictionCount() - probe, 3 + 4);
  EXPECT_EQ(manager->finish(), "");  // nothing buffered: no chunk
  EXPECT_EQ(encoder_->predictionCount() - probe, 7);
}

TEST_F(NemotronFixture, TheMelCacheJoinsEachChunkToTheOneBefore) {
  const auto manager = loaded();
  // Drops the probe's input, so that index 0 is the first real chunk.
  melInputs_.clear();
  append(*manager, 2 * kChunk);
  manager->processBufferedAudio();
  ASSERT_EQ(melInputs_.size(), 2u);
  const sonarelle::NemotronMelExtractor extractor = sonarelle::NemotronMelExtractor::make(8);
  // The same wave as append() produces for its first chunk, so the features can be compared
  // exactly.
  std::vector<float> first(kChunk);
  for (int i = 0; i < kChunk; ++i) first[static_cast<std::size_t>(i)] = 0.1f * std::sin(0.3f * static_cast<float>(i));
  const auto mel = extractor.melSpectrogram(first);  // 17 frames
  const float* features = static_cast<const float*>(mel->dataPointer());
  for (int b = 0; b < 8; ++b) {
    for (int j = 0; j < 19; ++j) {
      const float firstInput = melInputs_[0][static_cast<std::size_t>(b * 19 + j)];
      // The first chunk has no predecessor, so its three cache columns are zero. Columns 3 to 18
      // take feature frames 0 to 15, and the seventeenth frame is left out of this input.
      EXPECT_EQ(firstInput, j < 3 ? 0.0f : features[b * 17 + (j - 3)]) << b << " " << j;
      if (j < 3) {
        // The cache holds the last three of all 17 frames, 14 to 16, so it includes the frame that
        // the first input left out.
        EXPECT_EQ(melInputs_[1][static_cast<std::size_t>(b * 19 + j)], features[b * 17 + 14 + j]);
      }
    }
  }
}

TEST_F(NemotronFixture, FramesDecodeUpToTenTokensAndTiesGoToTheFirst) {
  // The order matters: the fused model stays in the folder once written, so the separate path has
  // to run first.
  for (const bool fusedPath : {false, true}) {
    for (const bool half : {false, true}) {
      SCOPED_TRACE(std::to_string(fusedPath) + std::to_string(half));
      if (fusedPath) sonarelle::testing::writeFixtureStandInModel(directory_ / "decoder_joint.mlmodelc");
      halfLogits_ = half;
      // Frame 0 emits tokens 1 to 10 and stops at the limit. Frame 1 then sees 10 as the fed
      // token, emits 2 from the tie, and scores blank once 2 is fed back.
      script_[0] = {6, 7};
      script_[1] = {0, 0};
      const auto manager = loaded();
      const int decoderCalls = decoder_->predictionCount();
      const int jointCalls = joint_->predictionCount();
      append(*manager, 2 * kChunk);
      manager->processBufferedAudio();
      const auto timings = manager->getTokenTimings();
      ASSERT_EQ(timings.size(), 11u);
      for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(timings[static_cast<std::size_t>(i)].tokenId, (i + 1) % kBlank);
        // All ten tokens share frame 0, so emitting a token does not advance time.
        EXPECT_EQ(timings[static_cast<std::size_t>(i)].startTime, 0.0);
      }
      EXPECT_EQ(timings[10].tokenId, 2);
      // Ten steps, two on frame 1 (the tie, then a blank), one on each frame of chunk 1.
      const int steps = 10 + 2 + 2;
      if (fusedPath) {
        // With the fused model present the separate networks are not called at all, while the
        // tokens checked above stay the same.
        EXPECT_EQ(decoder_->predictionCount(), decoderCalls);
        EXPECT_EQ(joint_->predictionCount(), jointCalls);
        EXPECT_EQ(fused_->predictionCount() > 0, true);
      } else {
        EXPECT_EQ(decoder_->predictionCount() - decoderCalls, steps);
        EXPECT_EQ(joint_->predictionCount() - jointCalls, steps);
      }
    }
  }
  // A folder without the fused model clears the one an earlier load kept.
  fs::remove_all(directory_ / "decoder_joint.mlmodelc");
  const auto manager = loaded();
  const int fusedCalls = fused_->predictionCount();
  append(*manager, kChunk);
  manager->processBufferedAudio();
  EXPECT_EQ(fused_->predictionCount(), fusedCalls);
}

TEST_F(NemotronFixture, CachesOutputsAndEmptyOutputs) {
  withCaches_ = false;  // the length cache stays 1: every chunk reads script 0
  script_[0] = {1, 0};
  {
    const auto manager = loaded();
    append(*manager, 2 * kChunk);
    manager->processBufferedAudio();
    EXPECT_EQ(manager->getPartialTranscript(), "t3");  // the second chunk feeds 3 back: a blank
  }
  withCaches_ = true;
  const auto manager = loaded();
  frames_ = 0;  // after the probe, which needs a signal
  std::vector<std::string> partials;
  manager->setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
  append(*manager, kChunk);
  manager->processBufferedAudio();
  frames_ = 2;
  // The chunk without frames still returned its caches, so the length cache has moved on and the
  // next chunk reads script 1.
  script_[1] = {1};
  append(*manager, kChunk);
  manager->processBufferedAudio();
  ASSERT_EQ(manager->getTokenTimings().size(), 1u);
  EXPECT_EQ(manager->getTokenTimings()[0].startTime, 0.0);  // the empty chunk added no frame
  // The callback fires for the chunk that added text and not for the empty one.
  EXPECT_EQ(partials, (std::vector<std::string>{"t3"}));
}

TEST_F(NemotronFixture, LoadingFailuresAndCleanup) {
  // The script is empty here, so with channel 1 at zero the whole probe output is zero, and
  // loading must fail.
  zeroEncoder_ = true;
  StreamingNemotronAsrManager zeros;
  EXPECT_EQ(thrownDescription([&] { zeros.loadModels(directory_.path()); }),
            "Encoder ANE program failed to instantiate: Nemotron int8 encoder returned all-zero "
            "output on a load-time probe \u2014 the ANE program did not instantiate (see CoreML "
            "ANEProgramProcessRequestDirect status=0x12). This is the iPadOS cold-start failure in "
            "issue #739; re-download or update the encoder model.");
  zeroEncoder_ = false;
  withoutEncoded_ = true;
  StreamingNemotronAsrManager silent;
  EXPECT_EQ(thrownDescription([&] { silent.loadModels(directory_.path()); }),
            "ASR processing failed: Encoder probe produced no `encoded` output");
  withoutEncoded_ = false;

  fs::remove(directory_ / "metadata.json");
  StreamingNemotronAsrManager defaults;
  // The 2240 ms default holds before any load and also after loading a folder that has no
  // metadata: 224 frames of 10 ms.
  EXPECT_EQ(defaults.displayName(), "Nemotron 0.6B (2240ms)");
  defaults.loadModels(directory_.path());
  EXPECT_EQ(defaults.config().chunkMelFrames, 224);
  EXPECT_EQ(defaults.displayName(), "Nemotron 0.6B (2240ms)");
  defaults.cleanup();
  EXPECT_EQ(thrownDescription([&] { defaults.finish(); }), "AsrManager not initialized. Call initialize() first.");
  EXPECT_EQ(defaults.getPartialTranscript(), "");
  // Cleanup is not final: the same manager can load again.
  EXPECT_NO_THROW(defaults.loadModels(directory_.path()));

  StreamingNemotronAsrManager unloaded;
  const auto format = *platform::AVAudioFormat::make(platform::AVAudioCommonFormat::pcmFormatFloat32, 16000, 1, false);
  // The missing models are reported even for a buffer of zero frames, which would have given no
  // chunk to run.
  EXPECT_THROW(unloaded.process(*platform::AVAudioPCMBuffer::make(format, 0)), sonarelle::ASRError);
}

TEST_F(NemotronFixture, AFailedChunkRetriedGivesTheUninterruptedRun) {
  // Gives 15 tokens: one in chunk 0, two in chunk 2, ten in chunk 5, and one each in chunks 7 and
  // 9. Many scores depend on the fed token, so a lost or repeated decoder step would show in later
  // tokens.
  script_ = {{0, {1}}, {2, {4, 7}}, {5, {6}}, {7, {0, 1}}, {9, {4}}};
  const auto run = [&](std::optional<int> failingChunk) {
    const auto manager = loaded();
    failing_.clear();
    // Counted after loading, so the probe is already in encoderCalls_ and the number points at the
    // k-th chunk of this run.
    if (failingChunk) failing_.insert(encoderCalls_ + *failingChunk);
    const bool failure = failingChunk || !jointFailing_.empty();
    append(*manager, 10 * kChunk);
    bool failed = false;
    try {
      manager->processBufferedAudio();
    } catch (const sonarelle::ASRError&) {
      failed = true;
    }
    EXPECT_EQ(failed, failure);
    // The second call must start with the chunk that failed. That works only if the chunk is still
    // buffered and neither tokens nor caches kept anything from the broken attempt.
    manager->processBufferedAudio();
    std::vector<std::tuple<int, double, double>> tokens;
    // Read before finish, which empties the timings.
    for (const TokenTiming& timing : manager->getTokenTimings()) {
      tokens.emplace_back(timing.tokenId, timing.startTime, timing.endTime);
    }
    return std::make_pair(tokens, manager->finish());
  };
  const auto reference = run(std::nullopt);
  EXPECT_EQ(reference.first.size(), 15u);
  // Each of the ten chunks fails once in turn.
  for (int k = 1; k <= 10; ++k) EXPECT_EQ(run(k), reference) << k;
  // A joint failure in the middle of the ten-token frame, and on later steps.
  for (const int step : {1, 9, 14, 20}) {
    // jointCalls_ keeps counting over all runs of the test, so the target is set relative to its
    // present value.
    jointFailing_.insert(jointCalls_ + 2 * 5 + step);  // past the first chunks' steps
    EXPECT_EQ(run(std::nullopt), reference) << step;
    jointFailing_.clear();
  }

  // Any append size gives the same tokens.
  for (const std::size_t size : {std::size_t{1}, std::size_t{13}, std::size_t{1009}, std::size_t{7919}}) {
    const auto manager = loaded();
    for (std::size_t at = 0; at < 10 * kChunk; at += size) {
      const auto format = *platform::AVAudioFormat::make(platform::AVAudioCommonFormat::pcmFormatFloat32, 16000, 1, false);
      // The last buffer is cut to the 25600 samples in total: with 7919 the fourth append holds
      // 25600 − 23757 = 1843.
      const std::size_t count = std::min(size, 10 * kChunk - at);
      const auto buffer = platform::AVAudioPCMBuffer::make(format, static_cast<platform::AVAudioFrameCount>(count));
      buffer->setFrameLength(static_cast<platform::AVAudioFrameCount>(count));
      // The phase uses the position in the whole stream, so every size delivers the same samples,
      // which append() would not do.
      for (std::size_t i = 0; i < count; ++i) buffer->floatChannelData()[0][i] = 0.1f * std::sin(0.3f * static_cast<float>(at + i));
      manager->appendAudio(*buffer);
      // With single-sample appends nothing is processed until the end, so all ten chunks run from
      // one full buffer.
      if (size > 1) manager->processBufferedAudio();
    }
    manager->processBufferedAudio();
    EXPECT_EQ(manager->finish(), reference.second) << size;
  }
}

}  // namespace

namespace {

// For ThreadSanitizer: a capture thread appending odd-sized buffers, a processing thread and a
// reader of the transcript and the callback.
TEST_F(NemotronFixture, CaptureProcessingAndReadingOnThreadsOfTheirOwn) {
  script_ = {{0, {1}}, {4, {4}}, {9, {7}}};
  const auto manager = loaded();
  // Atomic because the callback may run on another thread than the one that reads the count.
  std::atomic<int> callbacks = 0;
  // Reading the timings from inside the callback would hang if the manager called back while
  // holding a lock that the getter needs.
  manager->setPartialTranscriptCallback([&](const std::string&) {
    ++callbacks;
    (void)manager->getTokenTimings();
  });
  runCaptureProcessingAndReader(
      *manager,
      [&] {
        std::size_t total = 0;
        for (std::size_t i = 0; total < 10 * kChunk; ++i) {
          // Sizes run from 13 to 223 and do not divide a chunk evenly: 13, then 13 + 7919 % 211 =
          // 125. The minimum makes the sum exactly ten chunks, so no padded rest is left over.
          const std::size_t count = std::min<std::size_t>(13 + (i * 7919) % 211, 10 * kChunk - total);
          append(*manager, count);
          total += count;
        }
      },
      [&] { (void)manager->displayName(); });
  EXPECT_EQ(manager->getPartialTranscript(), "t3 t5 t2");
  // One callback for each of the three chunks that added a token; the seven blank ones stay
  // silent.
  EXPECT_EQ(callbacks.load(), 3);
}

}  // namespace
