// NativeHostIdentity names the browser extensions that may start the native messaging host.
// The list is build configuration: each executable links one generated definition of
// allowedOrigins() (see sablewick_add_native_host_identity in CMakeLists.txt), and a build that
// configures none allows no extension.
#pragma once

#include <string>
#include <vector>

namespace sablewick::NativeHostIdentity {

// The allowed origins in their configured order, each "chrome-extension://" + the extension's
// 32-letter identifier + "/".
const std::vector<std::string>& allowedOrigins();

// The first allowed origin, or an empty string when the build configures none.
std::string allowedOrigin();

}  // namespace sablewick::NativeHostIdentity
