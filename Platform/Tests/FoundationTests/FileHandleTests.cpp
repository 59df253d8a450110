#include "Foundation/FileHandle.h"

#include <gtest/gtest.h>

#include "Foundation/Data.h"
#include "Foundation/FileError.h"
#include "Foundation/FileWriting.h"
#include "TemporaryDirectory.h"

namespace {

using platform::testing::TemporaryDirectory;

std::string text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(FileHandleTests, AppendsAfterSeekToEndAndRewritesAfterTruncate) {
  TemporaryDirectory directory;
  const auto partial = directory / "weight.bin.partial";
  platform::writeFile(partial, "0123");

  platform::FileHandle resumed = platform::FileHandle::forWritingTo(partial);
  EXPECT_EQ(resumed.seekToEnd(), 4u);
  resumed.write("4567");
  resumed.synchronize();
  resumed.close();
  EXPECT_EQ(platform::Data::contentsOf(partial).view(), "01234567");

  platform::FileHandle fresh = platform::FileHandle::forWritingTo(partial);
  fresh.seekToEnd();
  fresh.truncate(0);
  fresh.write("ab");
  fresh.close();
  fresh.close();
  EXPECT_EQ(platform::Data::contentsOf(partial).view(), "ab");
  EXPECT_THROW(fresh.write("c"), platform::FileError);
}

TEST(FileHandleTests, ReadsInPiecesUntilAnEmptyRead) {
  TemporaryDirectory directory;
  platform::writeFile(directory / "f", "hello");
  platform::FileHandle handle = platform::FileHandle::forReadingFrom(directory / "f");
  EXPECT_EQ(text(handle.read(3)), "hel");
  EXPECT_EQ(text(handle.read(3)), "lo");
  EXPECT_TRUE(handle.read(3).empty());
}

}  // namespace
