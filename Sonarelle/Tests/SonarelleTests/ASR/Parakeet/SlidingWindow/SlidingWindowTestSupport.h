// What the sliding-window recogniser's tests share: a scripted window decoder (tokens, frames,
// confidences and superseded tokens per window start; records what each window received; holds
// a call on a latch; fails chosen calls) over the real token helpers of an AsrManager with a
// small vocabulary, a scripted rescoring session, audio buffers and stream readers.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "ASR/Parakeet/AsrTypes.h"
#include "ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.h"
#include "ASR/Parakeet/SlidingWindow/SlidingWindowDecoding.h"
#include "ASR/Parakeet/SlidingWindow/SlidingWindowVocabularyRescoring.h"
#include "MediaIO/AVAudioFormat.h"
#include "MediaIO/AVAudioPCMBuffer.h"

namespace sonarelle::testing {

enum WindowPiece : int {
  kWThe = 1,
  kWCat = 2,
  kWS = 3,
  kWSat = 4,
  kWOn = 5,
  kWMat = 6,
  kWUnknown = 7,
  kWWor = 8,
  kWLd = 9,
  kWIs = 10,
};

inline std::unordered_map<int, std::string> windowPieces() {
  return {{kWThe, "\u2581the"}, {kWCat, "\u2581cat"}, {kWS, "s"},     {kWSat, "\u2581sat"},
          {kWOn, "\u2581on"},   {kWMat, "\u2581mat"}, {kWUnknown, "<unk>"}, {kWWor, "\u2581wor"},
          {kWLd, "ld"},         {kWIs, "\u2581is"}};
}

struct ScriptedWindow {
  std::vector<int> tokens = {};
  std::vector<int> frames = {};         // window frames; empty gives frames 0, 1, 2, …
  std::vector<float> confidences = {};  // empty gives 0.95 each
  int dropped = 0;                  // trailing previous tokens the window supersedes
};

struct RecordedWindow {
  std::vector<float> samples;
  int globalFrameOffset = 0;
  bool isLastChunk = false;
  int stableTokenFloor = 0;
  std::vector<int> previousTokens;
  std::optional<Language> language;
};

class ScriptedWindowDecoding : public AsrManagerWindowDecoding {
 public:
  explicit ScriptedWindowDecoding(std::unordered_map<int, std::string> pieces = windowPieces())
      : AsrManagerWindowDecoding(AsrManager::make(
            ASRConfig::default_(),
            AsrModels{.vocabulary = std::move(pieces), .version = AsrModelVersion::v3})) {}

  // The window whose offset is `globalFrameOffset` (window start / 1,280) decodes to `window`.
  void script(int globalFrameOffset, ScriptedWindow window) {
    std::lock_guard lock(mutex_);
    scripts_[globalFrameOffset] = std::move(window);
  }
  // Calls counted from 1.
  void failCall(int call) {
    std::lock_guard lock(mutex_);
    failing_.insert(call);
  }
  void failEveryCall() {
    std::lock_guard lock(mutex_);
    failAll_ = true;
  }
  void holdCall(int call) {
    std::lock_guard lock(mutex_);
    held_ = call;
  }
  // Waits until the held call has begun; false after 10 s.
  bool waitUntilHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return holding_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = 0;
    changed_.notify_all();
  }
  std::vector<RecordedWindow> windows() const {
    std::lock_guard lock(mutex_);
    return windows_;
  }

  AsrManager::ChunkTranscription transcribeChunk(
      const std::vector<float>& samples, TdtDecoderState&, const std::vector<int>& previousTokens,
      const std::optional<std::vector<int>>&, int globalFrameOffset, bool isLastChunk,
      std::optional<Language> language, int stableTokenFloor) override {
    std::unique_lock lock(mutex_);
    windows_.push_back({samples, globalFrameOffset, isLastChunk, stableTokenFloor, previousTokens, language});
    const int call = static_cast<int>(windows_.size());
    if (held_ == call) {
      holding_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::seconds(20), [&] { return held_ != call; });
      holding_ = false;
    }
    if (failAll_ || failing_.contains(call)) {
      throw ASRError::processingFailed("scripted failure " + std::to_string(call));
    }
    AsrManager::ChunkTranscription result;
    const auto found = scripts_.find(globalFrameOffset);
    if (found == scripts_.end()) return result;
    const ScriptedWindow& window = found->second;
    result.tokens = window.tokens;
    result.timestamps = window.frames;
    if (result.timestamps.empty()) {
      for (std::size_t i = 0; i < window.tokens.size(); ++i) result.timestamps.push_back(static_cast<int>(i));
    }
    result.confidences = window.confidences;
    if (result.confidences.empty()) result.confidences.assign(window.tokens.size(), 0.95f);
    result.droppedPreviousTokens = window.dropped;
    result.encoderSequenceLength = static_cast<int>(samples.size() / 1280);
    return result;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, ScriptedWindow> scripts_;
  std::set<int> failing_;
  bool failAll_ = false;
  int held_ = 0;
  bool holding_ = false;
  std::vector<RecordedWindow> windows_;
};

// Rescoring that returns `output` for every window (none when unset) and records its calls.
class ScriptedRescoring : public SlidingWindowVocabularyRescoring {
 public:
  struct Call {
    std::string text;
    std::vector<TokenTiming> timings;
    std::size_t samples = 0;
  };
  std::optional<SlidingWindowRescoreOutput> output;
  // Replaces every occurrence of `from` in the window text by `to` when set.
  std::optional<std::pair<std::string, std::string>> replace;

  std::optional<SlidingWindowRescoreOutput> rescore(const std::string& text,
                                                    const std::vector<TokenTiming>& timings,
                                                    const std::vector<float>& audio) override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({text, timings, audio.size()});
    }
    if (replace) {
      std::string changed = text;
      for (std::size_t at = changed.find(replace->first); at != std::string::npos;
           at = changed.find(replace->first, at + replace->second.size())) {
        changed.replace(at, replace->first.size(), replace->second);
      }
      if (changed == text) return std::nullopt;
      return SlidingWindowRescoreOutput{
          changed, {RescoringResult{replace->first, 0.1f, replace->second, 0.9f, true, "scripted"}}, true, {replace->second}};
    }
    return output;
  }
  int termCount() const override { return 12; }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

inline std::shared_ptr<platform::AVAudioPCMBuffer> bufferOf(const float* samples, std::size_t count,
                                                            double rate = 16000, int channels = 1) {
  const auto format = *platform::AVAudioFormat::make(platform::AVAudioCommonFormat::pcmFormatFloat32,
                                                     rate, static_cast<platform::AVAudioChannelCount>(channels), false);
  auto buffer = platform::AVAudioPCMBuffer::make(format, static_cast<platform::AVAudioFrameCount>(count));
  buffer->setFrameLength(static_cast<platform::AVAudioFrameCount>(count));
  for (int channel = 0; channel < channels; ++channel) {
    std::copy_n(samples, count, buffer->floatChannelData()[channel]);
  }
  return buffer;
}

// Samples whose value is their index, so a window's samples say where they came from.
inline std::vector<float> indexAudio(std::size_t count) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<float>(i);
  return samples;
}

// Streams `audio` in buffers of `size` samples (the last one shorter).
inline void streamInBuffers(SlidingWindowAsrManager& manager, const std::vector<float>& audio,
                            std::size_t size) {
  for (std::size_t at = 0; at < audio.size(); at += size) {
    manager.streamAudio(bufferOf(audio.data() + at, std::min(size, audio.size() - at)));
  }
}

template <class Stream>
auto drain(Stream& stream) {
  std::vector<std::decay_t<decltype(*stream.next())>> values;
  while (auto value = stream.next()) values.push_back(std::move(*value));
  return values;
}

}  // namespace sonarelle::testing
