#include "Foundation/FileWriting.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Foundation/Data.h"
#include "Foundation/FileError.h"
#include "Foundation/FileManager.h"
#include "TemporaryDirectory.h"

namespace {

using platform::testing::TemporaryDirectory;

std::string contents(const std::filesystem::path& path) {
  return std::string(platform::Data::contentsOf(path).view());
}

TEST(FileWritingTests, ReplacesTheFileByRenameSoOpenReadersKeepTheOldContent) {
  TemporaryDirectory directory;
  const auto marker = directory / ".sonarelle-revision";
  platform::writeFile(marker, "old\n");
  struct stat before {};
  ASSERT_EQ(::stat(marker.c_str(), &before), 0);
  int reader = ::open(marker.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);

  platform::writeAtomically(marker, "new\n");

  char buffer[8] = {};
  EXPECT_EQ(::read(reader, buffer, sizeof buffer), 4);
  EXPECT_STREQ(buffer, "old\n");
  ::close(reader);
  struct stat after {};
  ASSERT_EQ(::stat(marker.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(contents(marker), "new\n");
  EXPECT_EQ(platform::FileManager::contentsOfDirectory(directory.path()).size(), 1u);
}

TEST(FileWritingTests, GivesTheRequestedPermissionsOrThoseOfANewFile) {
  TemporaryDirectory directory;
  const auto output = directory / "out.json";
  platform::writeFile(output, "{}");
  ASSERT_EQ(::chmod(output.c_str(), 0644), 0);

  ASSERT_TRUE(platform::FileManager::createFile(output, "{\"segments\":[]}", 0600));
  EXPECT_EQ(platform::FileManager::attributesOfItem(output).posixPermissions, 0600u);
  EXPECT_EQ(contents(output), "{\"segments\":[]}");

  const mode_t mask = ::umask(022);
  platform::writeAtomically(directory / "plain", "x");
  ::umask(mask);
  EXPECT_EQ(platform::FileManager::attributesOfItem(directory / "plain").posixPermissions, 0644u);
}

TEST(FileWritingTests, AFailedReplacementLeavesNoTemporaryFileBehind) {
  TemporaryDirectory directory;
  const auto blocked = directory / "model.mlmodelc";
  platform::FileManager::createDirectory(blocked / "weights", true);

  EXPECT_THROW(platform::writeAtomically(blocked, "bytes"), platform::FileError);
  EXPECT_FALSE(platform::FileManager::createFile(blocked, "bytes"));

  EXPECT_EQ(platform::FileManager::contentsOfDirectory(directory.path()),
            std::vector<std::filesystem::path>{blocked});
  EXPECT_TRUE(platform::FileManager::fileExists(blocked / "weights"));
}

}  // namespace
