// File-name builders that the required sets do not reach with every argument.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "Diarizer/Sortformer/SortformerConfig.h"
#include "ModelNames/AsrModelNames.h"
#include "ModelNames/AuxiliaryModelNames.h"
#include "ModelNames/Lfm3AudioModelNames.h"
#include "ModelNames/LseendModelNames.h"
#include "ModelNames/SortformerModelNames.h"
#include "ModelNames/TtsModelNames.h"

namespace sonarelle::ModelNames {
namespace {

using Files = std::set<std::string>;

TEST(ModelFileNameTests, SortformerBundles) {
  using Sortformer::ModelPrecision;
  using Sortformer::Variant;
  EXPECT_EQ(Variant(Variant::highContextV2).fileName(ModelPrecision::palettized),
            "v3/palettized/SortformerNvidiaHigh_v2.mlmodelc");
  EXPECT_EQ(Sortformer::bundle(Sortformer::defaultVariant), Sortformer::defaultBundle);
  EXPECT_EQ(Sortformer::bundle(Variant::balancedV2_1, ModelPrecision::palettized),
            "v3/palettized/SortformerNvidiaLow_v2.1.mlmodelc");
  EXPECT_EQ(Sortformer::offlineBundle(ModelPrecision::palettized),
            "v3/palettized/SortformerOffline_v2.1.mlmodelc");

  // Only the precision is changed after the preset, so the expected path shows both parts being
  // read from the config: the variant gives "SortformerEfficient_v2.1" and the precision gives the
  // "palettized" folder.
  SortformerConfig config = SortformerConfig::efficientV2_1();
  config.precision = ModelPrecision::palettized;
  EXPECT_EQ(Sortformer::bundle(config), "v3/palettized/SortformerEfficient_v2.1.mlmodelc");
  // A config without a variant has no bundle to name. The result is an empty optional rather than
  // a default path, so callers must test it before use.
  const SortformerConfig noVariant(std::nullopt, ModelPrecision::fp16);
  EXPECT_FALSE(Sortformer::bundle(noVariant).has_value());
  for (const std::string& file : Sortformer::requiredModels()) {
    EXPECT_TRUE(file.starts_with("v3/fp16/")) << file;
  }
}

TEST(ModelFileNameTests, LseendBundles) {
  using LSEEND::StepSize;
  using LSEEND::Variant;
  EXPECT_EQ(Variant(Variant::callhome).name(StepSize::step300ms), "ls_eend_ch_300ms");
  // The step size is used twice, as the folder and inside the stem: "300ms/" + "ls_eend_ch_300ms"
  // + ".mlmodelc". The result is a list even though it holds one file.
  EXPECT_EQ(LSEEND::bundle(Variant::callhome, StepSize::step300ms),
            std::vector<std::string>{"300ms/ls_eend_ch_300ms.mlmodelc"});
  EXPECT_EQ(LSEEND::defaultBundle(),
            std::vector<std::string>{"100ms/ls_eend_dih3_100ms.mlmodelc"});
}

TEST(ModelFileNameTests, UnifiedStreamingEncoders) {
  EXPECT_EQ(ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision::int8, "70_13_13"),
            ParakeetUnified::streamingEncoderInt8File);
  // The context string goes into the name as given, and fp16 adds no precision mark.
  EXPECT_EQ(ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision::fp16, "70_7_1"),
            "parakeet_unified_encoder_streaming_70_7_1.mlmodelc");
}

TEST(ModelFileNameTests, VesquaKeysAndFiles) {
  // The key is not a piece of the file name: "v1.3-16ms" leaves out the "4.8M" that stands between
  // version and chunk in the file, so neither can be cut from the other.
  EXPECT_EQ(Vesqua::variantKey(VesquaVariant::v13, VesquaChunk::realtime16ms), "v1.3-16ms");
  EXPECT_EQ(Vesqua::modelFile(VesquaVariant::v13, VesquaChunk::batch256ms),
            "vesqua-v1.3-4.8M-256ms.mlmodelc");
  EXPECT_EQ(Vesqua::requiredModels(std::nullopt), Vesqua::allModels());
}

TEST(ModelFileNameTests, PocketTtsPlacements) {
  // For the gpu placement, int8 changes the step model to "flowlm_stepv2.mlmodelc"; the other
  // names carry no precision.
  EXPECT_EQ(PocketTTS::requiredModels(PocketTtsPrecision::int8, PocketTtsModelPlacement::gpu),
            (Files{"cond_prefill.mlmodelc", "flowlm_stepv2.mlmodelc", "flow_decoder_fused.mlmodelc",
                   "mimi_decoder.mlmodelc", "constants_bin"}));
  // Leaving out the placement must mean gpu, and leaving out both arguments must mean fp16 on gpu.
  // Changing either default argument breaks one of these two lines.
  EXPECT_EQ(PocketTTS::requiredModels(PocketTtsPrecision::int8), 
            PocketTTS::requiredModels(PocketTtsPrecision::int8, PocketTtsModelPlacement::gpu));
  EXPECT_EQ(PocketTTS::requiredModels(PocketTtsPrecision::fp16), PocketTTS::requiredModels());
  const Files ane = {"cond_prefill_ane.mlmodelc", "flowlm_step_ane.mlmodelc",
                     "flow_decoder_fused.mlmodelc", "mimi_decoder.mlmodelc", "constants_bin"};
  // With aneState, one "pocket_state.mlmodelc" takes the place of the prefill, step and flow
  // decoder files, so the set drops from five entries to three.
  const Files aneState = {"pocket_state.mlmodelc", "mimi_decoder.mlmodelc", "constants_bin"};
  // Both precisions must give the same set here: int8 does not bring in the v2 step model once the
  // placement is ane or aneState.
  for (PocketTtsPrecision precision : {PocketTtsPrecision::fp16, PocketTtsPrecision::int8}) {
    EXPECT_EQ(PocketTTS::requiredModels(precision, PocketTtsModelPlacement::ane), ane);
    EXPECT_EQ(PocketTTS::requiredModels(precision, PocketTtsModelPlacement::aneState), aneState);
  }
  EXPECT_EQ(PocketTTS::flowlmStepFile(PocketTtsPrecision::int8), PocketTTS::flowlmStepV2File);
}

TEST(ModelFileNameTests, SupertonicVectorEstimators) {
  // The arguments come as precision then length, but the name puts the length first: ("int8", 256)
  // becomes "L256_int8".
  EXPECT_EQ(Supertonic3::vectorEstimatorName("int8", 256), "VectorEstimator_v2_L256_int8");
  EXPECT_EQ(Supertonic3::vectorEstimatorFile(), "VectorEstimator_v2.mlmodelc");
  // Giving either argument moves the file into "VectorEstimatorVariants/"; with neither, it stays
  // at the root. An absent part leaves no stray underscore in the name.
  EXPECT_EQ(Supertonic3::vectorEstimatorFile(std::nullopt, 128),
            "VectorEstimatorVariants/VectorEstimator_v2_L128.mlmodelc");
  EXPECT_EQ(Supertonic3::vectorEstimatorFile("fp16", std::nullopt),
            "VectorEstimatorVariants/VectorEstimator_v2_fp16.mlmodelc");
  EXPECT_EQ(Supertonic3::requiredFiles(), Supertonic3::requiredFiles(std::nullopt));
}

TEST(ModelFileNameTests, StyleTtsBucketsOutsideTheThreeAreEmpty) {
  // An unknown bucket size yields an empty set, not an error, so a caller that skips the check
  // would go on with no files.
  EXPECT_TRUE(StyleTTS2::bucketModels(512).empty());
  EXPECT_TRUE(StyleTTS2::bucketModels(0).empty());
  // Fourteen is the eight default files plus a bert and a sampler file for each of the buckets 64,
  // 128 and 256.
  EXPECT_EQ(StyleTTS2::allModels().size(), 14u);
}

TEST(ModelFileNameTests, OmbrinAndLfm3Builders) {
  EXPECT_EQ(Ombrin::synthesizerFile(640), "synthesizer_f640.mlmodelc");
  EXPECT_EQ(LFM3Audio::compiledModelFile("X"), "coreml/X.mlmodelc");
  EXPECT_EQ(LFM3Audio::coreAIBundleFile("X"), "coreai/X.aimodel");
  // Seven is three language files plus four shared recognition files; the full set of twelve adds
  // three codec files and two for the depth decoder.
  EXPECT_EQ(LFM3Audio::recognitionModels().size(), 7u);
  EXPECT_EQ(LFM3Audio::requiredModels().size(), 12u);
  EXPECT_EQ(LFM3Audio::coreAIRequiredModels().size(), 6u);
}

TEST(ModelFileNameTests, EveryRepositoryUsesTheOneParakeetVocabulary) {
  // The loop also covers repositories that have nothing to do with Parakeet, so the result must
  // not depend on the argument.
  for (Repo repo : Repo::allCases()) EXPECT_EQ(ASR::vocabulary(repo), "parakeet_vocab.json");
}

}  // namespace
}  // namespace sonarelle::ModelNames
