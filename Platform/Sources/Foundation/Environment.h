// The process environment, read afresh at every call so that settings which the system reads at
// each use follow changes made while the process runs. Set and unset exist for tests and for
// hosts that configure the toolkit before starting it.
#pragma once

#include <optional>
#include <string>

namespace platform {

// The value of variable `name`, or nothing when it is not set. An empty value is a value: code
// that tests presence alone sees a variable set to "" as present.
std::optional<std::string> environmentValue(const std::string& name);

// Sets variable `name` to `value`, replacing an earlier value.
void setEnvironmentValue(const std::string& name, const std::string& value);

// Removes variable `name`; nothing happens when it is not set.
void unsetEnvironmentValue(const std::string& name);

}  // namespace platform
