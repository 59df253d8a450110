// AudioDevice is one entry of the engine's input device list.
#pragma once

#include <string>

namespace sablewick {

struct AudioDevice {
  std::string id;  // the device's hardware UID
  std::string name;
  bool isDefault = false;  // the system's default input device
  bool isInput = false;    // true for every device of the input list

  friend bool operator==(const AudioDevice&, const AudioDevice&) = default;
};

}  // namespace sablewick
