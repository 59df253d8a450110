/*
 * Checks the file operations on real files in temporary directories, together with the error codes
 * they raise. For a missing item the FileError carries a Cocoa code, the path concerned and the
 * POSIX error beneath, and isMissingFileError reads such a chain to tell whether something was
 * simply not there. Fault hooks let a test make moves and removals fail on purpose while the hook
 * object is in scope.
 */
#include "Foundation/FileManager.h"

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/Data.h"
#include "Foundation/FileError.h"
#include "Foundation/FileHandle.h"
#include "Foundation/FileOperationFaultHook.h"
#include "Foundation/FileWriting.h"
#include "TemporaryDirectory.h"

namespace {

namespace fm = platform::FileManager;
using platform::testing::TemporaryDirectory;

TEST(FileManagerTests, ExistenceFollowsSymbolicLinks) {
  TemporaryDirectory root;
  platform::writeFile(root / "file", "x");
  fm::createDirectory(root / "dir", false);
  std::filesystem::create_symlink(root / "file", root / "linkToFile");
  std::filesystem::create_symlink(root / "dir", root / "linkToDir");
  // The target is never created, so the link exists while what it points to does not.
  std::filesystem::create_symlink(root / "gone", root / "dangling");

  struct Case {
    const char* name;
    bool exists;
    bool isDirectory;
  };
  const Case cases[] = {
      {"file", true, false},     {"dir", true, true},      {"linkToFile", true, false},
      {"linkToDir", true, true}, {"dangling", false, false}, {"missing", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool isDirectory = false;
    EXPECT_EQ(fm::fileExists(root / c.name, isDirectory), c.exists);
    EXPECT_EQ(isDirectory, c.isDirectory);
  }
  // Unlike the existence check above, attributes describe the link itself and not the directory
  // behind it.
  EXPECT_EQ(fm::attributesOfItem(root / "linkToDir").type, platform::FileType::symbolicLink);
  EXPECT_EQ(fm::attributesOfItem(root / "file").type, platform::FileType::regular);
  EXPECT_EQ(fm::attributesOfItem(root / "file").size, 1u);
}

TEST(FileManagerTests, DeepEnumerationShowsHiddenEntriesAndSkipsOnDemand) {
  TemporaryDirectory root;
  fm::createDirectory(root / "A.mlmodelc/weights", true);
  fm::createDirectory(root / "sub/deeper", true);
  for (const char* file : {".sonarelle-revision", "A.mlmodelc/coremldata.bin",
                           "A.mlmodelc/weights/weight.bin", "config.json", "sub/.hidden",
                           "sub/deeper/file.bin"}) {
    platform::writeFile(root / file, "x");
  }
  std::filesystem::create_symlink(root / "sub", root / "linkToSub");

  std::optional<platform::DirectoryEnumerator> walk = fm::enumerator(root.path());
  ASSERT_TRUE(walk.has_value());
  std::vector<std::string> seen;
  while (std::optional<std::filesystem::path> entry = walk->nextObject()) {
    // The package itself is still listed; only its content is left out. The skip applies to the
    // entry just returned, so it has to come before the next call to nextObject.
    if (entry->extension() == ".mlmodelc") walk->skipDescendants();
    seen.push_back(entry->lexically_relative(root.path()).string() + "@" +
                   std::to_string(walk->level()));
  }
  // Entries come sorted by name within each directory, with a directory directly before its
  // content. Level 1 is a child of the root, so sub/deeper/file.bin is at 3. The symbolic link to
  // sub is listed but not entered.
  const std::vector<std::string> expected = {
      ".sonarelle-revision@1", "A.mlmodelc@1", "config.json@1",  "linkToSub@1",
      "sub@1",                 "sub/.hidden@2", "sub/deeper@2", "sub/deeper/file.bin@3"};
  EXPECT_EQ(seen, expected);
  // Neither a missing path nor a regular file can be walked, and both give no enumerator instead
  // of an error.
  EXPECT_FALSE(fm::enumerator(root / "missing").has_value());
  EXPECT_FALSE(fm::enumerator(root / "config.json").has_value());
}

TEST(FileManagerTests, MissingItemsGiveTheCodesThatMarkThemMissing) {
  TemporaryDirectory root;
  const auto missing = root / "missing";
  struct Case {
    const char* operation;
    std::function<void()> run;
    long code;
    std::filesystem::path path;
  };
  // Reading operations, copying included, report 260 for a missing item, while writing, moving,
  // removing and changing permissions report 4. When the parent directory is missing, as for
  // writeAtomically and createDirectory, the path is that of the item to be made, not of the
  // parent.
  const Case cases[] = {
      {"attributesOfItem", [&] { fm::attributesOfItem(missing); }, 260, missing},
      {"contentsOfDirectory", [&] { fm::contentsOfDirectory(missing); }, 260, missing},
      {"Data::contentsOf", [&] { platform::Data::contentsOf(missing); }, 260, missing},
      {"forReadingFrom", [&] { platform::FileHandle::forReadingFrom(missing); }, 260, missing},
      {"copyItem", [&] { fm::copyItem(missing, root / "copy"); }, 260, missing},
      {"removeItem", [&] { fm::removeItem(missing); }, 4, missing},
      {"moveItem", [&] { fm::moveItem(missing, root / "moved"); }, 4, missing},
      {"forWritingTo", [&] { platform::FileHandle::forWritingTo(missing); }, 4, missing},
      {"setPosixPermissions", [&] { fm::setPosixPermissions(missing, 0600); }, 4, missing},
      {"writeAtomically", [&] { platform::writeAtomically(missing / "f", "x"); }, 4,
       missing / "f"},
      {"createDirectory", [&] { fm::createDirectory(missing / "d", false); }, 4, missing / "d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    try {
      c.run();
      ADD_FAILURE() << "no error";
    } catch (const platform::FileError& error) {
      EXPECT_EQ(error.domain(), platform::kCocoaErrorDomain);
      EXPECT_EQ(error.code(), c.code);
      EXPECT_EQ(error.filePath(), c.path.string());
      ASSERT_NE(error.underlyingError(), nullptr);
      EXPECT_EQ(error.underlyingError()->domain(), platform::kPOSIXErrorDomain);
      EXPECT_EQ(error.underlyingError()->code(), ENOENT);
      EXPECT_TRUE(platform::isMissingFileError(error));
    }
  }
}

TEST(FileManagerTests, MissingFileTestLooksThroughUnderlyingErrors) {
  auto error = [](const char* domain, long code, std::shared_ptr<const platform::Error> inner =
                                                     nullptr) {
    return std::make_shared<platform::Error>(domain, code, "", std::move(inner));
  };
  const char* cocoa = platform::kCocoaErrorDomain;
  const char* posix = platform::kPOSIXErrorDomain;
  struct Case {
    const char* name;
    std::shared_ptr<platform::Error> error;
    bool missing;
  };
  // Code and domain count together: 4 means missing in the Cocoa domain but not in HTTP. The
  // search goes down through the underlying errors, so Other 1 over Cocoa 512 over Cocoa 260 is
  // missing, while Cocoa 512 over POSIX 28 is not.
  const Case cases[] = {
      {"cocoa 4", error(cocoa, 4), true},
      {"cocoa 260", error(cocoa, 260), true},
      {"posix 2", error(posix, 2), true},
      {"cocoa 259", error(cocoa, 259), false},
      {"posix 13", error(posix, 13), false},
      {"other domain 4", error("HTTP", 4), false},
      {"url timeout", error(platform::kURLErrorDomain, -1001), false},
      {"cocoa 512 over posix 2", error(cocoa, 512, error(posix, 2)), true},
      {"two levels deep", error("Other", 1, error(cocoa, 512, error(cocoa, 260))), true},
      {"cocoa 512 over posix 28", error(cocoa, 512, error(posix, 28)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::isMissingFileError(*c.error), c.missing);
  }
}

TEST(FileManagerTests, MoveAndCopyNeverReplaceAnExistingDestination) {
  TemporaryDirectory root;
  platform::writeFile(root / "download.partial", "new");
  platform::writeFile(root / "weight.bin", "old");
  // Both functions share a signature, so one loop covers them. The POSIX rename call would
  // silently replace the destination file, so a move needs a guard against that.
  for (auto operation : {&fm::moveItem, &fm::copyItem}) {
    try {
      operation(root / "download.partial", root / "weight.bin");
      ADD_FAILURE() << "no error";
    } catch (const platform::FileError& error) {
      EXPECT_EQ(error.code(), platform::CocoaError::fileWriteFileExists);
    }
  }
  EXPECT_EQ(platform::Data::contentsOf(root / "weight.bin").view(), "old");

  fm::removeItem(root / "weight.bin");
  fm::moveItem(root / "download.partial", root / "weight.bin");
  EXPECT_EQ(platform::Data::contentsOf(root / "weight.bin").view(), "new");
  EXPECT_FALSE(fm::fileExists(root / "download.partial"));
}

TEST(FileManagerTests, FaultHooksFailMovesAndRemovalsBeforeAnythingChanges) {
  TemporaryDirectory root;
  platform::writeFile(root / "a", "x");
  std::vector<std::string> seen;
  {
    // A hook returns the errno to fail with, or 0 to let the operation go ahead.
    platform::FileOperationFaultHook outer([&](std::string_view operation, const std::filesystem::path& path) {
      seen.push_back(std::string(operation) + " " + path.filename().string());
      return EACCES;
    });
    {
      // While it is in scope the inner hook is asked instead of the outer one: the move passes
      // although the outer hook would refuse it, and seen stays empty until the inner hook is
      // gone.
      platform::FileOperationFaultHook inner([](std::string_view operation, const std::filesystem::path&) {
        return operation == "remove" ? EROFS : 0;
      });
      fm::moveItem(root / "a", root / "b");
      EXPECT_THROW(fm::removeItem(root / "b"), platform::FileError);
      EXPECT_TRUE(fm::fileExists(root / "b"));
    }
    try {
      fm::moveItem(root / "b", root / "c");
      ADD_FAILURE() << "no error";
    } catch (const platform::FileError& error) {
      EXPECT_EQ(error.code(), platform::CocoaError::fileWriteNoPermission);
    }
    EXPECT_THROW(fm::removeItem(root / "b"), platform::FileError);
    // A missing item is noticed before the hook is asked, so this attempt does not appear in seen.
    EXPECT_THROW(fm::removeItem(root / "missing"), platform::FileError) << "a missing item fails as before";
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"move b", "remove b"}));
  fm::removeItem(root / "b");
  EXPECT_FALSE(fm::fileExists(root / "b"));
}

TEST(FileManagerTests, CopyKeepsLinksAndRemoveDeletesALinkNotItsTarget) {
  TemporaryDirectory root;
  fm::createDirectory(root / "package/Data", true);
  platform::writeFile(root / "outside.bin", "weights");
  std::filesystem::create_symlink(root / "outside.bin", root / "package/Data/weight.bin");

  fm::copyItem(root / "package", root / "copy");
  // The copy holds a link again, not a second copy of the weights.
  EXPECT_EQ(fm::attributesOfItem(root / "copy/Data/weight.bin").type,
            platform::FileType::symbolicLink);

  std::filesystem::create_symlink(root / "package", root / "linkToPackage");
  fm::removeItem(root / "linkToPackage");
  // The target still exists, so a surviving link would count as existing here.
  EXPECT_FALSE(fm::fileExists(root / "linkToPackage"));
  EXPECT_TRUE(fm::fileExists(root / "package/Data/weight.bin"));
  // Removing the tree takes the link inside it but not the file outside that it points to.
  fm::removeItem(root / "package");
  EXPECT_FALSE(fm::fileExists(root / "package"));
  EXPECT_TRUE(fm::fileExists(root / "outside.bin"));
}

}  // namespace
