// The Input device list as the engine hands it out: a compact JSON array of objects with "id",
// "name" and "isDefault", in the order of the device list, written as the platform's JSON
// writer writes it without options ("/" as "\/").
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "AudioCapture/AudioDevice.h"

namespace sablewick {

// Nothing when the list cannot be written, such as a name that is not UTF-8.
std::optional<std::string> inputDeviceListJSON(const std::vector<AudioDevice>& devices);

}  // namespace sablewick
