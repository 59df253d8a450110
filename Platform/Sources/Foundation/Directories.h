// The user's standard directories as this system uses them on Linux. Each is worked out from the
// environment at every call, so tests and hosts that change the variables see the change at once:
//   home                 $HOME, else the password database entry of the user
//   temporary            $TMPDIR, else /tmp
//   application support  $XDG_DATA_HOME, else <home>/.local/share
//   caches               $XDG_CACHE_HOME, else <home>/.cache
// An empty value counts as unset, and so does a relative XDG value (the XDG rule).
#pragma once

#include <filesystem>

namespace platform {

std::filesystem::path homeDirectory();
std::filesystem::path temporaryDirectory();
std::filesystem::path applicationSupportDirectory();
std::filesystem::path cachesDirectory();

}  // namespace platform
