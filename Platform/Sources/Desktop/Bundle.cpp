/*
 * Looks bundles up in the simulated desktop and reads their information dictionaries, trying the
 * localized one first so that its value hides the plain one.
 */
#include "Desktop/Bundle.h"

#include "Desktop/SimulatedDesktop.h"

namespace platform {

std::optional<Bundle> Bundle::withURL(const URL& url) { return SimulatedDesktop::shared().bundleAt(url); }

std::optional<PropertyList> Bundle::objectForInfoDictionaryKey(std::string_view key) const {
  if (auto found = localizedInfo_.find(key); found != localizedInfo_.end()) return found->second;
  if (auto found = info_.find(key); found != info_.end()) return found->second;
  return std::nullopt;
}

}  // namespace platform
