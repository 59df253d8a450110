/*
 * Loads a BPE tokenizer from a model folder, offers its encodings with and without the word-start
 * marker, and describes what can go wrong in loading. Both encodings are the same BpeTokenizer
 * call with a different last flag, and encodeVariants combines them. Errors are built through the
 * named factories, which fill in just the fields that errorDescription reads for that kind.
 */
#include "ASR/Parakeet/SlidingWindow/CTC/CtcTokenizer.h"

#include <utility>

#include "Foundation/FileManager.h"
#include "ModelNames/Repo.h"
#include "Shared/MLModelConfigurationUtils.h"

namespace sonarelle {

namespace fs = std::filesystem;

// The existence check stays outside the try block: Error is itself a platform::Error, so a
// tokenizerNotFound thrown inside would be caught and wrapped as initializationFailed.
std::shared_ptr<CtcTokenizer> CtcTokenizer::load(const fs::path& folder) {
  if (!platform::FileManager::fileExists(folder / "tokenizer.json")) {
    throw Error::tokenizerNotFound(platform::URL::fileURL(folder, true));
  }
  try {
    return std::make_shared<CtcTokenizer>(BpeTokenizer::load(folder));
  } catch (const platform::Error& error) {
    // The caught reference ends with the handler, so a clone is what the new error keeps as its
    // underlying error.
    throw Error::initializationFailed(error.clone());
  }
}

std::shared_ptr<CtcTokenizer> CtcTokenizer::load() { return load(getCtcModelDirectory()); }

// Fixed to the 110M repository, so load() without a folder suits ctc110m; for ctc06b pass that
// variant's folder.
fs::path CtcTokenizer::getCtcModelDirectory() {
  return MLModelConfigurationUtils::defaultModelsDirectory(Repo::parakeetCtc110m);
}

// The pointer must not be null, as the encoders dereference it unchecked.
CtcTokenizer::CtcTokenizer(std::shared_ptr<const BpeTokenizer> bpeTokenizer)
    : bpeTokenizer_(std::move(bpeTokenizer)) {}

std::vector<int> CtcTokenizer::encode(std::string_view text) const {
  return bpeTokenizer_->encode(text, false, true);
}

std::vector<int> CtcTokenizer::encodeWithoutBoundary(std::string_view text) const {
  return bpeTokenizer_->encode(text, false, false);
}

// Gives one or two encodings, with the marked one first. If the marker makes no difference to the
// ids, the second is left out, so no duplicate is returned.
std::vector<std::vector<int>> CtcTokenizer::encodeVariants(std::string_view text) const {
  std::vector<std::vector<int>> variants{encode(text)};
  std::vector<int> plain = encodeWithoutBoundary(text);
  if (plain != variants.front()) variants.push_back(std::move(plain));
  return variants;
}

// ---- Errors --------------------------------------------------------------------------------

CtcTokenizer::Error::Error(Kind kind, std::string fileName, std::optional<platform::URL> folder,
                           std::shared_ptr<const platform::Error> underlying)
    : platform::Error("Sonarelle.CtcTokenizer.Error", static_cast<long>(kind), {},
                      std::move(underlying)),
      kind_(kind),
      fileName_(std::move(fileName)),
      folder_(std::move(folder)) {}

CtcTokenizer::Error CtcTokenizer::Error::tokenizerNotFound(platform::URL folder) {
  return Error(Kind::tokenizerNotFound, {}, std::move(folder), nullptr);
}

CtcTokenizer::Error CtcTokenizer::Error::missingFile(std::string name, platform::URL folder) {
  return Error(Kind::missingFile, std::move(name), std::move(folder), nullptr);
}

CtcTokenizer::Error CtcTokenizer::Error::initializationFailed(
    std::shared_ptr<const platform::Error> error) {
  return Error(Kind::initializationFailed, {}, std::nullopt, std::move(error));
}

CtcTokenizer::Error CtcTokenizer::Error::applicationSupportNotFound() {
  return Error(Kind::applicationSupportNotFound, {}, std::nullopt, nullptr);
}

// folder_ is dereferenced without a check in the first two cases. That holds because the
// constructor is private and the factories for those kinds always set a folder; a new kind that
// prints it must do the same.
std::string CtcTokenizer::Error::errorDescription() const {
  switch (kind_) {
    case Kind::tokenizerNotFound: return "tokenizer.json not found at " + folder_->path();
    case Kind::missingFile:
      return "Missing required file '" + fileName_ + "' in " + folder_->path();
    case Kind::initializationFailed:
      return "Failed to initialize HuggingFace tokenizer: " +
             (underlyingError() ? underlyingError()->localizedDescription() : std::string());
    case Kind::applicationSupportNotFound: return "Application Support directory not found";
  }
  return {};
}

// Copies as Error, so the kind and its description survive; the underlying error is shared.
std::shared_ptr<const platform::Error> CtcTokenizer::Error::clone() const {
  return std::make_shared<Error>(*this);
}

}  // namespace sonarelle
