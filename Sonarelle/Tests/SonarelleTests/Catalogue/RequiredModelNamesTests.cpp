/*
 * Checks which files getRequiredModelNames asks for, given a repository and an optional variant.
 * One table drives nearly all of it: each row names the repository, the variant, the full expected
 * set and, for LuxTts, the value of an environment variable. Sets shared by several rows are
 * constants, extended through with(), so a row shows only what its variant adds. The LuxTts result
 * depends on state of the whole process, so the fixture saves that variable before each test and
 * puts it back afterwards, and the loop sets it again for every row.
 */
#include "ModelNames/ModelNames.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "Foundation/Environment.h"

namespace sonarelle::ModelNames {
namespace {

using Files = std::set<std::string>;

constexpr const char* kLuxTtsVariable = "SONARELLE_LUXTTS_VARIANT";

// The base is taken by value, so extending a shared constant leaves it unchanged for the other
// rows. Files present in both sets are kept once.
Files with(Files base, const Files& more) {
  base.insert(more.begin(), more.end());
  return base;
}

// Only the encoder differs between precisions here; the other three files are the same for
// parakeetV3 and tamsic25.
Files tdtWithEncoder(const std::string& encoder) {
  return {"Preprocessor.mlmodelc", encoder, "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"};
}

// Unlike the helper above, the decoder is a parameter too, because Canary's precision changes the
// encoder and decoder together.
Files canaryWith(const std::string& encoder, const std::string& decoder) {
  return {"Preprocessor.mlmodelc", "Projection.mlmodelc", encoder, decoder, "vocab.json"};
}

// Only the text encoder and the decoder live in the chosen folder. The vocoders, tokens and config
// have fixed paths, so "gpu" and "ane" differ in two files.
Files luxTtsIn(const std::string& folder) {
  return {folder + "/TextEncoder.mlmodelc", folder + "/FmDecoder.mlmodelc",
          "vocoder/Vocoder282.mlmodelc", "vocoder/Vocoder555.mlmodelc", "tokens.txt", "config.json"};
}

const Files kClusteringDiarizer = {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"};
// Holds no encoder, which is what a variant not beginning with "offline" must return. The offline
// rows add exactly one encoder to it.
const Files kParakeetUnifiedBase = {"parakeet_unified_decoder.mlmodelc",
                                    "parakeet_unified_joint_decision_single_step.mlmodelc",
                                    "vocab.json", "metadata.json"};
const Files kNemotronUnifiedBase = {"nemotron_unified_decoder.mlmodelc",
                                    "nemotron_unified_joint_decision_single_step.mlmodelc",
                                    "vocab.json", "metadata.json"};
const Files kVesquaAll = {"vesqua-v1.3-4.8M-16ms.mlmodelc", "vesqua-v1.3-4.8M-256ms.mlmodelc",
                          "vesqua-v1.2-1.3M-16ms.mlmodelc", "vesqua-v1.2-1.3M-256ms.mlmodelc"};
const Files kLfmSharedRecognition = {"coreml/AudioEncoder-fp16.mlmodelc", "assets/config.json",
                                     "assets/tokenizer.json", "assets/embed_tokens.f16.bin"};
const Files kLfmLanguage = {"coreml/LFM3-A-C4160-int8b32.mlmodelc",
                            "coreml/LFM3-B-C4160-int8b32.mlmodelc",
                            "coreml/LFM3-Head-int8b32.mlmodelc"};
const Files kLfmCodec = {"coreml/CodecDecoder-fp16.mlmodelc",
                         "assets/codebook_embedding.f16.bin", "assets/codec_head.f32.bin"};
// Constants in one file are initialised from top to bottom, so this must stay below the three sets
// it is built from; above them it would copy sets not yet constructed. The parts do not overlap: 3
// + 4 + 3 + 2 gives 12 files.
const Files kLfmAll = with(with(with(kLfmLanguage, kLfmSharedRecognition), kLfmCodec),
                           {"coreml/DepthDecoder-fp16.mlmodelc", "assets/depth_tables.f16.bin"});
const Files kNemotronStreaming = {"preprocessor.mlmodelc", "encoder/encoder_int8.mlmodelc",
                                  "decoder.mlmodelc", "joint.mlmodelc", "decoder_joint.mlmodelc",
                                  "tokenizer.json", "metadata.json"};
// Leaves out the vector estimator, the one part the variant decides. "ane-fp16" adds three files
// of fixed length (L128, L256, L512), "dyn-int8" adds one without a length, and an unknown variant
// such as "DYN-int8" adds the plain "VectorEstimator_v2.mlmodelc".
const Files kSupertonicShared = {"TextEncoder_v2.mlmodelc", "DurationPredictor_v2.mlmodelc",
                                 "Vocoder.mlmodelc", "tts.json", "unicode_indexer.json"};
// Returned for an unknown variant such as "T128". The exact "t128" returns just its two bucket
// files without these, while "all" returns these and the files of all three buckets.
const Files kStyleTts2Default = {"text_encoder_fp16.mlmodelc",       "bert_fp16.mlmodelc",
                                 "ref_encoder_fp16.mlmodelc",
                                 "fused_diffusion_sampler_fp16.mlmodelc",
                                 "duration_predictor_fp16.mlmodelc", "fused_f0n_har_source.mlmodelc",
                                 "decoder_pre_fp16.mlmodelc",        "decoder_upsample_fp16.mlmodelc"};
// "extended" keeps both T3Nano files and swaps the other two for larger sizes: N500 becomes N1000
// and T1000 becomes T2000.
const Files kChatterboxNanoStandard = {"T3Nano-Prefill-T512-M1536-fp16.mlmodelc",
                                       "T3Nano-Decode-M1536-fp16-stateful.mlmodelc",
                                       "FlowMean-N500-fp16.mlmodelc", "HiFT-T1000-fp16.mlmodelc"};

// Rows are filled in member order. The environment value comes last and has a default so that rows
// for other repositories can leave it out.
struct Row {
  Repo repo;
  std::optional<std::string> variant;
  Files expected;
  // The value of SONARELLE_LUXTTS_VARIANT during the call; unset when none.
  std::optional<std::string> luxTtsEnvironment = std::nullopt;
};

// Restores the variable the test changes, whatever the process started with.
class RequiredModelNamesTests : public ::testing::Test {
 protected:
  // The saved optional keeps "unset" apart from "set to empty", so TearDown can remove the
  // variable again instead of leaving an empty one behind. gtest also runs TearDown after a failed
  // assertion.
  void SetUp() override { saved_ = platform::environmentValue(kLuxTtsVariable); }
  void TearDown() override { setLuxTts(saved_); }

  // Changes the environment of the whole process, so tests that read this variable must not run on
  // other threads at the same time.
  static void setLuxTts(const std::optional<std::string>& value) {
    if (value) {
      platform::setEnvironmentValue(kLuxTtsVariable, *value);
    } else {
      platform::unsetEnvironmentValue(kLuxTtsVariable);
    }
  }

 private:
  std::optional<std::string> saved_;
};

// What happens to an unknown variant depends on the repository. Some fall back to a default file
// (parakeetV3 "INT4" gives "Encoder.mlmodelc"), some return the whole set (vesqua "v1.2"), some
// use the text as a path or folder (sortformer, luxtts), and some ignore it (vad "int8"). A
// misspelt variant therefore raises no error, and a new repository needs a row for its unknown
// case as well as its known ones.
TEST_F(RequiredModelNamesTests, VariantsSelectTheirSetsExactlyAndCaseSensitively) {
  // Some rows test two steps at once. "offline-FP16" begins with "offline", so an encoder is
  // added, but "FP16" does not match, so it is the int8 one. "100ms/ls_eend_ami_100ms" gains
  // ".mlmodelc", while "v3/fp16/Sortformer_v2.1.mlmodelc" and "custom/weights.bin" come back
  // unchanged. For LuxTts, " ANE\n" is trimmed and lower-cased to "ane", and the no-break space
  // and line separator are trimmed as well; "a ne" keeps its inner space and falls back to gpu.
  // The explicit "Fast" keeps its capital.
  const Row rows[] = {
      // The offline pipeline only for the exact word.
      {Repo::diarizer, "offline",
       {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc",
        "plda-parameters.json"}},
      {Repo::diarizer, "Offline", kClusteringDiarizer},
      {Repo::diarizer, std::nullopt, kClusteringDiarizer},
      // Parakeet v3 encoders by precision, int8 for anything unknown.
      {Repo::parakeetV3, "int8-v2", tdtWithEncoder("Encoder_v2.mlmodelc")},
      {Repo::parakeetV3, "int4", tdtWithEncoder("EncoderInt4.mlmodelc")},
      {Repo::parakeetV3, "INT4", tdtWithEncoder("Encoder.mlmodelc")},
      {Repo::parakeetV3, "fp16", tdtWithEncoder("Encoder.mlmodelc")},
      {Repo::parakeetV3, "", tdtWithEncoder("Encoder.mlmodelc")},
      {Repo::parakeetV3, std::nullopt, tdtWithEncoder("Encoder.mlmodelc")},
      {Repo::tamsic25, "int4", tdtWithEncoder("Encoder.mlmodelc")},
      // Canary by precision, int4 by default.
      {Repo::canary1bV2, std::nullopt, canaryWith("EncoderInt4.mlmodelc", "DecoderInt4.mlmodelc")},
      {Repo::canary1bV2, "fp16", canaryWith("Encoder.mlmodelc", "Decoder.mlmodelc")},
      {Repo::canary1bV2, "int8", canaryWith("EncoderInt8.mlmodelc", "DecoderInt8.mlmodelc")},
      {Repo::canary1bV2, "INT8", canaryWith("EncoderInt4.mlmodelc", "DecoderInt4.mlmodelc")},
      // Variants taken as the file itself, unchecked against the case.
      {Repo::lseendCallHome, "100ms/ls_eend_ami_100ms", {"100ms/ls_eend_ami_100ms.mlmodelc"}},
      {Repo::sortformer, "v3/fp16/Sortformer_v2.1.mlmodelc", {"v3/fp16/Sortformer_v2.1.mlmodelc"}},
      {Repo::nemotron3Diarization, "custom/weights.bin", {"custom/weights.bin"}},
      // Unified recognisers add an offline encoder only for variants beginning with "offline".
      {Repo::parakeetUnified, "offline-fp16",
       with(kParakeetUnifiedBase, {"parakeet_unified_encoder.mlmodelc"})},
      {Repo::parakeetUnified, "offline",
       with(kParakeetUnifiedBase, {"parakeet_unified_encoder_int8.mlmodelc"})},
      {Repo::parakeetUnified, "offline-FP16",
       with(kParakeetUnifiedBase, {"parakeet_unified_encoder_int8.mlmodelc"})},
      {Repo::parakeetUnified, "streaming-fp16", kParakeetUnifiedBase},
      {Repo::parakeetUnified, "Offline-fp16", kParakeetUnifiedBase},
      {Repo::nemotronUnified, "offline-fp16",
       with(kNemotronUnifiedBase, {"nemotron_unified_encoder.mlmodelc"})},
      {Repo::nemotronUnified, "offline",
       with(kNemotronUnifiedBase, {"nemotron_unified_encoder_int8.mlmodelc"})},
      {Repo::nemotronUnified, std::nullopt, kNemotronUnifiedBase},
      // Vesqua keys.
      {Repo::vesqua, "v1.2-16ms", {"vesqua-v1.2-1.3M-16ms.mlmodelc"}},
      {Repo::vesqua, "v1.3-256ms", {"vesqua-v1.3-4.8M-256ms.mlmodelc"}},
      {Repo::vesqua, "V1.2-16ms", kVesquaAll},
      {Repo::vesqua, "v1.2", kVesquaAll},
      // Cohere decoders.
      {Repo::cohereTranscribeCoreml, "v3",
       {"cohere_encoder.mlmodelc", "cohere_decoder_cache_external_v3.mlmodelc", "vocab.json"}},
      {Repo::cohereTranscribeCoreml, "v2",
       {"cohere_encoder.mlmodelc", "cohere_decoder_cache_external_v2.mlmodelc", "vocab.json"}},
      {Repo::cohereTranscribeCoreml, "v1",
       {"cohere_encoder.mlmodelc", "cohere_decoder_cache_external.mlmodelc", "vocab.json"}},
      // LFM3 subsets.
      {Repo::lfm3Audio, "coreai-recognition", kLfmSharedRecognition},
      {Repo::lfm3Audio, "recognition", with(kLfmLanguage, kLfmSharedRecognition)},
      {Repo::lfm3Audio, "coreai", with(kLfmSharedRecognition, kLfmCodec)},
      {Repo::lfm3Audio, "Recognition", kLfmAll},
      {Repo::lfm3AudioCoreAI, "recognition",
       {"coreai/LFM3-Audio-u8b32-f16L20-23.aimodel/main.mlirb",
        "coreai/LFM3-Audio-u8b32-f16L20-23.aimodel/main.hash",
        "coreai/LFM3-Audio-u8b32-f16L20-23.aimodel/metadata.json"}},
      // SenseVoice encoders.
      {Repo::senseVoiceSmall, "int8", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_int8.mlmodelc"}},
      {Repo::senseVoiceSmall, "fp32", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_fp32.mlmodelc"}},
      {Repo::senseVoiceSmall, "INT8", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc"}},
      // Cases that read no variant ignore it.
      {Repo::nemotronStreaming560, "offline", kNemotronStreaming},
      {Repo::vad, "int8", {"silero-vad-unified-256ms-v6.2.1.mlmodelc"}},
      {Repo::kokoro, "t128", {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"}},
      {Repo::pocketTts, "ane-state",
       {"cond_prefill.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder_fused.mlmodelc",
        "mimi_decoder.mlmodelc", "constants_bin"}},
      // Speech synthesis.
      {Repo::supertonic3, "ane-fp16",
       with(kSupertonicShared, {"VectorEstimatorVariants/VectorEstimator_v2_L128_fp16.mlmodelc",
                                "VectorEstimatorVariants/VectorEstimator_v2_L256_fp16.mlmodelc",
                                "VectorEstimatorVariants/VectorEstimator_v2_L512_fp16.mlmodelc"})},
      {Repo::supertonic3, "dyn-int8",
       with(kSupertonicShared, {"VectorEstimatorVariants/VectorEstimator_v2_int8.mlmodelc"})},
      {Repo::supertonic3, "DYN-int8", with(kSupertonicShared, {"VectorEstimator_v2.mlmodelc"})},
      {Repo::styletts2, "t128", {"bert_fp16_t128.mlmodelc", "fused_diffusion_sampler_fp16_t128.mlmodelc"}},
      {Repo::styletts2, "T128", kStyleTts2Default},
      {Repo::styletts2, "all",
       with(kStyleTts2Default,
            {"bert_fp16_t64.mlmodelc", "bert_fp16_t128.mlmodelc", "bert_fp16_t256.mlmodelc",
             "fused_diffusion_sampler_fp16_t64.mlmodelc",
             "fused_diffusion_sampler_fp16_t128.mlmodelc",
             "fused_diffusion_sampler_fp16_t256.mlmodelc"})},
      {Repo::chatterboxNano, "extended",
       {"T3Nano-Prefill-T512-M1536-fp16.mlmodelc", "T3Nano-Decode-M1536-fp16-stateful.mlmodelc",
        "FlowMean-N1000-fp16.mlmodelc", "HiFT-T2000-fp16.mlmodelc"}},
      {Repo::chatterboxNano, "Extended", kChatterboxNanoStandard},
      {Repo::chatterboxNano, "standard", kChatterboxNanoStandard},
      // LuxTts: the environment picks the default folder; an explicit variant wins, unchecked.
      {Repo::luxtts, std::nullopt, luxTtsIn("gpu")},
      {Repo::luxtts, std::nullopt, luxTtsIn("ane"), " ANE\n"},
      {Repo::luxtts, std::nullopt, luxTtsIn("ane"), "\u00a0ane\u2028"},
      {Repo::luxtts, std::nullopt, luxTtsIn("gpu"), "cpu"},
      {Repo::luxtts, std::nullopt, luxTtsIn("gpu"), ""},
      {Repo::luxtts, std::nullopt, luxTtsIn("gpu"), "a ne"},
      {Repo::luxtts, "ane", luxTtsIn("ane"), "gpu"},
      {Repo::luxtts, "Fast", luxTtsIn("Fast"), "ane"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.repo.rawValue()) + " variant " + row.variant.value_or("(none)") +
                 " environment " + row.luxTtsEnvironment.value_or("(unset)"));
    // Runs for every row, also when the row has no value, because the setting of the row before
    // would otherwise still be in force.
    setLuxTts(row.luxTtsEnvironment);
    // Whole sets are compared, so an extra file fails the row just as a missing one does.
    EXPECT_EQ(getRequiredModelNames(row.repo, row.variant), row.expected);
  }
}

// The variable changes between two calls in one process. If the first answer were cached, for
// example in a static, the second call would still return the "ane" folder and fail.
TEST_F(RequiredModelNamesTests, LuxTtsFollowsTheEnvironmentAtEveryCall) {
  setLuxTts("ane");
  EXPECT_EQ(getRequiredModelNames(Repo::luxtts, std::nullopt), luxTtsIn("ane"));
  setLuxTts(std::nullopt);
  EXPECT_EQ(getRequiredModelNames(Repo::luxtts, std::nullopt), luxTtsIn("gpu"));
}

}  // namespace
}  // namespace sonarelle::ModelNames
