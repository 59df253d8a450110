// AXError is the result code of every accessibility call. Callers in this system treat any
// failure as the attribute or element being absent; the codes matter to the simulated desktop's
// scenarios, which name them to make a read, an action or a registration fail.
#pragma once

#include <optional>
#include <string_view>

namespace platform {

enum class AXError {
  success,
  failure,
  illegalArgument,
  invalidUIElement,
  invalidUIElementObserver,
  cannotComplete,  // also what a read that runs into the messaging time-out gives
  attributeUnsupported,
  actionUnsupported,
  notificationUnsupported,
  notImplemented,
  notificationAlreadyRegistered,
  notificationNotRegistered,
  apiDisabled,  // the process is not trusted for accessibility
  noValue,
};

// The case named exactly `name` ("cannotComplete"), or none; axErrorName gives the name back.
std::optional<AXError> axErrorNamed(std::string_view name);
std::string_view axErrorName(AXError error);

}  // namespace platform
