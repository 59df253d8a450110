/*
 * Tests how Nemotron3Models gets its model and weight files, from a local folder and from a hub.
 * The local fixture writes models and binary assets into a temporary folder, omits or missizes
 * some, and compares error details, log lines and loaded values. The hub fixture publishes a
 * repository through a loopback server, loads into a separate cache folder, and reads the server's
 * request log to see which files were fetched. A weights marker in the cache folder decides
 * whether cached files are kept or the folder is replaced, so several tests write it before
 * loading.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Diarizer/Nemotron3/Nemotron3Models.h"
#include "LoopbackHub.h"
#include "ModelNames/Repo.h"
#include "ScopedEnvironment.h"
#include "Shared/Download/DownloadProgress.h"
#include "Shared/Download/ModelHub.h"
#include "Nemotron3TestCase.h"

namespace sonarelle::testing {
namespace {

const Repo kRepo(Repo::nemotron3Diarization);

// Binary mode keeps the bytes unchanged. A file that cannot be opened reads as an empty string, so
// a comparison with expected text fails rather than throws.
std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file below `folder`, as paths relative to it, sorted.
std::vector<std::string> filesBelow(const fs::path& folder) {
  std::vector<std::string> files;
  // recursive_directory_iterator throws on a missing folder, so that case returns an empty list
  // first.
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), folder).string());
  }
  // Directory iteration has no fixed order, so the list is sorted before anything is compared with
  // it.
  std::sort(files.begin(), files.end());
  return files;
}

// Loads from a folder below the test's temporary directory, with no hub involved. Both graph forms
// can sit in the one folder because their model file names differ.
class Nemotron3LocalLoadTests : public Nemotron3TestCase {
 protected:
  Nemotron3Models load(const Nemotron3Config& config) {
    return Nemotron3Models::load(config, directory, platform::MLComputeUnits::cpuOnly);
  }
  // Returns the error's detail, or an empty string when the load succeeds, and expects a failure
  // to be of kind modelLoadFailed.
  std::string loadFailure(const Nemotron3Config& config) {
    auto error = nemotron3ErrorOf([&] { load(config); });
    if (!error) return "";
    EXPECT_EQ(error->kind(), Nemotron3Error::Kind::modelLoadFailed);
    return error->detail();
  }

  const fs::path directory = temp / "models";
  const Nemotron3Config monolithic = nemotron3FixtureConfig();
  const Nemotron3Config split = nemotron3FixtureConfig(true);
};

TEST_F(Nemotron3LocalLoadTests, SilenceEmbeddingSizes) {
  writeNemotron3MonolithicModel(directory / monolithic.modelFileName, monolithic);
  struct Row {
    std::size_t bytes;
    std::string failure;  // empty: loads
  };
  // The count is the byte size divided by 4, rounded down: 2051 / 4 = 512 loads with the three
  // extra bytes ignored, while 2044 / 4 = 511 and 2052 / 4 = 513 are refused.
  const Row rows[] = {
      {2048, ""}, {2049, ""}, {2050, ""}, {2051, ""},
      {2044, "learnable_sil_emb.bin has 511 floats, expected 512"},
      {2052, "learnable_sil_emb.bin has 513 floats, expected 512"},
      {0, "learnable_sil_emb.bin has 0 floats, expected 512"},
      {1 << 20, "learnable_sil_emb.bin has 262144 floats, expected 512"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.bytes) + " bytes");
    writeNemotron3SilenceEmbedding(directory, row.bytes);
    if (!row.failure.empty()) {
      EXPECT_EQ(loadFailure(monolithic), row.failure);
      continue;
    }
    EXPECT_EQ(load(monolithic).silenceEmbedding(), nemotron3FixtureSilenceEmbedding());
  }
  fs::remove(directory / "learnable_sil_emb.bin");
  EXPECT_EQ(loadFailure(monolithic), "Missing learnable_sil_emb.bin in " + directory.string());
}

TEST_F(Nemotron3LocalLoadTests, ProjectionOnlyForTheSplitGraph) {
  writeNemotron3SplitModel(directory / split.modelFileName, split);
  writeNemotron3MonolithicModel(directory / monolithic.modelFileName, monolithic);
  writeNemotron3SilenceEmbedding(directory);
  // One text covers a missing file and a file of the wrong size, so the detail does not tell the
  // two apart.
  const std::string message =
      "Split-graph mode requires pre_encode_proj_t.bin ([1024,512] fp32) in " + directory.string();
  EXPECT_EQ(loadFailure(split), message);  // missing
  // One byte too few already breaks the last float of the projection, so it is refused like a
  // whole missing float.
  for (std::size_t bytes : {kNemotron3ProjectionBytes - 4, kNemotron3ProjectionBytes - 1,
                            kNemotron3ProjectionBytes + 4}) {
    SCOPED_TRACE(bytes);
    writeNemotron3Projection(directory, bytes);
    EXPECT_EQ(loadFailure(split), message);
    EXPECT_FALSE(load(monolithic).preEncodeProjection());  // never read for the monolithic graph
  }
  writeNemotron3Projection(directory);
  const Nemotron3Models models = load(split);
  ASSERT_TRUE(models.preEncodeProjection());
  EXPECT_EQ(*models.preEncodeProjection(), nemotron3FixtureProjection());
  EXPECT_TRUE(models.packedArray());
}

TEST_F(Nemotron3LocalLoadTests, CompiledModelPackageOrNeither) {
  writeNemotron3SilenceEmbedding(directory);
  EXPECT_EQ(loadFailure(monolithic), "Neither Nemotron3Diarizer_fixture.mlmodelc nor its .mlpackage found at " +
                                         directory.string());

  // A package of the same base name is compiled at every load; no compiled copy stays behind.
  ScopedEnvironment environment;
  const fs::path scratch = temp / "tmp";
  fs::create_directories(scratch);
  // Points temporary files at an empty folder, where a compiled model left behind would be
  // visible.
  environment.set("TMPDIR", scratch.string());
  writeNemotron3MonolithicModel(directory / "Nemotron3Diarizer_fixture.mlpackage", monolithic);
  // The loop variable hides the load method, hence this->load in the body.
  for (int load = 0; load < 2; ++load) {
    const Nemotron3Models models = this->load(monolithic);
    EXPECT_EQ(models.model()->modelDescription().outputDescriptionsByName.size(), 3u);
    // Checked while the loaded record is still alive, so the temporary copy must be gone by the
    // time load returns.
    EXPECT_TRUE(fs::is_empty(scratch));
  }
  EXPECT_FALSE(fs::exists(directory / "Nemotron3Diarizer_fixture.mlmodelc"));

  writeNemotron3MonolithicModel(directory / monolithic.modelFileName, monolithic);
  const Nemotron3Models models = load(monolithic);
  EXPECT_GE(models.compilationDuration(), 0.0);
  // "Loaded Nemotron 3 diarization model in <seconds with two decimals>s"
  const std::string prefix = "Loaded Nemotron 3 diarization model in ";
  int lines = 0;
  for (const auto& record : capture.records()) {
    const std::string& m = record.message;
    if (record.category != "Nemotron3Models" || !m.starts_with(prefix) || !m.ends_with("s")) continue;
    // The prefix ends in a blank, so a message that also ends in "s" is longer than the prefix and
    // this length cannot wrap below zero.
    const std::string number = m.substr(prefix.size(), m.size() - prefix.size() - 1);
    const std::size_t point = number.find('.');
    // Two decimals mean three characters from the point on: "0.25" has size 4 and its point at 1.
    EXPECT_TRUE(point != std::string::npos && point > 0 && number.size() - point == 3) << m;
    ++lines;
  }
  // Two package loads and one with the compiled model in place; the failed load at the top logs no
  // such line.
  EXPECT_EQ(lines, 3);
}

// Loads from a loopback hub that publishes the fixture repository: the monolithic and the split
// fixture models with both assets.
class Nemotron3HubLoadTests : public Nemotron3TestCase {
 protected:
  // Offline mode is a static switch, so it is set here rather than assumed. REGISTRY_URL sends
  // requests to the loopback hub, and clearing tokens and proxies keeps the machine's own settings
  // out of the test.
  Nemotron3HubLoadTests() {
    ModelHub::setOfflineMode(false);
    environment.set("REGISTRY_URL", hub.baseURL());
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN",
                             "https_proxy", "http_proxy"}) {
      environment.set(name, std::nullopt);
    }
    const fs::path published = tree / std::string(kRepo.remotePath());
    // The false argument leaves out the weights marker, so a marker found in the cache folder
    // after a first load was written by the load itself.
    writeNemotron3Repository(published, monolithic, false);
    writeNemotron3Repository(published, split, false);
  }

  Nemotron3Models load(const Nemotron3Config& config, const DownloadProgressHandler& progress = {}) {
    return Nemotron3Models::loadFromHuggingFace(config, models, platform::MLComputeUnits::cpuOnly, progress);
  }

  // The files fetched so far, as repository paths, sorted.
  std::vector<std::string> downloads() const {
    const std::string prefix = "/" + std::string(kRepo.remotePath()) + "/resolve/";
    std::vector<std::string> paths;
    for (const auto& request : hub.requests()) {
      if (!request.path.starts_with(prefix)) continue;
      const std::string rest = request.path.substr(prefix.size());
      // Drops the text up to the first slash; without a slash the rest is kept whole, since npos +
      // 1 is 0. A file fetched twice stays in the list twice.
      paths.push_back(rest.substr(rest.find('/') + 1));  // after the revision
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  // The published files of `config`'s model, as repository paths.
  std::vector<std::string> modelFiles(const Nemotron3Config& config) const {
    const std::string relative = config.hubSubdirectory() + "/" + config.modelFileName;
    std::vector<std::string> files;
    // Read from the published tree rather than a fixed list, so the expectation follows what the
    // fixture writes.
    for (const auto& file : filesBelow(tree / std::string(kRepo.remotePath()) / relative)) {
      files.push_back(relative + "/" + file);
    }
    return files;
  }

  static std::vector<std::string> sorted(std::vector<std::string> values) {
    std::sort(values.begin(), values.end());
    return values;
  }

  // Members are initialised in declaration order: hub needs tree, and folder needs models, so both
  // must come first.
  const fs::path tree = temp / "hub";
  const fs::path models = temp / "Models";
  const fs::path folder = models / "nemotron-3-diarization";
  LoopbackHub hub{tree};
  ScopedEnvironment environment;
  const Nemotron3Config monolithic = nemotron3FixtureConfig();
  const Nemotron3Config split = nemotron3FixtureConfig(true);
};

TEST_F(Nemotron3HubLoadTests, FirstLoadFetchesTheModelFolderAndTheSilenceEmbedding) {
  std::mutex mutex;
  int reports = 0;
  const Nemotron3Models loaded = load(monolithic, [&](const DownloadProgress&) {
    // The lock keeps the count right even if reports arrive on more than one thread.
    const std::lock_guard lock(mutex);
    ++reports;
  });
  std::vector<std::string> expected = modelFiles(monolithic);
  expected.push_back("learnable_sil_emb.bin");
  EXPECT_EQ(downloads(), sorted(expected));
  EXPECT_GT(reports, 0);
  EXPECT_EQ(contents(folder / ".sonarelle-nemotron3-weights"), "ga-2026-09-23\n");
  EXPECT_EQ(loaded.silenceEmbedding(), nemotron3FixtureSilenceEmbedding());
  EXPECT_FALSE(fs::exists(folder / "pre_encode_proj_t.bin"));

  // Everything is there now: the next load asks the hub for nothing.
  const std::size_t requests = hub.requests().size();
  load(monolithic);
  // Counts requests of any kind, not just file downloads, so a mere listing request would fail
  // this too.
  EXPECT_EQ(hub.requests().size(), requests);
}

TEST_F(Nemotron3HubLoadTests, SwitchingToTheSplitGraphFetchesOnlyItsModelAndTheProjection) {
  load(monolithic);
  const std::vector<std::string> before = downloads();
  const Nemotron3Models loaded = load(split);
  std::vector<std::string> fetched = downloads();
  // Removes one entry per earlier path, leaving what the second load fetched. This relies on the
  // hub's log keeping its old requests: find must succeed, because erase may not be given the end
  // iterator.
  for (const auto& path : before) fetched.erase(std::find(fetched.begin(), fetched.end(), path));
  std::vector<std::string> expected = modelFiles(split);
  // The silence embedding is not expected here, since the first load already put it in the shared
  // folder.
  expected.push_back("pre_encode_proj_t.bin");
  EXPECT_EQ(fetched, sorted(expected));
  EXPECT_TRUE(loaded.preEncodeProjection());
}

TEST_F(Nemotron3HubLoadTests, AMissingSilenceEmbeddingIsFetchedAloneWithoutProgress) {
  load(monolithic);
  fs::remove(folder / "learnable_sil_emb.bin");
  const std::vector<std::string> before = downloads();
  int reports = 0;
  // A handler is passed but must stay uncalled, because fetching this asset alone reports no
  // progress.
  load(monolithic, [&](const DownloadProgress&) { ++reports; });
  EXPECT_EQ(reports, 0);
  std::vector<std::string> fetched = downloads();
  for (const auto& path : before) fetched.erase(std::find(fetched.begin(), fetched.end(), path));
  EXPECT_EQ(fetched, std::vector<std::string>{"learnable_sil_emb.bin"});
}

TEST_F(Nemotron3HubLoadTests, AFolderFromAnotherWeightsReleaseIsReplacedWhole) {
  struct Row {
    std::string name;
    std::optional<std::string> marker;  // nothing: no marker file
    bool stale;
    std::string logged = "";  // what the stale folder's log line names
  };
  // Blanks around the tag are ignored, so the first two rows count as current. The last field is
  // the text the log line puts after "from", which for a missing marker is a phrase instead of a
  // tag.
  const Row rows[] = {
      {"current with trailing blanks", "ga-2026-09-23  \n\n", false},
      {"current with leading blanks", " \tga-2026-09-23", false},
      {"older tag", "ga-2026-01-15\n", true, "ga-2026-01-15"},
      {"empty", "", true, ""},
      {"missing", std::nullopt, true, "an earlier release"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(folder);
    writeNemotron3Repository(folder, monolithic, false);
    // Another preset's model in the same folder goes with a stale folder.
    writeNemotron3MonolithicModel(folder / "monolithic/v2/Nemotron3Diarizer_other.mlmodelc", monolithic);
    if (row.marker) writeNemotron3WeightsMarker(folder, *row.marker);
    capture.clear();
    // The request log carries over from row to row, so each load is measured against the size just
    // before it.
    const std::size_t before = downloads().size();
    load(monolithic);
    // The extra model tells a full replacement from a repair of single files: it survives a
    // current marker and disappears with a stale one.
    EXPECT_EQ(fs::exists(folder / "monolithic/v2/Nemotron3Diarizer_other.mlmodelc"), !row.stale);
    EXPECT_EQ(downloads().size() > before, row.stale);
    // Rows with extra blanks also end with the plain tag and one newline, so a current marker is
    // normalised although nothing is fetched.
    EXPECT_EQ(contents(folder / ".sonarelle-nemotron3-weights"), "ga-2026-09-23\n");
    int logged = 0;
    for (const auto& record : capture.records()) {
      logged += record.message.starts_with("Cached Nemotron 3 models are from ") ? 1 : 0;
      if (row.stale && record.message.starts_with("Cached")) {
        EXPECT_EQ(record.message, "Cached Nemotron 3 models are from " + row.logged +
                                      "; replacing with ga-2026-09-23.");
      }
    }
    EXPECT_EQ(logged, row.stale ? 1 : 0);
  }
}

TEST_F(Nemotron3HubLoadTests, AnInterruptedModelDownloadResumes) {
  // The cache holds the model with coremldata.bin, but its weights stopped half-way.
  writeNemotron3Repository(folder, monolithic);
  const fs::path weights = folder / monolithic.hubSubdirectory() / monolithic.modelFileName / "weights/weight.bin";
  const std::string bytes = contents(weights);
  ASSERT_GT(bytes.size(), 100u);
  fs::remove(weights);
  // The temporary stream closes at the end of this statement, so the half file is fully on disk
  // before the load starts. += appends to the file name without a separator, giving
  // weight.bin.partial.
  std::ofstream(fs::path(weights) += ".partial", std::ios::binary) << bytes.substr(0, bytes.size() / 2);

  const Nemotron3Models loaded = load(monolithic);
  // A first half that was lost or written twice would change these bytes.
  EXPECT_EQ(contents(weights), bytes);
  EXPECT_FALSE(fs::exists(fs::path(weights) += ".partial"));
  const std::vector<std::string> fetched = downloads();
  // A single request shows that the intact files of the cached model were not fetched again.
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_TRUE(fetched[0].ends_with("weights/weight.bin"));
  EXPECT_EQ(loaded.model()->modelDescription().outputDescriptionsByName.size(), 3u);
}

TEST_F(Nemotron3HubLoadTests, ConcurrentLoadsOfOneFolderBothSucceed) {
  // A stale folder is deleted by whichever load comes first, never under the other.
  writeNemotron3Repository(folder, monolithic, false);
  writeNemotron3WeightsMarker(folder, "ga-2025-01-01\n");
  // One slot per thread, so the threads write to different elements and need no lock.
  std::vector<std::string> failures(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      // An exception leaving a thread function ends the whole process, so it is caught here and
      // its text kept for the check after the join.
      try {
        load(i == 0 ? monolithic : split);
      } catch (const std::exception& error) {
        failures[static_cast<std::size_t>(i)] = error.what();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<std::string>(2));
  // Each file was fetched once.
  const std::vector<std::string> fetched = downloads();
  // The list is sorted, so a file fetched twice would fill two neighbouring entries. The silence
  // embedding, which both graphs need, is the file the two loads could both ask for.
  EXPECT_EQ(std::adjacent_find(fetched.begin(), fetched.end()), fetched.end());
}

TEST_F(Nemotron3HubLoadTests, OfflineModeRefusesToFetch) {
  ModelHub::setOfflineMode(true);
  // A failed EXPECT lets the test go on, so the static switch is turned off again even when the
  // load does not throw.
  EXPECT_ANY_THROW(load(monolithic));
  ModelHub::setOfflineMode(false);
  EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
}  // namespace sonarelle::testing
