/*
 * Loads, runs and releases the models the unified recognisers share. loadThroughHub settles the
 * folder and required files and hands the folder to a callback, load fills the members, and encode
 * turns a window of samples into encoder frames. Decoding is left to the caller, through
 * rnntDecoder. Nothing here locks, so load and release must not overlap with encode.
 */
#include "ASR/Parakeet/Unified/UnifiedModelSet.h"

#include <set>
#include <utility>

#include "ASR/Parakeet/AsrTypes.h"
#include "ASR/Parakeet/Unified/UnifiedFeatureProviders.h"
#include "ASR/Parakeet/Unified/UnifiedModelLoading.h"
#include "Foundation/Directories.h"
#include "Shared/Download/DownloadConfig.h"
#include "Shared/Download/ModelHub.h"
#include "Shared/MLModelOperations.h"
#include "Shared/MLMultiArrayOperations.h"

namespace sonarelle {

void UnifiedModelSet::loadThroughHub(const UnifiedConfig& config, const std::string& encoderFile,
                                     std::optional<std::string_view> variant,
                                     const std::optional<std::filesystem::path>& baseDirectory,
                                     const DownloadProgressHandler& progressHandler,
                                     const std::function<void(const std::filesystem::path&)>& loadDirectory) {
  const std::filesystem::path base =
      baseDirectory ? *baseDirectory : platform::applicationSupportDirectory() / "Sonarelle" / "Models";
  const UnifiedModelFamily& family = config.family();
  const Repo repo = family.repo();
  // The names come from the same family methods that load uses, so the files checked for are the
  // files opened.
  const std::set<std::string> required{encoderFile, family.decoderFile(), family.jointDecisionFile(), family.vocab()};
  // Loading runs inside the callback, which lets the hub see a load failure and recover from it;
  // loadDirectory must therefore bear being called more than once.
  ModelHub::loadWithRecovery(repo, base, required, variant, DownloadConfig::default_(), progressHandler,
                             [&] { loadDirectory(base / std::string(repo.folderName())); });
}

void UnifiedModelSet::load(const std::filesystem::path& directory, const std::string& encoderFile,
                           const UnifiedConfig& config, UnifiedEncoderPrecision precision,
                           const platform::MLModelConfiguration& configuration, std::int64_t windowSamples,
                           const AppLogger& logger) {
  const UnifiedModelFamily& family = config.family();
  // The caller's configuration reaches the encoder alone; the decoder and joint below always run
  // on the CPU.
  encoder = UnifiedModelLoading::loadEncoder(
      directory / encoderFile, UnifiedModelLoading::encoderConfiguration(precision, configuration), precision, logger);
  decoder = platform::MLModel::load(directory / family.decoderFile(), UnifiedModelLoading::cpuOnlyConfiguration());
  jointDecision =
      platform::MLModel::load(directory / family.jointDecisionFile(), UnifiedModelLoading::cpuOnlyConfiguration());
  tokenizer = std::make_shared<const Tokenizer>(directory / family.vocab());
  const std::optional<int> promptId = family.promptId();
  // The English family has no prompt, so the array is null and the encoder's provider leaves out
  // "prompt_id". Assigning null also clears the prompt of an earlier multilingual load.
  promptIdArray = promptId ? int32Scalar(*promptId) : nullptr;
  // This has to follow the two model loads, since the decoder keeps the pointers it is given here.
  // A new one also starts from zero state and the blank token.
  rnntDecoder.emplace(decoder, jointDecision, config);
  melFrontEnd = UnifiedMelExtractor::make(config.melFeatures(), windowSamples);
}

UnifiedModelSet::Encoded UnifiedModelSet::encode(std::span<const float> window, std::int64_t validSamples) const {
  // Both are empty before load and after release, so this check must precede the dereferences
  // below.
  if (!melFrontEnd || !encoder) throw ASRError(ASRError::Kind::notInitialized);
  auto [mel, melLength] = melFrontEnd->features(window, validSamples);
  const auto output = encoder->predictionAsync(UnifiedEncoderFeatureProvider(mel, melLength, promptIdArray));
  auto encoded = multiArrayFeature(*output, "encoder");
  const auto encodedLength = multiArrayFeature(*output, "encoder_length");
  // The null checks come first because the later tests dereference both arrays. The count test
  // guards the read of element 0 below.
  if (!encoded || !encodedLength || encoded->shape().size() != 3 || encodedLength->count() < 1) {
    throw ASRError::processingFailed("Unified encoder failed to produce output");
  }
  return {std::move(encoded), static_cast<std::int64_t>(std::as_const(*encodedLength)[0])};
}

// rnntDecoder shares ownership of the decoder and joint models, so resetting the two pointers
// alone would keep them in memory. Afterwards encode throws notInitialized until the next load.
void UnifiedModelSet::release() {
  encoder.reset();
  decoder.reset();
  jointDecision.reset();
  rnntDecoder.reset();
  melFrontEnd.reset();
  tokenizer.reset();
}

}  // namespace sonarelle
