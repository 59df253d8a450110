/*
 * Builds the four kinds of model-set error and turns them into text. The constructor is private,
 * so an error starts in one of the factories, and each factory fills just the fields its kind
 * uses.
 */
#include "ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.h"

#include <utility>

namespace sonarelle {

// The kind's position becomes the error code: modelNotFound is 0 and modelCompilationFailed is 3,
// so reordering Kind changes the codes.
AsrModelsError::AsrModelsError(Kind kind, std::string message, std::string fileName,
                               std::optional<platform::URL> url)
    : Error("Sonarelle.AsrModelsError", static_cast<long>(kind)),
      kind_(kind),
      message_(std::move(message)),
      fileName_(std::move(fileName)),
      url_(std::move(url)) {}

AsrModelsError AsrModelsError::modelNotFound(std::string fileName, platform::URL url) {
  return AsrModelsError(Kind::modelNotFound, {}, std::move(fileName), std::move(url));
}

AsrModelsError AsrModelsError::downloadFailed(std::string message) {
  return AsrModelsError(Kind::downloadFailed, std::move(message), {}, std::nullopt);
}

AsrModelsError AsrModelsError::loadingFailed(std::string message) {
  return AsrModelsError(Kind::loadingFailed, std::move(message), {}, std::nullopt);
}

AsrModelsError AsrModelsError::modelCompilationFailed(std::string message) {
  return AsrModelsError(Kind::modelCompilationFailed, std::move(message), {}, std::nullopt);
}

std::string AsrModelsError::errorDescription() const {
  switch (kind_) {
    // url_ can be dereferenced because the modelNotFound factory, the sole source of this kind,
    // requires a URL.
    case Kind::modelNotFound: return "ASR model '" + fileName_ + "' not found at: " + url_->path();
    case Kind::downloadFailed: return "Failed to download ASR models: " + message_;
    case Kind::loadingFailed: return "Failed to load ASR models: " + message_;
    case Kind::modelCompilationFailed:
      return "Failed to compile ASR models: " + message_ +
             ". Try deleting the models and re-downloading.";
  }
  return {};
}

// Copies the full type, so the kind and fields survive behind the base pointer.
std::shared_ptr<const platform::Error> AsrModelsError::clone() const {
  return std::make_shared<AsrModelsError>(*this);
}

}  // namespace sonarelle
