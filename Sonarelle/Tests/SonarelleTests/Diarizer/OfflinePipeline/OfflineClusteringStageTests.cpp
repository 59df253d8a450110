// The clustering stage over one prepared tone recording: the embedding export, the chunk
// embeddings, training selection and its failures; and model preparation of a manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "Diarizer/Offline/Core/OfflineDiarizerManager.h"
#include "Foundation/FileError.h"
#include "Foundation/JSONCoding.h"
#include "Foundation/ProcessInfo.h"
#include "Logging/LogCapture.h"
#include "OfflineFixtureModels.h"
#include "TemporaryDirectory.h"
#include "Shared/ArrayAudioSampleSource.h"
#include "Shared/Download/DownloadError.h"
#include "Shared/Download/ModelHub.h"
#include "ToneAudio.h"

namespace sonarelle::testing {
namespace {

namespace fs = std::filesystem;
using platform::LogCapture;
using platform::OSLogType;

// The temporary folder is kept beside the models written into it, so the files exist for as long
// as the models do.
struct Fixture {
  platform::testing::TemporaryDirectory folder;
  OfflineDiarizerModels models;
  PreparedDiarization prepared;
};

// Fixture models and one prepared recording of two alternating tones, made once.
const Fixture& fixture() {
  // A function-local static is initialised once, on first use. The object is never deleted, so
  // references to it stay valid in every test. It is shared and const: a test that needs altered
  // input edits its own copy of the prepared recording.
  static const Fixture* const made = [] {
    auto* f = new Fixture;
    f->models = loadOfflineFixtureModels(writeOfflineModelsDirectory(f->folder.path() / "models"));
    OfflineDiarizerManager manager(OfflineDiarizerConfig::default_());
    manager.initialize(f->models);
    f->prepared =
        manager.prepare(toneAudio(30, {{Tone::a, 0, 12}, {Tone::b, 12, 24}, {Tone::a, 24, 30}}));
    return f;
  }();
  return *made;
}

// Each call builds a fresh manager, so only the clustering stage runs again under the given
// configuration while the costly preparation is reused. Errors from the stage pass through to the
// caller.
DiarizationResult clusterWith(const OfflineDiarizerConfig& config,
                              const PreparedDiarization& prepared) {
  OfflineDiarizerManager manager(config);
  manager.initialize(fixture().models);
  return manager.cluster(prepared);
}

// Keeps the order of capture and filters on both category and type, so tests can assert exact
// counts without seeing lines from other components.
std::vector<std::string> messages(const LogCapture& capture, const std::string& category,
                                  OSLogType type) {
  std::vector<std::string> result;
  for (const auto& record : capture.records()) {
    if (record.category == category && record.type == type) result.push_back(record.message);
  }
  return result;
}

// Compares the whole message, so a changed word or number in the log text fails the test.
bool logged(const LogCapture& capture, const std::string& category, OSLogType type,
            const std::string& message) {
  const auto lines = messages(capture, category, type);
  return std::find(lines.begin(), lines.end(), message) != lines.end();
}

class OfflineClusteringStageTests : public ::testing::Test {
 protected:
  void SetUp() override {
    AppLogger::setMirrorsToConsole(false);
    // Building the shared recording here puts its log lines before any LogCapture that a test body
    // creates, which matters to tests that count messages.
    fixture();
  }
  void TearDown() override { AppLogger::setMirrorsToConsole(true); }

  platform::testing::TemporaryDirectory scratch_;
};

TEST_F(OfflineClusteringStageTests, TheExportHoldsEveryEmbeddingWithTheClusterOfItsChunkEmbedding) {
  const PreparedDiarization& prepared = fixture().prepared;
  const fs::path path = scratch_.path() / "embeddings.json";
  // The temporary stream closes at the end of the statement, so the old content is on disk before
  // clustering starts. Leading spaces are legal JSON but the word after them is not, so appending
  // to the file would make the parse below fail.
  std::ofstream(path) << std::string(100000, ' ') << "stale";  // replaced, not appended to
  OfflineDiarizerConfig config = OfflineDiarizerConfig::default_();
  config.export_.embeddingsPath = path.string();
  config.exposeChunkEmbeddings = true;
  LogCapture capture;
  const DiarizationResult result = clusterWith(config, prepared);

  std::ifstream file(path);
  const nlohmann::json exported = nlohmann::json::parse(file);
  ASSERT_TRUE(result.chunkEmbeddings.has_value());
  const std::vector<ChunkEmbedding>& chunks = *result.chunkEmbeddings;
  ASSERT_EQ(exported.size(), prepared.timedEmbeddings.size());
  ASSERT_EQ(chunks.size(), prepared.timedEmbeddings.size());
  std::set<std::string> speakers;
  for (size_t i = 0; i < exported.size(); ++i) {
    SCOPED_TRACE(i);
    const TimedEmbedding& timed = prepared.timedEmbeddings[i];
    const nlohmann::json& entry = exported[i];
    EXPECT_EQ(entry.at("chunkIndex").get<int>(), timed.chunkIndex);
    EXPECT_EQ(entry.at("speakerIndex").get<int>(), timed.speakerIndex);
    EXPECT_EQ(entry.at("startFrame").get<int>(), timed.startFrame);
    EXPECT_EQ(entry.at("endFrame").get<int>(), timed.endFrame);
    // Times and vectors are compared exactly, so the export has to write enough digits for each
    // float and double to survive the round trip.
    EXPECT_EQ(entry.at("startTime").get<double>(), timed.startTime);
    EXPECT_EQ(entry.at("endTime").get<double>(), timed.endTime);
    EXPECT_EQ(entry.at("embedding256").get<std::vector<float>>(), timed.embedding256);
    EXPECT_EQ(entry.at("rho128").get<std::vector<double>>(), timed.rho128);
    // Exported clusters count from 0 and public speaker names from 1, so cluster 0 must appear as
    // S1.
    EXPECT_EQ(chunks[i].speakerId, "S" + std::to_string(entry.at("cluster").get<int>() + 1));
    EXPECT_EQ(chunks[i].startTimeSeconds, timed.startTime);
    speakers.insert(chunks[i].speakerId);
  }
  // Guards against a run in which everything falls into one cluster, where the per-entry checks
  // above would still agree.
  EXPECT_EQ(speakers, (std::set<std::string>{"S1", "S2"}));
  EXPECT_TRUE(logged(capture, "OfflineDiarizer", OSLogType::info,
                     "Exported " + std::to_string(exported.size()) + " embeddings to " +
                         path.string()));
}

TEST_F(OfflineClusteringStageTests, ANonFiniteEmbeddingIsLeftOutOfTrainingAndFailsOnlyTheExport) {
  PreparedDiarization prepared = fixture().prepared;
  // One bad component out of 256 is enough to exclude the whole embedding, so the log must report
  // one fewer than the total.
  prepared.timedEmbeddings[0].embedding256[3] = NAN;
  const std::string total = std::to_string(prepared.timedEmbeddings.size());
  const std::string trained = std::to_string(prepared.timedEmbeddings.size() - 1);

  LogCapture capture;
  const DiarizationResult result = clusterWith(OfflineDiarizerConfig::default_(), prepared);
  EXPECT_FALSE(result.segments.empty());
  EXPECT_TRUE(logged(capture, "OfflineDiarizer", OSLogType::debug,
                     "Clustering will use " + trained + "/" + total + " embeddings (NaN filtered)"));

  OfflineDiarizerConfig exporting = OfflineDiarizerConfig::default_();
  exporting.export_.embeddingsPath = (scratch_.path() / "embeddings.json").string();
  // JSON has no notation for NaN, so the same recording that clustered without an export path now
  // throws while encoding.
  EXPECT_THROW(clusterWith(exporting, prepared), platform::EncodingError);

  // With every embedding non-finite, all of them train.
  for (TimedEmbedding& embedding : prepared.timedEmbeddings) embedding.embedding256[0] = INFINITY;
  capture.clear();
  // Filtering would leave nothing to train on, so the stage falls back to the full set and the log
  // reads total/total, not 0/total.
  clusterWith(OfflineDiarizerConfig::default_(), prepared);
  EXPECT_TRUE(logged(capture, "OfflineDiarizer", OSLogType::debug,
                     "Clustering will use " + total + "/" + total + " embeddings (NaN filtered)"));
}

TEST_F(OfflineClusteringStageTests, AnUnwritableExportPathFailsTheStage) {
  OfflineDiarizerConfig config = OfflineDiarizerConfig::default_();
  // The parent folder does not exist and is not created for the caller; the write error leaves the
  // stage as an exception instead of being logged and dropped.
  config.export_.embeddingsPath = (scratch_.path() / "missing" / "embeddings.json").string();
  EXPECT_THROW(clusterWith(config, fixture().prepared), platform::FileError);
}

TEST_F(OfflineClusteringStageTests, OneEmbeddingIsOneSpeaker) {
  PreparedDiarization prepared = fixture().prepared;
  // Only the list of embeddings is cut to one; the rest of the prepared recording still describes
  // all 30 units of audio.
  prepared.timedEmbeddings.resize(1);
  OfflineDiarizerConfig config = OfflineDiarizerConfig::default_();
  config.exposeChunkEmbeddings = true;
  const DiarizationResult result = clusterWith(config, prepared);
  ASSERT_TRUE(result.chunkEmbeddings.has_value());
  ASSERT_EQ(result.chunkEmbeddings->size(), 1u);
  EXPECT_EQ(result.chunkEmbeddings->front().speakerId, "S1");
  ASSERT_TRUE(result.speakerDatabase.has_value());
  for (const auto& [speaker, embedding] : *result.speakerDatabase) EXPECT_EQ(speaker, "S1");
}

TEST_F(OfflineClusteringStageTests, TheStageNeedsModelsAndEmbeddings) {
  OfflineDiarizerManager withoutModels(OfflineDiarizerConfig::default_());
  // A try block is used because the error's content is checked as well as its type. The failure
  // after the call catches the case where nothing is thrown.
  try {
    withoutModels.cluster(fixture().prepared);
    ADD_FAILURE() << "no error";
  } catch (const OfflineDiarizationError& error) {
    EXPECT_EQ(error.errorDescription(), "Model not loaded: offline-diarizer");
  }
  PreparedDiarization empty = fixture().prepared;
  // Models are present this time, so the missing embeddings alone decide the kind of error.
  empty.timedEmbeddings.clear();
  try {
    clusterWith(OfflineDiarizerConfig::default_(), empty);
    ADD_FAILURE() << "no error";
  } catch (const OfflineDiarizationError& error) {
    EXPECT_EQ(error.kind(), OfflineDiarizationError::Kind::noSpeechDetected);
  }
}

TEST_F(OfflineClusteringStageTests, ChunkEmbeddingsNameTheAssignmentsOrAreEmptyOnAMismatch) {
  const std::vector<TimedEmbedding> timed(fixture().prepared.timedEmbeddings.begin(),
                                          fixture().prepared.timedEmbeddings.begin() + 3);
  const AppLogger logger("OfflineDiarizer");
  // Names are the assignment plus one: 1 gives S2 and 0 gives S1. The marker −2 for no cluster is
  // not treated specially and gives S-1, so the result keeps one entry per embedding.
  const auto chunks = OfflineDiarizerManager::buildPublicChunkEmbeddings(timed, {1, 0, -2}, logger);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].speakerId, "S2");
  EXPECT_EQ(chunks[1].speakerId, "S1");
  EXPECT_EQ(chunks[2].speakerId, "S-1");
  EXPECT_EQ(chunks[2].rho128, timed[2].rho128);

  LogCapture capture;
  // Two assignments cannot be paired with three embeddings. The whole list is dropped with one
  // error line instead of being cut to the shorter length.
  EXPECT_TRUE(OfflineDiarizerManager::buildPublicChunkEmbeddings(timed, {1, 0}, logger).empty());
  EXPECT_EQ(messages(capture, "OfflineDiarizer", OSLogType::error),
            std::vector<std::string>({"buildPublicChunkEmbeddings: timedEmbeddings.count (3) != "
                                      "assignments.count (2); chunkEmbeddings will be empty"}));
}

TEST_F(OfflineClusteringStageTests, SpansEmbedThroughTheManagersSpanEmbedder) {
  const ArrayAudioSampleSource source(toneAudio(12, {{Tone::a, 0, 6}, {Tone::b, 6, 12}}));
  // Each span lies well inside a single tone, the first in tone a and the second in tone b, so no
  // embedding mixes the two.
  const std::vector<OfflineDiarizerManager::SpanRange> spans = {{0.5, 4.0}, {7.0, 11.5}};
  OfflineDiarizerManager manager(OfflineDiarizerConfig::default_());
  manager.initialize(fixture().models);
  const auto embeddings = manager.embedSpans(source, spans);
  // An extractor built directly from the same models and configuration serves as the reference;
  // exact equality shows that the manager passes the spans through without changing the result.
  const OfflineEmbeddingExtractor extractor(fixture().models.fbankModel,
                                            fixture().models.embeddingModel, std::nullopt,
                                            OfflineDiarizerConfig::default_());
  EXPECT_EQ(embeddings, extractor.embedSpans(source, spans));
  ASSERT_EQ(embeddings.size(), 2u);
  // Each embedding must be stronger on the axis of its own tone, which also shows that the results
  // come back in the order of the spans.
  EXPECT_GT(embeddings[0][toneAxis(0)], embeddings[0][toneAxis(1)]);
  EXPECT_GT(embeddings[1][toneAxis(1)], embeddings[1][toneAxis(0)]);
}

TEST_F(OfflineClusteringStageTests, ZeroVoteSpeechIsEmbeddedAgainAndAssigned) {
  // Without tone B's embeddings its frames count a speaker that no cluster claims.
  PreparedDiarization prepared = fixture().prepared;
  // Drops the embeddings of one speaker index while the audio and everything else prepared from it
  // stay, so tone b's stretch from 12 to 24 is left without a cluster.
  std::erase_if(prepared.timedEmbeddings,
                [](const TimedEmbedding& embedding) { return embedding.speakerIndex == 1; });
  OfflineDiarizerConfig config = OfflineDiarizerConfig::default_();
  config.zeroVoteReembed.enabled = true;
  LogCapture capture;
  clusterWith(config, prepared);
  const auto lines = messages(capture, "OfflineReconstruction", OSLogType::info);
  // A single line means the uncovered stretch is handled as one region. It starts near 12, and S1
  // is the assigned speaker although the sound there is tone b, since only tone a's embeddings
  // were clustered.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Zero-vote re-embed [12.")) << lines[0];
  EXPECT_NE(lines[0].find("s]: assigned S1 (cosines ["), std::string::npos) << lines[0];
}

TEST_F(OfflineClusteringStageTests, InitializingOnMacOS14WarnsOfTheCPUPathCrash) {
  // The process information is shared by the whole process, so the pretended version would reach
  // later tests if it stayed set.
  platform::ProcessInfo::processInfo().setOperatingSystemVersion({14, 6, 0});
  LogCapture capture;
  OfflineDiarizerManager manager(OfflineDiarizerConfig::default_());
  manager.initialize(fixture().models);
  // Set back before the assertions, because a failing ASSERT leaves the test at once.
  platform::ProcessInfo::processInfo().setOperatingSystemVersion({26, 0, 0});
  const auto warnings = messages(capture, "OfflineDiarizer", OSLogType::error);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("macOS 14 has a known Apple BNNS bug")) << warnings[0];

  capture.clear();
  // Initialising the same manager again under version 26 must log no error, so the warning depends
  // on the system version and not on the models.
  manager.initialize(fixture().models);
  EXPECT_TRUE(messages(capture, "OfflineDiarizer", OSLogType::error).empty());
}

class OfflineModelPreparationTests : public ::testing::Test {
 protected:
  void SetUp() override {
    AppLogger::setMirrorsToConsole(false);
    // Offline mode is a static switch that outlives the test, so TearDown has to turn it off.
    // While it is on, a test can succeed only with files already on disk.
    ModelHub::setOfflineMode(true);
  }
  void TearDown() override {
    ModelHub::setOfflineMode(false);
    AppLogger::setMirrorsToConsole(true);
  }

  // Takes every log type of the manager's category, so the line counts in the tests below change
  // with any message added there.
  std::vector<std::string> managerLines() const {
    std::vector<std::string> lines;
    for (const auto& record : capture_.records()) {
      if (record.category == "OfflineDiarizer") lines.push_back(record.message);
    }
    return lines;
  }

  platform::testing::TemporaryDirectory root_;
  LogCapture capture_;
};

TEST_F(OfflineModelPreparationTests, LoadsInstallsAndWarmsUpOnceThenSkips) {
  writeOfflineModelsDirectory(root_.path() / "speaker-diarization");
  OfflineDiarizerManager manager(OfflineDiarizerConfig::default_());
  // Appending an empty component gives the path a trailing separator. The last log line is
  // expected without it, so the manager has to normalise the path it reports.
  manager.prepareModels(root_.path() / "");
  ASSERT_TRUE(manager.models().has_value());
  const std::vector<std::string> lines = managerLines();
  // The order matters: the models are installed first, then both stages are warmed up, and success
  // is reported last. The two warm-up lines end in measured times, so only their beginnings are
  // compared.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Offline diarizer models initialized");
  EXPECT_TRUE(lines[1].starts_with("Segmentation model prewarmed in ")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("Embedding stack prewarmed in ")) << lines[2];
  EXPECT_EQ(lines[3], "Offline diarizer models loaded from " + root_.path().string());

  // Kept to show that the second call leaves the installed model in place; a reload would put a
  // different one there.
  const auto loaded = manager.models()->segmentationModel;
  capture_.clear();
  manager.prepareModels(root_.path());
  EXPECT_EQ(managerLines(),
            std::vector<std::string>({"Offline diarizer models already prepared; skipping load"}));
  EXPECT_EQ(manager.models()->segmentationModel, loaded);
}

TEST_F(OfflineModelPreparationTests, OfflineAFailedLoadKeepsTheCacheAndThrows) {
  const fs::path folder = writeOfflineModelsDirectory(root_.path() / "speaker-diarization");
  // The set on disk is complete except for this one model, so loading starts from a usable cache
  // and then fails.
  fs::remove_all(folder / "Embedding.mlmodelc");
  OfflineDiarizerManager manager(OfflineDiarizerConfig::default_());
  EXPECT_THROW(manager.prepareModels(root_.path()), DownloadError);
  EXPECT_FALSE(manager.models().has_value());
  // The remaining model must survive, because without a network nothing could replace it once
  // deleted.
  EXPECT_TRUE(fs::exists(folder / "Segmentation.mlmodelc"));
  const std::vector<std::string> lines = managerLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Initial offline diarizer model load failed: ")) << lines[0];
}

TEST_F(OfflineModelPreparationTests, AForcedReloadOfflineIsRefusedAndDeletesNothing) {
  const fs::path folder = writeOfflineModelsDirectory(root_.path() / "speaker-diarization");
  OfflineDiarizerManager manager(OfflineDiarizerConfig::default_());
  // Gives the manager working models before the forced reload, so the test can tell whether a
  // refusal disturbs them.
  manager.initialize(fixture().models);
  try {
    // The true argument forces a reload even though the folder holds a complete set. The refusal
    // has to come before any deletion, or both the cache and the chance to fetch it again would be
    // gone.
    manager.prepareModels(root_.path(), std::nullopt, true);
    ADD_FAILURE() << "no error";
  } catch (const DownloadError& error) {
    EXPECT_EQ(error.kind(), DownloadError::Kind::networkDisabled);
  }
  EXPECT_TRUE(fs::exists(folder / "Segmentation.mlmodelc"));
  EXPECT_EQ(manager.models()->segmentationModel, fixture().models.segmentationModel);
}

}  // namespace
}  // namespace sonarelle::testing
