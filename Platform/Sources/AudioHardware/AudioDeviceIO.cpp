/*
 * Forwards the four IO proc calls to the SimulatedSystemAudio of the shared
 * AudioHardwareSimulation, which holds the registrations, and returns its status unchanged.
 */
#include "AudioHardware/AudioDeviceIO.h"

#include "AudioHardware/AudioHardwareSimulation.h"
#include "AudioHardware/SimulatedSystemAudio.h"

namespace platform {

OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* outIOProcID,
                                            AudioObjectID device, DispatchQueue* queue,
                                            AudioDeviceIOBlock block) {
  // Checked first because the new ID could not be handed back: with a null pointer no registration
  // is made and the block is dropped.
  if (!outIOProcID) return kAudioHardwareIllegalOperationError;
  return AudioHardwareSimulation::shared().systemAudio().createIOProc(device, queue,
                                                                      std::move(block), outIOProcID);
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID ioProcID) {
  return AudioHardwareSimulation::shared().systemAudio().destroyIOProc(device, ioProcID);
}

OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID ioProcID) {
  return AudioHardwareSimulation::shared().systemAudio().startDevice(device, ioProcID);
}

OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID ioProcID) {
  return AudioHardwareSimulation::shared().systemAudio().stopDevice(device, ioProcID);
}

}  // namespace platform
