#include "ModelRuntime/MLModelAsset.h"

#include "ModelRuntime/MLModelError.h"
#include "ModelRuntime/Program/LoadedProgram.h"

namespace platform {

MLModelAsset::MLModelAsset(Passkey, std::filesystem::path url) : url_(std::move(url)) {}

static std::vector<std::string> programFunctions(const std::filesystem::path& url) {
  try {
    return mil::programFunctionNames(url.string());
  } catch (const Error& e) {
    throw MLModelError(MLModelError::Kind::io, "Cannot open model " + url.string() + ": " + e.errorDescription());
  }
}

std::shared_ptr<MLModelAsset> MLModelAsset::make(const std::filesystem::path& url) {
  programFunctions(url);
  return std::make_shared<MLModelAsset>(Passkey{}, url);
}

std::vector<std::string> MLModelAsset::functionNames() const { return programFunctions(url_); }

}  // namespace platform
