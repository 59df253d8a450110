// Reads the "audioHardware" member of a scenario file (docs/scenario-file.md) into a simulation:
// devices with their input signals, the default input and output, and property and listener
// failures. Other top-level members belong to other simulated modules and are ignored.
#pragma once

#include <filesystem>

namespace platform {

class AudioHardwareSimulation;

// Adds what the file describes to `hardware`. Throws platform::Error, naming the file and the
// member at fault, when the file cannot be read or does not follow the format; nothing is added
// then.
void loadAudioHardwareScenario(AudioHardwareSimulation& hardware,
                               const std::filesystem::path& path);

}  // namespace platform
