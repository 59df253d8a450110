/*
 * Answers trust questions from the shared SimulatedAccessibility; the plain check is the one that
 * never prompts.
 */
#include "Accessibility/AXTrust.h"

#include "Accessibility/SimulatedAccessibility.h"

namespace platform {

bool AXIsProcessTrusted() { return SimulatedAccessibility::shared().isTrusted(false); }

bool AXIsProcessTrustedWithOptions(AXTrustedCheckOptions options) {
  return SimulatedAccessibility::shared().isTrusted(options.prompt);
}

}  // namespace platform
