#include "Foundation/Data.h"

#include <gtest/gtest.h>

#include "Foundation/FileError.h"
#include "Foundation/FileManager.h"
#include "Foundation/FileWriting.h"
#include "TemporaryDirectory.h"

namespace {

using platform::testing::TemporaryDirectory;

TEST(DataTests, MapsLocalFilesAndTheMappingOutlivesTheFile) {
  TemporaryDirectory directory;
  const auto raw = directory / "sonarelle-streaming-1.raw";
  platform::writeFile(raw, std::string(10000, 'a') + "end");

  platform::Data mapped = platform::Data::contentsOf(raw, platform::Data::ReadingOptions::mappedIfSafe);
  platform::Data copy = mapped;
  platform::FileManager::removeItem(raw);
  mapped = platform::Data();

  EXPECT_TRUE(copy.isMapped());
  ASSERT_EQ(copy.size(), 10003u);
  EXPECT_EQ(copy.view().substr(9998), "aaend");
  EXPECT_FALSE(mapped.isMapped());
}

TEST(DataTests, ReadsEmptyFilesAndFilesWithoutASize) {
  TemporaryDirectory directory;
  platform::writeFile(directory / "empty", "");
  EXPECT_TRUE(platform::Data::contentsOf(directory / "empty",
                                         platform::Data::ReadingOptions::alwaysMapped)
                  .empty());
  EXPECT_NE(platform::Data::contentsOf("/proc/self/status").view().find("VmRSS"),
            std::string_view::npos);
  EXPECT_THROW(platform::Data::contentsOf(directory.path()), platform::FileError);
}

}  // namespace
