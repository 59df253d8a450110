// SystemInfo describes the host in one line for the logs, so that every log containing a model
// load also names the machine it ran on, and reads the process's memory use. Everything here is
// free of shared state except logOnce, and may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Shared/AppLogger.h"

namespace sonarelle::SystemInfo {

// The whole text of a host file such as "/proc/cpuinfo", or nothing when it cannot be read.
using HostFileReader = std::function<std::optional<std::string>(const std::string& path)>;

// Reads the real file.
std::optional<std::string> readHostFile(const std::string& path);

// The host line, for example
//   macOS Version 26.0 (Build 6.1.0-18-amd64), arch=x86_64, chip=AMD EPYC 7B13, cores=8/8,
//   mem=31.35 GB, rosetta=false
// with the OS version setting, the architecture this program is built for, the processor's
// model name ("model name" of /proc/cpuinfo, else the machine's DMI product name, else
// "UnknownChip"), the processors online and configured, and the physical memory. There is no
// translation layer on Linux, so rosetta is always false. It contains no newline.
std::string summary(const HostFileReader& readFile = readHostFile);

// Logs "Host environment: " + summary() at info level through `logger`, the first time any
// caller in the process gets here; every later call does nothing.
void logOnce(const AppLogger& logger);

// Fixed by the processor the program is built for.
#if defined(__aarch64__)
inline constexpr bool isAppleSilicon = true;
#else
inline constexpr bool isAppleSilicon = false;
#endif
#if defined(__x86_64__)
inline constexpr bool isIntelMac = true;
#else
inline constexpr bool isIntelMac = false;
#endif

// Bytes of the process's memory, read from /proc/self/status; nothing when it cannot be
// read. Resident is VmRSS, its peak VmHWM; the footprint is the memory only this process
// holds (RssAnon + RssShmem). Linux keeps no peak of that, so the peak footprint is the peak
// resident size, which bounds it from above.
std::optional<std::uint64_t> currentResidentMemoryBytes();
std::optional<std::uint64_t> peakResidentMemoryBytes();
std::optional<std::uint64_t> currentPhysicalFootprintBytes();
std::optional<std::uint64_t> peakPhysicalFootprintBytes();

}  // namespace sonarelle::SystemInfo
