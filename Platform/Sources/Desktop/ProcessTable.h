// The kernel's process table, read for parent process ids (what sysctl's KERN_PROC_PID record
// tells). In the simulated desktop the parents are those the scenario gives its applications.
#pragma once

#include <sys/types.h>

#include <optional>

namespace platform::ProcessTable {

// The parent process id of `pid`, or nothing when the table has no record of it.
std::optional<pid_t> parentProcessIdentifier(pid_t pid);

}  // namespace platform::ProcessTable
