/*
 * Maps AXError cases to their names and back by a linear search of one table, so both directions
 * agree as long as a name and a case each appear once.
 */
#include "Accessibility/AXError.h"

#include <array>
#include <utility>

namespace platform {

namespace {

// Holds one row for each of the 14 enumerators. A new case needs a row and a larger count here;
// without the row axErrorName calls it "failure" and axErrorNamed does not find it.
constexpr std::array<std::pair<std::string_view, AXError>, 14> kNames = {{
    {"success", AXError::success},
    {"failure", AXError::failure},
    {"illegalArgument", AXError::illegalArgument},
    {"invalidUIElement", AXError::invalidUIElement},
    {"invalidUIElementObserver", AXError::invalidUIElementObserver},
    {"cannotComplete", AXError::cannotComplete},
    {"attributeUnsupported", AXError::attributeUnsupported},
    {"actionUnsupported", AXError::actionUnsupported},
    {"notificationUnsupported", AXError::notificationUnsupported},
    {"notImplemented", AXError::notImplemented},
    {"notificationAlreadyRegistered", AXError::notificationAlreadyRegistered},
    {"notificationNotRegistered", AXError::notificationNotRegistered},
    {"apiDisabled", AXError::apiDisabled},
    {"noValue", AXError::noValue},
}};

}  // namespace

std::optional<AXError> axErrorNamed(std::string_view name) {
  for (const auto& [candidate, error] : kNames) {
    if (candidate == name) return error;
  }
  return std::nullopt;
}

std::string_view axErrorName(AXError error) {
  for (const auto& [name, candidate] : kNames) {
    if (candidate == error) return name;
  }
  return "failure";
}

}  // namespace platform
