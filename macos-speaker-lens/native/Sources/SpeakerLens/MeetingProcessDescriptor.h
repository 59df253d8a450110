// MeetingProcessDescriptor is one running application as the live surface source sees it, used
// to find the process that renders a meeting among the source application's ancestors.
#pragma once

#include <cstdint>
#include <string>

namespace sablewick {

struct MeetingProcessDescriptor {
  std::int32_t processIdentifier = 0;
  // 0 when unknown.
  std::int32_t parentProcessIdentifier = 0;
  std::string bundleIdentifier;
  // The bundle's short version string; empty when unknown.
  std::string version;

  friend bool operator==(const MeetingProcessDescriptor&,
                         const MeetingProcessDescriptor&) = default;
};

}  // namespace sablewick
