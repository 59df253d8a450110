/*
 * Drives ModelHub's repository and folder downloads against a loopback hub and compares the files
 * on disk, the requests the hub saw, the log lines and the progress reports. One plain test
 * settles the rule that picks entries from a listing; the others share a fixture whose two helpers
 * start a download inside run. A test publishes content, plants local state or faults, and then
 * downloads, in that order, because the hub's listing and answers are read during the call. A
 * repository download reports progress up to 0.5 and leaves the rest to loading, while a folder
 * download goes up to 1.0.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "HubTestCase.h"
#include "ModelNames/AsrModelNames.h"
#include "ModelNames/AuxiliaryModelNames.h"
#include "ModelNames/ModelNames.h"
#include "Foundation/FileError.h"
#include "Shared/Download/DownloadError.h"

namespace sonarelle {
namespace {

using testing::HubTestCase;
using testing::LoopbackHub;
using testing::readFile;
using testing::writeFile;
namespace fs = std::filesystem;

const std::string kVad(ModelNames::VAD::sileroVadFile);

// Bytes that differ from position to position, so a misplaced piece shows.
std::string pattern(std::size_t size, unsigned seed = 0) {
  // The step of 7 makes neighbours differ: positions 0 to 4 give a, h, o, v, c. Without the i /
  // 251 term the text would repeat after 26 bytes; with it, position 251 gives q where the plain
  // cycle has p, so a shift by a multiple of 26 can show too. The seed moves the start, which
  // tells files of equal size apart.
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>('a' + (i * 7 + i / 251 + seed) % 26);
  }
  return bytes;
}

// Keeps the order of the hub's request list and its duplicates, so the size of the result can
// serve as a mark: entries past an earlier size belong to later calls.
std::vector<std::string> requestedPaths(const LoopbackHub& hub) {
  std::vector<std::string> paths;
  for (const auto& request : hub.requests()) paths.push_back(request.path);
  return paths;
}

// Compares whole paths, so callers pass the full form built by resolvePath for file content or
// listingPath for a folder listing. A partial path would give false and let a negative check pass
// for nothing.
bool wasRequested(const LoopbackHub& hub, const std::string& path) {
  const auto paths = requestedPaths(hub);
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

// Calls the rule directly, without a hub or files. A directory entry answers whether to descend
// into it, a file entry whether to take it, so a wrong false on a directory would hide everything
// below it.
TEST(ModelHubIncludeRuleTests, DecidesEveryEntryOfTheListing) {
  struct Case {
    std::optional<std::string> subPath;
    std::vector<std::string> patterns;
    bool sweeps;
    std::string path;
    bool isDirectory;
    bool included;
  };
  // Patterns end in a slash and are anchored at the repository root. "vocab.json/" therefore takes
  // the file "vocab.json" but not "dir/vocab.json", and "encoder/encoder_int8.mlmodelc/" also
  // admits the directory "encoder", because the model below it could not be reached otherwise.
  const std::vector<std::string> encoder = {"Encoder.mlmodelc/"};
  const std::vector<std::string> vocab = {"vocab.json/"};
  const std::vector<std::string> nested = {"encoder/encoder_int8.mlmodelc/"};
  const std::vector<std::string> sub = {"160ms/Encoder.mlmodelc/"};
  // With sweeps on, files outside the patterns may be taken by their ending. Without a sub-path
  // that covers config.json and dir/merges.txt but not notes.md; under "160ms" a .json, .model or
  // .bin file outside a compiled model is taken, while readme.txt is left. The row for
  // "160msx/vocab.json" shows that the sub-path has to end at a slash, not merely be a prefix of
  // the text.
  const std::vector<Case> cases = {
      // No sub-path.
      {std::nullopt, {}, true, "anything", true, true},
      {std::nullopt, {}, false, "any/file.bin", false, true},
      {std::nullopt, encoder, true, "Encoder.mlmodelc", true, true},
      {std::nullopt, encoder, true, "Encoder.mlmodelc/weights", true, true},
      {std::nullopt, encoder, true, "Other.mlmodelc", true, false},
      {std::nullopt, encoder, true, "Encoder.mlmodelc/weights/weight.bin", false, true},
      {std::nullopt, encoder, true, "Other.mlmodelc/model.mil", false, false},
      {std::nullopt, nested, true, "encoder", true, true},
      {std::nullopt, vocab, false, "vocab.json", false, true},
      {std::nullopt, vocab, false, "dir/vocab.json", false, false},
      {std::nullopt, vocab, true, "config.json", false, true},
      {std::nullopt, vocab, true, "dir/merges.txt", false, true},
      {std::nullopt, vocab, false, "config.json", false, false},
      {std::nullopt, vocab, true, "notes.md", false, false},
      // A sub-path.
      {"160ms", sub, true, "160ms", true, true},
      {"160ms", sub, true, "160ms/Encoder.mlmodelc", true, true},
      {"160ms", sub, true, "160ms/Encoder.mlmodelc/weights", true, true},
      {"160ms", sub, true, "160ms/Other.mlmodelc", true, false},
      {"160ms", sub, true, "160ms/extra", true, true},
      {"160ms", sub, true, "320ms", true, false},
      {"160ms", {}, true, "320ms", true, false},
      {"160ms", sub, true, "160ms/Encoder.mlmodelc/weights/weight.bin", false, true},
      {"160ms", sub, true, "160ms/Other.mlmodelc/weights/weight.bin", false, false},
      {"160ms", sub, true, "160ms/vocab.json", false, true},
      {"160ms", sub, true, "160ms/extra/tokenizer.model", false, true},
      {"160ms", sub, true, "160ms/extra/weights.bin", false, true},
      {"160ms", sub, true, "160ms/readme.txt", false, false},
      {"160ms", sub, true, "vocab.json", false, false},
      {"160ms", sub, true, "160msx/vocab.json", false, false},
      {"160ms", {}, true, "160ms/readme.txt", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.subPath ? *c.subPath : std::string("no sub-path")) + " | " +
                 (c.patterns.empty() ? std::string("no patterns") : c.patterns.front()) + " | " +
                 c.path + (c.isDirectory ? "/" : "") + (c.sweeps ? " | sweeps" : ""));
    // The view borrows the text held in the case, which outlives the rule built from it. A view of
    // a temporary string would dangle by the time include is called.
    std::optional<std::string_view> subPath;
    if (c.subPath) subPath = *c.subPath;
    const auto include = ModelHub::repoIncludeRule(subPath, c.patterns, c.sweeps);
    EXPECT_EQ(include(c.path, c.isDirectory), c.included);
  }
}

class ModelHubDownloadTests : public HubTestCase {
 protected:
  // Stores the repository below models, in the folder the tests reach through local(repo). An
  // error from the download passes through run to the caller, which the tests with try blocks
  // depend on.
  void downloadRepository(Repo repo, const std::set<std::string>& additional = {},
                          const DownloadProgressHandler& handler = {}) {
    run([&] {
      ModelHub::download(repo, models, std::nullopt, additional, quietConfig(), handler);
    });
  }
  // Works on the VAD repository and keeps the subdirectory in the local path: "variant/a.bin" ends
  // up at models/variant/a.bin, not below local(Repo::vad). With maxConcurrentFiles at its default
  // of 4, the four-file failure test has all its transfers eligible to run together.
  void downloadFolder(const std::string& subdirectory, int maxConcurrentFiles = 4,
                      const DownloadProgressHandler& handler = {},
                      const ModelHub::PathPredicate& shouldSkip = {}) {
    run([&] {
      ModelHub::download(Repo::vad, subdirectory, models, quietConfig(maxConcurrentFiles),
                         handler, shouldSkip);
    });
  }
};

// The sub-path is dropped from local names, so 160ms/vocab.json becomes vocab.json in the
// repository's folder. A required name that the sub-path lacks is looked for at the repository
// root, which is how tokenizer.txt arrives.
TEST_F(ModelHubDownloadTests, SubPathTakesRequiredModelsLooseFilesAndRootFallbacks) {
  const Repo repo = Repo::parakeetEou160;
  // Publishes just the compiled models among the required names; the loose vocab.json follows by
  // hand, so each kind of file reaches the folder by its own route.
  for (const auto& name : ModelNames::getRequiredModelNames(repo, {})) {
    if (name.ends_with(".mlmodelc")) publishModel(repo, "160ms/" + name);
  }
  publishModel(repo, "160ms/unused.mlmodelc");
  publish(repo, "160ms/vocab.json", "{}");
  publish(repo, "160ms/readme.txt", "not taken");
  publish(repo, "tokenizer.txt", "root copy");
  publish(repo, "nested/other.txt", "not found");

  downloadRepository(repo, {"tokenizer.txt"});

  const fs::path folder = local(repo);
  EXPECT_EQ(readFile(folder / "streaming_encoder.mlmodelc/weights/weight.bin"),
            readFile(onHub(repo, "160ms/streaming_encoder.mlmodelc/weights/weight.bin")));
  EXPECT_EQ(readFile(folder / "vocab.json"), "{}");
  EXPECT_EQ(readFile(folder / "tokenizer.txt"), "root copy");
  EXPECT_FALSE(fs::exists(folder / "unused.mlmodelc"));
  EXPECT_FALSE(fs::exists(folder / "readme.txt"));
  // A compiled model that is not required is not even listed.
  EXPECT_FALSE(wasRequested(hub, listingPath(repo, "160ms/unused.mlmodelc")));
  EXPECT_EQ(countMessages("Downloaded all required models for parakeet-eou-streaming/160ms"), 1u);

  // A required text file under the sub-path is neither a pattern match nor a loose ending; the
  // alphabetically first missing name is reported.
  try {
    // Both names fail: zzz.txt exists nowhere, and readme.txt exists under 160ms but is not
    // selected there and has no copy at the root to fall back on.
    downloadRepository(repo, {"zzz.txt", "readme.txt"});
    ADD_FAILURE() << "no error";
  } catch (const DownloadError& error) {
    EXPECT_EQ(error.kind(), DownloadError::Kind::modelNotFound);
    EXPECT_EQ(error.errorDescription(), "Model file not found: readme.txt");
  }
}

// Five files are listed, but a.json, d.json and the model's file are the ones that need a
// transfer. The two others still count towards the total of 5 and, for b.json, towards the bytes.
TEST_F(ModelHubDownloadTests, PresentAndEmptyFilesAreNotRequested) {
  publish(Repo::vad, "a.json", pattern(100));
  publish(Repo::vad, "b.json", pattern(200));
  publish(Repo::vad, "c.json", "");
  publish(Repo::vad, "d.json", pattern(300));
  publish(Repo::vad, kVad + "/coremldata.bin", pattern(400));
  // The local copy has 12 bytes and the published one 200. Its presence alone is enough for this
  // repository, so the differing size does not trigger a transfer.
  writeFile(local(Repo::vad) / "b.json", "already here");

  downloadRepository(Repo::vad, {}, recorder());

  EXPECT_EQ(readFile(local(Repo::vad) / "a.json"), pattern(100));
  EXPECT_EQ(readFile(local(Repo::vad) / "b.json"), "already here");
  EXPECT_TRUE(fs::exists(local(Repo::vad) / "c.json"));
  // An empty file is created locally from its listed size of 0, without asking the hub for
  // content.
  EXPECT_EQ(fs::file_size(local(Repo::vad) / "c.json"), 0u);
  EXPECT_FALSE(wasRequested(hub, resolvePath(Repo::vad, "b.json")));
  EXPECT_FALSE(wasRequested(hub, resolvePath(Repo::vad, "c.json")));
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "Downloading silero-vad from HuggingFace...",
                            "Found 5 files to download",
                            "Downloaded 5/5 files",
                            "Downloaded all required models for silero-vad",
                        }));
  // Per file, by bytes of 1000: a.json (100), then b.json counts when skipped, then d.json
  // (300) and the model's file (400). The present and the empty file report nothing, so no
  // report ever says 2 files are done.
  const auto reports = progressReports();
  const auto has = [&](const DownloadProgress& wanted) {
    return std::find(reports.begin(), reports.end(), wanted) != reports.end();
  };
  EXPECT_EQ(reports.front(), (DownloadProgress{0, DownloadPhase::listing()}));
  EXPECT_TRUE(has({0.5 * (100.0 / 1000.0), DownloadPhase::downloading(1, 5)}));
  // Reached when d.json completes: 100 + 200 + 0 + 300 bytes make 600 of 1000, scaled by 0.5 to
  // 0.3, with four of the five files settled.
  EXPECT_TRUE(has({0.5 * (600.0 / 1000.0), DownloadPhase::downloading(4, 5)}));
  EXPECT_EQ(reports.back(), (DownloadProgress{0.5, DownloadPhase::downloading(5, 5)}));
  for (const auto& report : reports) {
    EXPECT_FALSE(report.phase == DownloadPhase::downloading(2, 5)) << report.fractionCompleted;
  }

  // Everything present: only listings are read, and no count line.
  capture.clear();
  // The hub's request list keeps growing through a test, so this count marks where the second
  // download begins and the loop looks at its requests alone.
  const auto before = requestedPaths(hub).size();
  downloadRepository(Repo::vad);
  const auto after = requestedPaths(hub);
  for (std::size_t i = before; i < after.size(); ++i) {
    EXPECT_EQ(after[i].find("/resolve/"), std::string::npos) << after[i];
  }
  EXPECT_EQ(countMessages("Downloaded 5/5 files"), 0u);
}

// Covers the three entry points with one table. Besides the error, it demands that no request,
// progress report, log line or folder exists afterwards, so the offline check has to come before
// the listing and before any directory is created.
TEST_F(ModelHubDownloadTests, OfflineModeRefusesBeforeAnyEffect) {
  publish(Repo::vad, "variant/a.bin", "x");
  ModelHub::setOfflineMode(true);
  struct Case {
    std::string operation;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"download(silero-vad)", [&] { downloadRepository(Repo::vad, {}, recorder()); }},
      {"download(silero-vad/variant)", [&] { downloadFolder("variant", 4, recorder()); }},
      {"fetchWithAuth(" + hub.baseURL() + "/x)",
       [&] { ModelHub::fetchWithAuth(*platform::URL::fromString(hub.baseURL() + "/x")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const DownloadError& error) {
      EXPECT_EQ(error.kind(), DownloadError::Kind::networkDisabled);
      // The operation text carries the target, such as the folder "variant" or the full URL, so
      // the error tells which call was refused.
      EXPECT_EQ(error.operation(), c.operation);
    }
  }
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_TRUE(progressReports().empty());
  EXPECT_TRUE(messages().empty());
  EXPECT_FALSE(fs::exists(models));
}

// The cache folder holds a symbolic link named like a directory of the listing. Writing
// link/evil.json through it would place the payload in temp/outside, beyond the repository's
// folder.
TEST_F(ModelHubDownloadTests, ListedPathsThroughLinksOutOfTheFolderAreRefused) {
  publish(Repo::vad, kVad + "/coremldata.bin", "x");
  publish(Repo::vad, "link/evil.json", "payload");
  fs::create_directories(temp / "outside");
  fs::create_directories(local(Repo::vad));
  fs::create_directory_symlink(temp / "outside", local(Repo::vad) / "link");

  try {
    downloadRepository(Repo::vad, {"link/evil.json"});
    ADD_FAILURE() << "no error";
  } catch (const DownloadError& error) {
    EXPECT_EQ(error.kind(), DownloadError::Kind::invalidResponse);
  }
  EXPECT_FALSE(fs::exists(temp / "outside/evil.json"));
  EXPECT_FALSE(wasRequested(hub, resolvePath(Repo::vad, "link/evil.json")));
  // The harmless model file is not fetched either: one bad path refuses the whole listing before
  // the first transfer, so no half-filled folder results.
  EXPECT_FALSE(wasRequested(hub, resolvePath(Repo::vad, kVad + "/coremldata.bin")));
}

// The planted folder has files but no revision marker. Files that match the hub are kept, a model
// with a differing file is fetched again, and the marker is written at the end.
TEST_F(ModelHubDownloadTests, LegacyFolderKeepsMatchingFilesAndFetchesTheRest) {
  const Repo repo = Repo::diarizer;  // pinned
  const auto required = ModelNames::getRequiredModelNames(repo, {});
  for (const auto& name : required) publishModel(repo, name);
  // The set is sorted, so these are its smallest and largest names. The test needs at least two
  // required models; with one, the intact and the altered model would be the same folder.
  const std::string first = *required.begin();
  const std::string last = *required.rbegin();
  testing::writeTinyModel(local(repo) / first);
  testing::writeTinyModel(local(repo) / last);
  writeFile(local(repo) / last / "weights/weight.bin", "tampered");

  downloadRepository(repo);

  EXPECT_FALSE(wasRequested(hub, resolvePath(repo, first + "/weights/weight.bin")));
  // The planted model.mil was not altered, yet it is requested: a mismatch in the weights sends
  // the model's other files through the download as well.
  EXPECT_TRUE(wasRequested(hub, resolvePath(repo, last + "/model.mil")));
  EXPECT_EQ(readFile(local(repo) / last / "weights/weight.bin"),
            readFile(onHub(repo, last + "/weights/weight.bin")));
  EXPECT_EQ(readFile(local(repo) / ".sonarelle-revision"), std::string(Repo::diarizerRevision) + "\n");
}

TEST_F(ModelHubDownloadTests, FolderDownloadRunsAtMostTheConfiguredFilesAtOnce) {
  struct Case {
    int files;
    int maxConcurrentFiles;
    std::size_t inFlight;
  };
  // The middle case shows that a limit of 0 behaves as 1 instead of stalling, and the last that a
  // limit of 10 opens no more transfers than there are 3 files.
  for (const auto& c : {Case{4, 2, 2}, Case{3, 0, 1}, Case{3, 10, 3}}) {
    SCOPED_TRACE(std::to_string(c.files) + " files, at most " +
                 std::to_string(c.maxConcurrentFiles));
    // A new hub for each case starts its concurrency maximum from scratch. The registry variable
    // has to point at it before the download, or the requests would go to the fixture's own hub
    // and this one would count none.
    LoopbackHub trickling(tree);
    environment.set("REGISTRY_URL", trickling.baseURL());
    fs::remove_all(models);
    fs::remove_all(tree);
    for (int i = 0; i < c.files; ++i) {
      const std::string name = "variant/f" + std::to_string(i) + ".bin";
      publish(Repo::vad, name, pattern(16384, static_cast<unsigned>(i)));
      // Slow answers make the transfers overlap whenever they may.
      if (c.inFlight > 1) {
        // A file of 16,384 bytes sent 1,024 at a time takes 16 steps of 25 ms, about 0.4 s, long
        // enough for permitted transfers to meet. The case that expects one transfer needs no
        // delay.
        trickling.trickle(resolvePath(Repo::vad, name), 1024, std::chrono::milliseconds(25));
      }
    }
    std::vector<double> fractions;
    std::mutex mutex;
    downloadFolder("variant", c.maxConcurrentFiles, [&](const DownloadProgress& progress) {
      // Transfers overlap, so reports may come from several threads; the lock protects the vector
      // and records them in the order in which they arrive.
      std::lock_guard lock(mutex);
      fractions.push_back(progress.fractionCompleted);
    });

    EXPECT_EQ(trickling.maxConcurrentRequests(), c.inFlight);
    for (int i = 0; i < c.files; ++i) {
      EXPECT_EQ(readFile(models / ("variant/f" + std::to_string(i) + ".bin")),
                pattern(16384, static_cast<unsigned>(i)));
    }
    // Equal neighbours are allowed, but a report lower than the one before fails, even when files
    // finish out of order.
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_EQ(fractions.back(), 1.0);
  }
}

// The error must name the file that was refused and not a sibling that was stopped because of it.
TEST_F(ModelHubDownloadTests, FolderDownloadStopsTheOthersWhenOneFileFailsForGood) {
  publish(Repo::vad, "variant/a.bin", "refused");
  for (const char* name : {"variant/b.bin", "variant/c.bin", "variant/d.bin"}) {
    publish(Repo::vad, name, pattern(1 << 20));
    // A megabyte at 1,024 bytes per 20 ms takes about 20 s, so these three are still under way
    // when a.bin is refused. Their absence afterwards then means they were stopped, not that they
    // finished and were removed.
    hub.trickle(resolvePath(Repo::vad, name), 1024, std::chrono::milliseconds(20));
  }
  hub.injectReply(resolvePath(Repo::vad, "variant/a.bin"), {404, {}, "no", "text/plain"});

  try {
    downloadFolder("variant");
    ADD_FAILURE() << "no error";
  } catch (const DownloadError& error) {
    EXPECT_EQ(error.kind(), DownloadError::Kind::downloadFailed);
    EXPECT_EQ(error.path(), "variant/a.bin");
  }
  for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin"}) {
    EXPECT_FALSE(fs::exists(models / "variant" / name)) << name;
  }
}

TEST_F(ModelHubDownloadTests, FolderDownloadLogsEveryFifthFileAndSkipsRejectedFolders) {
  for (int i = 0; i < 12; ++i) {
    // Two digits per name, f00 to f11, give the twelve files names of equal length.
    publish(Repo::vad, "variant/f" + std::to_string(i / 10) + std::to_string(i % 10), "x");
  }
  publish(Repo::vad, "variant/skipped/g", "x");

  // The predicate receives the folder's path from the repository root, without a slash at the end.
  // Rejecting it saves the listing request below it, and its file stays out of the total, which is
  // 12 and not 13.
  downloadFolder("variant", 3, {}, [](const std::string& path) {
    return path == "variant/skipped";
  });

  EXPECT_FALSE(wasRequested(hub, listingPath(Repo::vad, "variant/skipped")));
  EXPECT_FALSE(fs::exists(models / "variant/skipped"));
  std::vector<std::string> counts;
  for (const auto& line : messages()) {
    if (line.ends_with(" variant files")) counts.push_back(line);
  }
  // Lines come at multiples of five and at the end, so the twelfth file gets one although 12 is no
  // multiple of 5.
  EXPECT_EQ(counts, (std::vector<std::string>{"Downloaded 5/12 variant files",
                                              "Downloaded 10/12 variant files",
                                              "Downloaded 12/12 variant files"}));
  EXPECT_EQ(countMessages("Found 12 files in variant"), 1u);
  EXPECT_EQ(countMessages("Downloaded variant from silero-vad"), 1u);
}

TEST_F(ModelHubDownloadTests, AnEmptyFileThatCannotBeCreatedFailsTheDownload) {
  // A name longer than the file system allows, listed with size 0.
  const std::string name = "variant/" + std::string(300, 'n') + ".json";
  // The listing is injected because the hub's own folder could not hold a file with such a name
  // either. Size 0 sends the entry down the path that creates the file locally, so the failure
  // comes from the file system and must surface as a FileError.
  hub.injectReply(listingPath(Repo::vad, "variant"),
                  {200, {}, R"([{"type":"file","path":")" + name + R"(","size":0,"oid":")" +
                                std::string(40, '0') + R"("}])"});
  fs::create_directories(onHub(Repo::vad, "variant"));
  EXPECT_THROW(downloadFolder("variant"), platform::FileError);
  EXPECT_EQ(countMessages("Downloaded "), 0u);
}

TEST_F(ModelHubDownloadTests, EmptyFolderCompletesAtOnce) {
  fs::create_directories(onHub(Repo::vad, "variant"));
  downloadFolder("variant", 4, recorder());
  EXPECT_EQ(progressReports(), (std::vector<DownloadProgress>{
                                   {0, DownloadPhase::listing()},
                                   {1.0, DownloadPhase::downloading(0, 0)},
                               }));
  EXPECT_EQ(countMessages("Found 0 files in variant"), 1u);
}

// A transfer killed at random points ends complete and hash-valid, or leaves no file in place and
// a partial file that is a prefix of the content, from which the next call resumes.
TEST_F(ModelHubDownloadTests, KilledDownloadsNeverLeaveACorruptFileInPlace) {
  constexpr int kRuns = 40;
  // 98,304 bytes. A drop at byte 60,000 leaves 38,304 for the resumed answer, which is too short
  // to reach the drop point again; a drop at byte 10,000 can strike several attempts in a row.
  const std::string content = pattern(96 * 1024);
  // --gtest_random_seed=N picks other points.
  std::mt19937 random(20261216u +
                      static_cast<unsigned>(::testing::UnitTest::GetInstance()->random_seed()));
  std::uniform_int_distribution<std::size_t> offset(0, content.size() - 1);
  // The upper bound matters for the second call below: after 4 failed attempts at most one of 5
  // drops is left, which that call's own 4 attempts can absorb. A bound of 8 could make both calls
  // fail.
  std::uniform_int_distribution<int> drops(1, 5);  // 5 outlasts the 4 attempts
  int failedRuns = 0;
  int resumedRuns = 0;
  for (int run = 0; run < kRuns; ++run) {
    const std::size_t at = offset(random);
    const int times = drops(random);
    SCOPED_TRACE("run " + std::to_string(run) + ": dropped after " + std::to_string(at) +
                 " bytes, " + std::to_string(times) + " times");
    // A folder per run: a drop that a short resumed answer never reached stays with its path.
    const std::string folder = "run" + std::to_string(run);
    const std::string file = folder + "/weight.bin";
    publish(Repo::vad, file, content);
    hub.dropAfter(resolvePath(Repo::vad, file), at, times);

    const fs::path target = models / file;
    const fs::path partial = target.string() + ".partial";
    try {
      // Any error is accepted from this first call, because the disk state it leaves is the
      // subject. The repeat inside the handler has no such cover, so an error there fails the
      // test.
      downloadFolder(folder);
    } catch (const std::exception&) {
      ++failedRuns;
      ASSERT_FALSE(fs::exists(target));
      if (fs::exists(partial)) {
        const std::string kept = readFile(partial);
        // Comparing as many bytes as were kept is the condition for resuming: appending the rest
        // of the content to a wrong prefix would give a file of the right length with the wrong
        // bytes.
        ASSERT_EQ(content.compare(0, kept.size(), kept), 0) << "partial file is not a prefix";
        // A drop at byte 0 can leave an empty partial file, which offers nothing to resume from
        // and is not counted.
        resumedRuns += kept.empty() ? 0 : 1;
      }
      downloadFolder(folder);
    }
    ASSERT_TRUE(fs::exists(target));
    ASSERT_EQ(LoopbackHub::sha256(readFile(target)), LoopbackHub::sha256(content));
    EXPECT_FALSE(fs::exists(partial));
  }
  std::cout << "[ fault injection ] " << kRuns << " killed downloads, " << failedRuns
            << " ran out of attempts, " << resumedRuns << " resumed from a partial file\n";
}

}  // namespace
}  // namespace sonarelle
