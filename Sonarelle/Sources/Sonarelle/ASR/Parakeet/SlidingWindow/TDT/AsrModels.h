// AsrModels is one loaded TDT model set: the front end, the prediction and joint networks, the
// vocabulary and the version it was loaded as. It is a value whose copies share the model
// objects; models accept concurrent predictions, so one set may serve several recognisers at
// once. Beside the record this header holds the rules that guard a version before it loads (the
// platform rule and the encoder's compute units), each version's required files, and the
// configurations the loaders start from.
#pragma once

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
};

}  // namespace sonarelle
