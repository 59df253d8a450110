// CoreAudioError is what a failed hardware property read throws: the address read and the
// status the hardware answered. The two further cases are part of the error's vocabulary; the
// engine never throws them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "AudioHardware/AudioHardwareTypes.h"
#include "Foundation/Error.h"

namespace sablewick {

class CoreAudioError : public platform::Error {
 public:
  enum class Kind {
    failedToReadDataSize,
    failedToReadData,
    invalidProcessIdentifier,
    onlySupportedForSystemObject,
  };

  static CoreAudioError failedToReadDataSize(const platform::AudioObjectPropertyAddress& address,
                                             platform::OSStatus status);
  static CoreAudioError failedToReadData(const platform::AudioObjectPropertyAddress& address,
                                         platform::OSStatus status);
  static CoreAudioError invalidProcessIdentifier(std::int32_t pid);
  static CoreAudioError onlySupportedForSystemObject();

  Kind kind() const { return kind_; }
  const platform::AudioObjectPropertyAddress& address() const { return address_; }
  platform::OSStatus status() const { return status_; }
  std::int32_t pid() const { return pid_; }

  // For example "Error reading data size for tfmt/glob/main: 2003332927".
  std::string errorDescription() const override;
  std::shared_ptr<const platform::Error> clone() const override;

 private:
  CoreAudioError(Kind kind, platform::AudioObjectPropertyAddress address, platform::OSStatus status,
                 std::int32_t pid);

  Kind kind_;
  platform::AudioObjectPropertyAddress address_;
  platform::OSStatus status_;
  std::int32_t pid_;
};

}  // namespace sablewick
