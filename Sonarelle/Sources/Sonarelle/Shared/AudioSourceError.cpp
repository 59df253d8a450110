/*
 * Builds the sample-source error and its texts. Both factory functions go through the private
 * constructor, so domain and code 0 stay the same and only the message differs.
 */
#include "Shared/AudioSourceError.h"

#include "Foundation/UnicodeText.h"

namespace sonarelle {

AudioSourceError::AudioSourceError(std::string message)
    : Error("Sonarelle.AudioSourceError", 0), message_(std::move(message)) {}

AudioSourceError AudioSourceError::processingFailed(std::string message) {
  return AudioSourceError(std::move(message));
}

AudioSourceError AudioSourceError::failedToAllocateBuffer(const std::string& name,
                                                          std::int64_t requestedFrames) {
  return AudioSourceError("Failed to allocate " + platform::UnicodeText::lowercased(name) +
                          " buffer (" + std::to_string(requestedFrames) + " frames)");
}

std::string AudioSourceError::errorDescription() const { return "Processing failed: " + message_; }

// Copies the concrete object, so an error held through its base type keeps its message.
std::shared_ptr<const platform::Error> AudioSourceError::clone() const {
  return std::make_shared<AudioSourceError>(*this);
}

}  // namespace sonarelle
