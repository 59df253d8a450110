/*
 * Forwards the process-tap and aggregate-device calls to the SimulatedSystemAudio of the shared
 * simulation, which keeps the state and produces the statuses; the code here keeps none and
 * refuses only null pointers.
 */
#include "AudioHardware/AudioHardwareTaps.h"

#include "AudioHardware/AudioHardwareSimulation.h"
#include "AudioHardware/SimulatedSystemAudio.h"

namespace platform {

OSStatus AudioHardwareCreateProcessTap(const CATapDescription* description,
                                       AudioObjectID* outTapID) {
  // The description is passed on by reference, so null has to be caught before it is dereferenced.
  if (!description || !outTapID) return kAudioHardwareIllegalOperationError;
  return AudioHardwareSimulation::shared().systemAudio().createProcessTap(*description, outTapID);
}

OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tapID) {
  return AudioHardwareSimulation::shared().systemAudio().destroyProcessTap(tapID);
}

OSStatus AudioHardwareCreateAggregateDevice(const CFDictionary& description,
                                            AudioObjectID* outDeviceID) {
  // The description is already a reference, so the output pointer is the one argument that can be
  // null; its contents are judged by createAggregateDevice.
  if (!outDeviceID) return kAudioHardwareIllegalOperationError;
  return AudioHardwareSimulation::shared().systemAudio().createAggregateDevice(description,
                                                                               outDeviceID);
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID deviceID) {
  return AudioHardwareSimulation::shared().systemAudio().destroyAggregateDevice(deviceID);
}

}  // namespace platform
