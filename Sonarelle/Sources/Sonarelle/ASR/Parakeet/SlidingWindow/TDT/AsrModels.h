// AsrModels is one loaded TDT model set: the front end, the prediction and joint networks, the
// vocabulary and the version it was loaded as. It is a value whose copies share the model
// objects; models accept concurrent predictions, so one set may serve several recognisers at
// once. Beside the record this header holds the rules that guard a version before it loads (the
// platform rule and the encoder's compute units), each version's required files, the
// configurations the loaders start from, and the operations that bring a version into the model
// cache, check a cache folder and load a set.
//
// Folders: a version's files live in its repository folder <models root>/<folder name>
// (AsrModelVersion::repo()). The operations that take a folder take its parent as the models
// root and look in that root's folder of the version, which is normally the given folder
// itself; loadLocal alone reads the given folder as it is. Every operation blocks the calling
// task; none keeps state between calls.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/TDT/AsrModelVersion.h"
#include "ModelNames/ParakeetEncoderPrecision.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLModelConfiguration.h"
#include "ModelRuntime/MLPredictionOptions.h"
#include "Shared/Download/DownloadProgress.h"

namespace sonarelle {

// One function of a multi-function encoder that takes shorter audio than the full encoder.
struct EncoderLadderFunction {
  double seconds = 0;                          // the longest audio the function takes
  int melFrames = 0;                           // length of its "mel" input
  std::shared_ptr<platform::MLModel> model{};  // the function, or the full encoder itself
};

struct AsrModels {
  // Split front end: "audio_signal", "audio_length" → "mel", "mel_length" here, then the
  // encoder: "mel", "mel_length" → "encoder", "encoder_length". Fused front end (tdtCtc110m):
  // the preprocessor gives "encoder" and "encoder_length" itself and there is no encoder.
  std::shared_ptr<platform::MLModel> encoder{};  // null for the fused front end
  std::shared_ptr<platform::MLModel> preprocessor{};
  std::shared_ptr<platform::MLModel> decoder{};        // the prediction network
  std::shared_ptr<platform::MLModel> joint{};          // the joint network with token and duration
  std::shared_ptr<platform::MLModel> ctcHead{};        // an auxiliary CTC head, usually null
  std::vector<EncoderLadderFunction> encoderLadder{};  // ascending by seconds; may be empty
  platform::MLModelConfiguration configuration{};      // the effective configuration
  std::unordered_map<int, std::string> vocabulary{};   // token id → piece
  AsrModelVersion version;

  // False exactly for tdtCtc110m.
  bool usesSplitFrontend() const { return !version.hasFusedEncoder(); }

  // checkPlatformSupport throws AsrModelsError::loadingFailed when the version needs macOS 15
  // (redux, tamsic2, tamsic25, velm3, velm3Clean) and the OS major version is below 15. The
  // message starts with the version's name, for example "Velm 3.0 Clean requires iOS 18 / …".
  static void checkPlatformSupport(AsrModelVersion version);

  // resolvedEncoderComputeUnits gives the units the encoder loads with: the requested units
  // when given, else the configuration's. tamsic25 runs its encoder only on the GPU or the CPU:
  // without a request it takes .cpuOnly for a .cpuOnly configuration and .cpuAndGPU for any
  // other; .all or .cpuAndNeuralEngine (requested) throw AsrModelsError::loadingFailed.
  static platform::MLComputeUnits resolvedEncoderComputeUnits(
      AsrModelVersion version, platform::MLComputeUnits configuration,
      std::optional<platform::MLComputeUnits> requested);

  // getRequiredModels is the set of model files a complete download of the version holds, the
  // vocabulary file not included; only v3 reads the precision. For the loaders.
  static std::set<std::string> getRequiredModels(AsrModelVersion version,
                                                 ParakeetEncoderPrecision precision);

  // CPU and Neural Engine, low-precision accumulation on the GPU allowed.
  static platform::MLModelConfiguration defaultConfiguration();
  // .cpuOnly when the variable CI is set (to anything, "" included; read at each call), else
  // .cpuAndNeuralEngine; low-precision accumulation as `enableFP16`.
  static platform::MLModelConfiguration optimizedConfiguration(bool enableFP16);
  // New options with no output backings.
  static std::shared_ptr<platform::MLPredictionOptions> optimizedPredictionOptions();

  // ---- Download, validation and vocabulary ----------------------------------------------

  // download brings the version's model files and vocabulary into the cache folder of
  // `directory` (default: defaultCacheDirectory(version)) and returns `directory`. Nothing is
  // fetched when the folder's revision marker names the revision the version is read at (no
  // marker counts for "main") and the folder is complete. `force` first removes the version's
  // repository folder <parent>/<folder name>, never a folder of another name. Each model is
  // fetched and loaded once through the model hub, the preprocessor on the CPU and the encoder
  // on `encoderComputeUnits` (resolved as resolvedEncoderComputeUnits does); a vocabulary the
  // repository download left out is fetched directly. The platform and compute-unit rules are
  // checked before anything on disk changes. Throws AsrModelsError (those rules, a fetched
  // vocabulary that does not parse), the model hub's and the file system's errors; files
  // fetched before a failure stay.
  static std::filesystem::path download(
      const std::optional<std::filesystem::path>& directory = std::nullopt, bool force = false,
      AsrModelVersion version = AsrModelVersion::v3,
      ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
      std::optional<platform::MLComputeUnits> encoderComputeUnits = std::nullopt,
      const DownloadProgressHandler& progressHandler = {});

  // <Application Support>/Sonarelle/Models/<folder name of the version>.
  static std::filesystem::path defaultCacheDirectory(AsrModelVersion version);

  // modelsExist: the version's required model files and its vocabulary are all in the cache
  // folder of `directory`, none of them half-downloaded. The one-argument form checks the
  // version the folder's name gives (inferredVersion), v3 when it names none, at int8.
  static bool modelsExist(const std::filesystem::path& directory, AsrModelVersion version,
                          ParakeetEncoderPrecision encoderPrecision);
  static bool modelsExist(const std::filesystem::path& directory);

  // inferredVersion recognises a version by its local folder name, letter case ignored: first
  // as the path's last component, else anywhere in the path, trying tdtCtc110m, v2, v3, redux,
  // ultra, tamsic25, tamsic2, velm3Clean, velm3 and tdtJa in this order. None when no name fits.
  static std::optional<AsrModelVersion> inferredVersion(const std::filesystem::path& path);

  // isModelValid: the default cache folder of the version is complete and each of its models
  // loads on the CPU. Every problem is logged and gives false; never throws.
  static bool isModelValid(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision);

  // ensureVocabularyDownloaded fetches the version's vocabulary file from the root of its hub
  // repository when the cache folder of `directory` lacks it, checks that it parses as a
  // vocabulary with at least one entry, and writes it atomically. Throws
  // ModelRegistry::Error::invalidURL, the fetch's errors, AsrModelsError::downloadFailed for a
  // body that is no vocabulary (nothing is written), and file-system errors.
  static void ensureVocabularyDownloaded(AsrModelVersion version,
                                         ParakeetEncoderPrecision encoderPrecision,
                                         const std::filesystem::path& directory);

  // parseVocabulary reads a vocabulary file: a JSON array of pieces (index = token id) or an
  // object of decimal ids (an optional sign, then digits; other keys are skipped) to pieces.
  // Files over 64 MiB are refused. Throws AsrModelsError: modelNotFound for a missing file,
  // loadingFailed "Vocabulary file has unexpected format" for any other JSON value, and
  // "Vocabulary parsing failed" when the file cannot be read or is not JSON. For the loaders.
  static std::unordered_map<int, std::string> parseVocabulary(const std::filesystem::path& file);

  // ---- Loading -------------------------------------------------------------------------------

  // load fetches (where missing) and loads the version's models from the cache folder of
  // `directory` through the model hub, one model at a time with one recovery each: the
  // preprocessor (on the CPU for a split front end), the encoder on its resolved units with
  // its ladder, the prediction and joint networks on the configuration's units, for
  // tdtCtc110m the optional CTC head, then the vocabulary. `configuration` defaults to
  // defaultConfiguration(). Throws AsrModelsError (platform, compute-unit, missing model and
  // vocabulary errors, an empty vocabulary) and the model hub's errors; a missing CTC head is
  // only logged.
  static AsrModels load(const std::filesystem::path& directory,
                        const std::optional<platform::MLModelConfiguration>& configuration =
                            std::nullopt,
                        AsrModelVersion version = AsrModelVersion::v3,
                        ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                        std::optional<platform::MLComputeUnits> encoderComputeUnits = std::nullopt,
                        const DownloadProgressHandler& progressHandler = {});

  // downloadAndLoad: download (not forced) with the encoder units resolved against the
  // configuration, then load from the folder it returns.
  static AsrModels downloadAndLoad(
      const std::optional<std::filesystem::path>& directory = std::nullopt,
      const std::optional<platform::MLModelConfiguration>& configuration = std::nullopt,
      AsrModelVersion version = AsrModelVersion::v3,
      ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
      std::optional<platform::MLComputeUnits> encoderComputeUnits = std::nullopt,
      const DownloadProgressHandler& progressHandler = {});

  // loadFromCache: load from defaultCacheDirectory(version) at int8.
  static AsrModels loadFromCache(
      const std::optional<platform::MLModelConfiguration>& configuration = std::nullopt,
      AsrModelVersion version = AsrModelVersion::v3,
      std::optional<platform::MLComputeUnits> encoderComputeUnits = std::nullopt,
      const DownloadProgressHandler& progressHandler = {});

  // loadWithAutoRecovery: load v3 at int8 from `directory`, by default the v3 repository
  // folder of the default models directory.
  static AsrModels loadWithAutoRecovery(
      const std::optional<std::filesystem::path>& directory = std::nullopt,
      const std::optional<platform::MLModelConfiguration>& configuration = std::nullopt,
      std::optional<platform::MLComputeUnits> encoderComputeUnits = std::nullopt,
      const DownloadProgressHandler& progressHandler = {});

  // loadLocal loads a set from the plain folder `directory` with no hub and no recovery. The
  // vocabulary must hold every id below the version's blank id; that is checked before any
  // model loads. A "CtcHead.mlmodelc" in the folder is loaded too (its failure is thrown). The
  // ladder stays empty. Throws AsrModelsError (modelNotFound for a missing model file) and the
  // runtime's load errors.
  static AsrModels loadLocal(
      const std::filesystem::path& directory, AsrModelVersion version = AsrModelVersion::v3,
      const std::optional<platform::MLModelConfiguration>& configuration = std::nullopt,
      ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
      std::optional<platform::MLComputeUnits> encoderComputeUnits = std::nullopt);

  // loadEncoderLadder lists the functions "enc_<milliseconds>ms" of the multi-function encoder
  // at `encoderURL` and returns one entry per function that takes a whole number of
  // milliseconds, ascending by seconds: a function as long as `defaultEncoder`'s "mel" input
  // reuses `defaultEncoder`, the others load on `computeUnits` (one that fails is skipped with
  // a warning). Empty below macOS 15 and for an encoder without such functions; never throws.
  static std::vector<EncoderLadderFunction> loadEncoderLadder(
      const std::filesystem::path& encoderURL, platform::MLComputeUnits computeUnits,
      const std::shared_ptr<platform::MLModel>& defaultEncoder);
};

}  // namespace sonarelle
