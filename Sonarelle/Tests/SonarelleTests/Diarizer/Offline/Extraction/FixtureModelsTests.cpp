// The fixture models behave as the offline tests rely on: the segmentation scores the tones'
// local speakers frame by frame, and masked embeddings of a tone point along its own axis.
#include <gtest/gtest.h>

#include <cmath>

#include "Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.h"
#include "Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.h"
#include "ModelRuntimeTestSupport/FaultInjectingModel.h"
#include "OfflineFixtureModels.h"
#include "TemporaryDirectory.h"
#include "Shared/ArrayAudioSampleSource.h"
#include "ToneAudio.h"

namespace sonarelle::testing {
namespace {

using platform::FaultInjectingModel;
using platform::keepLeadingWindows;
using platform::dropWindowDimension;

// The axis is a unit vector, so the dot product is just that one component, and dividing by the
// embedding's length gives the cosine. An all-zero embedding gives 0, which fails the caller's
// threshold instead of passing a NaN along.
double cosineToAxis(const std::vector<float>& embedding, int axis) {
  double norm = 0;
  for (float value : embedding) norm += static_cast<double>(value) * value;
  return norm > 0 ? embedding[static_cast<size_t>(axis)] / std::sqrt(norm) : 0;
}

// Runs the stages in their real order: segmentation first, then embedding from the same source and
// the segmentation's output. Tone B takes over at 12 s and tone A returns at 24 s, so some windows
// hold both tones and others hold one.
TEST(FixtureModelsTests, TonesSegmentAndEmbedAlongTheirOwnAxes) {
  platform::testing::TemporaryDirectory folder;
  const OfflineDiarizerModels models = loadOfflineFixtureModels(writeOfflineModelsDirectory(folder.path()));
  const OfflineDiarizerConfig config = OfflineDiarizerConfig::default_();
  const ArrayAudioSampleSource source(
      toneAudio(30, {{Tone::a, 0, 12}, {Tone::b, 12, 24}, {Tone::a, 24, 30}}));

  const SegmentationOutput segmentation =
      OfflineSegmentationProcessor().process(source, *models.segmentationModel, config);
  // Windows start every 2 s, as window 5 at 10 s shows, so 30 s give starts from 0 to 28 s. The
  // late ones reach past the end of the audio.
  ASSERT_EQ(segmentation.numChunks, 15);
  EXPECT_EQ(segmentation.numFrames, segmentationFrames(160000));
  // Window 5 (10–20 s): tone A until 12 s (local speaker 0), then tone B (local speaker 1).
  const auto window = segmentation.speakerWeights.nestedWindow(5);
  EXPECT_EQ(window[10], (std::vector<float>{1, 0, 0}));
  // Frame 10 lies before the change at 12 s, and frame 300 lies well after it.
  EXPECT_EQ(window[300], (std::vector<float>{0, 1, 0}));

  const OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                            PLDATransform(models.pldaRhoModel, models.pldaPsi), config);
  const std::vector<TimedEmbedding> embeddings = extractor.extractEmbeddings(source, segmentation);
  // Without this check an empty result would skip the loop below and the test would pass with
  // nothing compared.
  ASSERT_FALSE(embeddings.empty());
  for (const TimedEmbedding& embedding : embeddings) {
    SCOPED_TRACE("window " + std::to_string(embedding.chunkIndex) + " speaker " +
                 std::to_string(embedding.speakerIndex));
    // The local speaker index doubles as the tone's axis. That relies on tone B keeping index 1
    // even in a window such as 12–22 s, where tone A is absent.
    EXPECT_GT(cosineToAxis(embedding.embedding256, toneAxis(embedding.speakerIndex)), 0.95);
    EXPECT_EQ(embedding.rho128.size(), 128u);
  }
}

// A segmentation output that holds fewer windows than its batch would drop audio unnoticed.
TEST(FixtureModelsTests, SegmentationOutputsShortOfTheBatchAreRefused) {
  platform::testing::TemporaryDirectory folder;
  const OfflineDiarizerModels models = loadOfflineFixtureModels(writeOfflineModelsDirectory(folder.path()));
  const ArrayAudioSampleSource source(toneAudio(6, {{Tone::a, 0, 6}}));  // three windows
  // The first transform keeps two of the three windows. The second takes away the window
  // dimension, and what is left counts as a single window, not as three.
  const std::vector<std::pair<FaultInjectingModel::OutputTransform, std::string>> cases = {
      {keepLeadingWindows(2), "Segmentation output holds 2 windows for a batch of 3"},
      {dropWindowDimension(), "Segmentation output holds 1 windows for a batch of 3"},
  };
  for (const auto& [transform, message] : cases) {
    SCOPED_TRACE(message);
    // A new wrapper for each case keeps one case's transform from reaching the next, while the
    // loaded model underneath is shared.
    FaultInjectingModel model(models.segmentationModel);
    model.setOutputTransform(transform);
    try {
      OfflineSegmentationProcessor().process(source, model, OfflineDiarizerConfig::default_());
      ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& error) {
      EXPECT_EQ(error.message(), message);
    }
  }
}

}  // namespace
}  // namespace sonarelle::testing
