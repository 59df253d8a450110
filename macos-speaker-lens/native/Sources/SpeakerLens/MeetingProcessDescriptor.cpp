/*
 * Climbs from a process through its recorded parents to the first one with the wanted bundle, and
 * yields that process only if its version is known.
 */
#include "SpeakerLens/MeetingProcessDescriptor.h"

#include <map>
#include <set>

namespace sablewick {
namespace {

std::optional<MeetingProcessDescriptor> withVersion(const MeetingProcessDescriptor& process) {
  if (process.version.empty()) return std::nullopt;
  return process;
}

}  // namespace

std::optional<MeetingProcessDescriptor> resolveMeetingEngineProcess(
    const MeetingProcessDescriptor& source, std::string_view engineBundleId,
    const std::vector<MeetingProcessDescriptor>& processes) {
  if (source.bundleIdentifier == engineBundleId) return withVersion(source);
  std::map<std::int32_t, const MeetingProcessDescriptor*> byIdentifier;
  // emplace keeps the first entry when two share a pid. The map points into `processes`, so it
  // must not outlive this call.
  for (const auto& process : processes) byIdentifier.emplace(process.processIdentifier, &process);

  std::set<std::int32_t> visited;
  std::int32_t current = source.parentProcessIdentifier;
  // Below 2: 0 is an unknown parent and 1 the system's first process; neither renders a meeting.
  while (current >= 2 && visited.insert(current).second) {
    auto found = byIdentifier.find(current);
    if (found == byIdentifier.end()) return std::nullopt;
    const MeetingProcessDescriptor& ancestor = *found->second;
    // The nearest match decides: if it has no version the result is nothing, and no higher
    // ancestor is tried.
    if (ancestor.bundleIdentifier == engineBundleId) return withVersion(ancestor);
    current = ancestor.parentProcessIdentifier;
  }
  return std::nullopt;
}

}  // namespace sablewick
