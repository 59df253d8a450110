// BpeTokenizer turns text into the byte-pair-encoding piece ids of a CTC model, read from the
// model's "tokenizer.json" (model type "BPE": `model.vocab`, `model.merges` as lines or pairs,
// optional `added_tokens`). Encoding lower-cases the text, normalises it to NFKC, writes spaces as the
// word-start marker "▁" (U+2581), splits it into characters and merges adjacent pieces by rank
// (the lowest first, every non-overlapping occurrence at once) until no pair is in the merge list.
//
// Immutable once loaded; share it (std::shared_ptr) and encode from any number of threads.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Foundation/Error.h"
#include "Foundation/URL.h"

namespace sonarelle {

class BpeTokenizer {
 public:
  class Error;

  // The largest tokenizer file load reads; a larger one is refused (FileError 263).
  static constexpr std::size_t maxFileBytes = 64 << 20;

  // load reads `<folder>/tokenizer.json`. Throws Error::fileNotFound when it is missing, the
  // read's FileError, platform::DecodingError for text that is not JSON (or nests deeper than
  // kJSONMaxNestingDepth), Error::invalidJSON("Root is not a dictionary"), Error::missingField
  // for "model", "model.type", "model.vocab" (also when an id is not an integer that fits an
  // int) and "model.merges" (also when it is neither all lines nor all pairs), and
  // Error::unsupportedTokenizerType for a type other than "BPE". Merges that do not give two
  // pieces are skipped (BpeMerges); `added_tokens` entries without a string `content` and an
  // integer `id` are ignored.
  static std::shared_ptr<BpeTokenizer> load(const std::filesystem::path& folder);

  BpeTokenizer(std::unordered_map<std::string, int> vocab,
               std::vector<std::pair<std::string, std::string>> merges,
               std::unordered_map<std::string, int> addedTokens);

  // encode returns the ids of `text`, with "▁" put in front when `prependWordBoundary`. Pieces in
  // neither table become the id of "<unk>" (added tokens first), else 0; added tokens win over
  // vocabulary pieces. `addSpecialTokens` changes nothing. Never fails.
  std::vector<int> encode(std::string_view text, bool addSpecialTokens,
                          bool prependWordBoundary) const;

  const std::unordered_map<std::string, int>& vocab() const { return vocab_; }
  // In file order; a pair's position is its rank.
  const std::vector<std::pair<std::string, std::string>>& merges() const { return merges_; }
  const std::unordered_map<std::string, int>& addedTokens() const { return addedTokens_; }

 private:
  struct PairHash {
    std::size_t operator()(const std::pair<std::string, std::string>& pair) const;
  };

  std::optional<std::size_t> rank(const std::string& left, const std::string& right) const;
  int idOf(const std::string& symbol) const;

  std::unordered_map<std::string, int> vocab_;
  std::vector<std::pair<std::string, std::string>> merges_;
  std::unordered_map<std::string, int> addedTokens_;
  // Each pair's first position in merges_.
  std::unordered_map<std::pair<std::string, std::string>, std::size_t, PairHash> ranks_;
};

// The tokenizer file's problems, with fixed descriptions:
//   fileNotFound              "tokenizer.json not found at <file path>"
//   invalidJSON               "Invalid JSON: <detail>"
//   missingField              "Missing required field: <field>"
//   unsupportedTokenizerType  "Unsupported tokenizer type: <type>. Only 'BPE' is supported."
class BpeTokenizer::Error : public platform::Error {
 public:
  enum class Kind { fileNotFound, invalidJSON, missingField, unsupportedTokenizerType };

  static Error fileNotFound(platform::URL file);
  static Error invalidJSON(std::string detail);
  static Error missingField(std::string field);
  static Error unsupportedTokenizerType(std::string type);

  Kind kind() const { return kind_; }
  // The detail, field or type; empty for fileNotFound.
  const std::string& payload() const { return payload_; }
  // The file of fileNotFound.
  const std::optional<platform::URL>& file() const { return file_; }

  std::string errorDescription() const override;
  std::shared_ptr<const platform::Error> clone() const override;

 private:
  Error(Kind kind, std::string payload, std::optional<platform::URL> file);

  Kind kind_;
  std::string payload_;
  std::optional<platform::URL> file_;
};

}  // namespace sonarelle
