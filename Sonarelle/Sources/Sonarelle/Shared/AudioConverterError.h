// AudioConverterError is what AudioConverter throws when a conversion cannot be set up or the
// platform converter fails. Each kind has a fixed description.
#pragma once

#include <cstdint>
#include <memory>

#include "Foundation/Error.h"

namespace sonarelle {

class AudioConverterError : public platform::Error {
 public:
  enum class Kind {
    conversionFailed,           // underlyingError: the platform's error, or none
    sampleBufferCopyFailed,     // status: the platform's status code
    failedToCreateConverter,
    failedToCreateBuffer,
    sampleBufferFormatMissing,
    failedToCreateSourceFormat,
  };

  static AudioConverterError conversionFailed(std::shared_ptr<const platform::Error> error);
  static AudioConverterError sampleBufferCopyFailed(std::int32_t status);
  explicit AudioConverterError(Kind kind);

  Kind kind() const { return kind_; }
  std::int32_t status() const { return status_; }

  // "Audio conversion failed: " + the error's description ("Unknown error" without one),
  // "Failed to copy samples from CMSampleBuffer (status: <n>)", and fixed texts for the others.
  std::string errorDescription() const override;
  std::shared_ptr<const platform::Error> clone() const override;

 private:
  AudioConverterError(Kind kind, std::int32_t status, std::shared_ptr<const platform::Error> error);

  Kind kind_;
  std::int32_t status_ = 0;
};

}  // namespace sonarelle
