// Property access on the objects of the simulated audio hardware: the system object
// (kAudioObjectSystemObject) and the devices, each answering the properties listed in
// CoreAudioTypes.h. Reading a property is two calls: the data size, then the data into a buffer
// of that size. String properties hand out a CFStringRef that belongs to the caller.
//
// Listeners are called on the hardware's notification thread, one call per change, with the
// changed address. Once AudioObjectRemovePropertyListener has returned, the listener is not
// running and is not called again (unless it removes itself from inside a call).
#pragma once

#include <cstdint>

#include "AudioHardware/AudioHardwareTypes.h"

namespace platform {

// Unknown objects answer kAudioHardwareBadObjectError and unknown properties
// kAudioHardwareUnknownPropertyError. Qualifiers are not used by any simulated property.
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID objectID,
                                        const AudioObjectPropertyAddress* address,
                                        std::uint32_t qualifierDataSize, const void* qualifierData,
                                        std::uint32_t* outDataSize);
// `*ioDataSize` holds the room at `outData` and receives the bytes written.
OSStatus AudioObjectGetPropertyData(AudioObjectID objectID,
                                    const AudioObjectPropertyAddress* address,
                                    std::uint32_t qualifierDataSize, const void* qualifierData,
                                    std::uint32_t* ioDataSize, void* outData);
OSStatus AudioObjectAddPropertyListener(AudioObjectID objectID,
                                        const AudioObjectPropertyAddress* address,
                                        AudioObjectPropertyListenerProc listener, void* clientData);
// Removes one registration with the same object, address, listener and client data; one that
// was never added is refused with kAudioHardwareIllegalOperationError.
OSStatus AudioObjectRemovePropertyListener(AudioObjectID objectID,
                                           const AudioObjectPropertyAddress* address,
                                           AudioObjectPropertyListenerProc listener,
                                           void* clientData);

}  // namespace platform
