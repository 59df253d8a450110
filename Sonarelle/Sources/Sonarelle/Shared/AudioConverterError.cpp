/*
 * Builds the errors of AudioConverter and turns them into text. The two factories and the public
 * one-argument constructor go through one private constructor, which hands the domain, a numeric
 * code and any underlying error to the base class and keeps the kind and status here for
 * errorDescription.
 */
#include "Shared/AudioConverterError.h"

namespace sonarelle {

namespace {
constexpr const char* kDomain = "Sonarelle.AudioConverterError";
}

// The kind's position in the enum becomes the base error's code (conversionFailed is 0), so
// reordering the enumerators changes the codes.
AudioConverterError::AudioConverterError(Kind kind, std::int32_t status,
                                         std::shared_ptr<const platform::Error> error)
    : Error(kDomain, static_cast<long>(kind), {}, std::move(error)), kind_(kind), status_(status) {}

AudioConverterError::AudioConverterError(Kind kind) : AudioConverterError(kind, 0, nullptr) {}

AudioConverterError AudioConverterError::conversionFailed(
    std::shared_ptr<const platform::Error> error) {
  return AudioConverterError(Kind::conversionFailed, 0, std::move(error));
}

AudioConverterError AudioConverterError::sampleBufferCopyFailed(std::int32_t status) {
  return AudioConverterError(Kind::sampleBufferCopyFailed, status, nullptr);
}

std::string AudioConverterError::errorDescription() const {
  switch (kind_) {
    case Kind::conversionFailed:
      return "Audio conversion failed: " +
             (underlyingError() ? underlyingError()->localizedDescription() : "Unknown error");
    case Kind::sampleBufferCopyFailed:
      return "Failed to copy samples from CMSampleBuffer (status: " + std::to_string(status_) + ")";
    case Kind::failedToCreateConverter: return "Failed to create audio converter";
    case Kind::failedToCreateBuffer: return "Failed to create conversion buffer";
    case Kind::sampleBufferFormatMissing:
      return "Sample buffer is missing a valid audio format description.";
    case Kind::failedToCreateSourceFormat:
      return "Failed to create a source audio format description for CMSampleBuffer.";
  }
  // Reached only when kind_ holds a value outside the enumerators.
  return {};
}

// Copies the concrete type, so kind and status survive behind the base pointer.
std::shared_ptr<const platform::Error> AudioConverterError::clone() const {
  return std::make_shared<AudioConverterError>(*this);
}

}  // namespace sonarelle
