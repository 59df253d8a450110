// AudioSourceError is what the sample-source factory throws: one case, processingFailed, with a
// message that says what failed.
#pragma once

#include <cstdint>
#include <string>

#include "Foundation/Error.h"

namespace sonarelle {

class AudioSourceError : public platform::Error {
 public:
  enum class Kind { processingFailed };

  static AudioSourceError processingFailed(std::string message);
  // processingFailed("Failed to allocate " + lower-cased name + " buffer (" + frames + " frames)").
  static AudioSourceError failedToAllocateBuffer(const std::string& name, std::int64_t requestedFrames);

  Kind kind() const { return Kind::processingFailed; }
  const std::string& message() const { return message_; }
  // "Processing failed: " + the message.
  std::string errorDescription() const override;
  std::shared_ptr<const platform::Error> clone() const override;

 private:
  explicit AudioSourceError(std::string message);

  std::string message_;
};

}  // namespace sonarelle
