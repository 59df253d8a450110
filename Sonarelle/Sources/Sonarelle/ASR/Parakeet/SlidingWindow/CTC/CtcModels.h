// CtcModels is the loaded CTC spotting model pair of one variant with its token vocabulary: a
// "MelSpectrogram" model (16 kHz audio to mel features, run on the CPU only) and an
// "AudioEncoder" with a CTC head (run on the CPU and Neural Engine). The keyword spotter runs
// them; the vocabulary's size is the blank id of vocabulary boosting.
//
// Model folder of a variant: "MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc", "vocab.json"
// (an object of decimal token ids to pieces) and "tokenizer.json" (read by CtcTokenizer). The
// folder handed to download, load and downloadAndLoad is the variant's repository folder: the
// model hub works on its parent and keeps the models in <parent>/<variant folder name>, while
// modelsExist and the vocabulary look at the folder itself (the two agree for
// defaultCacheDirectory).
//
// Every operation blocks the calling task and may run on any thread; the two models are fetched
// and loaded one after the other. A loaded value shares its models; copies are cheap to share
// between tasks, and the models accept concurrent predictions.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "ASR/Parakeet/SlidingWindow/CTC/CtcModelVariant.h"
#include "ModelRuntime/MLModelConfiguration.h"

namespace platform {
class MLModel;
}

namespace sonarelle {

struct CtcModels {
  std::shared_ptr<platform::MLModel> melSpectrogram;  // loaded for the CPU only
  std::shared_ptr<platform::MLModel> encoder;         // with its CTC head
  platform::MLModelConfiguration configuration;       // the encoder's
  std::unordered_map<int, std::string> vocabulary;    // token id -> piece
  CtcModelVariant variant = CtcModelVariant::ctc110m;

  // <Application Support>/Sonarelle/Models/<variant folder name>.
  static std::filesystem::path defaultCacheDirectory(CtcModelVariant variant);

  // modelsExist tells whether `directory` holds both models and "vocab.json" (existence only;
  // "tokenizer.json" is not looked for).
  static bool modelsExist(const std::filesystem::path& directory);

  // download makes sure the variant's models are in `directory` (default:
  // defaultCacheDirectory) and returns it. Without `force` a folder where modelsExist holds is
  // returned at once; otherwise MelSpectrogram, then AudioEncoder, are fetched and loaded once
  // through the model hub (with its first-load recovery) and let go. With `force` the folder is
  // removed first, after checking that it is <its parent>/<variant folder name>; another folder
  // is refused with AsrModelsError::downloadFailed before anything is removed. Throws the hub's
  // errors (the first that survives its recovery; the encoder is then not tried) and the
  // removal's FileError.
  static std::filesystem::path download(const std::optional<std::filesystem::path>& directory,
                                        CtcModelVariant variant, bool force);

  // load loads MelSpectrogram (CPU only), then AudioEncoder (defaultConfiguration) through the
  // model hub, which fetches missing files first, then reads the vocabulary of `directory`.
  // Throws the hub's errors, AsrModelsError::loadingFailed("Failed to load CTC MelSpectrogram or
  // AudioEncoder models") when a model is missing from its result, and the vocabulary's errors:
  // AsrModelsError::modelNotFound ("vocab.json"), the read's FileError,
  // platform::DecodingError for text that is not JSON and
  // AsrModelsError::loadingFailed("Vocabulary file has unexpected format") for anything but an
  // object of strings with at least one decimal-integer key (other keys are skipped; "+1" is 1).
  static CtcModels load(const std::filesystem::path& directory, CtcModelVariant variant);

  // download without force, then load from the folder it returns.
  static CtcModels downloadAndLoad(const std::optional<std::filesystem::path>& directory,
                                   CtcModelVariant variant);

  // loadDirect loads both models and the vocabulary from `directory` itself, without the model
  // hub. A model that fails to load as it is is compiled (it may be a package) and its compiled
  // copy loaded. Throws AsrModelsError::modelNotFound ("MelSpectrogram", "AudioEncoder") for a
  // missing model, the compiler's and the runtime's errors, and the vocabulary's as load.
  static CtcModels loadDirect(const std::filesystem::path& directory, CtcModelVariant variant);

  // A new configuration for the CPU and Neural Engine; low-precision GPU accumulation allowed.
  static platform::MLModelConfiguration defaultConfiguration();
  // A new configuration for the CPU only; low-precision GPU accumulation allowed.
  static platform::MLModelConfiguration melSpectrogramConfiguration();
};

}  // namespace sonarelle
