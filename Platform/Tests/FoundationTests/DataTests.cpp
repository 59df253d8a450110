/*
 * Checks how Data reads files: by mapping, by copying and through the bounded reader for small
 * regular files. Each test writes into its own temporary directory and looks at the bytes, at
 * whether they are mapped or at the error raised.
 */
#include "Foundation/Data.h"

#include <sys/stat.h>

#include <filesystem>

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
  // The copy has to keep the mapping alive by itself, since the file is removed and the object it
  // came from is replaced before the bytes are read.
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
  // A mapping of length zero is not possible with mmap, so an empty file needs its own path even
  // when mapping is demanded.
  EXPECT_TRUE(platform::Data::contentsOf(directory / "empty",
                                         platform::Data::ReadingOptions::alwaysMapped)
                  .empty());
  // Files in /proc report a size of zero, so the content is found only by reading on to the end.
  EXPECT_NE(platform::Data::contentsOf("/proc/self/status").view().find("VmRSS"),
            std::string_view::npos);
  EXPECT_THROW(platform::Data::contentsOf(directory.path()), platform::FileError);
}

TEST(DataTests, SmallFileReadsTakeOnlyRegularFilesWithinTheLimit) {
  TemporaryDirectory directory;
  platform::writeFile(directory / "fits", "12345");
  std::filesystem::create_symlink(directory / "fits", directory / "link");
  ASSERT_EQ(::mkfifo((directory / "fifo").c_str(), 0600), 0);
  struct Row {
    const char* name;
    std::size_t limit;
    long code;  // 0: read
  };
  // The limit is inclusive: five bytes pass with a limit of 5 and fail with 4. Symbolic links are
  // followed.
  const Row rows[] = {
      {"fits", 5, 0},
      {"link", 5, 0},
      {"fits", 4, platform::CocoaError::fileReadTooLarge},
      // No writer: an ordinary open would block for ever.
      {"fifo", 100, platform::CocoaError::fileReadUnknown},
      {"", 100, platform::CocoaError::fileReadUnknown},  // the directory itself
      {"missing", 100, platform::CocoaError::fileReadNoSuchFile},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::filesystem::path path = directory / row.name;
    try {
      platform::Data data = platform::Data::contentsOfRegularFile(path, row.limit);
      EXPECT_EQ(row.code, 0);
      EXPECT_EQ(data.view(), "12345");
    } catch (const platform::FileError& error) {
      EXPECT_EQ(error.code(), row.code) << error.errorDescription();
      EXPECT_EQ(error.filePath(), path.string());
    }
  }
}

}  // namespace
