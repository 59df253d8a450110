// ProgramModel is the MLModel of a compiled ML Program directory, run by the CPU runtime in
// ModelRuntime/Program. Inputs are read through the provider on every call; Float32 and Int32
// arrays are used in place, whatever their strides allow. Outputs are written into their
// backings only after the whole program has run, so a backing may also be an input; other
// outputs are fresh arrays owned by the caller. The entries of a batch prediction run side by
// side.
#pragma once

#include <filesystem>
#include <memory>

#include "ModelRuntime/MLModel.h"

namespace platform {

namespace mil {
class LoadedProgram;
}

class ProgramModel : public MLModel {
 public:
  // Loads the function named by configuration.functionName (else the model's default). Throws
  // MLModelError (io), or ModelNotSupportedError for a valid model this runtime cannot run.
  static std::shared_ptr<MLModel> load(const std::filesystem::path& url,
                                       const MLModelConfiguration& configuration);
  // Compiles the package at `url` into `<temporary>/sablewick-compiled-XXXXXX/<name>.mlmodelc` and
  // returns that directory. Throws like load.
  static std::filesystem::path compile(const std::filesystem::path& url);

  // A zero-filled state, accepted by every function of this program.
  std::shared_ptr<MLState> makeState() override;

  ProgramModel(std::shared_ptr<mil::LoadedProgram> program, MLModelDescription description,
               MLModelConfiguration configuration);

 protected:
  std::shared_ptr<MLFeatureProvider> predict(const MLFeatureProvider& input, MLState* state,
                                             const MLPredictionOptions& options) override;
  // Runs the entries side by side on the shared pool; the first failing entry's error is thrown.
  std::shared_ptr<MLBatchProvider> predictBatch(const MLBatchProvider& inputs,
                                                const MLPredictionOptions& options) override;

 private:
  std::shared_ptr<mil::LoadedProgram> program_;
};

}  // namespace platform
