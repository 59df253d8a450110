// Broken front ends: each fails a transcription with its own text, gives the signal buffer back
// and leaves the actor usable for the next set.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "ASR/Parakeet/SlidingWindow/TDT/AsrManager.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntimeTestSupport/FaultInjectingModel.h"
#include "RecognizerTestSupport.h"
#include "TdtFrontEndDoubles.h"
#include "TemporaryDirectory.h"
#include "ThrownError.h"

namespace {

using sonarelle::AsrModels;
using sonarelle::AsrModelVersion;
using sonarelle::TdtDecoderState;
using namespace sonarelle::testing;

// Breaks one part of a working model set at a time and checks how a transcription fails and
// recovers. Each case changes its own copy of the set, builds a manager on it and compares the
// whole error text. The same manager then loads the good set and must transcribe the same audio
// correctly. The count of cached signal arrays, shared across the process, is compared after both
// runs to show that neither keeps a buffer.
std::shared_ptr<platform::MLModel> faulty(const std::shared_ptr<platform::MLModel>& model,
                                          platform::FaultInjectingModel::OutputTransform transform) {
  auto wrapped = std::make_shared<platform::FaultInjectingModel>(model);
  wrapped->setOutputTransform(std::move(transform));
  return wrapped;
}

std::shared_ptr<platform::MLModel> loadOnCpu(const std::filesystem::path& path) {
  platform::MLModelConfiguration configuration;
  configuration.computeUnits = platform::MLComputeUnits::cpuOnly;
  return platform::MLModel::load(path, configuration);
}

TEST(AsrManagerBadModelsTests, EachBrokenFrontEndFailsWithItsTextAndLeavesTheActorUsable) {
  // Must outlive the loop: the cases load the fixture models from this directory only when their
  // breakSet runs.
  platform::testing::TemporaryDirectory directory;
  writeFixtureEncoder(directory / "Wide.mlmodelc", 1000, EncoderLayout::hiddenMajor);
  writeFixtureMultiFunctionEncoder(directory / "Ladder.mlmodelc", 1024, EncoderLayout::hiddenMajor,
                                   {{"main", 1501}, {"enc_5000ms", 501}});
  const AsrModels good = readableModelSet(AsrModelVersion::v3);
  const struct {
    const char* name;
    std::function<void(AsrModels&)> breakSet;
    std::string error;
  } cases[] = {
      {"Float16 mel on a ladder",
       [&](AsrModels& set) {
         // Both changes are needed. The 4 s clip selects the 5 s rung, so the 1,501-frame mel has
         // to be cut to 501 frames, and that cut rejects the altered element type.
         set.preprocessor = faulty(set.preprocessor, float16Mel());
         set.encoderLadder = loadEncoderLadder(directory / "Ladder.mlmodelc", {{"enc_5000ms", 5.0, 501}});
       },
       "ASR processing failed: Cannot slice mel [1, 2, 1501] of type 65552 to 501 frames"},
      {"no encoder output",
       [](AsrModels& set) { set.encoder = faulty(set.encoder, platform::removingFeature("encoder")); },
       "ASR processing failed: Invalid encoder output"},
      {"no encoder length",
       [](AsrModels& set) {
         set.encoder = faulty(set.encoder, platform::removingFeature("encoder_length"));
       },
       "ASR processing failed: Invalid encoder output length"},
      {"an encoder input no provider has",
       [](AsrModels& set) {
         // The wrapper asks for an input that neither the mel outputs nor the fallback audio
         // inputs supply, and the message lists both groups.
         set.encoder = std::make_shared<ExtraInputModel>(set.encoder, std::vector<std::string>{"speaker_id"});
       },
       "ASR processing failed: Missing required encoder input: speaker_id. Available inputs: mel, "
       "mel_length, fallback inputs: audio_length, audio_signal"},
      {"an encoder 1,000 wide",
       [&](AsrModels& set) { set.encoder = loadOnCpu(directory / "Wide.mlmodelc"); },
       "ASR processing failed: Encoder hidden size mismatch: [1, 1000, 188], expected 1024"},
  };
  // 4 s: 401 mel frames, within the 5 s rung.
  const std::vector<float> audio = planAudio({{5, kThe, 0, 0}, {20, kCat, 1, 0}}, 64000, 8192);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copying the set shares its models, so a case must replace a pointer and not alter the model
    // behind it; otherwise good would be broken too.
    AsrModels broken = good;
    c.breakSet(broken);
    const auto manager = warmedManager(broken);
    // Taken after the manager is built, so arrays cached during its setup are part of the
    // baseline.
    const std::size_t buffers = sonarelle::sharedMLArrayCache().cachedCount(signalKey());
    TdtDecoderState state = TdtDecoderState::make(2);
    EXPECT_EQ(thrownDescription([&] { manager->transcribe(audio, state); }), c.error);
    EXPECT_EQ(sonarelle::sharedMLArrayCache().cachedCount(signalKey()), buffers);

    // Reuses the manager that has just failed, since a new one would not show that it recovered.
    // The decoder state is new, so nothing from the failed run carries over.
    manager->loadModels(good);
    TdtDecoderState fresh = TdtDecoderState::make(2);
    EXPECT_EQ(manager->transcribe(audio, fresh).text, "the cat");
    EXPECT_EQ(sonarelle::sharedMLArrayCache().cachedCount(signalKey()), buffers);
  }
}

}  // namespace
