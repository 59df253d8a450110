/*
 * Gets hold of one Vesqua model and runs audio through streams made over it. The model comes from
 * the hub, a directory or the caller and is set once, during construction. The process overloads
 * all lead to the one taking two sample buffers, which makes a stream, feeds it everything and
 * flushes it. No stream is kept, so no audio state passes from one call to the next.
 */
#include "Enhancement/Vesqua/VesquaManager.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "Enhancement/Vesqua/VesquaError.h"
#include "Enhancement/Vesqua/VesquaStream.h"
#include "Foundation/Error.h"
#include "Foundation/URL.h"
#include "ModelNames/AuxiliaryModelNames.h"
#include "ModelNames/Repo.h"
#include "ModelRuntime/MLModel.h"
#include "Shared/Download/DownloadConfig.h"
#include "Shared/MLModelConfigurationUtils.h"

namespace sonarelle {

VesquaManager::VesquaManager(VesquaConfig config) : config_(config) {}

VesquaManager::VesquaManager(VesquaConfig config, std::shared_ptr<platform::MLModel> model) : VesquaManager(config) {
  // A null model is accepted here; isAvailable is then false, and makeStream and process throw
  // notInitialized.
  model_ = std::move(model);
}

VesquaManager::VesquaManager(VesquaConfig config, const DownloadProgressHandler& progressHandler)
    : VesquaManager(config) {
  // The clock runs around the whole hub call, so a download counts towards the logged seconds.
  const auto start = std::chrono::steady_clock::now();
  const std::string file = ModelNames::Vesqua::modelFile(config_.variant, config_.chunk);
  const std::string key = ModelNames::Vesqua::variantKey(config_.variant, config_.chunk);
  const ModelHub::LoadedModels models =
      ModelHub::loadModels(Repo::vesqua, {file}, MLModelConfigurationUtils::defaultModelsDirectory(),
                           config_.computeUnits, key, DownloadConfig::default_(), progressHandler);
  model_ = hubModel(models, config_);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2f", elapsed.count());
  logger_.info("Vesqua " + std::string(config_.variant.rawValue()) + "/" + std::string(config_.chunk.rawValue()) +
               " loaded in " + seconds + "s");
}

VesquaManager::VesquaManager(VesquaConfig config, const std::filesystem::path& modelDirectory)
    : VesquaManager(config) {
  const std::filesystem::path path = modelDirectory / ModelNames::Vesqua::modelFile(config_.variant, config_.chunk);
  platform::MLModelConfiguration configuration;
  configuration.computeUnits = config_.computeUnits;
  // Only platform errors become modelLoadingFailed, with the path in front; other exceptions pass
  // through as they are.
  try {
    model_ = platform::MLModel::load(path, configuration);
  } catch (const platform::Error& error) {
    throw VesquaError::modelLoadingFailed(path.string() + ": " + error.errorDescription());
  }
}

std::shared_ptr<platform::MLModel> VesquaManager::hubModel(const ModelHub::LoadedModels& models,
                                                           const VesquaConfig& config) {
  const std::string file = ModelNames::Vesqua::modelFile(config.variant, config.chunk);
  const auto found = models.find(file);
  // A null entry counts as missing, so callers never receive a null model.
  if (found == models.end() || found->second == nullptr) {
    throw VesquaError::modelLoadingFailed(file + " missing after download");
  }
  return found->second;
}

std::shared_ptr<VesquaStream> VesquaManager::makeStream() const {
  if (model_ == nullptr) throw VesquaError::notInitialized();
  return VesquaStream::make(model_, config_.chunk.samplesPerCall());
}

std::vector<float> VesquaManager::process(std::span<const float> mic, std::span<const float> reference) {
  if (model_ == nullptr) throw VesquaError::notInitialized();
  // enhance holds back the last partial block and the samples lost to the model's delay; flush
  // returns them. At 4,096 samples a block, 5,000 samples give 3,840 from enhance and 1,160 from
  // flush.
  const std::shared_ptr<VesquaStream> stream = makeStream();
  std::vector<float> enhanced = stream->enhance(mic, reference);
  const std::vector<float> tail = stream->flush();
  enhanced.insert(enhanced.end(), tail.begin(), tail.end());
  return enhanced;
}

std::vector<float> VesquaManager::process(std::span<const float> mic) {
  const std::vector<float> silence(mic.size(), 0.0f);
  return process(mic, silence);
}

std::vector<float> VesquaManager::process(const platform::URL& micURL, const std::optional<platform::URL>& referenceURL) {
  const std::vector<float> mic = audioConverter_.resampleAudioFile(micURL);
  std::vector<float> reference;
  if (referenceURL) reference = audioConverter_.resampleAudioFile(*referenceURL);
  // One resize cuts, pads or, without a reference file, supplies all the silence; enhance would
  // refuse buffers of different lengths.
  reference.resize(mic.size(), 0.0f);
  return process(mic, reference);
}

}  // namespace sonarelle
