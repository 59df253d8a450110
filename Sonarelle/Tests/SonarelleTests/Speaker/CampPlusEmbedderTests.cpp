// The CAM++ speaker embedder on the builder-made pair: unit-length embeddings, the per-dimension
// mean subtraction (also over padded rows), output checks, and finding, downloading and loading
// the models.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "CampPlusFixtures.h"
#include "Foundation/URL.h"
#include "HubTestCase.h"
#include "MediaIOTestSupport/AudioFixtures.h"
#include "ModelNames/AuxiliaryModelNames.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLMultiArray.h"
#include "ModelRuntime/ModelRuntimeSwitches.h"
#include "ModelRuntimeTestSupport/ArrayFixtures.h"
#include "ModelRuntimeTestSupport/FaultInjectingModel.h"
#include "Shared/AudioConverter.h"
#include "Speaker/CampPlusEmbedder.h"
#include "ThrownError.h"

namespace sonarelle::testing {
namespace {

namespace fs = std::filesystem;
using Samples = std::vector<float>;

// Repeatable noise in [-1, 1): the same seed gives the same samples. The 32-bit state wraps on
// overflow, and its top 24 bits, 0 to 16,777,215, fit a float exactly; dividing by 8,388,608 gives
// 0 to just under 2, and subtracting 1 centres the range.
Samples noise(std::size_t count, unsigned seed) {
  Samples samples(count);
  std::uint32_t state = seed * 2654435761u + 1;
  for (float& s : samples) {
    state = state * 1664525u + 1013904223u;
    s = static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
  }
  return samples;
}

// Mirroring to the console is a static setting, so it is turned off for the length of each test
// and on again in the destructor for whatever runs next.
class CampPlusEmbedderTests : public ::testing::Test {
 protected:
  CampPlusEmbedderTests() { AppLogger::setMirrorsToConsole(false); }
  ~CampPlusEmbedderTests() override { AppLogger::setMirrorsToConsole(true); }

  // Each call writes to a fresh numbered folder ("0", "1" and so on), so a test can hold embedders
  // with different options without one overwriting the model files of another.
  CampPlusEmbedder embedder(const CampPlusFixtureOptions& options = {}) {
    return CampPlusEmbedder(CampPlusModels::load(writeCampPlusModels(folder / std::to_string(serial_++), options)));
  }

  platform::testing::TemporaryDirectory folder;

 private:
  int serial_ = 0;
};

TEST_F(CampPlusEmbedderTests, EmbeddingsHaveUnitLength) {
  CampPlusEmbedder e = embedder();
  const Samples audio = noise(48000, 1);
  const Samples embedding = e.embed(audio);
  ASSERT_EQ(embedding.size(), static_cast<std::size_t>(CampPlusEmbedder::embeddingDim));
  // The cosine is a plain dot product with no division by lengths, so a vector against itself
  // gives 1 only if the embedding already has unit length.
  EXPECT_NEAR(CampPlusEmbedder::cosine(embedding, embedding), 1.0f, 1e-5f);
  EXPECT_NEAR(CampPlusEmbedder::cosine(embedding, e.embed(audio)), 1.0f, 1e-5f);
  // The bound is close to 1 because the fixture projects mean squares, which are similar for any
  // two stretches of uniform noise; the test asks only that the directions differ.
  EXPECT_LT(CampPlusEmbedder::cosine(embedding, e.embed(noise(48000, 2))), 0.9999f);

  // Frames that repeat have nothing left after the mean subtraction.
  EXPECT_EQ(e.embed(Samples(16000, 0.0f)), Samples(192, 0.0f));
  Samples tone(32000);
  // A period is 16 samples, so a 160-sample frame holds exactly ten. Taking i % 16 before the sine
  // makes the frames identical bit for bit, which the exact comparison with zeros needs.
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * (i % 16) / 16.0));
  EXPECT_EQ(e.embed(tone), Samples(192, 0.0f));
}

TEST_F(CampPlusEmbedderTests, CosineIsTheDotProductOverTheShorterList) {
  Samples a(192);
  Samples b(100);
  std::iota(a.begin(), a.end(), 1.0f);
  std::iota(b.begin(), b.end(), 0.5f);
  float expected = 0;
  // The products are multiples of 0.5 and sum to 335,825, which a float holds exactly, so equality
  // holds whatever the order of summation.
  for (std::size_t i = 0; i < 100; ++i) expected += a[i] * b[i];
  EXPECT_EQ(CampPlusEmbedder::cosine(a, b), expected);
  EXPECT_EQ(CampPlusEmbedder::cosine(b, a), expected);
  // An empty list shares no elements with the other, so the sum stays at zero.
  EXPECT_EQ(CampPlusEmbedder::cosine({}, a), 0.0f);
}

TEST_F(CampPlusEmbedderTests, SamplesReachThePreprocessorAtSixteenBitScale) {
  const fs::path models = writeCampPlusModels(folder / "scale");
  CampPlusModels loaded = CampPlusModels::load(models);
  auto preprocessor = std::make_shared<platform::FaultInjectingModel>(loaded.preprocessor());
  std::vector<double> received;
  // The values are copied out here, before the embedder gets the features, because the mean
  // subtraction changes its array in place.
  preprocessor->setOutputTransform([&](std::shared_ptr<platform::MLFeatureProvider> output) {
    received = platform::valuesOf(*output->featureValue("features")->multiArrayValue());
    return output;
  });
  CampPlusEmbedder e(CampPlusModels(preprocessor, loaded.model()));
  // 320 samples make two frames of 80 values, the 160 expected below. The fixture puts sample 2d
  // of a frame in dimension d, so audio[0] lands in received[0] and audio[2] in received[1], each
  // multiplied by 32,768.
  Samples audio(320, 0.0f);
  audio[0] = 1.0f;
  audio[2] = -0.5f;
  e.embed(audio);
  ASSERT_EQ(received.size(), 160u);
  EXPECT_EQ(received[0], 32768.0);
  EXPECT_EQ(received[1], -16384.0);
}

TEST_F(CampPlusEmbedderTests, TheMeanSubtractionFollowsStrides) {
  const std::vector<int> shape = {1, 3, 4};
  auto dense = platform::MLMultiArray::make(shape, platform::MLMultiArrayDataType::float32);
  // Values lie 2 elements apart and rows 16 apart, while the dense array has steps of 1 and 4.
  // Code that walked the buffer without the strides would average the wrong elements.
  auto padded = platform::makeStridedArray(shape, platform::MLMultiArrayDataType::float32, {48, 16, 2});
  for (int t = 0; t < 3; ++t) {
    for (int d = 0; d < 4; ++d) {
      const double value = (t + 1) * (d + 0.5) + t * t;
      (*dense)[{0, t, d}] = value;
      (*padded)[{0, t, d}] = value;
    }
  }
  CampPlusEmbedder::subtractUtteranceMean(*dense);
  CampPlusEmbedder::subtractUtteranceMean(*padded);
  EXPECT_EQ(platform::valuesOf(*padded), platform::valuesOf(*dense));
  // Column 0 holds 0.5, 2 and 5.5 before.
  const double first = (*dense)[{0, 0, 0}];
  // The column sums to 8 over three frames, so 8/3 is taken from 0.5, leaving about -2.167.
  EXPECT_NEAR(first, 0.5 - 8.0 / 3, 1e-6);

  // With no frames there is nothing to average, and the call must return without throwing.
  auto empty = platform::MLMultiArray::make({1, 0, 80}, platform::MLMultiArrayDataType::float32);
  EXPECT_NO_THROW(CampPlusEmbedder::subtractUtteranceMean(*empty));

  // Row-padded preprocessor outputs give the embedding of dense ones.
  CampPlusEmbedder e = embedder();
  const Samples audio = noise(16000, 3);
  const Samples denseEmbedding = e.embed(audio);
  platform::ModelRuntimeSwitches::setOutputRowAlignment(256);
  const Samples paddedEmbedding = e.embed(audio);
  // The switch is process-wide, so it goes back to 0 before anything is compared or another test
  // runs.
  platform::ModelRuntimeSwitches::setOutputRowAlignment(0);
  EXPECT_EQ(paddedEmbedding, denseEmbedding);
}

TEST_F(CampPlusEmbedderTests, OutputsOutsideTheContractAreRefused) {
  const std::string prefix = "ASR processing failed: ";
  struct Case {
    std::string name;
    CampPlusFixtureOptions options;
    std::string description;
  };
  const std::vector<Case> cases = {
      {"Float16 features", {.float16Features = true},
       prefix + "CAM++ preprocessor features: expected float32 [1, T, 80], got Float16 [1, 200, 80]"},
      {"rank-2 features", {.rankTwoFeatures = true},
       prefix + "CAM++ preprocessor features: expected float32 [1, T, 80], got Float32 [200, 80]"},
      {"no features", {.producesFeatures = false}, prefix + "CAM++ preprocessor produced no `features`"},
      {"no embedding", {.producesEmbedding = false}, prefix + "CAM++ produced no `embedding`"},
  };
  // 32,000 samples at 160 per frame give the 200 frames named in the expected messages.
  const Samples audio = noise(32000, 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CampPlusEmbedder e = embedder(c.options);
    EXPECT_EQ(thrownDescription([&] { e.embed(audio); }), c.description);
  }

  // An embedding whose rows overlap so that the last value lies past its storage.
  CampPlusModels loaded = CampPlusModels::load(writeCampPlusModels(folder / "overlapping"));
  auto model = std::make_shared<platform::FaultInjectingModel>(loaded.model());
  model->setOutputTransform(platform::transformingArrays([](const platform::MLMultiArray& array) {
    // The count stays at 192, but the second row starts just one element after the first, so the
    // last value lies at offset 1 + 95 = 96.
    return platform::makeStridedArray({2, array.count() / 2}, array.dataType(), {1, 1});
  }));
  CampPlusEmbedder overlapping(CampPlusModels(loaded.preprocessor(), model));
  EXPECT_EQ(thrownDescription([&] { overlapping.embed(audio); }),
            prefix + "CAM++ output `embedding` [2, 96] with strides [1, 1] reaches past its storage");
}

TEST_F(CampPlusEmbedderTests, FilesAndPackagesLoad) {
  CampPlusEmbedder packaged = embedder({.asPackages = true});
  CampPlusEmbedder compiled = embedder();
  const Samples audio = noise(24000, 5);
  // Both forms are built from the same weights, so the embeddings must match exactly, not just
  // closely.
  EXPECT_EQ(packaged.embed(audio), compiled.embed(audio));
  EXPECT_EQ(packaged.models().preprocessor()->configuration().computeUnits, platform::MLComputeUnits::cpuOnly);
  EXPECT_EQ(packaged.models().model()->configuration().computeUnits, platform::MLComputeUnits::cpuAndGPU);
  // The folder was never created. The preprocessor is the model named in the error, so it is
  // looked for first.
  EXPECT_EQ(thrownDescription([&] { CampPlusModels::load(folder / "empty"); }),
            "ASR processing failed: CAM++ model not found: CamPlusPreprocessor_v2");

  const fs::path wav = folder / "speech.wav";
  // The file is 16 kHz mono with 32-bit float samples, the same rate the in-memory audio is given
  // at.
  platform::testing::writeFile(wav, platform::testing::riffWave({platform::testing::fmtChunk(3, 1, 16000, 32),
                                                                 platform::testing::dataChunkFloat(audio)}));
  const platform::URL url = platform::URL::fileURL(wav);
  EXPECT_EQ(compiled.embed(url), compiled.embed(AudioConverter().resampleAudioFile(url)));
}

class CampPlusDownloadTests : public HubTestCase {
 protected:
  // Sends the application's data directory into the test's temporary folder, so downloads land
  // under `folder` and not in the user's own data.
  CampPlusDownloadTests() { environment.set("XDG_DATA_HOME", (temp / "support").string()); }

  const fs::path folder = temp / "support" / "Sonarelle" / "Models" / "campplus";
};

TEST_F(CampPlusDownloadTests, DownloadsWhatTheFolderLacks) {
  writeCampPlusModels(onHub(Repo::campPlus, ""));
  const std::string listing = listingPath(Repo::campPlus);

  // One compiled model, or both as packages only, is not a complete folder.
  const fs::path one = writeCampPlusModels(temp / "one");
  fs::remove_all(one / std::string(ModelNames::CampPlus::preprocessorFile));
  EXPECT_FALSE(CampPlusModels::modelsExist(one));
  // Packages alone can be loaded, as checked below, yet do not count as existing, so the download
  // that follows still has work to do.
  writeCampPlusModels(folder, {.asPackages = true});
  EXPECT_FALSE(CampPlusModels::modelsExist(folder));
  EXPECT_NO_THROW(CampPlusModels::load(folder));

  fs::path downloaded;
  run([&] { downloaded = CampPlusModels::download(false, recorder()); });
  EXPECT_EQ(downloaded, folder);
  EXPECT_TRUE(CampPlusModels::modelsExist(folder));
  EXPECT_EQ(hub.requests(listing).size(), 1u);

  // The folder is complete now, so no second listing is requested. Passing true forces a new
  // download, which raises the count to 2.
  run([&] { CampPlusModels::download(false); });
  EXPECT_EQ(hub.requests(listing).size(), 1u);
  run([&] { CampPlusModels::download(true); });
  EXPECT_EQ(hub.requests(listing).size(), 2u);
  // This package was written before the first download; its absence shows that the forced download
  // cleared the old folder and did not merely add to it.
  EXPECT_FALSE(fs::exists(folder / "CamPlusPlus_v2.mlpackage"));

  std::shared_ptr<CampPlusEmbedder> loaded;
  run([&] { loaded = CampPlusEmbedder::load(); });
  EXPECT_NEAR(CampPlusEmbedder::cosine(loaded->embed(noise(16000, 6)), loaded->embed(noise(16000, 6))), 1.0f, 1e-5f);
  // Loading found the models already in place, so the count has not moved.
  EXPECT_EQ(hub.requests(listing).size(), 2u);
}

}  // namespace
}  // namespace sonarelle::testing
