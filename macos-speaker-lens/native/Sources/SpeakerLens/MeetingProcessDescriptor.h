// MeetingProcessDescriptor is one running application as the live surface source sees it, used
// to find the process that renders a meeting among the source application's ancestors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// resolveMeetingEngineProcess finds the process that renders the meeting of `source`: the source
// itself when its bundle is `engineBundleId`, else the nearest ancestor with that bundle, found
// through the parents recorded in `processes` (a Meet app shim's windows belong to the shim, the
// version that matters is the browser's). None when that process has no version, when the walk
// reaches pid 1 or 0, comes back to a process it saw, or meets a parent that is not in
// `processes`.
std::optional<MeetingProcessDescriptor> resolveMeetingEngineProcess(
    const MeetingProcessDescriptor& source, std::string_view engineBundleId,
    const std::vector<MeetingProcessDescriptor>& processes);

}  // namespace sablewick
