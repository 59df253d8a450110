/*
 * Turns the step at which a system-audio start failed, together with that step's status number,
 * into an error with a readable description.
 */
#include "AudioCapture/SystemAudioListenerError.h"

namespace sablewick {

// The kind's position in the enum doubles as the numeric error code: failedToCreateIOProc is
// third, so its code is 2. Inserting a kind before others shifts their codes.
SystemAudioListenerError::SystemAudioListenerError(Kind kind, platform::OSStatus status)
    : platform::Error("AudioCapture.SystemAudioListenerError", static_cast<long>(kind)),
      kind_(kind),
      status_(status) {}

std::string SystemAudioListenerError::errorDescription() const {
  const std::string status = std::to_string(status_);
  switch (kind_) {
    case Kind::failedToCreateProcessTap: return "Failed to create process tap: " + status;
    case Kind::failedToCreateAggregateDevice: return "Failed to create aggregate device: " + status;
    case Kind::failedToCreateIOProc: return "Failed to create IO proc: " + status;
    case Kind::failedToStartDevice: return "Failed to start device: " + status;
    // From here on the text leaves the status out, because these kinds carry none.
    case Kind::failedToGetTapStreamDescription: return "Failed to get tap stream description";
    case Kind::failedToCreateAudioFormat: return "Failed to create audio format";
    case Kind::failedToCreateTargetFormat: return "Failed to create target format";
    case Kind::failedToCreateConverter: return "Failed to create audio converter";
  }
  return {};
}

std::shared_ptr<const platform::Error> SystemAudioListenerError::clone() const {
  // Copies the whole derived object, so kind and status survive behind the base pointer.
  return std::make_shared<SystemAudioListenerError>(*this);
}

}  // namespace sablewick
