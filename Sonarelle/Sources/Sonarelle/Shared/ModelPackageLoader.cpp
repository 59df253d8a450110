/*
 * Loads models from compiled directories or from packages, which are compiled first. Package loads
 * go through compileAndLoad into loadCompiled, which deletes the compiled result on success and on
 * failure, while a directory that was already compiled is loaded directly and stays on disk.
 */
#include "Shared/ModelPackageLoader.h"

#include <string>
#include <system_error>

namespace sonarelle::ModelPackageLoader {

// The compiler puts each result in a scratch folder of its own; that folder goes too.
void removeCompiledCopy(const std::filesystem::path& compiled) {
  // Removal errors are dropped, so a failed cleanup neither fails a good load nor replaces the
  // load error that loadCompiled is about to rethrow.
  std::error_code ignored;
  const std::filesystem::path parent = compiled.parent_path();
  if (parent.filename().string().starts_with("sablewick-compiled-")) {
    std::filesystem::remove_all(parent, ignored);
  } else {
    std::filesystem::remove_all(compiled, ignored);
  }
}

std::shared_ptr<platform::MLModel> compileAndLoad(const std::filesystem::path& package,
                                                  const platform::MLModelConfiguration& configuration) {
  return loadCompiled(platform::MLModel::compileModelAsync(package), configuration);
}

std::shared_ptr<platform::MLModel> loadCompiled(const std::filesystem::path& compiled,
                                                const platform::MLModelConfiguration& configuration) {
  try {
    std::shared_ptr<platform::MLModel> model = platform::MLModel::load(compiled, configuration);
    removeCompiledCopy(compiled);
    return model;
  } catch (...) {
    removeCompiledCopy(compiled);
    throw;
  }
}

std::shared_ptr<platform::MLModel> load(const std::filesystem::path& path,
                                        const platform::MLModelConfiguration& configuration) {
  // A trailing slash leaves filename() empty and would hide the extension, so "m.mlmodelc/" is
  // judged by its parent path, "m.mlmodelc".
  const std::filesystem::path named = path.filename().empty() ? path.parent_path() : path;
  if (named.extension() == ".mlmodelc") return platform::MLModel::load(path, configuration);
  return compileAndLoad(path, configuration);
}

std::shared_ptr<platform::MLModel> loadCompiledOrPackage(
    const std::filesystem::path& directory, std::string_view name,
    const platform::MLModelConfiguration& configuration) {
  std::error_code error;
  // The suffix is appended instead of set as an extension, so a name with a dot stays whole: "a.b"
  // becomes "a.b.mlmodelc".
  const std::filesystem::path compiled = directory / (std::string(name) + ".mlmodelc");
  // With the error code, a path that cannot be examined counts as absent instead of throwing.
  if (std::filesystem::exists(compiled, error)) return platform::MLModel::load(compiled, configuration);
  const std::filesystem::path package = directory / (std::string(name) + ".mlpackage");
  if (std::filesystem::exists(package, error)) return compileAndLoad(package, configuration);
  return nullptr;
}

}  // namespace sonarelle::ModelPackageLoader
