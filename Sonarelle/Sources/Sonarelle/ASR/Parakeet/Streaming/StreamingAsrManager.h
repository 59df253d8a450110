// StreamingAsrManager is the interface of the streaming recognition engines, which the model
// catalogue creates and the sliding-window session drives; the three providers are optional
// extensions an engine may also implement. Every engine is an actor: its operations run one at a
// time, and a caller waits for one processing call before issuing the next.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {
class AVAudioPCMBuffer;
}

namespace sonarelle {

class StreamingAsrManager {
 public:
  // Receives the whole transcript since the last reset or finish; called from any thread.
  using PartialTranscriptCallback = std::function<void(const std::string& transcript)>;

  virtual ~StreamingAsrManager() = default;

  // A readable name of the engine.
  virtual std::string displayName() const = 0;
  // Downloads where needed and loads the engine's models with its own configuration.
  virtual void loadModels() = 0;
  // Converts a buffer of any format and buffers its samples; runs no model.
  virtual void appendAudio(const platform::AVAudioPCMBuffer& buffer) = 0;
  // Runs the engine over the audio buffered so far.
  virtual void processBufferedAudio() = 0;
  // Processes what is left and returns the final transcript.
  virtual std::string finish() = 0;
  // Clears audio, tokens and model state for a new stream; the models stay loaded.
  virtual void reset() = 0;
  // Releases the engine's models and state.
  virtual void cleanup() noexcept = 0;
  virtual void setPartialTranscriptCallback(PartialTranscriptCallback callback) = 0;
  virtual std::string getPartialTranscript() const = 0;
};

class StreamingAsrTokenTimestampProvider {
 public:
  virtual ~StreamingAsrTokenTimestampProvider() = default;
  // One time in milliseconds per emitted token.
  virtual std::vector<std::int64_t> getTokenTimestampsMs() const = 0;
};

class StreamingAsrRawTokenProvider {
 public:
  virtual ~StreamingAsrRawTokenProvider() = default;
  // The raw piece of each emitted token.
  virtual std::vector<std::string> getRawTokenStrings() const = 0;
};

class StreamingAsrEouProvider {
 public:
  virtual ~StreamingAsrEouProvider() = default;
  // The times in milliseconds of the detected ends of utterance.
  virtual std::vector<std::int64_t> getEouTimestampsMs() const = 0;
};

}  // namespace sonarelle
