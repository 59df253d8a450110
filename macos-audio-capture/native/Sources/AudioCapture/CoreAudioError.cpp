/*
 * Builds the errors thrown for failed property reads and turns them into text. The named
 * constructors fill the fields their kind has no use for with zeros, so the description reads only
 * the fields that belong to the kind.
 */
#include "AudioCapture/CoreAudioError.h"

#include "AudioCapture/CoreAudioProperties.h"

namespace sablewick {

// The kind's position in the enum is also the number passed to the base class, so failedToReadData
// passes 1; reordering the enumerators would change those numbers.
CoreAudioError::CoreAudioError(Kind kind, platform::AudioObjectPropertyAddress address,
                               platform::OSStatus status, std::int32_t pid)
    : platform::Error("AudioCapture.CoreAudioError", static_cast<long>(kind)),
      kind_(kind),
      address_(address),
      status_(status),
      pid_(pid) {}

CoreAudioError CoreAudioError::failedToReadDataSize(
    const platform::AudioObjectPropertyAddress& address, platform::OSStatus status) {
  return CoreAudioError(Kind::failedToReadDataSize, address, status, 0);
}

CoreAudioError CoreAudioError::failedToReadData(const platform::AudioObjectPropertyAddress& address,
                                                platform::OSStatus status) {
  return CoreAudioError(Kind::failedToReadData, address, status, 0);
}

CoreAudioError CoreAudioError::invalidProcessIdentifier(std::int32_t pid) {
  return CoreAudioError(Kind::invalidProcessIdentifier, {}, 0, pid);
}

CoreAudioError CoreAudioError::onlySupportedForSystemObject() {
  return CoreAudioError(Kind::onlySupportedForSystemObject, {}, 0, 0);
}

std::string CoreAudioError::errorDescription() const {
  switch (kind_) {
    case Kind::failedToReadDataSize:
      return "Error reading data size for " + CoreAudio::describe(address_) + ": " +
             std::to_string(status_);
    case Kind::failedToReadData:
      return "Error reading data for " + CoreAudio::describe(address_) + ": " +
             std::to_string(status_);
    case Kind::invalidProcessIdentifier:
      return "Invalid process identifier: " + std::to_string(pid_);
    case Kind::onlySupportedForSystemObject:
      return "Only supported for the system object.";
  }
  // Reached only if the kind holds a value outside the enum.
  return {};
}

// Copies the object as its full type, so a holder of the base pointer still gets the description
// with address and status.
std::shared_ptr<const platform::Error> CoreAudioError::clone() const {
  return std::make_shared<CoreAudioError>(*this);
}

}  // namespace sablewick
