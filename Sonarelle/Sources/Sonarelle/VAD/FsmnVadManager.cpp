/*
 * Finds speech segments in audio by scoring it in overlapping windows and smoothing the per-frame
 * silence probabilities. Each window passes through a preprocessor and then a scorer whose input
 * is padded to a fixed bucket size; the window results are joined into one probability per frame.
 * A sliding vote over those frames then opens and closes segments, reported in milliseconds. The
 * two input arrays are reused between windows, so scoring runs under the mutex, while the decision
 * needs only the finished probabilities and runs outside it.
 */
#include "VAD/FsmnVadManager.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "ASR/Parakeet/AsrTypes.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLMultiArray.h"
#include "Shared/AudioConverter.h"
#include "Shared/ModelOutputReader.h"

namespace sonarelle {

namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

constexpr float kSampleScale = 32768.0f;
constexpr std::int64_t kLaterWindowSkip = 2;  // frames each later window repeats

constexpr float kSpeechSilenceLimit = 0.2f;
constexpr int kVoteFrames = 20;
constexpr int kSpeechOnVotes = 15;   // silence → speech at this sum or more
constexpr int kSpeechKeepVotes = 15;  // speech stays while the sum is above this
constexpr std::int64_t kLeadFrames = 35;
constexpr std::int64_t kEndSilenceFrames = 80;
constexpr std::int64_t kTailFrames = 70;
constexpr std::int64_t kMaxSegmentFrames = 6000;
constexpr std::int64_t kFrameMs = 10;

// Gives null for a missing output, so each caller can throw an error naming its own stage.
std::shared_ptr<MLMultiArray> arrayOutput(const platform::MLFeatureProvider& output, const char* name) {
  const std::optional<platform::MLFeatureValue> value = output.featureValue(name);
  return value ? value->multiArrayValue() : nullptr;
}

// Frames the scores hold for element [0, i, 0]; none when that element has no place.
std::int64_t scoreFrames(const MLMultiArray& scores) {
  const std::vector<int>& shape = scores.shape();
  if (shape.size() != 3 || shape[0] < 1 || shape[2] < 1) return 0;
  return shape[1];
}

}  // namespace

FsmnVadManager::FsmnVadManager(FsmnVadModels models) : models_(std::move(models)) {}

std::shared_ptr<FsmnVadManager> FsmnVadManager::load(const DownloadProgressHandler& progressHandler) {
  return std::make_shared<FsmnVadManager>(FsmnVadModels::downloadAndLoad(progressHandler));
}

// Picks the smallest size that fits: 512 frames stay at 512, while 513 go to 1024. Anything above
// 2048 gets maxBucket, so the caller must already have rejected larger counts.
int FsmnVadManager::bucket(std::int64_t frames) {
  for (int size : {512, 1024, 2048}) {
    if (frames <= size) return size;
  }
  return maxBucket;
}

std::vector<FsmnVadSegment> FsmnVadManager::detect(std::span<const float> audio) {
  if (audio.empty()) return {};
  std::vector<float> silence;
  {
    std::lock_guard lock(mutex_);
    silence = silenceProbabilitiesLocked(audio);
  }
  return decide(silence);
}

std::vector<FsmnVadSegment> FsmnVadManager::detect(const platform::URL& audioURL) {
  // Reading and resampling happen before the lock is taken in the other overload.
  const std::vector<float> samples = AudioConverter(16000, false).resampleAudioFile(audioURL);
  return detect(samples);
}

// Keeps one rule: probabilities[i] belongs to the frame starting at sample i × hopSamples of the
// whole audio. The next window therefore starts from the number of frames gathered so far, not
// from a fixed step. The caller must hold mutex_.
std::vector<float> FsmnVadManager::silenceProbabilitiesLocked(std::span<const float> audio) {
  const auto total = static_cast<std::int64_t>(audio.size());
  std::vector<float> probabilities;
  std::int64_t start = 0;
  bool first = true;
  while (start < total) {
    const std::int64_t length = std::min(windowSamples, total - start);
    const std::vector<float> frames = scoreWindowLocked(audio.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(length)));
    const std::int64_t skip = first ? 0 : kLaterWindowSkip;
    // Besides ending the loop when a window adds nothing new, this keeps begin() + skip within the
    // vector.
    if (static_cast<std::int64_t>(frames.size()) <= skip) break;
    probabilities.insert(probabilities.end(), frames.begin() + skip, frames.end());
    if (start + windowSamples >= total) break;
    // Steps back two frames so that the windows overlap. If 100 frames are gathered, the next
    // window starts at frame 98; its first two frames repeat 98 and 99 and are skipped, and its
    // third becomes frame 100.
    const std::int64_t next = (static_cast<std::int64_t>(probabilities.size()) - kLaterWindowSkip) * hopSamples;
    // A preprocessor that gives fewer than three frames a window could never move on.
    if (next <= start) break;
    start = next;
    first = false;
  }
  return probabilities;
}

// Allocates only when the shape changes, for example for a shorter last window. A reused array
// still holds the previous window's values, so callers must write every element.
MLMultiArray& FsmnVadManager::reusedInput(std::shared_ptr<MLMultiArray>& slot, const std::vector<int>& shape) {
  if (slot == nullptr || slot->shape() != shape) slot = MLMultiArray::make(shape, MLMultiArrayDataType::float32);
  return *slot;
}

std::vector<float> FsmnVadManager::scoreWindowLocked(std::span<const float> window) {
  MLMultiArray& waveform = reusedInput(waveform_, {1, static_cast<int>(window.size())});
  auto* samples = static_cast<float*>(waveform.dataPointer());
  for (std::size_t i = 0; i < window.size(); ++i) samples[i] = window[i] * kSampleScale;
  const auto preprocessed = models_.preprocessor()->prediction(
      platform::MLDictionaryFeatureProvider({{"waveform", platform::MLFeatureValue(waveform_)}}));

  const std::shared_ptr<MLMultiArray> features = arrayOutput(*preprocessed, "features");
  if (features == nullptr) throw ASRError::processingFailed("FSMN-VAD preprocessor produced no `features`");
  if (features->shape().size() < 2) {
    throw ASRError::processingFailed("FSMN-VAD preprocessor produced features of rank " +
                                     std::to_string(features->shape().size()));
  }
  const std::int64_t frameCount = features->shape()[1];
  // No frames is not an error: the empty result ends the window loop, and what was gathered before
  // is kept.
  if (frameCount == 0) return {};
  if (frameCount > maxBucket) {
    throw ASRError::processingFailed("FSMN-VAD preprocessor produced " + std::to_string(frameCount) +
                                     " frames; the scorer takes at most " + std::to_string(maxBucket));
  }
  const std::int64_t valueCount = frameCount * featureDimension;
  // Guards the memcpy below, which reads valueCount floats.
  if (features->count() < valueCount) {
    throw ASRError::processingFailed("FSMN-VAD preprocessor features hold " + std::to_string(features->count()) +
                                     " values for " + std::to_string(frameCount) + " frames");
  }

  const ModelOutputReader featureReader(*features, 2, ModelOutputReader::anyRank);
  if (!featureReader.readable()) {
    throw ASRError::processingFailed("FSMN-VAD " + featureReader.refusal("preprocessor output `features`"));
  }

  const int bucketFrames = bucket(frameCount);
  MLMultiArray& feats = reusedInput(feats_, {1, bucketFrames, featureDimension});
  auto* values = static_cast<float*>(feats.dataPointer());
  std::vector<float> scratch;
  std::memcpy(values, featureReader.all(scratch), static_cast<std::size_t>(valueCount) * sizeof(float));
  // Clears what an earlier window may have left in the reused array. With 600 frames the bucket is
  // 1024, so the last 424 frames become zero.
  std::fill(values + valueCount, values + static_cast<std::int64_t>(bucketFrames) * featureDimension, 0.0f);
  const auto scored = models_.scorer()->prediction(
      platform::MLDictionaryFeatureProvider({{"feats", platform::MLFeatureValue(feats_)}}));

  const std::shared_ptr<MLMultiArray> scores = arrayOutput(*scored, "scores");
  if (scores == nullptr) throw ASRError::processingFailed("FSMN-VAD scorer produced no `scores`");
  // The scorer sees the padded bucket, but only the real frames must be covered; scores beyond
  // frameCount are dropped at the return.
  if (scoreFrames(*scores) < frameCount) {
    throw ASRError::processingFailed("FSMN-VAD scorer produced " + std::to_string(scoreFrames(*scores)) +
                                     " frames for " + std::to_string(frameCount));
  }
  const ModelOutputReader scoreReader(*scores, 3);
  if (!scoreReader.readable()) {
    throw ASRError::processingFailed("FSMN-VAD " + scoreReader.refusal("scorer output `scores`"));
  }
  // Walks the frame axis at index 0 of the last axis, which is the value decide() treats as
  // silence. Reusing scratch is possible because the features have already been copied into the
  // input array.
  const std::span<const float> column = scoreReader.line({0, 0, 0}, 1, scratch);
  return std::vector<float>(column.begin(), column.begin() + frameCount);
}

// Works in two layers: a vote over the last 20 frames decides whether speech is present, and a
// segment state on top bridges pauses shorter than 80 frames and limits the length. Indexes are
// frames of 10 ms until a segment is stored.
std::vector<FsmnVadSegment> FsmnVadManager::decide(std::span<const float> silence) {
  std::array<int, kVoteFrames> ring{};
  int votes = 0;
  bool speaking = false;  // the vote's state
  bool inSegment = false;
  std::int64_t segmentStart = 0;
  std::int64_t silenceRun = 0;
  std::vector<FsmnVadSegment> segments;
  const auto frameCount = static_cast<std::int64_t>(silence.size());

  for (std::int64_t i = 0; i < frameCount; ++i) {
    const int flag = silence[static_cast<std::size_t>(i)] <= kSpeechSilenceLimit ? 1 : 0;
    int& slot = ring[static_cast<std::size_t>(i % kVoteFrames)];
    // Keeps the sum without re-adding the ring: the slot still holds the flag from 20 frames ago,
    // which leaves as the new one enters. The ring starts at zero, so speech cannot begin before
    // the fifteenth frame.
    votes += flag - slot;
    slot = flag;
    const bool wasSpeaking = speaking;
    // The two tests differ at exactly 15 votes, which is enough to start speech but not to keep it
    // going.
    speaking = wasSpeaking ? votes > kSpeechKeepVotes : votes >= kSpeechOnVotes;

    if (speaking) {
      if (!wasSpeaking && !inSegment) {
        // Moves the start back to cover the onset that the vote needed time to notice. Speech
        // detected at frame 100 starts at frame 65, or 650 ms; near the beginning it is held at 0.
        segmentStart = std::max<std::int64_t>(i - kLeadFrames, 0);
        inSegment = true;
      }
      // Speech that returns before the limit resets the run, so the open segment continues.
      silenceRun = 0;
    } else if (inSegment) {
      ++silenceRun;
      if (silenceRun >= kEndSilenceFrames) {
        // If frame 200 is the last one voted speech, the run reaches 80 at frame 280 and the
        // segment ends at frame 210, or 2100 ms.
        segments.push_back({segmentStart * kFrameMs, (i - kTailFrames) * kFrameMs});
        inSegment = false;
        continue;
      }
    }
    if (!inSegment) continue;
    if (i - segmentStart >= kMaxSegmentFrames) {
      segments.push_back({segmentStart * kFrameMs, i * kFrameMs});
      inSegment = false;
      // Makes the next frame count as a new onset. The ring keeps its votes, so continuing speech
      // opens another segment at once; without this reset, no new segment could open until the
      // vote had dropped.
      speaking = false;
    } else if (i == frameCount - 1) {
      // Audio that ends during speech, or within a pause too short to close the segment, is
      // reported up to its last frame.
      segments.push_back({segmentStart * kFrameMs, frameCount * kFrameMs});
    }
  }
  return segments;
}

}  // namespace sonarelle
