/*
 * Looks parents up among the scenario's applications, so other process ids give nothing.
 */
#include "Desktop/ProcessTable.h"

#include "Desktop/SimulatedDesktop.h"

namespace platform::ProcessTable {

std::optional<pid_t> parentProcessIdentifier(pid_t pid) {
  return SimulatedDesktop::shared().parentProcessIdentifier(pid);
}

}  // namespace platform::ProcessTable
