/*
 * Checks, lists and loads the local model files. missing looks for the top-level entries,
 * filesRead walks the model directories down to single files, and load uses both before it builds
 * the four models and the psi vector. A failed check or load ends as modelsMissing, whatever the
 * cause.
 */
#include "SablewickDiarizerCore/DiarizerModelFiles.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "Foundation/Base64.h"
#include "Foundation/Data.h"
#include "Foundation/FileManager.h"
#include "Foundation/URL.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLModelConfiguration.h"
#include "SablewickDiarizerCore/DiarizerFailure.h"

namespace sablewick::DiarizerModelFiles {

namespace {

constexpr const char* kParametersFile = "plda-parameters.json";
// required() and load repeat these names; a directory added only there would be loaded without its
// files being listed by filesRead.
constexpr const char* kModelDirectories[] = {"Segmentation.mlmodelc", "FBank.mlmodelc",
                                             "Embedding.mlmodelc", "PldaRho.mlmodelc"};

[[noreturn]] void modelsMissing() { throw DiarizerFailure(DiarizerFailure::Kind::modelsMissing); }

// Throws the read or parse error itself, or modelsMissing for the checks made here.
std::vector<double> pldaPsi(const platform::URL& file) {
  platform::Data contents = platform::Data::contentsOfRegularFile(
      file.path(), sonarelle::OfflineDiarizerModels::maxPLDAParametersBytes);
  nlohmann::json document = nlohmann::json::parse(contents.view());
  if (!document.is_object() || !document.contains("tensors") || !document["tensors"].is_object()) {
    modelsMissing();
  }
  const nlohmann::json& tensors = document["tensors"];
  // Each tensor is checked although only psi is decoded, so one malformed neighbour refuses the
  // whole file. An empty object passes the loop and fails at the psi test.
  for (const auto& [name, tensor] : tensors.items()) {
    if (!tensor.is_object() || !tensor.contains("data_base64") ||
        !tensor["data_base64"].is_string()) {
      modelsMissing();
    }
  }
  if (!tensors.contains("psi")) modelsMissing();

  std::optional<std::vector<std::uint8_t>> bytes =
      platform::Base64::decodedIgnoringUnknownCharacters(
          tensors["psi"]["data_base64"].get_ref<const std::string&>());
  // A value takes 4 bytes: 512 bytes pass as 128 values, while 0 or 6 bytes are refused.
  if (!bytes || bytes->size() < 4 || bytes->size() % 4 != 0) modelsMissing();

  return sonarelle::OfflineDiarizerModels::pldaPsiValues(*bytes);
}

}  // namespace

const std::array<std::string, 5>& required() {
  static const std::array<std::string, 5> entries = {"Segmentation.mlmodelc", "FBank.mlmodelc",
                                                     "Embedding.mlmodelc", "PldaRho.mlmodelc",
                                                     kParametersFile};
  return entries;
}

std::vector<std::string> missing(const platform::URL& directory) {
  std::vector<std::string> names;
  for (const std::string& name : required()) {
    if (!platform::FileManager::fileExists(directory.appendingPathComponent(name).path())) {
      names.push_back(name);
    }
  }
  return names;
}

std::vector<std::filesystem::path> filesRead(const platform::URL& directory) {
  namespace fs = std::filesystem;
  // Listed without a look at the disk, so the result can name a parameters file that does not
  // exist; callers do their own stat.
  std::vector<fs::path> files = {directory.appendingPathComponent(kParametersFile).path()};
  std::set<std::pair<dev_t, ino_t>> visited;
  std::vector<fs::path> pending;
  for (const char* name : kModelDirectories) pending.push_back(directory.appendingPathComponent(name, true).path());
  while (!pending.empty()) {
    const fs::path folder = pending.back();
    pending.pop_back();
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) continue;
    // Whatever is not a directory is listed, FIFOs and sockets included; load relies on this to
    // refuse them.
    if (!S_ISDIR(info.st_mode)) {
      files.push_back(folder);
      continue;
    }
    // A link back up the tree would otherwise be walked for ever.
    if (!visited.insert({info.st_dev, info.st_ino}).second) continue;
    std::error_code error;
    // With the error code overloads a folder that cannot be read adds nothing, and a failed step
    // ends its loop, instead of throwing.
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
      pending.push_back(entry->path());
    }
  }
  return files;
}

sonarelle::OfflineDiarizerModels load(const platform::URL& directory) {
  if (!missing(directory).empty()) modelsMissing();
  for (const std::filesystem::path& file : filesRead(directory)) {
    struct stat info {};
    // stat does not open the file, so a FIFO is found here without waiting for a writer.
    if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) modelsMissing();
  }
  // Starts after the checks, so the duration covers the models and the psi vector but not the walk
  // above.
  const auto start = std::chrono::steady_clock::now();
  platform::MLModelConfiguration allUnits;
  allUnits.computeUnits = platform::MLComputeUnits::all;
  platform::MLModelConfiguration cpuOnly;
  cpuOnly.computeUnits = platform::MLComputeUnits::cpuOnly;

  auto modelAt = [&](const char* name, const platform::MLModelConfiguration& configuration) {
    return platform::MLModel::load(directory.appendingPathComponent(name, true).path(),
                                   configuration);
  };
  try {
    auto segmentation = modelAt("Segmentation.mlmodelc", allUnits);
    auto fbank = modelAt("FBank.mlmodelc", cpuOnly);
    auto embedding = modelAt("Embedding.mlmodelc", allUnits);
    auto pldaRho = modelAt("PldaRho.mlmodelc", allUnits);
    std::vector<double> psi = pldaPsi(directory.appendingPathComponent(kParametersFile));
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return sonarelle::OfflineDiarizerModels{segmentation, fbank, embedding, pldaRho,
                                            std::move(psi), elapsed.count()};
  } catch (...) {
    // Also catches the modelsMissing thrown inside pldaPsi and throws the same kind again, so
    // parse, read and model errors look alike to the caller.
    modelsMissing();
  }
}

}  // namespace sablewick::DiarizerModelFiles
