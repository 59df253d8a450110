// ParakeetLanguageModels is the loaded model set of one Parakeet model family: preprocessor,
// encoder, decoder, an optional joint network, the vocabulary and the blank id. What differs
// between families (file names, repository, display name, encoder precisions) comes from a
// configuration type that satisfies ParakeetLanguageModelConfig; the loader is instantiated for it.
//
// Life cycle: download (or downloadAndLoad) makes sure the family's files are in the model cache,
// fetching what is missing from the model hub; load loads the compiled models through the model
// hub, which deletes and fetches the named models once more when a first load fails for a reason
// inside the cache, then reads the vocabulary. A family's folder is the models root joined with
// its repository's folder name: models are always loaded from the parent of the given directory
// joined with that name, while the vocabulary is read from the given directory itself.
//
// Every operation blocks the calling task and may run on any thread; progress handlers are called
// from the hub's tasks. A loaded set is a value whose models may be shared.
#pragma once

#include <concepts>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "ModelNames/Repo.h"
#include "ModelRuntime/MLModelConfiguration.h"
#include "Shared/Download/DownloadProgress.h"

namespace platform {
class MLModel;
}

namespace sonarelle {

// A model family's description, as static members:
//   blankId              int          blank token id of the family's vocabulary
//   repo                 Repo         model-hub repository (cache folder, required files)
//   displayName          string view  family name in log lines and error texts
//   loggerCategory       string view  category of the loader's log lines
//   preprocessorFile, encoderFile, decoderFile, vocabularyFile   string views, file names;
//                        encoderFile is the int8 encoder when the family offers two precisions
//   jointFile            optional string view; none when the family has no joint network
//   supportsInt8Encoder  bool         the encoder comes as int8 (encoderFile) and full precision
//   fp32EncoderFile      optional string view, the full-precision encoder
template <class Config>
concept ParakeetLanguageModelConfig = requires {
  { Config::blankId } -> std::convertible_to<int>;
  { Config::repo } -> std::convertible_to<Repo>;
  { Config::displayName } -> std::convertible_to<std::string_view>;
  { Config::loggerCategory } -> std::convertible_to<std::string_view>;
  { Config::preprocessorFile } -> std::convertible_to<std::string_view>;
  { Config::encoderFile } -> std::convertible_to<std::string_view>;
  { Config::decoderFile } -> std::convertible_to<std::string_view>;
  { Config::vocabularyFile } -> std::convertible_to<std::string_view>;
  { Config::jointFile } -> std::convertible_to<std::optional<std::string_view>>;
  { Config::supportsInt8Encoder } -> std::convertible_to<bool>;
  { Config::fp32EncoderFile } -> std::convertible_to<std::optional<std::string_view>>;
};

namespace detail {

// A configuration type's members as a value, so the loader's work is written once.
struct ParakeetModelFamily {
  int blankId;
  Repo repo;
  std::string_view displayName;
  std::string_view loggerCategory;
  std::string_view preprocessorFile;
  std::string_view encoderFile;
  std::string_view decoderFile;
  std::string_view vocabularyFile;
  std::optional<std::string_view> jointFile;
  bool supportsInt8Encoder;
  std::optional<std::string_view> fp32EncoderFile;

  template <ParakeetLanguageModelConfig Config>
  static ParakeetModelFamily of() {
    return {Config::blankId,          Config::repo,
            Config::displayName,      Config::loggerCategory,
            Config::preprocessorFile, Config::encoderFile,
            Config::decoderFile,      Config::vocabularyFile,
            Config::jointFile,        Config::supportsInt8Encoder,
            Config::fp32EncoderFile};
  }
};

struct ParakeetModelSet {
  std::shared_ptr<platform::MLModel> preprocessor;
  std::shared_ptr<platform::MLModel> encoder;
  std::shared_ptr<platform::MLModel> decoder;
  std::shared_ptr<platform::MLModel> joint;
  platform::MLModelConfiguration configuration;
  std::unordered_map<int, std::string> vocabulary;
};

// `directory` made absolute (a relative one is taken against the current directory) and
// without a trailing separator, so its last component is its name.
std::filesystem::path directoryPath(const std::filesystem::path& directory);
// The models root above a repository folder: what the model hub loads from.
std::filesystem::path modelsRoot(const std::filesystem::path& directory);
// Removes `directory` (when it exists) before a forced download, after checking that it is
// <its parent>/<repo folder name>, the folder the download fills; any other directory is refused
// with AsrModelsError::downloadFailed naming both paths, before anything is removed. Throws the
// removal's FileError.
void removeRepositoryFolderForDownload(const std::filesystem::path& directory, Repo repo,
                                       std::string_view displayName);

ParakeetModelSet loadParakeetModels(
    const ParakeetModelFamily& family, const std::filesystem::path& directory, bool useInt8Encoder,
    const std::optional<platform::MLModelConfiguration>& configuration,
    const DownloadProgressHandler& progressHandler);
std::filesystem::path downloadParakeetModels(const ParakeetModelFamily& family,
                                             const std::optional<std::filesystem::path>& directory,
                                             bool useInt8Encoder, bool downloadBothEncoders,
                                             bool force,
                                             const DownloadProgressHandler& progressHandler);
bool parakeetModelsExist(const ParakeetModelFamily& family, const std::filesystem::path& directory);
std::filesystem::path parakeetDefaultCacheDirectory(const ParakeetModelFamily& family);
platform::MLModelConfiguration parakeetDefaultConfiguration();

}  // namespace detail

template <ParakeetLanguageModelConfig Config>
struct ParakeetLanguageModels {
  std::shared_ptr<platform::MLModel> preprocessor;
  std::shared_ptr<platform::MLModel> encoder;
  std::shared_ptr<platform::MLModel> decoder;
  std::shared_ptr<platform::MLModel> joint;  // null when the family has no joint network
  platform::MLModelConfiguration configuration;
  std::unordered_map<int, std::string> vocabulary;  // token id -> piece
  int blankId = 0;

  // load loads the preprocessor, the chosen encoder, the decoder and the joint (when the family
  // has one) from <parent of directory>/<repo folder name> with the compute units of
  // `configuration` (default: defaultConfiguration()), downloading what the cache lacks, then
  // reads the vocabulary from `directory`. The encoder is encoderFile unless the family offers
  // two precisions and `useInt8Encoder` is false, then fp32EncoderFile (encoderFile without one).
  // Throws the model hub's errors; AsrModelsError::loadingFailed for a set without one of its
  // models; for the vocabulary, AsrModelsError::modelNotFound ("vocab.json") when it is missing,
  // the read's FileError, and AsrModelsError::loadingFailed when it is neither a JSON array of
  // strings (id = index) nor an object of string values (decimal-integer keys are the ids,
  // other keys are skipped).
  static ParakeetLanguageModels load(
      const std::filesystem::path& directory, bool useInt8Encoder,
      const std::optional<platform::MLModelConfiguration>& configuration,
      const DownloadProgressHandler& progressHandler) {
    detail::ParakeetModelSet set =
        detail::loadParakeetModels(detail::ParakeetModelFamily::of<Config>(), directory,
                                   useInt8Encoder, configuration, progressHandler);
    return {std::move(set.preprocessor),
            std::move(set.encoder),
            std::move(set.decoder),
            std::move(set.joint),
            std::move(set.configuration),
            std::move(set.vocabulary),
            Config::blankId};
  }

  // download makes sure the family's files are in `directory` (default: defaultCacheDirectory())
  // and returns that directory. Without `force`, a directory where modelsExist holds is returned
  // at once; otherwise the preprocessor, decoder, chosen encoder (and, with
  // `downloadBothEncoders`, the other precision too), and joint are fetched and compiled once
  // through the model hub into <parent of directory>/<repo folder name>. With `force` the
  // directory is removed first; a directory other than <its parent>/<repo folder name> is
  // refused with AsrModelsError::downloadFailed before anything is removed. Throws the hub's
  // errors and the removal's FileError.
  static std::filesystem::path download(const std::optional<std::filesystem::path>& directory,
                                        bool useInt8Encoder, bool downloadBothEncoders, bool force,
                                        const DownloadProgressHandler& progressHandler) {
    return detail::downloadParakeetModels(detail::ParakeetModelFamily::of<Config>(), directory,
                                          useInt8Encoder, downloadBothEncoders, force,
                                          progressHandler);
  }

  // download without force or the second encoder, then load from the directory it returns.
  static ParakeetLanguageModels downloadAndLoad(
      const std::optional<std::filesystem::path>& directory, bool useInt8Encoder,
      const std::optional<platform::MLModelConfiguration>& configuration,
      const DownloadProgressHandler& progressHandler) {
    const std::filesystem::path folder =
        download(directory, useInt8Encoder, false, false, progressHandler);
    return load(folder, useInt8Encoder, configuration, progressHandler);
  }

  // modelsExist tells whether `directory` holds the preprocessor, the decoder, an encoder (either
  // precision when the family offers two), the joint when the family has one, and the
  // vocabulary file.
  static bool modelsExist(const std::filesystem::path& directory) {
    return detail::parakeetModelsExist(detail::ParakeetModelFamily::of<Config>(), directory);
  }

  // <Application Support>/Sonarelle/Models/<repo folder name>.
  static std::filesystem::path defaultCacheDirectory() {
    return detail::parakeetDefaultCacheDirectory(detail::ParakeetModelFamily::of<Config>());
  }

  // A new configuration for the CPU and Neural Engine with low-precision accumulation on the
  // GPU allowed.
  static platform::MLModelConfiguration defaultConfiguration() {
    return detail::parakeetDefaultConfiguration();
  }
};

}  // namespace sonarelle
