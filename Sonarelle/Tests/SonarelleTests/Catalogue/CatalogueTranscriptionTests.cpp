// The second check of the catalogue's data: CatalogueTranscription.json was typed from the
// catalogue's tables independently of the code, and every value in it must match the code.
// In the file, "{tamsic25Owner}", "{tamsic25Revision}" and "{diarizerRevision}" stand for the
// three settings the build chooses.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "ASR/Canary/CanaryPrecision.h"
#include "ASR/Parakeet/Unified/UnifiedEncoderPrecision.h"
#include "Diarizer/Sortformer/SortformerConfig.h"
#include "Enhancement/Vesqua/VesquaChunk.h"
#include "Enhancement/Vesqua/VesquaVariant.h"
#include "Foundation/Environment.h"
#include "ModelNames/AsrModelNames.h"
#include "ModelNames/AuxiliaryModelNames.h"
#include "ModelNames/DiarizerModelNames.h"
#include "ModelNames/Lfm3AudioModelNames.h"
#include "ModelNames/LseendModelNames.h"
#include "ModelNames/ModelNames.h"
#include "ModelNames/ParakeetEncoderPrecision.h"
#include "ModelNames/Repo.h"
#include "ModelNames/SortformerModelNames.h"
#include "ModelNames/TtsModelNames.h"
#include "TTS/Chatterbox/Nano/ChatterboxNanoConstants.h"
#include "TTS/PocketTTS/PocketTtsConstants.h"

namespace sonarelle {
namespace {

using nlohmann::json;
namespace MN = ModelNames;

// Parses the JSON file on first use and gives each caller the same object, so references that
// tests take into it stay valid for the whole run. A function-local static is initialised once,
// even when threads race for it. If the file cannot be opened, the stream yields no text and
// json::parse throws; the static then stays uninitialised and the next call tries again.
const json& transcription() {
  static const json document = [] {
    // CATALOGUE_TRANSCRIPTION_FILE has to be defined as a path before this line compiles.
    std::ifstream file(CATALOGUE_TRANSCRIPTION_FILE);
    return json::parse(file);
  }();
  return document;
}

// Turns a typed text into the one the code should hold, by putting the build's settings in place
// of the markers. It edits its own copy, so the shared JSON document stays as it was parsed, and a
// text without markers comes back unchanged. As the settings are read from Repo, a build with
// another owner still matches: "{tamsic25Owner}/x" becomes the value of Repo::tamsic25Owner
// followed by "/x".
std::string substituted(std::string text) {
  const std::map<std::string, std::string_view> settings = {
      {"{tamsic25Owner}", Repo::tamsic25Owner},
      {"{tamsic25Revision}", Repo::tamsic25Revision},
      {"{diarizerRevision}", Repo::diarizerRevision},
  };
  for (const auto& [placeholder, value] : settings) {
    // Replaces the first occurrence of each marker. One text may combine different markers, but a
    // second copy of the same one would stay in place and make the comparison fail.
    if (size_t at = text.find(placeholder); at != std::string::npos) {
      text.replace(at, placeholder.size(), value);
    }
  }
  return text;
}

// The case the typed table lists under `caseName`, by its row.
std::optional<Repo> typedRepo(const std::string& caseName) {
  // The position links the two sides: a name found in row 4 gives Repo::allCases()[4]. The rows
  // must therefore follow the order of allCases(). That is not checked here;
  // RepositoriesMatchTheTypedTable is the test that holds both lists to the same length and
  // compares them row by row.
  const json& rows = transcription().at("repositories");
  for (size_t index = 0; index < rows.size(); ++index) {
    if (rows[index].at("case") == caseName) return Repo::allCases()[index];
  }
  // An unknown name gives an empty optional, which compares unequal to a Repo value.
  return std::nullopt;
}

// Every text constant of the catalogue, by the name the tables give it.
std::map<std::string, std::string> codeConstants() {
  using namespace MN;
  // A std::string_view does not convert to std::string implicitly, so a braced entry with a bare
  // view would not form a map element. This lambda makes the conversion explicit and gives the map
  // its own copy of the text. The result of Supertonic3::vectorEstimatorFile() is entered without
  // it because it already converts.
  auto s = [](std::string_view value) { return std::string(value); };
  // A new text constant needs an entry here and one under "constants" in the JSON;
  // EveryTextConstantMatchesTheTypedValue fails for a name that stands on one side only. The key
  // is the sole link between them. It is the qualified name with dots, so
  // "PocketTTS.StateFunction.decode" belongs to PocketTTS::StateFunction::decode. Keys must be
  // unique, because the map keeps a single entry for equal keys and a second constant would go
  // uncompared.
  return {
      {"Diarizer.segmentation", s(Diarizer::segmentation)},
      {"Diarizer.segmentationFile", s(Diarizer::segmentationFile)},
      {"Diarizer.embedding", s(Diarizer::embedding)},
      {"Diarizer.embeddingFile", s(Diarizer::embeddingFile)},
      {"OfflineDiarizer.segmentation", s(OfflineDiarizer::segmentation)},
      {"OfflineDiarizer.segmentationFile", s(OfflineDiarizer::segmentationFile)},
      {"OfflineDiarizer.segmentationPath", s(OfflineDiarizer::segmentationPath)},
      {"OfflineDiarizer.fbank", s(OfflineDiarizer::fbank)},
      {"OfflineDiarizer.fbankFile", s(OfflineDiarizer::fbankFile)},
      {"OfflineDiarizer.fbankPath", s(OfflineDiarizer::fbankPath)},
      {"OfflineDiarizer.embedding", s(OfflineDiarizer::embedding)},
      {"OfflineDiarizer.embeddingFile", s(OfflineDiarizer::embeddingFile)},
      {"OfflineDiarizer.embeddingPath", s(OfflineDiarizer::embeddingPath)},
      {"OfflineDiarizer.pldaRho", s(OfflineDiarizer::pldaRho)},
      {"OfflineDiarizer.pldaRhoFile", s(OfflineDiarizer::pldaRhoFile)},
      {"OfflineDiarizer.pldaRhoPath", s(OfflineDiarizer::pldaRhoPath)},
      {"OfflineDiarizer.pldaParameters", s(OfflineDiarizer::pldaParameters)},
      {"Nemotron3.silenceEmbeddingFile", s(Nemotron3::silenceEmbeddingFile)},
      {"Nemotron3.preEncodeProjectionFile", s(Nemotron3::preEncodeProjectionFile)},
      {"Nemotron3.weightsVersion", s(Nemotron3::weightsVersion)},
      {"Nemotron3.weightsVersionFile", s(Nemotron3::weightsVersionFile)},
      {"Sortformer.modelsSubdirectory", s(Sortformer::modelsSubdirectory)},
      {"Sortformer.defaultBundle", s(Sortformer::defaultBundle)},
      {"Sortformer.offlineModelName", s(Sortformer::offlineModelName)},
      {"ASR.preprocessor", s(ASR::preprocessor)},
      {"ASR.preprocessorFile", s(ASR::preprocessorFile)},
      {"ASR.encoder", s(ASR::encoder)},
      {"ASR.encoderFile", s(ASR::encoderFile)},
      {"ASR.encoderV2File", s(ASR::encoderV2File)},
      {"ASR.encoderInt4File", s(ASR::encoderInt4File)},
      {"ASR.decoder", s(ASR::decoder)},
      {"ASR.decoderFile", s(ASR::decoderFile)},
      {"ASR.joint", s(ASR::joint)},
      {"ASR.jointFile", s(ASR::jointFile)},
      {"ASR.jointV3File", s(ASR::jointV3File)},
      {"ASR.ctcHead", s(ASR::ctcHead)},
      {"ASR.ctcHeadFile", s(ASR::ctcHeadFile)},
      {"ASR.vocabularyFile", s(ASR::vocabularyFile)},
      {"TDTJa.preprocessor", s(TDTJa::preprocessor)},
      {"TDTJa.preprocessorFile", s(TDTJa::preprocessorFile)},
      {"TDTJa.encoder", s(TDTJa::encoder)},
      {"TDTJa.encoderFile", s(TDTJa::encoderFile)},
      {"TDTJa.decoder", s(TDTJa::decoder)},
      {"TDTJa.decoderFile", s(TDTJa::decoderFile)},
      {"TDTJa.joint", s(TDTJa::joint)},
      {"TDTJa.jointFile", s(TDTJa::jointFile)},
      {"TDTJa.vocabularyFile", s(TDTJa::vocabularyFile)},
      {"CTC.melSpectrogram", s(CTC::melSpectrogram)},
      {"CTC.melSpectrogramPath", s(CTC::melSpectrogramPath)},
      {"CTC.audioEncoder", s(CTC::audioEncoder)},
      {"CTC.audioEncoderPath", s(CTC::audioEncoderPath)},
      {"CTC.vocabularyPath", s(CTC::vocabularyPath)},
      {"ParakeetEOU.encoder", s(ParakeetEOU::encoder)},
      {"ParakeetEOU.encoderFile", s(ParakeetEOU::encoderFile)},
      {"ParakeetEOU.decoder", s(ParakeetEOU::decoder)},
      {"ParakeetEOU.decoderFile", s(ParakeetEOU::decoderFile)},
      {"ParakeetEOU.joint", s(ParakeetEOU::joint)},
      {"ParakeetEOU.jointFile", s(ParakeetEOU::jointFile)},
      {"ParakeetEOU.vocab", s(ParakeetEOU::vocab)},
      {"NemotronStreaming.preprocessor", s(NemotronStreaming::preprocessor)},
      {"NemotronStreaming.preprocessorFile", s(NemotronStreaming::preprocessorFile)},
      {"NemotronStreaming.encoder", s(NemotronStreaming::encoder)},
      {"NemotronStreaming.encoderFile", s(NemotronStreaming::encoderFile)},
      {"NemotronStreaming.encoderInt8File", s(NemotronStreaming::encoderInt8File)},
      {"NemotronStreaming.decoder", s(NemotronStreaming::decoder)},
      {"NemotronStreaming.decoderFile", s(NemotronStreaming::decoderFile)},
      {"NemotronStreaming.joint", s(NemotronStreaming::joint)},
      {"NemotronStreaming.jointFile", s(NemotronStreaming::jointFile)},
      {"NemotronStreaming.decoderJointFile", s(NemotronStreaming::decoderJointFile)},
      {"NemotronStreaming.tokenizer", s(NemotronStreaming::tokenizer)},
      {"NemotronStreaming.metadata", s(NemotronStreaming::metadata)},
      {"NemotronMultilingualStreaming.preprocessor", s(NemotronMultilingualStreaming::preprocessor)},
      {"NemotronMultilingualStreaming.preprocessorFile",
       s(NemotronMultilingualStreaming::preprocessorFile)},
      {"NemotronMultilingualStreaming.preprocessorPackage",
       s(NemotronMultilingualStreaming::preprocessorPackage)},
      {"NemotronMultilingualStreaming.encoder", s(NemotronMultilingualStreaming::encoder)},
      {"NemotronMultilingualStreaming.encoderFile", s(NemotronMultilingualStreaming::encoderFile)},
      {"NemotronMultilingualStreaming.encoderPackage",
       s(NemotronMultilingualStreaming::encoderPackage)},
      {"NemotronMultilingualStreaming.decoder", s(NemotronMultilingualStreaming::decoder)},
      {"NemotronMultilingualStreaming.decoderFile", s(NemotronMultilingualStreaming::decoderFile)},
      {"NemotronMultilingualStreaming.decoderPackage",
       s(NemotronMultilingualStreaming::decoderPackage)},
      {"NemotronMultilingualStreaming.joint", s(NemotronMultilingualStreaming::joint)},
      {"NemotronMultilingualStreaming.jointFile", s(NemotronMultilingualStreaming::jointFile)},
      {"NemotronMultilingualStreaming.jointPackage", s(NemotronMultilingualStreaming::jointPackage)},
      {"NemotronMultilingualStreaming.tokenizer", s(NemotronMultilingualStreaming::tokenizer)},
      {"NemotronMultilingualStreaming.metadata", s(NemotronMultilingualStreaming::metadata)},
      {"ParakeetUnified.streamingEncoderInt8File", s(ParakeetUnified::streamingEncoderInt8File)},
      {"ParakeetUnified.streamingEncoderFp16File", s(ParakeetUnified::streamingEncoderFp16File)},
      {"ParakeetUnified.offlineEncoderInt8File", s(ParakeetUnified::offlineEncoderInt8File)},
      {"ParakeetUnified.offlineEncoderFp16File", s(ParakeetUnified::offlineEncoderFp16File)},
      {"ParakeetUnified.decoderFile", s(ParakeetUnified::decoderFile)},
      {"ParakeetUnified.jointDecisionFile", s(ParakeetUnified::jointDecisionFile)},
      {"ParakeetUnified.vocab", s(ParakeetUnified::vocab)},
      {"ParakeetUnified.metadata", s(ParakeetUnified::metadata)},
      {"Canary.preprocessor", s(Canary::preprocessor)},
      {"Canary.preprocessorFile", s(Canary::preprocessorFile)},
      {"Canary.projection", s(Canary::projection)},
      {"Canary.projectionFile", s(Canary::projectionFile)},
      {"Canary.encoder", s(Canary::encoder)},
      {"Canary.encoderInt4", s(Canary::encoderInt4)},
      {"Canary.encoderInt8", s(Canary::encoderInt8)},
      {"Canary.decoder", s(Canary::decoder)},
      {"Canary.decoderInt4", s(Canary::decoderInt4)},
      {"Canary.decoderInt8", s(Canary::decoderInt8)},
      {"Canary.vocabularyFile", s(Canary::vocabularyFile)},
      {"CohereTranscribe.encoder", s(CohereTranscribe::encoder)},
      {"CohereTranscribe.encoderCompiledFile", s(CohereTranscribe::encoderCompiledFile)},
      {"CohereTranscribe.decoderCacheExternal", s(CohereTranscribe::decoderCacheExternal)},
      {"CohereTranscribe.decoderCacheExternalCompiledFile",
       s(CohereTranscribe::decoderCacheExternalCompiledFile)},
      {"CohereTranscribe.decoderCacheExternalV2", s(CohereTranscribe::decoderCacheExternalV2)},
      {"CohereTranscribe.decoderCacheExternalV2CompiledFile",
       s(CohereTranscribe::decoderCacheExternalV2CompiledFile)},
      {"CohereTranscribe.decoderCacheExternalV3", s(CohereTranscribe::decoderCacheExternalV3)},
      {"CohereTranscribe.decoderCacheExternalV3CompiledFile",
       s(CohereTranscribe::decoderCacheExternalV3CompiledFile)},
      {"CohereTranscribe.vocab", s(CohereTranscribe::vocab)},
      {"ParaformerZh.preprocessor", s(ParaformerZh::preprocessor)},
      {"ParaformerZh.preprocessorFile", s(ParaformerZh::preprocessorFile)},
      {"ParaformerZh.encoder", s(ParaformerZh::encoder)},
      {"ParaformerZh.encoderFile", s(ParaformerZh::encoderFile)},
      {"ParaformerZh.encoderInt8", s(ParaformerZh::encoderInt8)},
      {"ParaformerZh.encoderInt8File", s(ParaformerZh::encoderInt8File)},
      {"ParaformerZh.cifAlphas", s(ParaformerZh::cifAlphas)},
      {"ParaformerZh.cifAlphasFile", s(ParaformerZh::cifAlphasFile)},
      {"ParaformerZh.decoder", s(ParaformerZh::decoder)},
      {"ParaformerZh.decoderFile", s(ParaformerZh::decoderFile)},
      {"ParaformerZh.decoderInt8", s(ParaformerZh::decoderInt8)},
      {"ParaformerZh.decoderInt8File", s(ParaformerZh::decoderInt8File)},
      {"ParaformerZh.vocabularyFile", s(ParaformerZh::vocabularyFile)},
      {"NemotronTranscribeLite.encoder", s(NemotronTranscribeLite::encoder)},
      {"NemotronTranscribeLite.encoderFile", s(NemotronTranscribeLite::encoderFile)},
      {"NemotronTranscribeLite.ctcHead", s(NemotronTranscribeLite::ctcHead)},
      {"NemotronTranscribeLite.ctcHeadFile", s(NemotronTranscribeLite::ctcHeadFile)},
      {"NemotronTranscribeLite.vocabularyFile", s(NemotronTranscribeLite::vocabularyFile)},
      {"NemotronTranscribeLite.melWindowFile", s(NemotronTranscribeLite::melWindowFile)},
      {"NemotronTranscribeLite.melFilterbankFile", s(NemotronTranscribeLite::melFilterbankFile)},
      {"SenseVoice.preprocessor", s(SenseVoice::preprocessor)},
      {"SenseVoice.preprocessorFile", s(SenseVoice::preprocessorFile)},
      {"SenseVoice.encoder", s(SenseVoice::encoder)},
      {"SenseVoice.encoderFile", s(SenseVoice::encoderFile)},
      {"SenseVoice.encoderInt8", s(SenseVoice::encoderInt8)},
      {"SenseVoice.encoderInt8File", s(SenseVoice::encoderInt8File)},
      {"SenseVoice.encoderFp32", s(SenseVoice::encoderFp32)},
      {"SenseVoice.encoderFp32File", s(SenseVoice::encoderFp32File)},
      {"SenseVoice.vocabularyFile", s(SenseVoice::vocabularyFile)},
      {"LFM3Audio.head", s(LFM3Audio::head)},
      {"LFM3Audio.encoder", s(LFM3Audio::encoder)},
      {"LFM3Audio.depthDecoder", s(LFM3Audio::depthDecoder)},
      {"LFM3Audio.codec", s(LFM3Audio::codec)},
      {"LFM3Audio.coreAILanguageModel", s(LFM3Audio::coreAILanguageModel)},
      {"LFM3Audio.coreAIDepthDecoder", s(LFM3Audio::coreAIDepthDecoder)},
      {"LFM3Audio.packConfigFile", s(LFM3Audio::packConfigFile)},
      {"LFM3Audio.tokenizerFile", s(LFM3Audio::tokenizerFile)},
      {"LFM3Audio.embeddingFile", s(LFM3Audio::embeddingFile)},
      {"LFM3Audio.codebookFile", s(LFM3Audio::codebookFile)},
      {"LFM3Audio.depthTablesFile", s(LFM3Audio::depthTablesFile)},
      {"LFM3Audio.codecHeadFile", s(LFM3Audio::codecHeadFile)},
      {"VAD.sileroVad", s(VAD::sileroVad)},
      {"VAD.sileroVadFile", s(VAD::sileroVadFile)},
      {"FsmnVad.preprocessor", s(FsmnVad::preprocessor)},
      {"FsmnVad.preprocessorFile", s(FsmnVad::preprocessorFile)},
      {"FsmnVad.scorer", s(FsmnVad::scorer)},
      {"FsmnVad.scorerFile", s(FsmnVad::scorerFile)},
      {"CampPlus.preprocessor", s(CampPlus::preprocessor)},
      {"CampPlus.preprocessorFile", s(CampPlus::preprocessorFile)},
      {"CampPlus.model", s(CampPlus::model)},
      {"CampPlus.modelFile", s(CampPlus::modelFile)},
      {"ZevS1Forms.model", s(ZevS1Forms::model)},
      {"ZevS1Forms.modelFile", s(ZevS1Forms::modelFile)},
      {"PocketTTS.condStep", s(PocketTTS::condStep)},
      {"PocketTTS.condStepFile", s(PocketTTS::condStepFile)},
      {"PocketTTS.condPrefill", s(PocketTTS::condPrefill)},
      {"PocketTTS.condPrefillFile", s(PocketTTS::condPrefillFile)},
      {"PocketTTS.condPrefillAne", s(PocketTTS::condPrefillAne)},
      {"PocketTTS.condPrefillAneFile", s(PocketTTS::condPrefillAneFile)},
      {"PocketTTS.flowlmStep", s(PocketTTS::flowlmStep)},
      {"PocketTTS.flowlmStepFile", s(PocketTTS::flowlmStepFile())},
      {"PocketTTS.flowlmStepV2", s(PocketTTS::flowlmStepV2)},
      {"PocketTTS.flowlmStepV2File", s(PocketTTS::flowlmStepV2File)},
      {"PocketTTS.flowlmStepAne", s(PocketTTS::flowlmStepAne)},
      {"PocketTTS.flowlmStepAneFile", s(PocketTTS::flowlmStepAneFile)},
      {"PocketTTS.flowDecoder", s(PocketTTS::flowDecoder)},
      {"PocketTTS.flowDecoderFile", s(PocketTTS::flowDecoderFile)},
      {"PocketTTS.flowDecoderFused", s(PocketTTS::flowDecoderFused)},
      {"PocketTTS.flowDecoderFusedFile", s(PocketTTS::flowDecoderFusedFile)},
      {"PocketTTS.pocketState", s(PocketTTS::pocketState)},
      {"PocketTTS.pocketStateFile", s(PocketTTS::pocketStateFile)},
      {"PocketTTS.mimiDecoder", s(PocketTTS::mimiDecoder)},
      {"PocketTTS.mimiDecoderFile", s(PocketTTS::mimiDecoderFile)},
      {"PocketTTS.mimiEncoder", s(PocketTTS::mimiEncoder)},
      {"PocketTTS.mimiEncoderFile", s(PocketTTS::mimiEncoderFile)},
      {"PocketTTS.mimiEncoderV3", s(PocketTTS::mimiEncoderV3)},
      {"PocketTTS.mimiEncoderV3File", s(PocketTTS::mimiEncoderV3File)},
      {"PocketTTS.constantsBinDir", s(PocketTTS::constantsBinDir)},
      {"PocketTTS.speakerProjWeightFile", s(PocketTTS::speakerProjWeightFile)},
      {"PocketTTS.encoderRecoverPinvFile", s(PocketTTS::encoderRecoverPinvFile)},
      {"PocketTTS.StateFunction.writeState", s(PocketTTS::StateFunction::writeState)},
      {"PocketTTS.StateFunction.prefill", s(PocketTTS::StateFunction::prefill)},
      {"PocketTTS.StateFunction.generate", s(PocketTTS::StateFunction::generate)},
      {"PocketTTS.StateFunction.decode", s(PocketTTS::StateFunction::decode)},
      {"PocketTTS.StateFunction.generateDecode", s(PocketTTS::StateFunction::generateDecode)},
      {"StyleTTS2.textEncoder", s(StyleTTS2::textEncoder)},
      {"StyleTTS2.textEncoderFile", s(StyleTTS2::textEncoderFile)},
      {"StyleTTS2.bert", s(StyleTTS2::bert)},
      {"StyleTTS2.bertFile", s(StyleTTS2::bertFile)},
      {"StyleTTS2.bertT64File", s(StyleTTS2::bertT64File)},
      {"StyleTTS2.bertT128File", s(StyleTTS2::bertT128File)},
      {"StyleTTS2.bertT256File", s(StyleTTS2::bertT256File)},
      {"StyleTTS2.refEncoder", s(StyleTTS2::refEncoder)},
      {"StyleTTS2.refEncoderFile", s(StyleTTS2::refEncoderFile)},
      {"StyleTTS2.fusedDiffusionSampler", s(StyleTTS2::fusedDiffusionSampler)},
      {"StyleTTS2.fusedDiffusionSamplerFile", s(StyleTTS2::fusedDiffusionSamplerFile)},
      {"StyleTTS2.fusedDiffusionSamplerT64File", s(StyleTTS2::fusedDiffusionSamplerT64File)},
      {"StyleTTS2.fusedDiffusionSamplerT128File", s(StyleTTS2::fusedDiffusionSamplerT128File)},
      {"StyleTTS2.fusedDiffusionSamplerT256File", s(StyleTTS2::fusedDiffusionSamplerT256File)},
      {"StyleTTS2.durationPredictor", s(StyleTTS2::durationPredictor)},
      {"StyleTTS2.durationPredictorFile", s(StyleTTS2::durationPredictorFile)},
      {"StyleTTS2.fusedF0nHarSource", s(StyleTTS2::fusedF0nHarSource)},
      {"StyleTTS2.fusedF0nHarSourceFile", s(StyleTTS2::fusedF0nHarSourceFile)},
      {"StyleTTS2.decoderPre", s(StyleTTS2::decoderPre)},
      {"StyleTTS2.decoderPreFile", s(StyleTTS2::decoderPreFile)},
      {"StyleTTS2.decoderUpsample", s(StyleTTS2::decoderUpsample)},
      {"StyleTTS2.decoderUpsampleFile", s(StyleTTS2::decoderUpsampleFile)},
      {"Supertonic3.textEncoder", s(Supertonic3::textEncoder)},
      {"Supertonic3.textEncoderFile", s(Supertonic3::textEncoderFile)},
      {"Supertonic3.durationPredictor", s(Supertonic3::durationPredictor)},
      {"Supertonic3.durationPredictorFile", s(Supertonic3::durationPredictorFile)},
      {"Supertonic3.vectorEstimator", s(Supertonic3::vectorEstimator)},
      {"Supertonic3.vectorEstimatorFile", Supertonic3::vectorEstimatorFile()},
      {"Supertonic3.vocoder", s(Supertonic3::vocoder)},
      {"Supertonic3.vocoderFile", s(Supertonic3::vocoderFile)},
      {"Supertonic3.configFile", s(Supertonic3::configFile)},
      {"Supertonic3.unicodeIndexerFile", s(Supertonic3::unicodeIndexerFile)},
      {"Supertonic3.variantsSubdir", s(Supertonic3::variantsSubdir)},
      {"Ombrin.encoderFile", s(Ombrin::encoderFile)},
      {"Lunvy.textFile", s(Lunvy::textFile)},
      {"Lunvy.acousticFile", s(Lunvy::acousticFile)},
      {"Lunvy.vocabFile", s(Lunvy::vocabFile)},
      {"LuxTts.gpuVariant", s(LuxTts::gpuVariant)},
      {"LuxTts.aneVariant", s(LuxTts::aneVariant)},
      {"LuxTts.tokensFile", s(LuxTts::tokensFile)},
      {"LuxTts.configFile", s(LuxTts::configFile)},
      {"LuxTts.vocoder282File", s(LuxTts::vocoder282File)},
      {"LuxTts.vocoder555File", s(LuxTts::vocoder555File)},
      {"MultilingualG2P.encoder", s(MultilingualG2P::encoder)},
      {"MultilingualG2P.encoderFile", s(MultilingualG2P::encoderFile)},
      {"MultilingualG2P.decoder", s(MultilingualG2P::decoder)},
      {"MultilingualG2P.decoderFile", s(MultilingualG2P::decoderFile)},
      {"G2P.encoder", s(G2P::encoder)},
      {"G2P.encoderFile", s(G2P::encoderFile)},
      {"G2P.decoder", s(G2P::decoder)},
      {"G2P.decoderFile", s(G2P::decoderFile)},
      {"G2P.vocabulary", s(G2P::vocabulary)},
      {"G2P.vocabularyFile", s(G2P::vocabularyFile)},
      {"KokoroAne.albert", s(KokoroAne::albert)},
      {"KokoroAne.postAlbert", s(KokoroAne::postAlbert)},
      {"KokoroAne.alignment", s(KokoroAne::alignment)},
      {"KokoroAne.prosody", s(KokoroAne::prosody)},
      {"KokoroAne.noise", s(KokoroAne::noise)},
      {"KokoroAne.vocoder", s(KokoroAne::vocoder)},
      {"KokoroAne.tail", s(KokoroAne::tail)},
      {"KokoroAne.vocab", s(KokoroAne::vocab)},
      {"KokoroAne.defaultVoiceFile", s(KokoroAne::defaultVoiceFile)},
      {"KokoroAne.defaultVoiceFileZh", s(KokoroAne::defaultVoiceFileZh)},
      {"KokoroAne.defaultVoiceFileJa", s(KokoroAne::defaultVoiceFileJa)},
      {"KokoroAne.g2pwModelZh", s(KokoroAne::g2pwModelZh)},
      {"NeuTts.prefillFile", s(NeuTts::prefillFile)},
      {"NeuTts.decodeFile", s(NeuTts::decodeFile)},
      {"NeuTts.codecFile", s(NeuTts::codecFile)},
      {"NeuTts.tokenizerFile", s(NeuTts::tokenizerFile)},
      {"Chatterbox.prefillFile", s(Chatterbox::prefillFile)},
      {"Chatterbox.decodeFile", s(Chatterbox::decodeFile)},
      {"Chatterbox.flowFile", s(Chatterbox::flowFile)},
      {"Chatterbox.vocoderFile", s(Chatterbox::vocoderFile)},
      {"Chatterbox.tablesFile", s(Chatterbox::tablesFile)},
      {"Chatterbox.defaultVoiceFile", s(Chatterbox::defaultVoiceFile)},
      {"Chatterbox.tokenizerFile", s(Chatterbox::tokenizerFile)},
      {"ChatterboxNano.prefillFile", s(ChatterboxNano::prefillFile)},
      {"ChatterboxNano.decodeFile", s(ChatterboxNano::decodeFile)},
      {"ChatterboxNano.flowFile", s(ChatterboxNano::flowFile)},
      {"ChatterboxNano.vocoderFile", s(ChatterboxNano::vocoderFile)},
      {"ChatterboxNano.flowFileExtended", s(ChatterboxNano::flowFileExtended)},
      {"ChatterboxNano.vocoderFileExtended", s(ChatterboxNano::vocoderFileExtended)},
      {"ChatterboxNano.tablesFile", s(ChatterboxNano::tablesFile)},
      {"ChatterboxNano.defaultVoiceFile", s(ChatterboxNano::defaultVoiceFile)},
      {"ChatterboxNano.vocabFile", s(ChatterboxNano::vocabFile)},
      {"ChatterboxNano.mergesFile", s(ChatterboxNano::mergesFile)},
      {"ChatterboxNano.addedTokensFile", s(ChatterboxNano::addedTokensFile)},
  };
}

// The list constants of the catalogue, as JSON arrays.
std::map<std::string, json> codeLists() {
  using namespace MN;
  // Copies a sequence of texts into a JSON array, in the order in which the container iterates.
  // That order matters, since JSON arrays are equal only when their elements match position by
  // position.
  auto texts = [](auto values) {
    // A default-constructed json is null, so starting from an array makes an empty sequence come
    // out as [] and not as null.
    json list = json::array();
    for (auto value : values) list.push_back(std::string(value));
    return list;
  };
  // A list is compared only once the JSON holds an array under the same key, so both places need
  // the entry. The bucket lists are copied into a std::vector<int> because they hold numbers,
  // which must stay numbers in the JSON array to equal the typed ones.
  return {
      {"LFM3Audio.backboneStages", texts(LFM3Audio::backboneStages)},
      {"Supertonic3.aneBuckets", json(std::vector<int>(Supertonic3::aneBuckets.begin(),
                                                       Supertonic3::aneBuckets.end()))},
      {"Ombrin.frameBuckets", json(std::vector<int>(Ombrin::frameBuckets.begin(),
                                                    Ombrin::frameBuckets.end()))},
      {"LSEEND.defaultBundle", texts(LSEEND::defaultBundle())},
  };
}

// Pairs JSON rows with Repo::allCases() by index, so a repository inserted in the middle of the
// enumeration needs its row at the same place. rawValue, remotePath and revision go through
// substituted because their typed text may contain build settings; name, folderName and subPath
// are compared as typed.
TEST(CatalogueTranscriptionTests, RepositoriesMatchTheTypedTable) {
  const json& rows = transcription().at("repositories");
  // This has to be an assertion that ends the test: with unequal lengths the loop below could
  // index past the end of allCases().
  ASSERT_EQ(rows.size(), Repo::allCases().size());
  for (size_t index = 0; index < rows.size(); ++index) {
    const json& row = rows[index];
    const Repo repo = Repo::allCases()[index];
    SCOPED_TRACE(row.at("case").get<std::string>());
    EXPECT_EQ(repo.rawValue(), substituted(row.at("rawValue")));
    EXPECT_EQ(repo.remotePath(), substituted(row.at("remotePath")));
    EXPECT_EQ(repo.name(), row.at("name").get<std::string>());
    EXPECT_EQ(repo.folderName(), row.at("folderName").get<std::string>());
    EXPECT_EQ(repo.revision(), substituted(row.at("revision")));
    // A null in the JSON means that the repository has no sub-path. The key must still be written
    // out, since at() throws when it is absent, and an empty string would mean a sub-path that is
    // present but empty.
    const json& subPath = row.at("subPath");
    if (subPath.is_null()) {
      EXPECT_FALSE(repo.subPath().has_value());
    } else {
      EXPECT_EQ(repo.subPath(), subPath.get<std::string>());
    }
  }
}

// Checks in both directions. Each typed name is looked up in the code, and each text constant that
// was found is taken out of the code map, so what remains at the end is what the JSON does not
// list. For example, "ASR.joint" is compared and erased; if its line were deleted from the JSON,
// it would stay in the map and be reported by name.
TEST(CatalogueTranscriptionTests, EveryTextConstantMatchesTheTypedValue) {
  const json& typed = transcription().at("constants");
  std::map<std::string, std::string> code = codeConstants();
  const std::map<std::string, json> lists = codeLists();
  for (const auto& [name, value] : typed.items()) {
    SCOPED_TRACE(name);
    // The type of the typed value chooses the map: an array is looked up among the lists, anything
    // else among the text constants.
    if (value.is_array()) {
      ASSERT_TRUE(lists.contains(name));
      EXPECT_EQ(lists.at(name), value);
      continue;
    }
    // Guards the at() below, which would throw for an unknown name. A failed assertion also leaves
    // the test body, so later names and the final report of untyped constants are not reached
    // until this one is corrected.
    ASSERT_TRUE(code.contains(name));
    EXPECT_EQ(code.at(name), value.get<std::string>());
    // The comparison above does not stop the test, so a constant with a wrong value is erased as
    // well and is reported once as a mismatch, not again as untyped.
    code.erase(name);
  }
  // Every constant of the code was typed as well.
  for (const auto& [name, value] : code) ADD_FAILURE() << name << " is not in the typed file";
}

// Runs `check` over the typed rows of one enumeration, in allCases order.
template <typename E>
void forEachTypedCase(const char* enumeration,
                      const std::function<void(E, const json&)>& check) {
  // Column 0 of a row is the case's name and serves only the trace; what the later columns mean is
  // up to the caller's check. E must offer a static allCases() whose result has size() and an
  // index operator. An enumeration that the JSON does not list makes at() throw.
  const json& rows = transcription().at("enumerations").at(enumeration);
  const auto cases = E::allCases();
  // A failed assertion returns from this helper only, so the calling test goes on with its next
  // enumeration. ASSERT macros need a function that returns void, which the helper must therefore
  // remain. The check keeps cases[index] within range.
  ASSERT_EQ(rows.size(), cases.size()) << enumeration;
  for (size_t index = 0; index < rows.size(); ++index) {
    // The trace lasts until the end of the iteration, so failures raised inside check also carry
    // the enumeration and case name.
    SCOPED_TRACE(std::string(enumeration) + "." + rows[index][0].get<std::string>());
    check(cases[index], rows[index]);
  }
}

template <typename E>
void expectRawValues(const char* enumeration) {
  // E has to be named in the call. The compiler cannot deduce it from a lambda, because a lambda
  // is not itself a std::function; once E is fixed, the lambda converts to the parameter type.
  forEachTypedCase<E>(enumeration, [](E value, const json& row) {
    // Column 1 holds the raw value as text. get<std::string>() throws on a number, so enumerations
    // with integer raw values need their own check.
    EXPECT_EQ(value.rawValue(), row[1].get<std::string>());
  });
}

// Enumerations checked by raw value alone go through expectRawValues; the others pass a lambda
// that reads further columns. The meaning of column 2 changes with the enumeration: a file name
// for ParakeetEncoderPrecision, a subdirectory for Sortformer.ModelPrecision, a repository case
// for LSEEND.Variant, a description for LSEEND.StepSize and a token bucket for
// ChatterboxNanoOutputCapacity.
TEST(CatalogueTranscriptionTests, EnumerationsMatchTheTypedCases) {
  expectRawValues<CanaryPrecision>("CanaryPrecision");
  expectRawValues<VesquaVariant>("VesquaVariant");
  expectRawValues<VesquaChunk>("VesquaChunk");
  expectRawValues<UnifiedEncoderPrecision>("UnifiedEncoderPrecision");
  expectRawValues<PocketTtsModelPlacement>("PocketTtsModelPlacement");
  forEachTypedCase<ParakeetEncoderPrecision>(
      "ParakeetEncoderPrecision", [](ParakeetEncoderPrecision value, const json& row) {
        EXPECT_EQ(value.rawValue(), row[1].get<std::string>());
        EXPECT_EQ(value.encoderFileName(), row[2].get<std::string>());
      });
  forEachTypedCase<MN::Sortformer::ModelPrecision>(
      "Sortformer.ModelPrecision", [](MN::Sortformer::ModelPrecision value, const json& row) {
        EXPECT_EQ(value.rawValue(), row[1].get<std::string>());
        EXPECT_EQ(value.subdirectory(), row[2].get<std::string>());
      });
  forEachTypedCase<MN::Sortformer::Variant>(
      "Sortformer.Variant", [](MN::Sortformer::Variant value, const json& row) {
        EXPECT_EQ(value.name(), row[1].get<std::string>());
      });
  forEachTypedCase<MN::LSEEND::Variant>(
      "LSEEND.Variant", [](MN::LSEEND::Variant value, const json& row) {
        EXPECT_EQ(value.name(), row[1].get<std::string>());
        // Compared with the same column as name(), so both methods must return the same text for
        // this type.
        EXPECT_EQ(value.description(), row[1].get<std::string>());
        // Column 2 holds a case name from the "repositories" table, not a raw value, so typedRepo
        // has to translate it into a Repo first.
        EXPECT_EQ(value.repo(), typedRepo(row[2]));
      });
  forEachTypedCase<MN::LSEEND::StepSize>(
      "LSEEND.StepSize", [](MN::LSEEND::StepSize value, const json& row) {
        // The raw value is an integer here, unlike the text raw values of the other enumerations
        // in this test.
        EXPECT_EQ(value.rawValue(), row[1].get<int>());
        EXPECT_EQ(value.description(), row[2].get<std::string>());
      });
  forEachTypedCase<ChatterboxNanoOutputCapacity>(
      "ChatterboxNanoOutputCapacity", [](ChatterboxNanoOutputCapacity value, const json& row) {
        EXPECT_EQ(value.rawValue(), row[1].get<std::string>());
        // Flow tokens come before mel frames in the row. Both are plain integers, so swapped
        // columns would still be read without an error and show up only as mismatched values.
        EXPECT_EQ(value.flowTokenBucket(), row[2].get<int>());
        EXPECT_EQ(value.melFrameBucket(), row[3].get<int>());
      });
}

// Compares each preset factory with a typed row that holds the case name of a model variant
// followed by six integers. A new preset needs an entry in this map and a row in the JSON. Equal
// sizes together with each typed name being found mean that both sides hold the same names,
// because keys are unique in both.
TEST(CatalogueTranscriptionTests, SortformerPresetsMatchTheTypedGeometry) {
  const std::map<std::string, SortformerConfig> presets = {
      {"default", SortformerConfig::default_()},
      {"fastV2", SortformerConfig::fastV2()},
      {"fastV2_1", SortformerConfig::fastV2_1()},
      {"balancedV2", SortformerConfig::balancedV2()},
      {"balancedV2_1", SortformerConfig::balancedV2_1()},
      {"highContextV2", SortformerConfig::highContextV2()},
      {"highContextV2_1", SortformerConfig::highContextV2_1()},
      {"efficientV2_1", SortformerConfig::efficientV2_1()},
  };
  const json& typed = transcription().at("sortformerPresets");
  ASSERT_EQ(typed.size(), presets.size());
  const json& variantNames = transcription().at("enumerations").at("Sortformer.Variant");
  for (const auto& [name, row] : typed.items()) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(presets.contains(name));
    const SortformerConfig& config = presets.at(name);
    // Must precede the use of modelVariant()-> below, which requires the optional to hold a value.
    ASSERT_TRUE(config.modelVariant().has_value());
    const std::string variant = row[0];
    // The preset row gives the variant's case name, while the code offers its name(). The search
    // finds the row of "Sortformer.Variant" whose column 0 is that case name, and column 1 of the
    // same row supplies the text to compare. This reuses the table that
    // EnumerationsMatchTheTypedCases checks against the code.
    const auto variantRow = std::find_if(variantNames.begin(), variantNames.end(),
                                         [&](const json& entry) { return entry[0] == variant; });
    // Keeps the next line from dereferencing the end iterator when a preset refers to a variant
    // that the table does not list.
    ASSERT_NE(variantRow, variantNames.end());
    EXPECT_EQ(config.modelVariant()->name(), (*variantRow)[1].get<std::string>());
    // The integers are identified by position alone, so the column order in the JSON and the order
    // of these lines must change together.
    EXPECT_EQ(config.chunkLen, row[1].get<int>());
    EXPECT_EQ(config.chunkLeftContext, row[2].get<int>());
    EXPECT_EQ(config.chunkRightContext, row[3].get<int>());
    EXPECT_EQ(config.fifoLen, row[4].get<int>());
    EXPECT_EQ(config.spkcacheLen, row[5].get<int>());
    EXPECT_EQ(config.spkcacheUpdatePeriod, row[6].get<int>());
  }
}

TEST(CatalogueTranscriptionTests, DefaultRequiredSetsMatchTheTypedSets) {
  const std::optional<std::string> savedLuxTts =
      platform::environmentValue("SONARELLE_LUXTTS_VARIANT");
  // Cleared so that the sets compared below are the default ones and do not depend on a value in
  // the environment the tests were started from.
  platform::unsetEnvironmentValue("SONARELLE_LUXTTS_VARIANT");
  const json& typed = transcription().at("defaultRequiredSets");
  // With as many entries as repositories, and each case name looked up through at(), which throws
  // when it is absent, the typed object can hold no entry for an unknown repository.
  ASSERT_EQ(typed.size(), Repo::allCases().size());
  const json& rows = transcription().at("repositories");
  for (size_t index = 0; index < rows.size(); ++index) {
    const std::string caseName = rows[index].at("case");
    SCOPED_TRACE(caseName);
    const std::set<std::string> expected = typed.at(caseName).get<std::set<std::string>>();
    // Converting the array to a set drops repeated names, and the comparison below would then hide
    // a typing slip. The sizes reveal it: ["a", "b", "a"] has three elements, but its set has two.
    EXPECT_EQ(expected.size(), typed.at(caseName).size()) << "typed twice";
    // Both sides are sets, so the JSON may list the names in any order. The repository is chosen
    // by index, which relies once more on the rows following allCases(); std::nullopt leaves the
    // optional second argument unset.
    EXPECT_EQ(MN::getRequiredModelNames(Repo::allCases()[index], std::nullopt), expected);
  }
  if (savedLuxTts) platform::setEnvironmentValue("SONARELLE_LUXTTS_VARIANT", *savedLuxTts);
}

}  // namespace
}  // namespace sonarelle
