// File names of the LFM3 audio language model: Core ML models under "coreml/", Core AI bundles
// under "coreai/" and binary assets under "assets/", with the sets for recognition alone, for
// speech output, and for the Core AI repository.
#pragma once

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace sonarelle::ModelNames::LFM3Audio {

// The two backbone stages, in execution order.
inline constexpr std::array<std::string_view, 2> backboneStages = {"LFM3-A-C4160-int8b32",
                                                                   "LFM3-B-C4160-int8b32"};
inline constexpr std::string_view head = "LFM3-Head-int8b32";
inline constexpr std::string_view encoder = "AudioEncoder-fp16";
inline constexpr std::string_view depthDecoder = "DepthDecoder-fp16";
inline constexpr std::string_view codec = "CodecDecoder-fp16";
inline constexpr std::string_view coreAILanguageModel = "LFM3-Audio-u8b32-f16L20-23";
inline constexpr std::string_view coreAIDepthDecoder = "DepthDecoder-fp16-gpu";
inline constexpr std::string_view packConfigFile = "assets/config.json";
inline constexpr std::string_view tokenizerFile = "assets/tokenizer.json";
inline constexpr std::string_view embeddingFile = "assets/embed_tokens.f16.bin";
inline constexpr std::string_view codebookFile = "assets/codebook_embedding.f16.bin";
inline constexpr std::string_view depthTablesFile = "assets/depth_tables.f16.bin";
inline constexpr std::string_view codecHeadFile = "assets/codec_head.f32.bin";

// "coreml/" + name + ".mlmodelc".
std::string compiledModelFile(std::string_view name);
// "coreai/" + name + ".aimodel".
std::string coreAIBundleFile(std::string_view name);
// The bundle's "main.mlirb", "main.hash" and "metadata.json".
std::set<std::string> coreAIBundleFiles(std::string_view name);

// The backbone stages and the head.
const std::set<std::string>& languageModels();
// The audio encoder, pack configuration, tokenizer and embeddings.
const std::set<std::string>& sharedRecognitionModels();
// languageModels ∪ sharedRecognitionModels: seven files.
const std::set<std::string>& recognitionModels();
// The codec decoder, codebook and codec head.
const std::set<std::string>& speechCodecModels();
// speechCodecModels, the depth decoder and its tables.
const std::set<std::string>& speechModels();
// recognitionModels ∪ speechModels: twelve files.
const std::set<std::string>& requiredModels();
// Both Core AI bundles: six files.
const std::set<std::string>& coreAIRequiredModels();

// "recognition": recognitionModels; "coreai": sharedRecognitionModels ∪ speechCodecModels;
// "coreai-recognition": sharedRecognitionModels; anything else: requiredModels.
std::set<std::string> requiredModels(std::optional<std::string_view> variant);
// "recognition": the language model's bundle; anything else: coreAIRequiredModels.
std::set<std::string> coreAIRequiredModels(std::optional<std::string_view> variant);

}  // namespace sonarelle::ModelNames::LFM3Audio
