/*
 * Checks how AssetDownloader brings one remote file to a local path, using a test hub that serves
 * published content or injected replies. The fixture supplies a session, a logger and helpers that
 * publish a file and describe its download. A download then goes through ensure, which hands the
 * result to a data writer or a file mover, or through fetchData, which returns the bytes. The
 * tests look at the destination, the hub's requests, the captured log lines and the errors that
 * reach the caller.
 */
#include "Shared/AssetDownloader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "Foundation/Environment.h"
#include "HubTestCase.h"
#include "Networking/URLSession.h"

namespace sonarelle {
namespace {

using testing::readFile;
using testing::writeFile;
namespace fs = std::filesystem;

class AssetDownloaderTests : public testing::HubTestCase {
 protected:
  // Puts the content on the hub before building its URL. The dereference relies on the hub's
  // address and path forming a valid URL.
  platform::URL published(const std::string& name, const std::string& content) {
    publish(Repo::vad, name, content);
    return *platform::URL::fromString(hub.baseURL() + resolvePath(Repo::vad, name));
  }
  // Since skipIfExists defaults to false, a test that leaves it out downloads even when the
  // destination is already there.
  AssetDownloader::Descriptor descriptor(const platform::URL& remote, const fs::path& destination,
                                         AssetDownloader::TransferMode mode,
                                         bool skipIfExists = false) {
    return {"the lexicon", remote, platform::URL::fileURL(destination), skipIfExists,
            std::move(mode)};
  }
  std::shared_ptr<platform::URLSession> session =
      platform::URLSession::make(platform::URLSessionConfiguration::default_());
  const AppLogger logger{"AssetTests"};
  // Filters by the fixture logger's category, so lines from other components in the same capture
  // do not disturb the counts. The prefix must match from the start of the message.
  std::size_t assetLines(const std::string& prefix) const {
    std::size_t count = 0;
    for (const auto& record : capture.records()) {
      count += record.category == "AssetTests" && record.message.starts_with(prefix) ? 1 : 0;
    }
    return count;
  }
};

TEST_F(AssetDownloaderTests, BothModesReplaceAnExistingFile) {
  const platform::URL remote = published("lexicon.txt", "new words");
  struct Case {
    const char* name;
    AssetDownloader::TransferMode mode;
  };
  const Case cases[] = {
      {"data", AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter)},
      {"file", AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The mode's name is part of the path, so the two rounds do not share a destination and the
    // second cannot pass on the first one's file.
    const fs::path destination = temp / c.name / "deep/lexicon.txt";
    writeFile(destination, "old words");
    // Without this the second round would also count the first round's "Downloading" line and get
    // 2 instead of 1.
    capture.clear();
    EXPECT_EQ(AssetDownloader::ensure(descriptor(remote, destination, c.mode), *session, logger)
                  .path(),
              destination.string());
    EXPECT_EQ(readFile(destination), "new words");
    EXPECT_EQ(assetLines("Downloading the lexicon\u2026"), 1u);
    EXPECT_EQ(assetLines("Cached the lexicon at " + destination.string()), 1u);
  }
}

TEST_F(AssetDownloaderTests, AFailedMoveLeavesTheOldItemInPlace) {
  const platform::URL remote = published("lexicon.txt", "new words");
  // A rename cannot replace a directory that holds something; the old content must survive.
  const fs::path destination = temp / "lexicon.txt";
  // Writing "kept" below it turns lexicon.txt into a directory that is not empty, which is what
  // makes the move fail.
  writeFile(destination / "kept", "old");
  // Downloads land in the temporary directory; the failed move must not leave one there.
  const fs::path downloads = temp / "downloads";
  fs::create_directories(downloads);
  // The environment belongs to the whole process, so the old value has to be put back for later
  // tests. EXPECT_THROW records a failure without leaving the function, so the restoring code
  // below still runs.
  const std::optional<std::string> savedTMPDIR = platform::environmentValue("TMPDIR");
  platform::setEnvironmentValue("TMPDIR", downloads.string());
  EXPECT_THROW(
      AssetDownloader::ensure(
          descriptor(remote, destination,
                     AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover)),
          *session, logger),
      platform::Error);
  if (savedTMPDIR) {
    platform::setEnvironmentValue("TMPDIR", *savedTMPDIR);
  } else {
    // A variable that was not set is removed again, because setting it to an empty string would
    // leave a different state.
    platform::unsetEnvironmentValue("TMPDIR");
  }
  EXPECT_EQ(readFile(destination / "kept"), "old");
  EXPECT_TRUE(fs::is_empty(downloads));
}

TEST_F(AssetDownloaderTests, AnExistingItemIsAcceptedWithoutARequest) {
  const platform::URL remote = published("lexicon.txt", "new words");
  // The existing item is an empty directory, not a copy of the lexicon: with skipIfExists set,
  // existence alone is enough, and neither type nor content is compared.
  fs::create_directories(temp / "dir.txt");
  AssetDownloader::ensure(
      descriptor(remote, temp / "dir.txt",
                 AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter), true),
      *session, logger);
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(AssetDownloaderTests, AnswersOutsideTwoHundredsNeverReachTheWriter) {
  const platform::URL remote = published("lexicon.txt", "new words");
  for (int status : {304, 404, 500}) {
    SCOPED_TRACE(status);
    // The reply is injected for two requests, one by ensure and one by fetchData below. With both
    // used up, the fetch after the loop gets the published content again.
    hub.injectReply(resolvePath(Repo::vad, "lexicon.txt"), {status, {}, "", "text/plain"}, 2);
    bool written = false;
    // The writer just sets a flag, so the test can tell that an error reply with an empty body was
    // not passed on as data.
    const auto mode = AssetDownloader::TransferMode::data(
        [&](const platform::Data&, const platform::URL&) { written = true; });
    try {
      AssetDownloader::ensure(descriptor(remote, temp / "lexicon.txt", mode), *session, logger);
      ADD_FAILURE() << "no error";
    } catch (const AssetDownloader::Error& error) {
      EXPECT_EQ(error.statusCode(), status);
      EXPECT_EQ(error.errorDescription(), "Unexpected response (status " +
                                              std::to_string(status) +
                                              ") while downloading the lexicon");
    }
    EXPECT_FALSE(written);
    EXPECT_THROW(AssetDownloader::fetchData(remote, "the lexicon", *session, logger),
                 AssetDownloader::Error);
  }
  EXPECT_EQ(std::string(AssetDownloader::fetchData(remote, "the lexicon", *session, logger).view()),
            "new words");
}

TEST_F(AssetDownloaderTests, AFailingWriterReachesTheCallerWithoutACachedLine) {
  const platform::URL remote = published("lexicon.txt", "new words");
  // The download itself succeeds and the mover then throws. Its std::runtime_error must get
  // through ensure, and the "Cached" line must not appear, since nothing was stored.
  const auto mode = AssetDownloader::TransferMode::file(
      [](const platform::URL&, const platform::URL&) { throw std::runtime_error("disk full"); });
  EXPECT_THROW(AssetDownloader::ensure(descriptor(remote, temp / "x.txt", mode), *session, logger),
               std::runtime_error);
  EXPECT_EQ(assetLines("Cached"), 0u);
}

}  // namespace
}  // namespace sonarelle
