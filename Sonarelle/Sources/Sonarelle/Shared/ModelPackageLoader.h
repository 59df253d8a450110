// ModelPackageLoader loads models that may arrive as packages rather than compiled directories.
// A package is compiled at every load and the compiled copy is removed as soon as the model is
// loaded: the loaded model keeps its weights mapped, so nothing compiled is left on disk and
// nothing is written beside the package.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLModelConfiguration.h"

namespace sonarelle::ModelPackageLoader {

// compileAndLoad compiles the package at `package`, loads the result with `configuration` and
// removes the compiled copy, also when the load fails. Compile and load errors pass through
// unchanged (MLModelError, ModelNotSupportedError).
std::shared_ptr<platform::MLModel> compileAndLoad(const std::filesystem::path& package,
                                                  const platform::MLModelConfiguration& configuration);

// loadCompiled loads the compiled model at `compiled` (a result of MLModel::compileModel) with
// `configuration` and removes it, also when the load fails; for callers that must clean up
// between compiling and loading.
std::shared_ptr<platform::MLModel> loadCompiled(const std::filesystem::path& compiled,
                                                const platform::MLModelConfiguration& configuration);

// removeCompiledCopy removes a result of MLModel::compileModel with the scratch folder the
// compiler made for it (any other path alone); never fails.
void removeCompiledCopy(const std::filesystem::path& compiled);

// load loads a path ending in ".mlmodelc" as it is and compiles any other path first.
std::shared_ptr<platform::MLModel> load(const std::filesystem::path& path,
                                        const platform::MLModelConfiguration& configuration);

// loadCompiledOrPackage loads `<directory>/<name>.mlmodelc` when it exists, else compiles and
// loads `<directory>/<name>.mlpackage`; null when neither exists, so each engine reports a
// missing model in its own words.
std::shared_ptr<platform::MLModel> loadCompiledOrPackage(
    const std::filesystem::path& directory, std::string_view name,
    const platform::MLModelConfiguration& configuration);

}  // namespace sonarelle::ModelPackageLoader
