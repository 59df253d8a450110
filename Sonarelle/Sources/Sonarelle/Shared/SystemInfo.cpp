/*
 * Describes the host in one line and reports the process's memory use from the kernel's text
 * files. Chip names and memory figures both come from "key : value" lines found by fieldValue;
 * summary takes its file reader as a parameter, while the memory functions use readHostFile
 * directly. Memory figures are read afresh at each call, and an unavailable one is returned as
 * nothing, not as 0.
 */
#include "Shared/SystemInfo.h"

#include <fstream>
#include <sstream>
#include <string_view>

#include "Foundation/ByteCountFormatter.h"
#include "Foundation/ProcessInfo.h"
#include "Foundation/UnicodeText.h"
#include "Shared/SystemInfoReporter.h"

namespace sonarelle::SystemInfo {

namespace {

#if defined(__aarch64__)
constexpr const char* kArchitecture = "arm64";
#elif defined(__x86_64__)
constexpr const char* kArchitecture = "x86_64";
#else
constexpr const char* kArchitecture = "unknown";
#endif

std::string trimmed(std::string_view text) {
  return platform::UnicodeText::trimmingCharacters(
      text, platform::UnicodeText::CharacterSet::whitespacesAndNewlines);
}

// The value of the first "<key> : value" line, or nothing when there is none.
std::optional<std::string> fieldValue(const std::string& text, std::string_view key) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Splitting at the first colon keeps later colons in the value. Keys are trimmed before the
    // comparison because /proc/cpuinfo pads them with tabs.
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (trimmed(std::string_view(line).substr(0, colon)) != key) continue;
    return trimmed(std::string_view(line).substr(colon + 1));
  }
  return std::nullopt;
}

// The processor's model name, else the machine's, else "UnknownChip"; an empty value counts as
// unavailable. Host files are bytes, so invalid UTF-8 is repaired.
std::string chipName(const HostFileReader& readFile) {
  if (const auto cpuinfo = readFile("/proc/cpuinfo")) {
    const auto model = fieldValue(*cpuinfo, "model name");
    // A missing or empty model name falls through to the machine's product name.
    if (model && !model->empty()) return platform::UnicodeText::decodingUTF8Lossy(*model);
  }
  if (const auto product = readFile("/sys/class/dmi/id/product_name")) {
    const std::string model = trimmed(*product);
    if (!model.empty()) return platform::UnicodeText::decodingUTF8Lossy(model);
  }
  return "UnknownChip";
}

// A "<field>: <n> kB" value of the task's status file, in bytes.
std::optional<std::uint64_t> statusBytes(std::string_view field) {
  const auto status = readHostFile("/proc/self/status");
  if (!status) return std::nullopt;
  const auto value = fieldValue(*status, field);
  if (!value) return std::nullopt;
  std::uint64_t kilobytes = 0;
  std::istringstream number(*value);
  // Extraction stops at the space before the unit, so "1234 kB" reads as 1234 and returns 1234 ×
  // 1024 = 1263616 bytes.
  if (!(number >> kilobytes)) return std::nullopt;
  return kilobytes * 1024;
}

}  // namespace

std::optional<std::string> readHostFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream text;
  // Streaming to the end avoids asking for a size first, which files under /proc report as 0.
  text << file.rdbuf();
  if (file.bad()) return std::nullopt;
  return text.str();
}

std::string summary(const HostFileReader& readFile) {
  const platform::ProcessInfo& info = platform::ProcessInfo::processInfo();
  const auto memory = static_cast<std::int64_t>(info.physicalMemory());
  return "macOS " + info.operatingSystemVersionString() + ", arch=" + kArchitecture +
         ", chip=" + chipName(readFile) + ", cores=" + std::to_string(info.activeProcessorCount()) +
         "/" + std::to_string(info.processorCount()) +
         ", mem=" + platform::ByteCountFormatter::stringFromByteCount(memory) + ", rosetta=false";
}

void logOnce(const AppLogger& logger) { SystemInfoReporter::shared().logOnce(logger); }

std::optional<std::uint64_t> currentResidentMemoryBytes() { return statusBytes("VmRSS"); }

std::optional<std::uint64_t> peakResidentMemoryBytes() { return statusBytes("VmHWM"); }

std::optional<std::uint64_t> currentPhysicalFootprintBytes() {
  // Anonymous and shared memory are added and file-backed pages left out. Each figure comes from
  // its own read of the status file, so the two may be from slightly different moments.
  const auto anonymous = statusBytes("RssAnon");
  const auto shared = statusBytes("RssShmem");
  if (!anonymous || !shared) return std::nullopt;
  return *anonymous + *shared;
}

// The resident peak also counts file-backed pages, so it can be higher than any value
// currentPhysicalFootprintBytes has returned.
std::optional<std::uint64_t> peakPhysicalFootprintBytes() { return peakResidentMemoryBytes(); }

}  // namespace sonarelle::SystemInfo
