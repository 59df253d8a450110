/*
 * Checks reading, writing and anonymous files through FileHandle, including what happens after a
 * handle is closed. Written content is read back through Data, so it is compared as it stands in
 * the file.
 */
#include "Foundation/FileHandle.h"

#include <sys/stat.h>

#include <filesystem>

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
  // Opening for writing keeps the existing content, so the end is at 4 and the next write
  // continues the file.
  EXPECT_EQ(resumed.seekToEnd(), 4u);
  resumed.write("4567");
  resumed.synchronize();
  resumed.close();
  EXPECT_EQ(platform::Data::contentsOf(partial).view(), "01234567");

  platform::FileHandle fresh = platform::FileHandle::forWritingTo(partial);
  fresh.seekToEnd();
  // Truncating also moves the offset back to the start. Were it left at 8, the write would put a
  // gap of zero bytes before ab.
  fresh.truncate(0);
  fresh.write("ab");
  fresh.close();
  // A second close does nothing, but a write after it is an error.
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
  // An empty read is how the end of the file is recognised, pieces of 3 and 2 bytes having used up
  // hello.
  EXPECT_TRUE(handle.read(3).empty());
}

TEST(FileHandleTests, AnAnonymousFileHasNoNameIsOwnerOnlyAndMapsThroughItsDescriptor) {
  TemporaryDirectory directory;
  platform::FileHandle handle = platform::FileHandle::forAnonymousFileIn(directory.path());
  handle.write("decoded samples");
  // The directory stays empty and the link count below is zero, so the file disappears once its
  // last descriptor and mapping are gone.
  EXPECT_TRUE(std::filesystem::is_empty(directory.path()));
  struct stat info {};
  ASSERT_EQ(::fstat(handle.fileDescriptor(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_nlink, 0u);

  // Read from the first byte whatever the offset; the mapping outlives the descriptor.
  platform::Data mapped = platform::Data::contentsOf(handle, platform::Data::ReadingOptions::alwaysMapped);
  platform::Data copied = platform::Data::contentsOf(handle);
  handle.close();
  EXPECT_TRUE(mapped.isMapped());
  EXPECT_EQ(mapped.view(), "decoded samples");
  EXPECT_FALSE(copied.isMapped());
  EXPECT_EQ(copied.view(), "decoded samples");
  EXPECT_THROW(platform::Data::contentsOf(handle), platform::FileError);
  EXPECT_THROW(platform::FileHandle::forAnonymousFileIn(directory / "missing"), platform::FileError);
}

}  // namespace
