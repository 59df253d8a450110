/*
 * Exercises the model cache on real folders in a temporary directory, with remote listings built
 * by hand, so nothing is fetched. The tests write a folder, call one ModelCache function and then
 * compare what is left on disk, what was thrown or what was logged. Much turns on the marker file
 * .sonarelle-revision, which records the revision a folder belongs to: preparation compares it
 * with the wanted revision, and adoption writes it once an unmarked folder has been checked
 * against a listing. Other tests cover path containment, completeness and size checks, layout
 * errors, purging and directory repair.
 */
#include "Shared/Download/ModelCache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/Data.h"
#include "Foundation/Digest.h"
#include "Foundation/FileError.h"
#include "Foundation/FileWriting.h"
#include "Logging/LogCapture.h"
#include "Shared/Download/DownloadError.h"
#include "TemporaryDirectory.h"

namespace sonarelle {
namespace {

namespace fs = std::filesystem;
using platform::testing::TemporaryDirectory;

// Content ids computed by other tools for these bytes.
constexpr std::string_view kHello = "hello\n";
// Git hashes a blob as the header "blob 6", a NUL byte and then the six bytes of content, so this
// differs from a plain SHA-1 of "hello\n". Changing kHello means recomputing this id.
constexpr std::string_view kHelloGitBlob = "ce013625030ba8dba906f756967f9e9ca394464a";
constexpr std::string_view kABC = "abc";
// The digest covers the bare three bytes with no header, unlike the git id above.
constexpr std::string_view kABCSHA256 =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  platform::writeFile(path, bytes);
}

// An absent file gives nullopt and an empty one gives "", so a comparison with nullopt proves that
// the file is gone, not merely emptied.
std::optional<std::string> read(const fs::path& path) {
  if (!fs::exists(path)) return std::nullopt;
  return std::string(platform::Data::contentsOf(path).view());
}

// The size comes last here but second in RemoteFile. A size of -1 stands for a size the listing
// does not know.
RemoteFile lfs(std::string path, std::string_view id, std::int64_t size) {
  return {std::move(path), size, RemoteFile::ContentID::lfsSHA256(std::string(id))};
}
RemoteFile blob(std::string path, std::string_view id, std::int64_t size) {
  return {std::move(path), size, RemoteFile::ContentID::gitBlobSHA1(std::string(id))};
}

// Keeps the text and order of the records but drops level and category, so comparing the whole
// vector also catches an extra or missing line.
std::vector<std::string> messages(const platform::LogCapture& capture) {
  std::vector<std::string> result;
  for (const auto& record : capture.records()) result.push_back(record.message);
  return result;
}

TEST(ModelCacheTests, PrepareForDownloadKeepsOnlyAFolderOfTheRevision) {
  struct Case {
    const char* name;
    std::optional<std::string> marker;
    std::string revision;
    bool kept;
    std::optional<std::string> markerAfter;
  };
  // The marker is compared without its surrounding whitespace but with letter case intact. A
  // folder that is kept has its marker left byte for byte, so "  abc123 \r\n" is not tidied to
  // "abc123\n". Without a marker the folder passes for main but not for a pinned commit, and
  // asking for main over a folder marked abc123 empties it and leaves no marker, since main is not
  // recorded.
  const std::vector<Case> cases = {
      {"same commit", "abc123\n", "abc123", true, "abc123\n"},
      {"padded marker", "  abc123 \r\n", "abc123", true, "  abc123 \r\n"},
      {"other commit", "abc123\n", "def456", false, "def456\n"},
      {"letter case differs", "ABC123\n", "abc123", false, "abc123\n"},
      {"not UTF-8", std::string("\xff\xfe\n"), "abc123", false, "abc123\n"},
      {"no marker, main", std::nullopt, "main", true, std::nullopt},
      {"no marker, pinned", std::nullopt, "abc123", false, "abc123\n"},
      {"stale marker, main", "abc123\n", "main", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory temp;
    const fs::path folder = temp / "repo";
    // A stand-alone model file shows whether the old contents survived; the folder itself must
    // exist afterwards in both outcomes.
    write(folder / "Model.mlmodelc/coremldata.bin", "x");
    if (c.marker) write(folder / ".sonarelle-revision", *c.marker);

    ModelCache::prepareForDownload(folder, c.revision);

    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(fs::exists(folder / "Model.mlmodelc/coremldata.bin"), c.kept);
    // Comparing optionals covers both the exact marker bytes and the cases in which no marker may
    // exist.
    EXPECT_EQ(read(folder / ".sonarelle-revision"), c.markerAfter);
  }
}

// Both "a" and "a/repo" are missing, so parent directories have to be created too, and the new
// folder is marked at once for its pinned revision.
TEST(ModelCacheTests, PrepareForDownloadCreatesAMissingFolder) {
  TemporaryDirectory temp;
  ModelCache::prepareForDownload(temp / "a/repo", "abc123");
  EXPECT_EQ(read(temp / "a/repo/.sonarelle-revision"), "abc123\n");
}

TEST(ModelCacheTests, AdoptionKeepsOnlyVerifiedFilesAndWritesTheMarker) {
  TemporaryDirectory temp;
  const fs::path folder = temp / "repo";
  // "tampered" is eight bytes long and the listing gives size 8, so the size check passes and the
  // hash alone can expose this file.
  write(folder / "Encoder.mlmodelc/weights/weight.bin", "tampered");
  // This file matches its id, yet it goes too: one bad file condemns the whole Encoder.mlmodelc
  // bundle, because a model with some of its parts removed would be unusable.
  write(folder / "Encoder.mlmodelc/coremldata.bin", kABC);
  write(folder / "Decoder.mlmodelc/weights/weight.bin", kABC);
  // Leftovers of interrupted downloads are removed even when the finished file beside them
  // verifies and stays.
  write(folder / "Decoder.mlmodelc/weights/weight.bin.partial", "ab");
  // The content is the familiar "abc", but the listing has no entry for this bundle, so there is
  // nothing to verify it against and it is deleted.
  write(folder / "Old.mlmodelc/coremldata.bin", kABC);
  write(folder / "config.json", kHello);
  write(folder / "config.json.partial", "he");
  write(folder / "config.json.partial.etag", "\"e\"");
  write(folder / "notes.txt", "not on the hub");
  // Has the listed size of 6, but its entry carries no content id. A matching size is not enough
  // for adoption, so the file is dropped.
  write(folder / "vocab.json", kHello);

  const std::vector<RemoteFile> listing = {
      lfs("sub/Encoder.mlmodelc/weights/weight.bin", kABCSHA256, 8),
      lfs("sub/Encoder.mlmodelc/coremldata.bin", kABCSHA256, 3),
      lfs("sub/Decoder.mlmodelc/weights/weight.bin", kABCSHA256, -1),
      blob("sub/config.json", kHelloGitBlob, 6),
      {"sub/vocab.json", 6, std::nullopt},
  };
  // The listing's paths start with "sub/" while the local ones do not. Passing "sub" strips that
  // prefix, so "sub/config.json" is checked against config.json in the folder.
  ModelCache::adoptLegacyCache(folder, "abc123", listing, "sub");

  EXPECT_FALSE(fs::exists(folder / "Encoder.mlmodelc"));
  EXPECT_FALSE(fs::exists(folder / "Old.mlmodelc"));
  EXPECT_EQ(read(folder / "Decoder.mlmodelc/weights/weight.bin"), std::string(kABC));
  EXPECT_FALSE(fs::exists(folder / "Decoder.mlmodelc/weights/weight.bin.partial"));
  EXPECT_EQ(read(folder / "config.json"), std::string(kHello));
  EXPECT_FALSE(fs::exists(folder / "config.json.partial"));
  EXPECT_FALSE(fs::exists(folder / "config.json.partial.etag"));
  EXPECT_FALSE(fs::exists(folder / "notes.txt"));
  EXPECT_FALSE(fs::exists(folder / "vocab.json"));
  EXPECT_EQ(read(folder / ".sonarelle-revision"), "abc123\n");

  // Adopted once: the marker makes it an ordinary folder of that revision.
  EXPECT_FALSE(ModelCache::legacyCacheContents(folder, "abc123"));
}

// Runs adoption on a single file holding "hello\n" and varies just the listed id and size, so
// whether the file survives tells whether the id was accepted.
TEST(ModelCacheTests, ContentIdsMatchOnlyInTheirExactForm) {
  struct Case {
    const char* name;
    RemoteFile remote;
    bool kept;
  };
  const std::string upper = [] {
    std::string id(kHelloGitBlob);
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which a plain char can hold.
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return id;
  }();
  // Hex digits match in either case, and a size of -1 skips the size check but not the hash. A
  // correct id does not rescue a wrong size: 7 is listed for 6 bytes. An id of the wrong length
  // fails as well, be it 39 digits for a git blob or 40 offered as a SHA-256, which needs 64.
  const std::vector<Case> cases = {
      {"git blob", blob("f.txt", kHelloGitBlob, 6), true},
      {"upper-case id", blob("f.txt", upper, 6), true},
      {"unknown size still hashed", blob("f.txt", kHelloGitBlob, -1), true},
      {"sha-256 of the bare file", lfs("f.txt", "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03", 6), true},
      {"git blob id offered as sha-256", lfs("f.txt", kHelloGitBlob, 6), false},
      {"63 digits", blob("f.txt", kHelloGitBlob.substr(0, 39), 6), false},
      {"wrong size", blob("f.txt", kHelloGitBlob, 7), false},
      {"not hex", blob("f.txt", std::string(40, 'g'), 6), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory temp;
    write(temp / "repo/f.txt", kHello);
    ModelCache::adoptLegacyCache(temp / "repo", "abc123", {c.remote}, std::nullopt);
    EXPECT_EQ(fs::exists(temp / "repo/f.txt"), c.kept);
  }
}

TEST(ModelCacheTests, HashesFilesLargerThanOnePiece) {
  TemporaryDirectory temp;
  // The length is 1048593 bytes, 17 past 1 MiB. It is odd, so reading in blocks of an even size
  // must end with a short block, and hashing a full buffer there would give a wrong digest.
  const std::string big((1 << 20) + 17, 'z');
  write(temp / "repo/big.bin", big);
  // The expected id comes from hashing the string in memory, so the file survives if hashing it
  // from disk agrees with that.
  ModelCache::adoptLegacyCache(temp / "repo", "abc123",
                               {lfs("big.bin", platform::Digest::sha256Hex(big),
                                    static_cast<std::int64_t>(big.size()))},
                               std::nullopt);
  EXPECT_TRUE(fs::exists(temp / "repo/big.bin"));
}

// A bundle is reported once by its path relative to the folder, however deep it lies, and its
// inner files are not listed separately. Download leftovers appear in neither set.
TEST(ModelCacheTests, LegacyContentsOnlyForUnmarkedPinnedFolders) {
  TemporaryDirectory temp;
  const fs::path folder = temp / "repo";
  write(folder / "A.mlmodelc/coremldata.bin", "x");
  write(folder / "nested/B.mlmodelc/model.mil", "x");
  write(folder / "loose.txt", "x");
  write(folder / "loose.txt.partial", "x");
  write(folder / "loose.txt.partial.etag", "x");

  const auto contents = ModelCache::legacyCacheContents(folder, "abc123");
  ASSERT_TRUE(contents);
  EXPECT_EQ(contents->bundles, (std::set<std::string>{"A.mlmodelc", "nested/B.mlmodelc"}));
  EXPECT_EQ(contents->files, (std::set<std::string>{"loose.txt"}));

  // These three have nothing to adopt: main needs no marker, the second folder does not exist, and
  // the third path is a regular file.
  EXPECT_FALSE(ModelCache::legacyCacheContents(folder, "main"));
  EXPECT_FALSE(ModelCache::legacyCacheContents(temp / "absent", "abc123"));
  EXPECT_FALSE(ModelCache::legacyCacheContents(folder / "loose.txt", "abc123"));
  // The marker names a different revision from the one asked for. Its presence alone ends legacy
  // treatment; a mismatch is for prepareForDownload to settle.
  write(folder / ".sonarelle-revision", "other\n");
  EXPECT_FALSE(ModelCache::legacyCacheContents(folder, "abc123"));
}

TEST(ModelCacheTests, ListingPathsOutsideTheFolderAreRefusedBeforeAnythingChanges) {
  // Three kinds of bad path. Some leave the folder by their text, through ".." or an absolute
  // path. "link/outside.txt" looks contained but leaves through a symlink, so a check of the text
  // alone would miss it. The last three, "", "." and "sub/..", name the folder itself, where a
  // file is expected.
  const std::vector<std::string> paths = {"../outside.txt", "/etc/hostname", "a/../../outside.txt",
                                          "link/outside.txt", "", ".", "sub/.."};
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    TemporaryDirectory temp;
    const fs::path folder = temp / "repo";
    // Both outside files hold four bytes, the size the listing gives for the bad path, so a size
    // comparison that followed "../outside.txt" or the link would find nothing wrong. The
    // exception below must come from the path check.
    write(temp / "outside.txt", "keep");
    write(temp / "elsewhere/outside.txt", "keep");
    write(folder / "notes.txt", "local");
    fs::create_directory_symlink(temp / "elsewhere", folder / "link");
    // The first entry is fine; the refusal still comes before any deletion.
    const std::vector<RemoteFile> listing = {{"notes.txt", 5, std::nullopt},
                                             {path, 4, std::nullopt}};

    // A try block in place of EXPECT_THROW lets the error's kind be checked; ADD_FAILURE covers a
    // call that returns normally.
    try {
      ModelCache::adoptLegacyCache(folder, "abc123", listing, std::nullopt);
      ADD_FAILURE() << "no error";
    } catch (const DownloadError& error) {
      EXPECT_EQ(error.kind(), DownloadError::Kind::invalidResponse);
    }
    EXPECT_THROW(ModelCache::undersizedFiles(listing, folder, std::nullopt), DownloadError);

    EXPECT_EQ(read(temp / "outside.txt"), "keep");
    EXPECT_EQ(read(temp / "elsewhere/outside.txt"), "keep");
    // The entry for notes.txt has no content id, so an adoption that went ahead would have deleted
    // it. Its survival shows that the paths are checked before files are removed.
    EXPECT_EQ(read(folder / "notes.txt"), "local");
    EXPECT_FALSE(fs::exists(folder / ".sonarelle-revision"));
  }
}

TEST(ModelCacheTests, ContainedPathsStayBelowTheFolder) {
  TemporaryDirectory temp;
  // The path is normalised by its text: "b/.." cancels out, and neither "a" nor "b" exists here.
  EXPECT_EQ(ModelCache::containedPath(temp.path(), "a/./b/../c.bin"), temp / "a/c.bin");
  EXPECT_EQ(ModelCache::relativePath("sub/a/b.bin", "sub"), "a/b.bin");
  // The prefix is matched by whole path components. "subway" merely begins with the letters "sub",
  // so the path comes back unchanged.
  EXPECT_EQ(ModelCache::relativePath("subway/b.bin", "sub"), "subway/b.bin");
}

TEST(ModelCacheTests, IncompleteFilesFindsMissingAndHalfDownloadedModels) {
  TemporaryDirectory temp;
  const fs::path folder = temp.path();
  write(folder / "Complete.mlmodelc/coremldata.bin", "x");
  write(folder / "Complete.mlmodelc/weights/weight.bin", "x");
  write(folder / "Partial.mlmodelc/coremldata.bin", "x");
  // The bundle has its coremldata.bin, but a .partial file inside it means a download stopped
  // midway, which makes the whole model incomplete.
  write(folder / "Partial.mlmodelc/weights/weight.bin.partial", "x");
  write(folder / "NoCoreData.mlmodelc/weights/weight.bin", "x");
  write(folder / "vocab.json", "x");

  platform::LogCapture capture;
  const auto incomplete = ModelCache::incompleteFiles(
      folder, {"Complete.mlmodelc", "Partial.mlmodelc", "NoCoreData.mlmodelc",
               "Absent.mlmodelc", "vocab.json", "tokens.txt"});

  // The result is sorted by name and not in the order asked for: Absent comes first although it
  // was requested fourth.
  EXPECT_EQ(incomplete, (std::vector<std::string>{"Absent.mlmodelc", "NoCoreData.mlmodelc",
                                                  "Partial.mlmodelc", "tokens.txt"}));
  const auto logged = messages(capture);
  EXPECT_NE(std::find(logged.begin(), logged.end(), "Missing coremldata.bin in NoCoreData.mlmodelc"),
            logged.end());
  // This check asks just whether the entry exists. Partial.mlmodelc is therefore not missing here,
  // though incompleteFiles reported it above.
  EXPECT_EQ(ModelCache::missingModels(folder, {"vocab.json", "tokens.txt", "Partial.mlmodelc"}),
            (std::vector<std::string>{"tokens.txt"}));
}

TEST(ModelCacheTests, LayoutErrorsNameTheFaultAndThePath) {
  TemporaryDirectory temp;
  write(temp / "File.mlmodelc", "x");
  // A file inside makes the directory non-empty, so the error is about the absent coremldata.bin
  // and not about an empty model.
  write(temp / "Bare.mlmodelc/model.mil", "x");
  struct Case {
    std::string name;
    long code;
    fs::path path;
    std::string description;
  };
  // The first two errors carry the path of the model itself, the last that of the file lacking
  // inside it. The descriptions use the short name passed as the second argument, not the full
  // path.
  const std::vector<Case> cases = {
      {"Absent.mlmodelc", 4, temp / "Absent.mlmodelc", "Model file not found: Absent.mlmodelc"},
      {"File.mlmodelc", 259, temp / "File.mlmodelc",
       "Model path is not a directory: File.mlmodelc"},
      {"Bare.mlmodelc", 259, temp / "Bare.mlmodelc/coremldata.bin",
       "Missing coremldata.bin in model: Bare.mlmodelc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ModelCache::validateCompiledModelLayout(temp / c.name, c.name);
      ADD_FAILURE() << "no error";
    } catch (const platform::FileError& error) {
      EXPECT_EQ(error.domain(), platform::kCocoaErrorDomain);
      EXPECT_EQ(error.code(), c.code);
      EXPECT_EQ(error.filePath(), c.path.string());
      EXPECT_EQ(error.errorDescription(), c.description);
    }
  }
}

TEST(ModelCacheTests, PurgesDeleteEntriesWithTheirLeftoversAndNeverThrow) {
  TemporaryDirectory temp;
  const fs::path folder = temp / "repo";
  write(folder / "A.mlmodelc/coremldata.bin", "x");
  write(folder / "A.mlmodelc.partial", "x");
  write(folder / "B.mlmodelc/coremldata.bin", "x");

  platform::LogCapture capture;
  // The .partial sibling is not named in the list but goes with its model and gets its own log
  // line. Absent.mlmodelc causes neither an error nor a message, and B.mlmodelc stays because it
  // was not named.
  ModelCache::purgeCorruptedFiles({"A.mlmodelc", "Absent.mlmodelc"}, folder);
  EXPECT_FALSE(fs::exists(folder / "A.mlmodelc"));
  EXPECT_FALSE(fs::exists(folder / "A.mlmodelc.partial"));
  EXPECT_TRUE(fs::exists(folder / "B.mlmodelc"));
  EXPECT_EQ(messages(capture),
            (std::vector<std::string>{
                "Deleted corrupted cache entry at " + (folder / "A.mlmodelc").string(),
                "Deleted corrupted cache entry at " + (folder / "A.mlmodelc.partial").string()}));

  capture.clear();
  ModelCache::purgeCorruptedCache(folder);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(messages(capture), (std::vector<std::string>{"Successfully deleted corrupted cache at " +
                                                         folder.string()}));
  capture.clear();
  // The folder is already gone, so a second purge does nothing and must not log a deletion that
  // did not happen.
  ModelCache::purgeCorruptedCache(folder);
  EXPECT_TRUE(capture.records().empty());
}

TEST(ModelCacheTests, CreateDirectoryRobustlyRepairsOnlyBelowTheModelsRoot) {
  TemporaryDirectory temp;
  const fs::path root = temp / "Models";
  // A regular file sits where the directory "a" is needed, so creating a/b/c fails until it is
  // removed.
  write(root / "repo/a", "blocker");

  platform::LogCapture capture;
  // The second argument limits the repair: "repo/a" lies below the root, so it may be deleted and
  // the creation tried again.
  ModelCache::createDirectoryRobustly(root / "repo/a/b/c", root);
  EXPECT_TRUE(fs::is_directory(root / "repo/a/b/c"));
  EXPECT_EQ(messages(capture), (std::vector<std::string>{
                                   "Removing file blocking directory creation: " +
                                   (root / "repo/a").string()}));

  // A stray file at or above the models root is the user's, not the cache's.
  write(temp / "Blocked", "user data");
  // Here the blocking file is the models root itself; in the next case it is the root's parent.
  // Both calls must fail and leave the file's content alone.
  EXPECT_THROW(ModelCache::createDirectoryRobustly(temp / "Blocked/repo/x", temp / "Blocked"),
               platform::Error);
  EXPECT_EQ(read(temp / "Blocked"), "user data");
  write(temp / "Above", "user data");
  EXPECT_THROW(
      ModelCache::createDirectoryRobustly(temp / "Above/Models/repo", temp / "Above/Models"),
      platform::Error);
  EXPECT_EQ(read(temp / "Above"), "user data");
}

TEST(ModelCacheTests, UndersizedFilesListsTruncatedCopies) {
  TemporaryDirectory temp;
  write(temp / "weights/weight.bin", std::string(400, 'w'));
  write(temp / "config.json", "{}");
  // config.json has exactly its two listed bytes and passes. empty.txt is absent, but with a
  // listed size of 0 it cannot be too short. absent.bin counts as 0 of 5 bytes.
  const std::vector<RemoteFile> listing = {
      {"sub/weights/weight.bin", 1000, std::nullopt},
      {"sub/config.json", 2, std::nullopt},
      {"sub/empty.txt", 0, std::nullopt},
      {"sub/absent.bin", 5, std::nullopt},
  };
  // Paths are reported without the "sub" prefix and in sorted order, so absent.bin comes before
  // weights/weight.bin although it is listed last.
  EXPECT_EQ(ModelCache::undersizedFiles(listing, temp.path(), "sub"),
            (std::vector<std::string>{"absent.bin (0/5 bytes)",
                                      "weights/weight.bin (400/1000 bytes)"}));
}

}  // namespace
}  // namespace sonarelle
