// CtcTokenizer ties the BPE tokenizer of a CTC spotting model folder to the encodings vocabulary
// boosting needs: a term's ids with the word-start marker in front (how terms are spotted) and
// without it.
//
// Immutable once loaded; share it (std::shared_ptr) and encode from any number of threads.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/CTC/BpeTokenizer.h"
#include "Foundation/Error.h"
#include "Foundation/URL.h"

namespace sonarelle {

class CtcTokenizer {
 public:
  class Error;

  // load reads `<folder>/tokenizer.json`. Throws Error::tokenizerNotFound (naming the folder)
  // when it is missing and wraps every error of BpeTokenizer::load as
  // Error::initializationFailed.
  static std::shared_ptr<CtcTokenizer> load(const std::filesystem::path& folder);
  // load from the default CTC model folder,
  // <Application Support>/Sonarelle/Models/parakeet-ctc-110m-coreml.
  static std::shared_ptr<CtcTokenizer> load();

  explicit CtcTokenizer(std::shared_ptr<const BpeTokenizer> bpeTokenizer);

  // The ids of `text` with "▁" in front: the encoding of vocabulary terms.
  std::vector<int> encode(std::string_view text) const;
  // The ids of `text` without the marker.
  std::vector<int> encodeWithoutBoundary(std::string_view text) const;
  // encode's result, followed by encodeWithoutBoundary's when the two differ.
  std::vector<std::vector<int>> encodeVariants(std::string_view text) const;

  const BpeTokenizer& bpeTokenizer() const { return *bpeTokenizer_; }

 private:
  static std::filesystem::path getCtcModelDirectory();

  std::shared_ptr<const BpeTokenizer> bpeTokenizer_;
};

// Loading problems, with fixed descriptions:
//   tokenizerNotFound           "tokenizer.json not found at <folder path>"
//   missingFile                 "Missing required file '<name>' in <folder path>" (never raised)
//   initializationFailed        "Failed to initialize HuggingFace tokenizer: <error description>"
//   applicationSupportNotFound  "Application Support directory not found" (cannot arise here:
//                               the data directory always resolves)
class CtcTokenizer::Error : public platform::Error {
 public:
  enum class Kind { tokenizerNotFound, missingFile, initializationFailed, applicationSupportNotFound };

  static Error tokenizerNotFound(platform::URL folder);
  static Error missingFile(std::string name, platform::URL folder);
  static Error initializationFailed(std::shared_ptr<const platform::Error> error);
  static Error applicationSupportNotFound();

  Kind kind() const { return kind_; }
  const std::string& fileName() const { return fileName_; }
  const std::optional<platform::URL>& folder() const { return folder_; }

  std::string errorDescription() const override;
  std::shared_ptr<const platform::Error> clone() const override;

 private:
  Error(Kind kind, std::string fileName, std::optional<platform::URL> folder,
        std::shared_ptr<const platform::Error> underlying);

  Kind kind_;
  std::string fileName_;
  std::optional<platform::URL> folder_;
};

}  // namespace sonarelle
