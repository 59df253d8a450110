/*
 * Checks how ModelHub loads models from a cache folder, when it downloads first, and what it does
 * after a failed load: repair the cache and try again, or keep it and pass the error on. The
 * fixture plants a matching model on the loopback hub and in the cache, and tests damage one side,
 * make the first load fail, or switch offline mode on. Outcomes are read from the thrown error,
 * the surviving files, the request count and the log. Offline mode outlasts a single call, so
 * table tests switch it off after each case.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Foundation/Error.h"
#include "HubTestCase.h"
#include "ModelNames/AuxiliaryModelNames.h"
#include "ModelNames/ModelNames.h"
#include "ModelNames/DiarizerModelNames.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLModelError.h"
#include "ModelRuntime/ModelNotSupportedError.h"
#include "Networking/URLLoadingError.h"
#include "Shared/Download/DownloadError.h"
#include "Shared/Download/ModelCachePreservingError.h"
#include "Shared/MLModelConfigurationUtils.h"

namespace sonarelle {
namespace {

using testing::HubTestCase;
using testing::readFile;
using testing::writeFile;
namespace fs = std::filesystem;

const std::string kVad(ModelNames::VAD::sileroVadFile);

// An error whose type states whether the cache is to blame.
class VerdictError : public platform::Error, public ModelCachePreservingError {
 public:
  // The message "verdict" reappears at the end of the expected log lines, which shows that the
  // error's own text is logged with the decision.
  explicit VerdictError(bool preserves)
      : platform::Error("Test.VerdictError", 1, "verdict"), preserves_(preserves) {}
  // True makes recovery keep the cache and rethrow, false lets it delete and download again.
  bool preservesModelCache() const override { return preserves_; }

 private:
  // Set once and copied along with the error, so the answer survives the copy made when an
  // exception pointer is built from a value.
  bool preserves_;
};

// Loads go through the fixture's run, which lets errors out to the test. Both helpers use the VAD
// repository with kVad as its one named model.
class ModelHubLoadingTests : public HubTestCase {
 protected:
  // The hub holds the VAD model; the cache holds a copy of it and a file only the cache has, so
  // a purge of the whole folder shows.
  void fillVadCache() {
    // Hub and cache get the same tiny model, so the cache counts as complete and a load needs no
    // request until a test damages it.
    publishModel(Repo::vad, kVad);
    testing::writeTinyModel(local(Repo::vad) / kVad);
    writeFile(local(Repo::vad) / "local-only.txt", "x");
  }

  // The result is carried out of the lambda through a local variable. When loading throws, the
  // error leaves this helper and the caller gets no map.
  ModelHub::LoadedModels loadVad(const DownloadProgressHandler& handler = {}) {
    ModelHub::LoadedModels loaded;
    run([&] {
      loaded = ModelHub::loadModels(Repo::vad, {kVad}, models, platform::MLComputeUnits::cpuOnly,
                                    std::nullopt, quietConfig(), handler);
    });
    return loaded;
  }
};

// The first load fills the empty cache from the hub; the second must give the model without a
// single request, not even for a listing.
TEST_F(ModelHubLoadingTests, LoadModelsDownloadsOnceThenLoadsFromTheCache) {
  publishModel(Repo::vad, kVad);

  const auto first = loadVad(recorder());
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(first.at(kVad));
  EXPECT_EQ(first.at(kVad)->configuration().computeUnits, platform::MLComputeUnits::cpuOnly);
  EXPECT_TRUE(first.at(kVad)->configuration().allowLowPrecisionAccumulationOnGPU);
  EXPECT_EQ(readFile(local(Repo::vad) / kVad / "weights/weight.bin"),
            readFile(onHub(Repo::vad, kVad + "/weights/weight.bin")));
  // After a download the load part starts at the first model.
  const auto afterDownload = progressReports();
  // Guards the index size() - 2 below and stops the test if the reports lack a listing, a compile
  // and a final entry.
  ASSERT_GE(afterDownload.size(), 3u);
  EXPECT_EQ(afterDownload.front(), (DownloadProgress{0, DownloadPhase::listing()}));
  // Loading owns the upper half of the range. With one model it starts at 0.5 under that model's
  // name and ends at 1.0 with an empty name.
  EXPECT_EQ(afterDownload[afterDownload.size() - 2],
            (DownloadProgress{0.5, DownloadPhase::compiling(kVad)}));
  EXPECT_EQ(afterDownload.back(), (DownloadProgress{1.0, DownloadPhase::compiling("")}));

  const std::size_t requests = hub.requests().size();
  // Empties the log but not the progress reports, which keep accumulating. The second load's
  // reports therefore begin at index afterDownload.size().
  capture.clear();
  const auto second = loadVad(recorder());
  EXPECT_EQ(second.size(), 1u);
  EXPECT_EQ(hub.requests().size(), requests);
  const auto reports = progressReports();
  const std::vector<DownloadProgress> fromCache(reports.begin() + afterDownload.size(),
                                                reports.end());
  // The 0.5 with 0 of 0 files stands in for the skipped download, so a progress display starts at
  // the half and does not wait for transfers.
  EXPECT_EQ(fromCache, (std::vector<DownloadProgress>{
                           {0.5, DownloadPhase::downloading(0, 0)},
                           {0.5, DownloadPhase::compiling(kVad)},
                           {1.0, DownloadPhase::compiling("")},
                       }));
  EXPECT_EQ(countMessages("Found silero-vad locally, no download needed"), 1u);
  EXPECT_EQ(countMessages("Compiled model " + kVad + " in "), 1u);
}

// An empty list of names loads nothing and must not divide by a model count of zero: the reports
// go from the half directly to the end.
TEST_F(ModelHubLoadingTests, LoadModelsWithNoNamesAndACompleteCacheReportsHalfThenDone) {
  fillVadCache();
  ModelHub::LoadedModels loaded;
  run([&] {
    loaded = ModelHub::loadModels(Repo::vad, {}, models, platform::MLComputeUnits::all,
                                  std::nullopt, quietConfig(), recorder());
  });
  EXPECT_TRUE(loaded.empty());
  EXPECT_EQ(progressReports(), (std::vector<DownloadProgress>{
                                   {0.5, DownloadPhase::downloading(0, 0)},
                                   {1.0, DownloadPhase::compiling("")},
                               }));
}

// What a first failure of loadModels leads to: the named models deleted, downloaded and loaded
// again, or the error thrown with the cache kept.
TEST_F(ModelHubLoadingTests, LoadModelsRecoversOnlyFromFailuresInsideTheCache) {
  // Each case changes a complete cache or the hub's answers, loads once, and compares the outcome
  // with recovers. The log line identifies the branch taken, since several failures end alike with
  // an error and a kept cache.
  struct Case {
    const char* name;
    std::function<void()> arrange;  // after the cache is filled
    bool recovers;
    std::string logLine;  // the first line of the verdict
  };
  const fs::path cached = local(Repo::vad) / kVad;
  // The missing coremldata.bin makes the cache incomplete, so two cases fail in the download and
  // not in the load. A 404 for one file leads to recovery, whose repeated request gets the real
  // file; a 503 on the listing, injected ten times to outlast the retries, counts as transient and
  // keeps what is there. Offline mode wins over damage, because nothing could replace a deleted
  // model.
  const std::vector<Case> cases = {
      {"damaged program", [&] { testing::makeBroken(cached); }, true,
       "First load failed: "},
      {"download refused for good",
       [&] {
         fs::remove(cached / "coremldata.bin");
         hub.injectReply(resolvePath(Repo::vad, kVad + "/coremldata.bin"),
                           {404, {}, "no", "text/plain"});
       },
       true, "First load failed: "},
      {"valid but unsupported program",
       [&] { testing::makeUnsupported(cached); }, false,
       "Load failed for a reason outside the model cache; preserving it. "},
      {"transient listing failure",
       [&] {
         fs::remove(cached / "coremldata.bin");
         hub.injectReply(listingPath(Repo::vad), {503, {}, "busy", "text/plain"}, 10);
       },
       false, "Load failed with transient network error; preserving model cache for resume. "},
      {"offline with a damaged program",
       [&] {
         testing::makeBroken(cached);
         ModelHub::setOfflineMode(true);
       },
       false, "Offline mode: load failed and re-download blocked. "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(models);
    fillVadCache();
    c.arrange();
    // Read after the damage is done, so the comparison below proves that even a broken program is
    // left untouched when the cache is preserved.
    const std::string programBefore = readFile(cached / "model.mil");
    capture.clear();

    std::exception_ptr error;
    try {
      loadVad();
    } catch (...) {
      error = std::current_exception();
    }
    // Switched off before the checks, so the next case does not inherit it, whichever way this
    // load ended.
    ModelHub::setOfflineMode(false);

    EXPECT_EQ(countMessages(c.logLine), 1u);
    EXPECT_EQ(error == nullptr, c.recovers);
    // The deletion notice appears exactly when recovery runs, which ties the log to the actual
    // removal of the named model.
    EXPECT_EQ(countMessages("Deleting " + kVad + " and re-downloading\u2026"), c.recovers ? 1u : 0u);
    if (c.recovers) {
      EXPECT_EQ(readFile(cached / "model.mil"), readFile(onHub(Repo::vad, kVad + "/model.mil")));
      // Only the named model goes; the rest of the folder stays.
      EXPECT_TRUE(fs::exists(local(Repo::vad) / "local-only.txt"));
    } else {
      EXPECT_EQ(readFile(cached / "model.mil"), programBefore);
    }
  }
}

// Nothing is cached here. The error lists the missing models by name, which helps a user more than
// a general refusal of the network would, and no request is tried.
TEST_F(ModelHubLoadingTests, LoadModelsOfflineWithFilesMissingNamesThemWithoutARequest) {
  ModelHub::setOfflineMode(true);
  try {
    loadVad();
    ADD_FAILURE() << "no error";
  } catch (const DownloadError& error) {
    EXPECT_EQ(error.kind(), DownloadError::Kind::modelMissing);
    EXPECT_EQ(error.repo(), "silero-vad");
    EXPECT_EQ(error.missing(), std::vector<std::string>{kVad});
  }
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_EQ(countMessages("Offline mode: required models missing or incomplete at " +
                          local(Repo::vad).string() + ": [\"" + kVad + "\"]"),
            1u);
}

TEST_F(ModelHubLoadingTests, LoadModelsFailingTwiceThrowsTheSecondErrorAfterOneDiagnosis) {
  publishModel(Repo::vad, kVad);
  // Breaks the published copy, so the second download brings the same damage and the second load
  // fails too. The sizes on disk still equal the listed ones, so the diagnosis has to rule out
  // truncation.
  testing::makeBroken(onHub(Repo::vad, kVad));
  EXPECT_THROW(loadVad(), platform::MLModelError);
  EXPECT_EQ(countMessages("Load still failing but all 4 required silero-vad files match their "
                          "published HuggingFace sizes \u2014 the download is intact"),
            1u);
}

// The verdicts of loadWithRecovery on a first failure, with a loader that fails on demand.
TEST_F(ModelHubLoadingTests, LoadWithRecoveryKeepsTheCacheOnlyWhenItIsNotToBlame) {
  // The loader is a lambda that throws a chosen error on its first call, so each verdict is tested
  // without preparing a matching fault in the files.
  struct Case {
    const char* name;
    std::function<std::exception_ptr()> error;
    bool offline;
    bool recovers;
    std::string logLine;
  };
  // Turns an error value into a function that yields an exception pointer. The generic parameter
  // keeps the concrete type, so VerdictError can still be recognised by its second base class
  // after the rethrow.
  const auto error = [](auto value) {
    return [value] { return std::make_exception_ptr(value); };
  };
  // Timeouts, stalls and cancellation say nothing about the files, so they keep the cache. An
  // error that makes its own statement is believed either way, and one without a statement, such
  // as a damaged model, leads to recovery.
  const std::vector<Case> cases = {
      {"offline", error(platform::MLModelError(platform::MLModelError::Kind::io, "bad")), true,
       false, "Offline mode: load failed and re-download blocked. bad"},
      {"cancelled", error(platform::CancellationError()), false, false,
       "Load cancelled; preserving model cache. "},
      {"timed out", error(platform::urlLoadingError(platform::URLError::timedOut)), false, false,
       "Load failed with transient network error; preserving model cache for resume. "},
      {"stalled", error(DownloadError::stalled("f", 120)), false, false,
       "Load failed with transient network error; preserving model cache for resume. "},
      {"declares the cache innocent", error(VerdictError(true)), false, false,
       "Load failed for a reason outside the model cache; preserving it. verdict"},
      {"unsupported by the runtime", error(platform::ModelNotSupportedError("unsupported")),
       false, false, "Load failed for a reason outside the model cache; preserving it. "},
      {"declares the cache guilty", error(VerdictError(false)), false, true,
       "First load failed: verdict"},
      {"damaged model", error(platform::MLModelError(platform::MLModelError::Kind::io, "bad")),
       false, true, "First load failed: bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(models);
    fillVadCache();
    ModelHub::setOfflineMode(c.offline);
    capture.clear();
    const std::size_t requestsBefore = hub.requests().size();

    int calls = 0;
    std::exception_ptr thrown;
    try {
      run([&] {
        // The first call throws and a second one returns 7. Getting 7 back shows that the value of
        // the repeated load is passed through to the caller.
        const int value = ModelHub::loadWithRecovery(
            Repo::vad, models, {kVad}, std::nullopt, quietConfig(), {}, [&] {
              if (++calls == 1) std::rethrow_exception(c.error());
              return 7;
            });
        EXPECT_EQ(value, 7);
      });
    } catch (...) {
      thrown = std::current_exception();
    }
    ModelHub::setOfflineMode(false);

    // Two calls mean one failure and one repeat; a preserved cache must not be followed by another
    // load, which would meet the same fault.
    EXPECT_EQ(calls, c.recovers ? 2 : 1);
    EXPECT_EQ(thrown == nullptr, c.recovers);
    EXPECT_EQ(countMessages(c.logLine), 1u);
    // Recovery deletes the whole folder and downloads the required files again.
    EXPECT_EQ(fs::exists(local(Repo::vad) / "local-only.txt"), !c.recovers);
    // The cache was complete before the load, so new requests can come only from the download that
    // recovery starts.
    EXPECT_EQ(hub.requests().size() > requestsBefore, c.recovers);
    // Holds in both outcomes: the file was either kept or brought back by the download.
    EXPECT_TRUE(fs::exists(local(Repo::vad) / kVad / "coremldata.bin"));
  }
}

// Both cases recover from the first failure and fail again. The size check against the hub follows
// real damage, but a cancelled user gets no diagnosis, so its log line must be absent then.
TEST_F(ModelHubLoadingTests, LoadWithRecoveryDiagnosesASecondFailureUnlessCancelled) {
  struct Case {
    const char* name;
    bool cancelSecond;
    std::size_t diagnoses;
  };
  for (const auto& c : {Case{"damaged again", false, 1}, Case{"cancelled", true, 0}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(models);
    fillVadCache();
    capture.clear();
    int calls = 0;
    const fs::path weight = local(Repo::vad) / kVad / "weights/weight.bin";
    EXPECT_ANY_THROW(run([&] {
      ModelHub::loadWithRecovery(Repo::vad, models, {kVad}, std::nullopt, quietConfig(), {}, [&] {
        // Tested before the weights are cut, so the cancelled case leaves the new download whole
        // and ends with the cancellation.
        if (++calls == 2 && c.cancelSecond) throw platform::CancellationError();
        // The cache loses the end of its weights between the loads.
        if (calls == 2) writeFile(weight, "abc");
        throw platform::MLModelError(platform::MLModelError::Kind::io, "bad");
      });
    }));
    EXPECT_EQ(calls, 2);
    // Taken from the hub's copy, since the cached one has been cut in one of the cases.
    const std::string published =
        std::to_string(fs::file_size(onHub(Repo::vad, kVad + "/weights/weight.bin")));
    EXPECT_EQ(countMessages("Load still failing and 1 silero-vad file(s) are smaller than their "
                            "published HuggingFace size \u2014 the cache is truncated; clear it "
                            "(ModelHub.clearCache) and re-download: " +
                            kVad + "/weights/weight.bin (3/" + published + " bytes)"),
              c.diagnoses);
  }
}

// The complete cache lets the loader run without a listing, so the injected 404 is first met by
// the download that recovery starts.
TEST_F(ModelHubLoadingTests, RecoveryDownloadErrorReplacesTheFirstLoadError) {
  fillVadCache();
  hub.injectReply(listingPath(Repo::vad), {404, {}, "gone", "text/plain"}, 10);
  int calls = 0;
  try {
    run([&] {
      ModelHub::loadWithRecovery(Repo::vad, models, {kVad}, std::nullopt, quietConfig(), {}, [&] {
        ++calls;
        throw platform::MLModelError(platform::MLModelError::Kind::io, "bad");
      });
    });
    // Of the handlers below, the one for MLModelError has to come first: the general handler would
    // also accept the load's error and hide the mistake this test looks for.
    ADD_FAILURE() << "no error";
  } catch (const platform::MLModelError&) {
    ADD_FAILURE() << "the first load's error";
  } catch (const std::exception&) {
  }
  // The loader is not called again after the download failed, because there would be no repaired
  // cache for it to read.
  EXPECT_EQ(calls, 1);
}

// Whether the marker lets a pinned repository's folder count as complete.
TEST_F(ModelHubLoadingTests, TheRevisionMarkerDecidesWhetherFilesCount) {
  // The model files are complete in each case, so the marker alone decides between a download and
  // use of the cache.
  struct Case {
    const char* name;
    // No value means no marker file. Text starting with "@" selects a special kind of file in
    // plantMarker, and other text is written as it stands.
    std::optional<std::string> marker;
    std::set<std::string> required;
    bool downloads;
  };
  const std::string revision(Repo::diarizerRevision);
  const std::set<std::string> required = ModelNames::getRequiredModelNames(Repo::diarizer, {});
  // White space around the revision is ignored, including a carriage return, so markers edited by
  // hand still count. With nothing required, even a foreign revision causes no download.
  const std::vector<Case> cases = {
      {"marker with a line end", revision + "\n", required, false},
      {"marker in spaces", "  " + revision + " \r\n", required, false},
      {"marker naming another revision", "other\n", required, true},
      {"no marker for a pinned revision", std::nullopt, required, true},
      {"nothing required", "other\n", {}, false},
      // Markers that cannot be read count as none, without hanging or filling memory.
      {"marker that is a FIFO", "@fifo", required, true},
      {"marker linked to an endless device", "@zero", required, true},
      {"marker in a link loop", "@loop", required, true},
      {"marker over 4,096 bytes", "@huge", required, true},
  };
  const auto plantMarker = [](const fs::path& marker, const std::string& kind) {
    if (kind == "@fifo") {
      // Opening a FIFO for reading waits until something opens it for writing, which nothing does
      // here, so a plain open would hang the test. ASSERT may be used in this lambda because it
      // returns nothing; a failure leaves the lambda but not the test.
      ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0);
    } else if (kind == "@zero") {
      fs::create_symlink("/dev/zero", marker);
    } else if (kind == "@loop") {
      // The link's target is its own name in the same folder, so following it ends in an error
      // from the system and not in a file.
      fs::create_symlink(marker.filename(), marker);
    } else if (kind == "@huge") {
      // The text starts with the right revision and would match once its trailing spaces were
      // removed. It is the size limit that makes it count as no marker.
      writeFile(marker, std::string(Repo::diarizerRevision) + std::string(4096, ' '));
    } else {
      writeFile(marker, kind);
    }
  };
  // Published once, since the cases change just the cache.
  for (const auto& name : required) publishModel(Repo::diarizer, name);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(models);
    // Written again for each case, because the folder was removed and a download may have changed
    // the previous one.
    for (const auto& name : required) testing::writeTinyModel(local(Repo::diarizer) / name);
    if (c.marker) plantMarker(local(Repo::diarizer) / ".sonarelle-revision", *c.marker);
    const std::size_t requestsBefore = hub.requests().size();
    capture.clear();

    int calls = 0;
    run([&] {
      // The loader succeeds at once, so one call is expected whether or not a download came before
      // it. Any requests therefore come from the completeness check and not from recovery.
      ModelHub::loadWithRecovery(Repo::diarizer, models, c.required, std::nullopt, quietConfig(),
                                 {}, [&] { ++calls; });
    });

    EXPECT_EQ(calls, 1);
    EXPECT_EQ(hub.requests().size() > requestsBefore, c.downloads);
    EXPECT_EQ(countMessages("Found speaker-diarization locally, no download needed"),
              c.downloads ? 0u : 1u);
    if (c.downloads) {
      // After a download the planted marker has given way to a regular file with the pinned
      // revision and a line end. For the link to /dev/zero this matters twice: writing through it
      // would store nothing, and reading it back would not end.
      EXPECT_EQ(readFile(local(Repo::diarizer) / ".sonarelle-revision"), revision + "\n");
    }
  }
}

// A second repository's folder in the same models directory must survive, so the removal may not
// reach up to the shared parent.
TEST_F(ModelHubLoadingTests, ClearCacheRemovesOneRepositoryFolder) {
  fillVadCache();
  testing::writeTinyModel(local(Repo::diarizer) / "x.mlmodelc");
  ModelHub::clearCache(Repo::vad, models);
  ModelHub::clearCache(Repo::vad, models);  // already gone: no error
  EXPECT_FALSE(fs::exists(local(Repo::vad)));
  EXPECT_TRUE(fs::exists(local(Repo::diarizer)));
}

TEST_F(ModelHubLoadingTests, ClearAllCachesRemovesBothCacheRoots) {
  // Both variables are redirected into the test's temporary folder before the call; otherwise
  // clearAllCaches would delete the real caches of the user running the test.
  environment.set("XDG_DATA_HOME", (temp / "data").string());
  environment.set("HOME", (temp / "home").string());
  writeFile(temp / "data/Sonarelle/Models/r/f", "x");
  writeFile(temp / "home/.cache/sonarelle/f", "x");
  // A neighbour of the Models folder, there to show that the removal stops at Models and leaves
  // the rest of the application's data.
  writeFile(temp / "data/Sonarelle/other", "x");
  ModelHub::clearAllCaches();
  EXPECT_FALSE(fs::exists(temp / "data/Sonarelle/Models"));
  EXPECT_FALSE(fs::exists(temp / "home/.cache/sonarelle"));
  EXPECT_TRUE(fs::exists(temp / "data/Sonarelle/other"));
  EXPECT_EQ(countMessages("All model caches cleared"), 1u);
}

// The directory follows XDG_DATA_HOME at the time of the call. A repository with a sub-path gets a
// nested folder, here parakeet-eou-streaming/160ms, so variants of one repository do not share
// files.
TEST_F(ModelHubLoadingTests, DefaultsOfTheModelConfigurationAndDirectory) {
  environment.set("XDG_DATA_HOME", (temp / "data").string());
  EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(), temp / "data/Sonarelle/Models");
  EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(Repo::parakeetEou160),
            temp / "data/Sonarelle/Models/parakeet-eou-streaming/160ms");
  const auto configuration =
      MLModelConfigurationUtils::defaultConfiguration(platform::MLComputeUnits::cpuAndGPU);
  EXPECT_EQ(configuration.computeUnits, platform::MLComputeUnits::cpuAndGPU);
  EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
}

}  // namespace
}  // namespace sonarelle
