/*
 * Looks up the single argument after the program path in a list of complete origins; an empty list
 * refuses every caller.
 */
#include "OriginValidator.h"

#include <algorithm>

#include "NativeHostIdentity.h"

namespace sablewick::OriginValidator {

bool isAllowed(const std::vector<std::string>& arguments) {
  return isAllowed(arguments, NativeHostIdentity::allowedOrigins());
}

bool isAllowed(const std::vector<std::string>& arguments,
               const std::vector<std::string>& allowedOrigins) {
  // Checked first, so that arguments[1] exists below.
  if (arguments.size() != 2) return false;
  return std::find(allowedOrigins.begin(), allowedOrigins.end(), arguments[1]) !=
         allowedOrigins.end();
}

}  // namespace sablewick::OriginValidator
