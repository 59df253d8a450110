// SystemAudioListenerError is what a system-audio capture that cannot start throws; its
// description becomes the message of the engine's "SYSTEM_AUDIO_FAILED" event.
#pragma once

#include <memory>
#include <string>

#include "AudioHardware/AudioHardwareTypes.h"
#include "Foundation/Error.h"

namespace sablewick {

class SystemAudioListenerError : public platform::Error {
 public:
  enum class Kind {
    failedToCreateProcessTap,
    failedToCreateAggregateDevice,
    failedToCreateIOProc,
    failedToStartDevice,
    failedToGetTapStreamDescription,
    failedToCreateAudioFormat,
    failedToCreateTargetFormat,
    failedToCreateConverter,
  };

  // `status` is used by the first four kinds only.
  SystemAudioListenerError(Kind kind, platform::OSStatus status = 0);

  Kind kind() const { return kind_; }
  platform::OSStatus status() const { return status_; }

  // For example "Failed to create aggregate device: -50".
  std::string errorDescription() const override;
  std::shared_ptr<const platform::Error> clone() const override;

 private:
  Kind kind_;
  platform::OSStatus status_;
};

}  // namespace sablewick
