// OriginValidator decides from the process arguments whether the browser extension that started
// the host may use it: the browser passes the extension's origin as the only argument.
#pragma once

#include <string>
#include <vector>

namespace sablewick::OriginValidator {

// True when `arguments` (program path first) holds exactly one more entry and it equals,
// case-sensitively and character for character, one of NativeHostIdentity::allowedOrigins().
bool isAllowed(const std::vector<std::string>& arguments);

// The same check against `allowedOrigins`.
bool isAllowed(const std::vector<std::string>& arguments,
               const std::vector<std::string>& allowedOrigins);

}  // namespace sablewick::OriginValidator
