// Whether this process is trusted to use accessibility, which the user grants in the system's
// settings. Without trust every accessibility call fails with apiDisabled.
#pragma once

namespace platform {

struct AXTrustedCheckOptions {
  // Ask the system to prompt the user to grant trust when the process lacks it.
  bool prompt = false;
};

bool AXIsProcessTrusted();
// Returns whether the process is trusted; with `prompt` set and no trust, the system prompts the
// user (the simulated desktop counts the prompt). The prompt does not grant trust by itself.
bool AXIsProcessTrustedWithOptions(AXTrustedCheckOptions options);

}  // namespace platform
