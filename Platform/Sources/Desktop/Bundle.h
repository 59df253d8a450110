// An application bundle on disk and its information dictionary ("CFBundleShortVersionString",
// ...). In the simulated desktop the bundles are the scenario's, found by path.
#pragma once

#include <optional>
#include <string_view>

#include "Desktop/PropertyList.h"
#include "Foundation/URL.h"

namespace platform {

class Bundle {
 public:
  // The bundle at `url`, or nothing when none can be opened there.
  static std::optional<Bundle> withURL(const URL& url);

  // The value of `key` in the bundle's localized information dictionary when that has one, else
  // in its information dictionary; nothing when neither has it.
  std::optional<PropertyList> objectForInfoDictionaryKey(std::string_view key) const;

 private:
  friend class SimulatedDesktop;
  Bundle(PropertyList::Dictionary info, PropertyList::Dictionary localizedInfo)
      : info_(std::move(info)), localizedInfo_(std::move(localizedInfo)) {}

  PropertyList::Dictionary info_;
  PropertyList::Dictionary localizedInfo_;
};

}  // namespace platform
