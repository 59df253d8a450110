/*
 * Checks the one-line host description, its logging once per process and the memory readings of
 * the running process. Chip names come from an in-memory map in place of the real /proc and /sys
 * files, while version, cores and memory are taken from the live ProcessInfo to build the expected
 * text. Some state is process-wide: one test changes the system version and sets it again, and
 * another uses up the single host line.
 */
#include "Shared/SystemInfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Foundation/ByteCountFormatter.h"
#include "Foundation/ProcessInfo.h"
#include "Logging/LogCapture.h"
#include "MachTaskSelfWrapper/MachTaskSelf.h"
#include "StreamCapture.h"

namespace {

using platform::LogCapture;
using platform::OSLogType;
using platform::ProcessInfo;
using sonarelle::AppLogger;
namespace SystemInfo = sonarelle::SystemInfo;

// A path missing from the map reads as nullopt, which stands for a file that is not there. The map
// is moved into the closure, so the reader owns its contents and does not depend on the caller's
// argument.
SystemInfo::HostFileReader fakeHost(std::map<std::string, std::string> files) {
  return [files = std::move(files)](const std::string& path) -> std::optional<std::string> {
    const auto found = files.find(path);
    if (found == files.end()) return std::nullopt;
    return found->second;
  };
}

#if defined(__x86_64__)
constexpr const char* kArchitecture = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArchitecture = "arm64";
#endif

TEST(SystemInfoTests, SummaryDescribesTheHostInOneLine) {
  const ProcessInfo& info = ProcessInfo::processInfo();
  // The second processor has another model name, so the summary must take the first one it meets.
  const std::string line = SystemInfo::summary(
      fakeHost({{"/proc/cpuinfo", "processor\t: 0\nvendor_id\t: Test\nmodel name\t: Test CPU 9000 "
                                  "@ 3.00GHz\nflags\t\t: fpu\n\nprocessor\t: 1\nmodel name\t: Other\n"}}));
  const std::string expectedTail =
      ", arch=" + std::string(kArchitecture) + ", chip=Test CPU 9000 @ 3.00GHz, cores=" +
      std::to_string(info.activeProcessorCount()) + "/" + std::to_string(info.processorCount()) +
      ", mem=" +
      platform::ByteCountFormatter::stringFromByteCount(
          static_cast<std::int64_t>(info.physicalMemory())) +
      ", rosetta=false";
  const std::string expectedHead = "macOS " + info.operatingSystemVersionString();
  EXPECT_EQ(line, expectedHead + expectedTail);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(line.rfind("macOS Version 26.0 (Build ", 0), 0u) << line;
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

// The chip comes from "model name" in cpuinfo, then from the product name, then falls to
// "UnknownChip". An empty value counts as a missing one, and the newline that ends a file is
// dropped: "Board X1\n" gives "Board X1".
TEST(SystemInfoTests, ChipFallsBackToTheMachineModelThenUnknown) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    const char* chip;
  };
  const std::string armCpuinfo = "processor\t: 0\nBogoMIPS\t: 48.00\nCPU implementer\t: 0x41\n";
  const Case cases[] = {
      {"model name", {{"/proc/cpuinfo", "model name\t: AMD EPYC 7B13\n"}}, "AMD EPYC 7B13"},
      {"invalid UTF-8", {{"/proc/cpuinfo", "model name\t: Bad\xff CPU\n"}}, "Bad\uFFFD CPU"},
      {"no model name",
       {{"/proc/cpuinfo", armCpuinfo}, {"/sys/class/dmi/id/product_name", "Board X1\n"}},
       "Board X1"},
      {"empty model name",
       {{"/proc/cpuinfo", "model name\t:\n"}, {"/sys/class/dmi/id/product_name", "Board X2"}},
       "Board X2"},
      {"empty product name",
       {{"/proc/cpuinfo", armCpuinfo}, {"/sys/class/dmi/id/product_name", "\n"}},
       "UnknownChip"},
      {"no files", {}, "UnknownChip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = SystemInfo::summary(fakeHost(c.files));
    // Matching up to ", cores=" pins the end of the chip text too, so a stray newline or leftover
    // characters would fail.
    EXPECT_NE(line.find(", chip=" + std::string(c.chip) + ", cores="), std::string::npos) << line;
  }
}

TEST(SystemInfoTests, SummaryFollowsTheOperatingSystemVersionSetting) {
  ProcessInfo::processInfo().setOperatingSystemVersion({14, 5, 0});
  const std::string line = SystemInfo::summary();
  // The setting is shared by the whole process, and the first test expects version 26.0, so it is
  // set again as soon as the line has been taken.
  ProcessInfo::processInfo().setOperatingSystemVersion({26, 0, 0});
  EXPECT_EQ(line.rfind("macOS Version 14.5 (Build ", 0), 0u) << line;
}

// The only test in this executable that touches the process-wide reporter: the host line can
// be logged once per process.
TEST(SystemInfoTests, LogOnceFromManyThreadsLogsOneLine) {
  LogCapture capture;
  sonarelle::testing::StreamCapture standardError(STDERR_FILENO);
  std::vector<std::thread> loaders;
  for (int i = 0; i < 16; ++i) {
    // `i` is captured by value because the loop may have moved on by the time the thread runs.
    loaders.emplace_back([i] {
      const AppLogger logger("Loader" + std::to_string(i));
      SystemInfo::logOnce(logger);
      logger.debug("loaded");
    });
  }
  for (std::thread& loader : loaders) loader.join();
  // By now the line has been logged, so this call must add nothing; a record from "Late" would
  // fail the category check below.
  SystemInfo::logOnce(AppLogger("Late"));

  int hostLines = 0;
  for (const platform::LogRecord& record : capture.records()) {
    if (record.message.rfind("Host environment: ", 0) != 0) continue;
    ++hostLines;
    EXPECT_EQ(record.type, OSLogType::info);
    EXPECT_EQ(record.category.rfind("Loader", 0), 0u) << record.category;
    EXPECT_EQ(record.message, "Host environment: " + SystemInfo::summary());
  }
  EXPECT_EQ(hostLines, 1);
  // Sixteen "loaded" messages and one host line make 17, so no other record may slip in.
  EXPECT_EQ(capture.records().size(), 17u);
  EXPECT_EQ(standardError.take(), "");
}

TEST(SystemInfoTests, MemoryReadersReportTheProcess) {
  // Filling with 1 writes to the pages, so they count as memory in use; 8 << 20 is 8,388,608
  // bytes.
  const std::vector<char> touched(8 << 20, 1);  // 8 MB of this process's own memory
  // Each current value is read before its peak. Memory that grows between the two calls can then
  // only raise the peak, and the comparisons below still hold.
  const auto resident = SystemInfo::currentResidentMemoryBytes();
  const auto peakResident = SystemInfo::peakResidentMemoryBytes();
  const auto footprint = SystemInfo::currentPhysicalFootprintBytes();
  const auto peakFootprint = SystemInfo::peakPhysicalFootprintBytes();
  // The checks below dereference all four optionals, so the test must stop here if one is empty.
  ASSERT_TRUE(resident && peakResident && footprint && peakFootprint);
  EXPECT_GE(*footprint, touched.size());
  EXPECT_LE(*footprint, *resident);
  EXPECT_LE(*resident, *peakResident);
  EXPECT_LE(*footprint, *peakFootprint);
  EXPECT_EQ(*resident % 1024, 0u);
}

TEST(SystemInfoTests, TaskPortNamesTheProcess) {
  EXPECT_EQ(get_current_task_port(), static_cast<unsigned int>(getpid()));
  // Both flags may be false; only both being true at once is ruled out.
  EXPECT_FALSE(SystemInfo::isAppleSilicon && SystemInfo::isIntelMac);
}

}  // namespace
