/*
 * Loads the offline models and the PLDA psi vector from one models root and gathers them in a
 * single record. load asks ModelHub twice, because compute units are set per call and the feature
 * model needs its own. It then calls loadPLDAPsi, which finds and parses the parameter file and
 * hands the decoded bytes to pldaPsiValues. That search looks at the disk and downloads nothing,
 * so the model loads that fill the directory have to come first. A failure at any step leaves as
 * an exception, so no partly filled record is returned.
 */
#include "Diarizer/Offline/Core/OfflineDiarizerModels.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "Foundation/Base64.h"
#include "Foundation/Data.h"
#include "Foundation/Directories.h"
#include "Foundation/FileManager.h"
#include "Foundation/JSONCoding.h"
#include "Foundation/NumberFormatting.h"
#include "ModelNames/DiarizerModelNames.h"
#include "ModelNames/Repo.h"
#include "Shared/AppLogger.h"
#include "Shared/Download/DownloadConfig.h"
#include "Shared/Download/ModelHub.h"

namespace sonarelle {

namespace {

// Given to both loadModels calls, so the feature model comes from the same file set as the other
// three.
constexpr std::string_view kOfflineVariant = "offline";

// The logger is a function-local static: it is built on first use, and C++ makes that
// initialisation thread-safe.
const AppLogger& modelsLogger() {
  static const AppLogger logger("OfflineDiarizerModels");
  return logger;
}

// The switch has no default, so a compiler can warn when an enumerator is added. The return after
// it serves a value outside the four cases.
std::string computeUnitsName(platform::MLComputeUnits units) {
  switch (units) {
    case platform::MLComputeUnits::cpuOnly:
      return ".cpuOnly";
    case platform::MLComputeUnits::cpuAndGPU:
      return ".cpuAndGPU";
    case platform::MLComputeUnits::all:
      return ".all";
    case platform::MLComputeUnits::cpuAndNeuralEngine:
      return ".cpuAndNeuralEngine";
  }
  return ".unknown";
}

using LoadedModels = ModelHub::LoadedModels;

// A file missing from the result and one mapped to a null pointer are treated alike, so a record
// returned by load has no null model. The error carries the model's name, not the file's.
std::shared_ptr<platform::MLModel> takeModel(const LoadedModels& models, std::string_view file,
                                             std::string_view name) {
  auto found = models.find(std::string(file));
  if (found == models.end() || !found->second) {
    throw OfflineDiarizationError(OfflineDiarizationError::Kind::modelNotLoaded,
                                  std::string(name));
  }
  return found->second;
}

OfflineDiarizationError psiDecodingFailed() {
  return {OfflineDiarizationError::Kind::processingFailed, "Failed to decode PLDA psi parameters"};
}

}  // namespace

std::filesystem::path OfflineDiarizerModels::defaultModelsDirectory() {
  return platform::applicationSupportDirectory() / "Sonarelle" / "Models";
}

OfflineDiarizerModels OfflineDiarizerModels::load(
    const std::optional<std::filesystem::path>& directory,
    const std::optional<platform::MLModelConfiguration>& configuration,
    const DownloadProgressHandler& progressHandler) {
  const std::filesystem::path root = directory.value_or(defaultModelsDirectory());
  modelsLogger().info("Loading offline diarization models from " + root.string());
  const auto start = std::chrono::steady_clock::now();
  // Of the configuration, load uses just the compute units.
  const platform::MLComputeUnits units =
      configuration ? configuration->computeUnits : platform::MLComputeUnits::all;

  namespace Names = ModelNames::OfflineDiarizer;
  const LoadedModels main = ModelHub::loadModels(
      Repo::diarizer,
      {std::string(Names::segmentationFile), std::string(Names::embeddingFile),
       std::string(Names::pldaRhoFile)},
      root, units, kOfflineVariant, DownloadConfig::default_(), progressHandler);
  OfflineDiarizerModels models;
  // The order of these calls decides which model an error names when several are missing:
  // segmentation, then embedding, then PLDA. The feature model is looked up after its own load.
  models.segmentationModel = takeModel(main, Names::segmentationFile, Names::segmentation);
  models.embeddingModel = takeModel(main, Names::embeddingFile, Names::embedding);
  models.pldaRhoModel = takeModel(main, Names::pldaRhoFile, Names::pldaRho);
  // The feature model always runs on the CPU only.
  const LoadedModels fbank = ModelHub::loadModels(
      Repo::diarizer, {std::string(Names::fbankFile)}, root, platform::MLComputeUnits::cpuOnly,
      kOfflineVariant, DownloadConfig::default_(), progressHandler);
  models.fbankModel = takeModel(fbank, Names::fbankFile, Names::fbank);
  models.pldaPsi = loadPLDAPsi(root);
  // The clock started before the first loadModels call, so the figure covers both model loads,
  // with any download they make, and the reading of psi, not compilation alone.
  models.compilationDuration =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  modelsLogger().info("Offline diarization models ready (compile: " +
                      platform::NumberFormatting::formatFixed(models.compilationDuration, 2) +
                      "s, computeUnits: segmentation/embedding/plda=" + computeUnitsName(units) +
                      ", fbank=" + computeUnitsName(platform::MLComputeUnits::cpuOnly) + ")");
  return models;
}

std::vector<double> OfflineDiarizerModels::loadPLDAPsi(const std::filesystem::path& directory) {
  const std::string file(ModelNames::OfflineDiarizer::pldaParameters);
  std::optional<std::filesystem::path> found;
  // The order is a priority: a file directly in the directory wins over one in a subfolder, and
  // the search stops at the first hit. An empty folder name stands for the directory itself.
  for (const char* folder :
       {"", "speaker-diarization", "speaker-diarization-coreml", "speaker-diarization-offline"}) {
    const std::filesystem::path candidate =
        *folder ? directory / folder / file : directory / file;
    if (platform::FileManager::fileExists(candidate)) {
      found = candidate;
      break;
    }
  }
  if (!found) {
    throw OfflineDiarizationError(OfflineDiarizationError::Kind::processingFailed,
                                  "PLDA parameters file not found in " + directory.string());
  }
  const platform::Data contents =
      platform::Data::contentsOfRegularFile(*found, maxPLDAParametersBytes);
  nlohmann::json document;
  try {
    // The JSON library's exceptions are turned into DecodingError here, so callers need not know
    // which parser is used.
    document = nlohmann::json::parse(contents.view());
  } catch (const nlohmann::json::exception& error) {  // a number beyond double's range as well
    throw platform::DecodingError(platform::DecodingError::Kind::dataCorrupted, error.what());
  }
  if (!document.is_object()) throw psiDecodingFailed();
  auto tensors = document.find("tensors");
  if (tensors == document.end() || !tensors->is_object()) throw psiDecodingFailed();
  auto psi = tensors->find("psi");
  if (psi == tensors->end() || !psi->is_object()) throw psiDecodingFailed();
  auto text = psi->find("data_base64");
  // The type is checked before get_ref, which throws the library's own type_error for anything but
  // a string; that call is outside the try above, so the error would not be converted.
  if (text == psi->end() || !text->is_string()) throw psiDecodingFailed();

  const std::optional<std::vector<std::uint8_t>> bytes =
      platform::Base64::decodedIgnoringUnknownCharacters(text->get_ref<const std::string&>());
  if (!bytes) throw psiDecodingFailed();
  // Three bytes or fewer hold no complete value: 3 / 4 is 0, and pldaPsiValues would return an
  // empty vector as if it had succeeded.
  if (bytes->size() < 4) {
    throw OfflineDiarizationError(OfflineDiarizationError::Kind::processingFailed,
                                  "PLDA psi tensor is empty");
  }
  return pldaPsiValues(*bytes);
}

std::vector<double> OfflineDiarizerModels::pldaPsiValues(std::span<const std::uint8_t> bytes) {
  // Integer division drops an incomplete tail: 10 bytes give 2 values, and bytes 8 and 9 are not
  // read.
  std::vector<double> values(bytes.size() / 4);
  for (size_t i = 0; i < values.size(); ++i) {
    const std::uint8_t* b = bytes.data() + 4 * i;
    // Shifts make the result independent of the host's byte order and of the alignment of the
    // bytes. Each byte is widened to unsigned first, because a top byte of 128 or more shifted by
    // 24 would not fit a signed int. Example: 00 00 80 3F gives 0x3F800000, which is 1.0.
    const std::uint32_t bits = static_cast<std::uint32_t>(b[0]) |
                               (static_cast<std::uint32_t>(b[1]) << 8) |
                               (static_cast<std::uint32_t>(b[2]) << 16) |
                               (static_cast<std::uint32_t>(b[3]) << 24);
    float value;
    // memcpy reuses the bit pattern as a float without breaking the aliasing rules, as a pointer
    // cast would.
    std::memcpy(&value, &bits, sizeof value);
    // A NaN would pass through the clustering and change every result without an error.
    if (!std::isfinite(value)) {
      throw OfflineDiarizationError(OfflineDiarizationError::Kind::processingFailed,
                                    "PLDA psi tensor holds a value that is not finite");
    }
    values[i] = value;
  }
  return values;
}

}  // namespace sonarelle
