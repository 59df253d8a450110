#include "Foundation/ProcessInfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

using platform::OperatingSystemVersion;
using platform::ProcessInfo;

TEST(ProcessInfoTests, OperatingSystemVersionIsASettingThatGatesCompare) {
  ProcessInfo& info = ProcessInfo::processInfo();
  EXPECT_EQ(info.operatingSystemVersion(), (OperatingSystemVersion{26, 0, 0}));
  EXPECT_EQ(info.operatingSystemVersionString().rfind("Version 26.0 (Build ", 0), 0u)
      << info.operatingSystemVersionString();
  EXPECT_EQ(info.operatingSystemVersionString().back(), ')');

  info.setOperatingSystemVersion({14, 2, 0});
  struct Case {
    OperatingSystemVersion gate;
    bool atLeast;
  };
  const Case cases[] = {
      {{13, 0, 0}, true}, {{13, 9, 9}, true}, {{14, 0, 0}, true}, {{14, 2, 0}, true},
      {{14, 2, 1}, false}, {{14, 3, 0}, false}, {{15, 0, 0}, false}, {{27, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.gate.majorVersion) + "." + std::to_string(c.gate.minorVersion) +
                 "." + std::to_string(c.gate.patchVersion));
    EXPECT_EQ(info.isOperatingSystemAtLeast(c.gate), c.atLeast);
  }
  EXPECT_EQ(info.operatingSystemVersionString().rfind("Version 14.2 (Build ", 0), 0u);

  info.setOperatingSystemVersion({14, 2, 1});
  EXPECT_EQ(info.operatingSystemVersionString().rfind("Version 14.2.1 (Build ", 0), 0u);

  info.setOperatingSystemVersion({26, 0, 0});
}

TEST(ProcessInfoTests, DescribesTheHostAndTheProcess) {
  const ProcessInfo& info = ProcessInfo::processInfo();
  EXPECT_GE(info.activeProcessorCount(), 1);
  EXPECT_LE(info.activeProcessorCount(), info.processorCount());
  EXPECT_GT(info.physicalMemory(), 64ull << 20);
  EXPECT_EQ(info.processIdentifier(), getpid());
  EXPECT_EQ(info.processName(), "FoundationTests");
}

TEST(ProcessInfoTests, PhysicalMemoryIsTheHostsUnlessATestSetsIt) {
  ProcessInfo& info = ProcessInfo::processInfo();
  const std::uint64_t host = info.physicalMemory();
  info.setPhysicalMemory(8ull << 30);
  EXPECT_EQ(info.physicalMemory(), 8ull << 30);
  info.setPhysicalMemory(0);
  EXPECT_EQ(info.physicalMemory(), 0u);
  info.setPhysicalMemory(std::nullopt);
  EXPECT_EQ(info.physicalMemory(), host);
}

}  // namespace
