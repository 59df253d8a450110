// The scenario file describes the simulated machine (audio devices, applications, windows, trust)
// to a process under test. SABLEWICK_SCENARIO names it; each simulated module reads its own
// top-level member and ignores the others. docs/scenario-file.md describes the format.
#pragma once

#include <filesystem>
#include <optional>

namespace platform {

inline constexpr const char* kScenarioEnvironmentVariable = "SABLEWICK_SCENARIO";

// The path SABLEWICK_SCENARIO names; nothing when it is unset or empty.
std::optional<std::filesystem::path> scenarioFilePath();

}  // namespace platform
