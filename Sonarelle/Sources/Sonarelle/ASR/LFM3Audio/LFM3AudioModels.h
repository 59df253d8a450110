// LFM3AudioModels is the recogniser's loaded model set: the pack configuration, the
// memory-mapped token-embedding table, where the tokenizer file is, the backbone (Core ML stage
// functions and head, or the path of a Core AI bundle) and the streaming encoder's functions.
// Its static operations make sure the files are in the model cache (through the model hub) and
// load them with the compute units the caller chooses; the manager turns a set into running
// objects. Only recognition models are ever loaded.
//
// Folder layout (relative to a repository folder): "assets/config.json",
// "assets/embed_tokens.f16.bin", "assets/tokenizer.json", "coreml/<name>.mlmodelc" (or
// ".mlpackage", compiled at each load), the encoder "AudioEncoder-fp16" with functions "n12",
// "n96" and "n375", and the Core AI bundle "coreai/LFM3-Audio-u8b32-f16L20-23.aimodel" in the
// Core AI repository folder. Nothing here keeps state between calls; every operation may run on
// any thread.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "ASR/LFM3Audio/LFM3AudioBackend.h"
#include "ASR/LFM3Audio/LFM3AudioComputeUnits.h"
#include "ASR/LFM3Audio/LFM3AudioEmbeddingTable.h"
#include "ASR/LFM3Audio/LFM3AudioPackConfig.h"
#include "ASR/LFM3Audio/LFM3AudioStageModel.h"
#include "Shared/Download/DownloadProgress.h"

namespace platform {
class MLModel;
}

namespace sonarelle {

struct LFM3AudioModels {
  struct LanguageModel {
    struct CoreML {
      std::map<std::string, LFM3AudioStageModel> stages;  // "<stage index>:<function name>"
      std::shared_ptr<platform::MLModel> head;
    };
    struct CoreAI {
      std::filesystem::path bundle;
    };
    std::variant<CoreML, CoreAI> value;
  };

  LFM3AudioBackend backend = LFM3AudioBackend::coreML;
  bool includesSpeech = false;
  LFM3AudioPackConfig config;
  LFM3AudioEmbeddingTable embedding;
  std::filesystem::path tokenizerURL;
  LanguageModel languageModel;
  std::map<int, std::shared_ptr<platform::MLModel>> encoder;  // by tokens per call: 12, 96, 375

  // downloadAndLoad makes sure the backend's files are in the models root and loads them.
  // Throws LFM3AudioError.unsupportedPlatform for Core AI below OS 27 before touching disk or
  // network; the hub's download errors; and load's errors, except that a load error while less
  // than 30 GB are free becomes LFM3AudioError.lowDiskSpace, which keeps the cache. For other
  // load errors the hub deletes the folder, downloads it again and loads once more.
  static LFM3AudioModels downloadAndLoad(LFM3AudioBackend backend, bool includeSpeech,
                                         const LFM3AudioComputeUnits& computeUnits,
                                         const DownloadProgressHandler& progressHandler = {});

  // load loads files already on disk from `directory` (and, for Core AI, the bundle from
  // `coreAIDirectory`, by default the sibling folder "lfm3-audio-2b-coreai"). Stage functions
  // of plans of 13 or 16 rows load on first use. Throws LFM3AudioError.unsupportedPlatform,
  // the pack configuration's and table's errors, invalidModel "embedding shape", "stage <j>"
  // (a plan calls a stage the pack lacks) and "backbone function <name> does not call stage
  // <j>" (before any model loads), modelNotFound "assets/tokenizer.json", the bundle's path or
  // "coreml/<name>.mlmodelc", and Core ML's errors unchanged. `includeSpeech` has no effect.
  static LFM3AudioModels load(const std::filesystem::path& directory, LFM3AudioBackend backend,
                              const std::optional<std::filesystem::path>& coreAIDirectory,
                              bool includeSpeech, const LFM3AudioComputeUnits& computeUnits);

  // clearCoreAICache drops the Core AI runtime's cached specialisations of both bundles found
  // in `coreAIDirectory` (by default the models root's "lfm3-audio-2b-coreai"); nothing below
  // OS 27. A missing bundle is skipped; the cache's first error is thrown.
  static void clearCoreAICache(const std::optional<std::filesystem::path>& coreAIDirectory = std::nullopt);

  // loadModel loads "coreml/<name>.mlmodelc" of `directory`, else compiles
  // "coreml/<name>.mlpackage" (the compiled copy is not kept), with `units` and the function.
  // Throws LFM3AudioError.modelNotFound "coreml/<name>.mlmodelc" when neither exists; compile
  // and load errors pass through.
  static std::shared_ptr<platform::MLModel> loadModel(const std::string& name, const std::filesystem::path& directory,
                                                      const std::optional<std::string>& function,
                                                      platform::MLComputeUnits units);

  // warnIfLowDisk logs a warning when GPU units are chosen and less than 30 GB are free.
  static void warnIfLowDisk(const LFM3AudioComputeUnits& computeUnits);
};

}  // namespace sonarelle
