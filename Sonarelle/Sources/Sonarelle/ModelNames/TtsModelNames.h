// File names of the speech-synthesis and grapheme-to-phoneme models, their required sets, and
// the functions that pick files by precision, placement, bucket or variant. Files are relative
// to the repository folder. Everything is pure except the LuxTts members that read
// SONARELLE_LUXTTS_VARIANT, which read it at every call.
#pragma once

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "TTS/Chatterbox/Nano/ChatterboxNanoConstants.h"
#include "TTS/PocketTTS/PocketTtsConstants.h"

namespace sonarelle::ModelNames {

namespace PocketTTS {
inline constexpr std::string_view condStep = "cond_step";
inline constexpr std::string_view condStepFile = "cond_step.mlmodelc";
inline constexpr std::string_view condPrefill = "cond_prefill";
inline constexpr std::string_view condPrefillFile = "cond_prefill.mlmodelc";
inline constexpr std::string_view condPrefillAne = "cond_prefill_ane";
inline constexpr std::string_view condPrefillAneFile = "cond_prefill_ane.mlmodelc";
inline constexpr std::string_view flowlmStep = "flowlm_step";
inline constexpr std::string_view flowlmStepV2 = "flowlm_stepv2";
inline constexpr std::string_view flowlmStepV2File = "flowlm_stepv2.mlmodelc";
inline constexpr std::string_view flowlmStepAne = "flowlm_step_ane";
inline constexpr std::string_view flowlmStepAneFile = "flowlm_step_ane.mlmodelc";
inline constexpr std::string_view flowDecoder = "flow_decoder";
inline constexpr std::string_view flowDecoderFile = "flow_decoder.mlmodelc";
inline constexpr std::string_view flowDecoderFused = "flow_decoder_fused";
inline constexpr std::string_view flowDecoderFusedFile = "flow_decoder_fused.mlmodelc";
inline constexpr std::string_view pocketState = "pocket_state";
inline constexpr std::string_view pocketStateFile = "pocket_state.mlmodelc";
inline constexpr std::string_view mimiDecoder = "mimi_decoder";
inline constexpr std::string_view mimiDecoderFile = "mimi_decoder.mlmodelc";
inline constexpr std::string_view mimiEncoder = "mimi_encoderv2";
inline constexpr std::string_view mimiEncoderFile = "mimi_encoderv2.mlmodelc";
inline constexpr std::string_view mimiEncoderV3 = "mimi_encoderv3";
inline constexpr std::string_view mimiEncoderV3File = "mimi_encoderv3.mlmodelc";
inline constexpr std::string_view constantsBinDir = "constants_bin";  // a folder
inline constexpr std::string_view speakerProjWeightFile = "speaker_proj_weight.bin";
inline constexpr std::string_view encoderRecoverPinvFile = "encoder_recover_pinv.bin";

// Function names of the stateful multi-function model.
namespace StateFunction {
inline constexpr std::string_view writeState = "write_state";
inline constexpr std::string_view prefill = "prefill";
inline constexpr std::string_view generate = "generate";
inline constexpr std::string_view decode = "decode";
inline constexpr std::string_view generateDecode = "generate_decode";
}  // namespace StateFunction

// The flow-LM step file: "flowlm_step.mlmodelc" for fp16 (the plain file, also the default) and
// the v2 file for int8.
std::string_view flowlmStepFile(PocketTtsPrecision precision = PocketTtsPrecision::fp16);

// The GPU set with the fp16 step file.
const std::set<std::string>& requiredModels();
// gpu: five files, the step file by precision; ane: the five Neural Engine files; aneState: the
// stateful model, the codec decoder and the constants folder. Only gpu reads the precision.
std::set<std::string> requiredModels(
    PocketTtsPrecision precision,
    PocketTtsModelPlacement placement = PocketTtsModelPlacement::gpu);
}  // namespace PocketTTS

namespace StyleTTS2 {
inline constexpr std::string_view textEncoder = "text_encoder_fp16";
inline constexpr std::string_view textEncoderFile = "text_encoder_fp16.mlmodelc";
inline constexpr std::string_view bert = "bert_fp16";
inline constexpr std::string_view bertFile = "bert_fp16.mlmodelc";
inline constexpr std::string_view bertT64File = "bert_fp16_t64.mlmodelc";
inline constexpr std::string_view bertT128File = "bert_fp16_t128.mlmodelc";
inline constexpr std::string_view bertT256File = "bert_fp16_t256.mlmodelc";
inline constexpr std::string_view refEncoder = "ref_encoder_fp16";
inline constexpr std::string_view refEncoderFile = "ref_encoder_fp16.mlmodelc";
inline constexpr std::string_view fusedDiffusionSampler = "fused_diffusion_sampler_fp16";
inline constexpr std::string_view fusedDiffusionSamplerFile = "fused_diffusion_sampler_fp16.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT64File =
    "fused_diffusion_sampler_fp16_t64.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT128File =
    "fused_diffusion_sampler_fp16_t128.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT256File =
    "fused_diffusion_sampler_fp16_t256.mlmodelc";
inline constexpr std::string_view durationPredictor = "duration_predictor_fp16";
inline constexpr std::string_view durationPredictorFile = "duration_predictor_fp16.mlmodelc";
inline constexpr std::string_view fusedF0nHarSource = "fused_f0n_har_source";
inline constexpr std::string_view fusedF0nHarSourceFile = "fused_f0n_har_source.mlmodelc";
inline constexpr std::string_view decoderPre = "decoder_pre_fp16";
inline constexpr std::string_view decoderPreFile = "decoder_pre_fp16.mlmodelc";
inline constexpr std::string_view decoderUpsample = "decoder_upsample_fp16";
inline constexpr std::string_view decoderUpsampleFile = "decoder_upsample_fp16.mlmodelc";

// The eight models without token buckets.
const std::set<std::string>& requiredModels();
// requiredModels and the six bucket files.
const std::set<std::string>& allModels();
// The bert and sampler files of bucket 64, 128 or 256; empty for any other value.
std::set<std::string> bucketModels(int forT);
}  // namespace StyleTTS2

namespace Supertonic3 {
inline constexpr std::string_view textEncoder = "TextEncoder_v2";
inline constexpr std::string_view textEncoderFile = "TextEncoder_v2.mlmodelc";
inline constexpr std::string_view durationPredictor = "DurationPredictor_v2";
inline constexpr std::string_view durationPredictorFile = "DurationPredictor_v2.mlmodelc";
inline constexpr std::string_view vectorEstimator = "VectorEstimator_v2";
inline constexpr std::string_view vocoder = "Vocoder";
inline constexpr std::string_view vocoderFile = "Vocoder.mlmodelc";
inline constexpr std::string_view configFile = "tts.json";
inline constexpr std::string_view unicodeIndexerFile = "unicode_indexer.json";
inline constexpr std::string_view variantsSubdir = "VectorEstimatorVariants";
// Token buckets of the Neural Engine vector estimators, in order.
inline constexpr std::array<int, 3> aneBuckets = {128, 256, 512};

// "VectorEstimator_v2", then "_L" and the bucket when given, then "_" and the suffix when
// given, for example "VectorEstimator_v2_L256_int8".
std::string vectorEstimatorName(std::optional<std::string_view> precisionSuffix,
                                std::optional<int> bucket);
// The name + ".mlmodelc", under variantsSubdir + "/" when a suffix or a bucket is given. With
// neither it is the plain "VectorEstimator_v2.mlmodelc".
std::string vectorEstimatorFile(std::optional<std::string_view> precisionSuffix = std::nullopt,
                                std::optional<int> bucket = std::nullopt);

// The four models with the plain vector estimator.
const std::set<std::string>& requiredModels();
// requiredModels and the two companion files.
const std::set<std::string>& requiredFiles();
// The text encoder, duration predictor and vocoder.
const std::set<std::string>& sharedModelFiles();
// The configuration and the unicode indexer.
const std::set<std::string>& companionFiles();
// sharedModelFiles ∪ companionFiles and the vector estimators of `veVariant`: "dyn-" + s gives
// the dynamic estimator of suffix s; "ane-" + s the three bucketed estimators of suffix s;
// anything else the plain estimator.
std::set<std::string> requiredFiles(std::optional<std::string_view> veVariant);
}  // namespace Supertonic3

namespace Ombrin {
inline constexpr std::string_view encoderFile = "encoder.mlmodelc";
// Frame buckets of the synthesizer models, in order.
inline constexpr std::array<int, 8> frameBuckets = {256, 384, 512, 640, 768, 896, 1024, 2048};

// "synthesizer_f" + frames + ".mlmodelc".
std::string synthesizerFile(int frames);
// The synthesizer of every frame bucket and the encoder.
const std::set<std::string>& requiredModels();
}  // namespace Ombrin

namespace Lunvy {
inline constexpr std::string_view textFile = "LunvyText.mlmodelc";
inline constexpr std::string_view acousticFile = "LunvyAcoustic.mlmodelc";
inline constexpr std::string_view vocabFile = "vocab.json";

const std::set<std::string>& requiredModels();
}  // namespace Lunvy

namespace LuxTts {
inline constexpr std::string_view gpuVariant = "gpu";
inline constexpr std::string_view aneVariant = "ane";
inline constexpr std::string_view tokensFile = "tokens.txt";
inline constexpr std::string_view configFile = "config.json";
inline constexpr std::string_view vocoder282File = "vocoder/Vocoder282.mlmodelc";
inline constexpr std::string_view vocoder555File = "vocoder/Vocoder555.mlmodelc";

// "gpu" or "ane" when SONARELLE_LUXTTS_VARIANT, trimmed of white space and line ends and
// lower-cased, is one of them; none when it is unset or anything else. Read at every call.
std::optional<std::string> variantOverride();
// variantOverride, else "gpu".
std::string defaultVariant();
// variant + "/TextEncoder.mlmodelc".
std::string textEncoderFile(std::string_view variant);
// variant + "/FmDecoder.mlmodelc".
std::string fmDecoderFile(std::string_view variant);
// The variant's two models (`variant` as given, unchecked, else defaultVariant), both
// vocoders, the tokens and the configuration.
std::set<std::string> requiredFiles(std::optional<std::string_view> variant);
}  // namespace LuxTts

namespace MultilingualG2P {
inline constexpr std::string_view encoder = "MultilingualG2PEncoder";
inline constexpr std::string_view encoderFile = "MultilingualG2PEncoder.mlmodelc";
inline constexpr std::string_view decoder = "MultilingualG2PDecoder";
inline constexpr std::string_view decoderFile = "MultilingualG2PDecoder.mlmodelc";

const std::set<std::string>& requiredModels();
}  // namespace MultilingualG2P

namespace G2P {
inline constexpr std::string_view encoder = "G2PEncoder";
inline constexpr std::string_view encoderFile = "G2PEncoder.mlmodelc";
inline constexpr std::string_view decoder = "G2PDecoder";
inline constexpr std::string_view decoderFile = "G2PDecoder.mlmodelc";
inline constexpr std::string_view vocabulary = "g2p_vocab";
inline constexpr std::string_view vocabularyFile = "g2p_vocab.json";

const std::set<std::string>& requiredModels();
}  // namespace G2P

// The model constants hold file names.
namespace KokoroAne {
inline constexpr std::string_view albert = "KokoroAlbert.mlmodelc";
inline constexpr std::string_view postAlbert = "KokoroPostAlbert.mlmodelc";
inline constexpr std::string_view alignment = "KokoroAlignment.mlmodelc";
inline constexpr std::string_view prosody = "KokoroProsody_v2.mlmodelc";
inline constexpr std::string_view noise = "KokoroNoise_v2.mlmodelc";
inline constexpr std::string_view vocoder = "KokoroVocoder.mlmodelc";
inline constexpr std::string_view tail = "KokoroTail_v2.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
inline constexpr std::string_view defaultVoiceFile = "af_heart.bin";
inline constexpr std::string_view defaultVoiceFileZh = "voices/zf_001.bin";
inline constexpr std::string_view defaultVoiceFileJa = "voices/jf_alpha.bin";
inline constexpr std::string_view g2pwModelZh = "g2pw/g2pw.mlmodelc";

// The seven Core ML models.
const std::set<std::string>& requiredCoreMLModels();
// The models, the vocabulary and the default voice.
const std::set<std::string>& requiredModels();
// The models, the vocabulary, the Chinese default voice and the g2pw model.
const std::set<std::string>& requiredModelsZh();
// The models, the vocabulary and the Japanese default voice.
const std::set<std::string>& requiredModelsJa();
}  // namespace KokoroAne

namespace NeuTts {
inline constexpr std::string_view prefillFile = "LM-Prefill-T768-M2048-fp16.mlmodelc";
inline constexpr std::string_view decodeFile = "LM-Decode-M2048-fp16-stateful.mlmodelc";
inline constexpr std::string_view codecFile = "NeuCodec-Decoder-fp16.mlmodelc";
inline constexpr std::string_view tokenizerFile = "tokenizer.json";

// The three models; not the tokenizer.
const std::set<std::string>& requiredModels();
}  // namespace NeuTts

namespace Chatterbox {
inline constexpr std::string_view prefillFile = "T3-Prefill-T256-M1024-fp16.mlmodelc";
inline constexpr std::string_view decodeFile = "T3-Decode-M1024-fp16-stateful.mlmodelc";
inline constexpr std::string_view flowFile = "Flow-N500-fp16.mlmodelc";
inline constexpr std::string_view vocoderFile = "HiFT-T1000-fp16.mlmodelc";
inline constexpr std::string_view tablesFile = "tables/tables.safetensors";
inline constexpr std::string_view defaultVoiceFile = "tables/voice-default.safetensors";
inline constexpr std::string_view tokenizerFile = "tokenizer/grapheme_mtl_merged_expanded_v1.json";

const std::set<std::string>& requiredModels();
// The non-model files, in order.
inline constexpr std::array<std::string_view, 3> auxFiles = {tablesFile, defaultVoiceFile,
                                                             tokenizerFile};
}  // namespace Chatterbox

namespace ChatterboxNano {
inline constexpr std::string_view prefillFile = "T3Nano-Prefill-T512-M1536-fp16.mlmodelc";
inline constexpr std::string_view decodeFile = "T3Nano-Decode-M1536-fp16-stateful.mlmodelc";
inline constexpr std::string_view flowFile = "FlowMean-N500-fp16.mlmodelc";
inline constexpr std::string_view vocoderFile = "HiFT-T1000-fp16.mlmodelc";
inline constexpr std::string_view flowFileExtended = "FlowMean-N1000-fp16.mlmodelc";
inline constexpr std::string_view vocoderFileExtended = "HiFT-T2000-fp16.mlmodelc";
inline constexpr std::string_view tablesFile = "tables/tables.safetensors";
inline constexpr std::string_view defaultVoiceFile = "tables/voice-default.safetensors";
inline constexpr std::string_view vocabFile = "tokenizer/vocab.json";
inline constexpr std::string_view mergesFile = "tokenizer/merges.txt";
inline constexpr std::string_view addedTokensFile = "tokenizer/added_tokens.json";

// The standard-capacity models.
const std::set<std::string>& requiredModels();
// standard: requiredModels; extended: the same with the extended flow and vocoder.
std::set<std::string> requiredModels(ChatterboxNanoOutputCapacity capacity);
// The non-model files, in order.
inline constexpr std::array<std::string_view, 5> auxFiles = {tablesFile, defaultVoiceFile,
                                                             vocabFile, mergesFile,
                                                             addedTokensFile};
}  // namespace ChatterboxNano

}  // namespace sonarelle::ModelNames
