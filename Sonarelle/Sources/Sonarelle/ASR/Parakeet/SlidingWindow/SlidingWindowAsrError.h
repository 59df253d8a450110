// SlidingWindowAsrError is the error of the sliding-window recogniser: a stream that exists
// already, a buffer or a window that failed (wrapping the error underneath), a configuration it
// refuses, missing models and a full buffer.
#pragma once

#include <memory>
#include <string>

#include "Foundation/Error.h"
#include "Shared/AudioSource.h"

namespace sonarelle {

class SlidingWindowAsrError : public platform::Error {
 public:
  enum class Kind {
    streamAlreadyExists,          // source
    audioBufferProcessingFailed,  // underlying error
    audioConversionFailed,        // underlying error
    modelProcessingFailed,        // underlying error
    invalidConfiguration,         // message
    modelsNotLoaded,
    bufferOverflow,
  };

  static SlidingWindowAsrError streamAlreadyExists(AudioSource source);
  static SlidingWindowAsrError audioBufferProcessingFailed(std::shared_ptr<const platform::Error> error);
  static SlidingWindowAsrError audioConversionFailed(std::shared_ptr<const platform::Error> error);
  static SlidingWindowAsrError modelProcessingFailed(std::shared_ptr<const platform::Error> error);
  static SlidingWindowAsrError invalidConfiguration(std::string message);
  static SlidingWindowAsrError modelsNotLoaded();
  static SlidingWindowAsrError bufferOverflow();

  Kind kind() const { return kind_; }
  AudioSource source() const { return source_; }
  const std::string& message() const { return message_; }

  std::string errorDescription() const override;
  std::shared_ptr<const platform::Error> clone() const override;

 private:
  SlidingWindowAsrError(Kind kind, AudioSource source, std::string message,
                        std::shared_ptr<const platform::Error> error);

  Kind kind_;
  AudioSource source_;
  std::string message_;
};

// "microphone" or "system".
const char* audioSourceName(AudioSource source);

}  // namespace sonarelle
