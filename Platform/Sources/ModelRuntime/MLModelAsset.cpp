#include "ModelRuntime/MLModelAsset.h"

#include "ModelRuntime/MLModelError.h"

namespace platform {

MLModelAsset::MLModelAsset(Passkey, std::filesystem::path url) : url_(std::move(url)) {}

// Until the program runtime is built in, no model directory can be opened.
std::shared_ptr<MLModelAsset> MLModelAsset::make(const std::filesystem::path& url) {
  throw MLModelError(MLModelError::Kind::io, "Unsupported model format: " + url.string());
}

std::vector<std::string> MLModelAsset::functionNames() const {
  throw MLModelError(MLModelError::Kind::io, "Unsupported model format: " + url_.string());
}

}  // namespace platform
