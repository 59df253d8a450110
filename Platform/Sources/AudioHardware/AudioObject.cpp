/*
 * Turns the C-style property and listener calls into calls on the shared simulation, which looks
 * up the objects, applies configured failures and keeps the registrations. The functions here
 * reject null pointers and unpack the address, and they hold no state. The first call in a process
 * may also be what creates and configures the simulation, because each goes through shared().
 */
#include "AudioHardware/AudioObject.h"

#include "AudioHardware/AudioHardwareSimulation.h"

namespace platform {

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID objectID,
                                        const AudioObjectPropertyAddress* address,
                                        std::uint32_t /*qualifierDataSize*/,
                                        const void* /*qualifierData*/, std::uint32_t* outDataSize) {
  if (!address || !outDataSize) return kAudioHardwareIllegalOperationError;
  return AudioHardwareSimulation::shared().propertyDataSize(objectID, *address, outDataSize);
}

OSStatus AudioObjectGetPropertyData(AudioObjectID objectID,
                                    const AudioObjectPropertyAddress* address,
                                    std::uint32_t /*qualifierDataSize*/,
                                    const void* /*qualifierData*/, std::uint32_t* ioDataSize,
                                    void* outData) {
  // A null buffer passes only with a declared room of zero: null with a size of 4 is refused here,
  // while null with 0 goes on to the simulation. The size pointer is tested before it is read.
  if (!address || !ioDataSize || (!outData && *ioDataSize > 0)) {
    return kAudioHardwareIllegalOperationError;
  }
  return AudioHardwareSimulation::shared().propertyData(objectID, *address, ioDataSize, outData);
}

OSStatus AudioObjectAddPropertyListener(AudioObjectID objectID,
                                        const AudioObjectPropertyAddress* address,
                                        AudioObjectPropertyListenerProc listener,
                                        void* clientData) {
  if (!address) return kAudioHardwareIllegalOperationError;
  // The address is copied into the registration, so the caller's struct may go away after the
  // call. The client data is kept as a bare pointer and has to stay valid until the listener is
  // removed.
  return AudioHardwareSimulation::shared().addListener({objectID, *address, listener, clientData});
}

OSStatus AudioObjectRemovePropertyListener(AudioObjectID objectID,
                                           const AudioObjectPropertyAddress* address,
                                           AudioObjectPropertyListenerProc listener,
                                           void* clientData) {
  if (!address) return kAudioHardwareIllegalOperationError;
  return AudioHardwareSimulation::shared().removeListener(
      {objectID, *address, listener, clientData});
}

}  // namespace platform
