// IO procs of the simulated hardware: a block registered on a device runs on the client's serial
// queue once per IO cycle while the device is started for it, with the cycle's input buffer list
// in the device's input format. Only aggregate devices that carry a tap have input.
//
// The hardware dispatches each cycle to the queue and goes on; a cycle already dispatched still
// runs after AudioDeviceStop or AudioDeviceDestroyIOProcID has returned, so a client that frees
// what its block uses waits for its queue first. The buffer list is lent for the call.
#pragma once

#include <functional>

#include "AudioHardware/AudioHardwareTypes.h"

namespace platform {

class DispatchQueue;

struct IOProcRegistration;
using AudioDeviceIOProcID = IOProcRegistration*;

using AudioDeviceIOBlock = std::function<void(
    const AudioTimeStamp* now, const AudioBufferList* inputData, const AudioTimeStamp* inputTime,
    AudioBufferList* outputData, const AudioTimeStamp* outputTime)>;

inline constexpr OSStatus kAudioHardwareNotRunningError =
    static_cast<OSStatus>(fourCharCode("stop"));
inline constexpr OSStatus kAudioDeviceUnsupportedFormatError =
    static_cast<OSStatus>(fourCharCode("!dat"));

// `queue` must outlive the registration. Writes null on failure.
OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* outIOProcID,
                                            AudioObjectID device, DispatchQueue* queue,
                                            AudioDeviceIOBlock block);
// Stops the proc first when it runs.
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID ioProcID);
OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID ioProcID);
// Returns once the hardware dispatches no further cycle for the proc.
OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID ioProcID);

}  // namespace platform
