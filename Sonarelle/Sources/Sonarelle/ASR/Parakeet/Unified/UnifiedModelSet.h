// UnifiedModelSet is what both unified recognisers hold and run alike: an encoder, the decoder
// and joint behind the greedy RNNT decoder, the vocabulary, the mel front end for the
// recogniser's window and the family's prompt. Each recogniser chooses its encoder file and
// window, and loads, runs and releases the set under its own processing lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ASR/Parakeet/Streaming/Tokenizer.h"
#include "ASR/Parakeet/Unified/UnifiedConfig.h"
#include "ASR/Parakeet/Unified/UnifiedEncoderPrecision.h"
#include "ASR/Parakeet/Unified/UnifiedMelExtractor.h"
#include "ASR/Parakeet/Unified/UnifiedRnntDecoder.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLModelConfiguration.h"
#include "Shared/AppLogger.h"
#include "Shared/Download/DownloadProgress.h"

namespace sonarelle {

struct UnifiedModelSet {
  // The encoder's outputs for one window: "encoder" [1, D, T] and the first "encoder_length".
  struct Encoded {
    std::shared_ptr<platform::MLMultiArray> encoder;
    std::int64_t length = 0;
  };

  // <base>/<family repository folder> (base: <Application Support>/Sonarelle/Models) through
  // the hub with one recovery: `encoderFile`, the decoder, the joint and the vocabulary are
  // required, `variant` names what a download fetches, and `loadDirectory` loads the folder.
  static void loadThroughHub(const UnifiedConfig& config, const std::string& encoderFile,
                             std::optional<std::string_view> variant,
                             const std::optional<std::filesystem::path>& baseDirectory,
                             const DownloadProgressHandler& progressHandler,
                             const std::function<void(const std::filesystem::path&)>& loadDirectory);

  // The encoder `encoderFile` of `directory` (its configuration from `configuration` by the
  // precision's rule), the CPU-only decoder and joint, the vocabulary, the prompt and a front end
  // for windows of `windowSamples`; each replaces the earlier one as soon as it is loaded, so a
  // failure keeps what the earlier steps loaded. An int8 encoder failure is logged, then rethrown.
  void load(const std::filesystem::path& directory, const std::string& encoderFile, const UnifiedConfig& config,
            UnifiedEncoderPrecision precision, const platform::MLModelConfiguration& configuration,
            std::int64_t windowSamples, const AppLogger& logger);

  // One zero-padded window whose first `validSamples` are real, through the front end and the
  // encoder. ASRError::notInitialized without them; processingFailed without both outputs in
  // their shapes.
  Encoded encode(std::span<const float> window, std::int64_t validSamples) const;

  // Releases every model, the decoder, the vocabulary and the front end.
  void release();

  std::shared_ptr<platform::MLModel> encoder;
  std::shared_ptr<platform::MLModel> decoder;
  std::shared_ptr<platform::MLModel> jointDecision;
  std::optional<UnifiedRnntDecoder> rnntDecoder;
  std::shared_ptr<const Tokenizer> tokenizer;
  std::optional<UnifiedMelExtractor> melFrontEnd;
  std::shared_ptr<platform::MLMultiArray> promptIdArray;
};

}  // namespace sonarelle
