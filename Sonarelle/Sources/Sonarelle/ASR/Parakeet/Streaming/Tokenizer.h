// Tokenizer is the id-to-piece vocabulary of the streaming transducer models, read from a flat
// JSON object {"<id>": "<piece>", …}, and the decoding of ids into text. A piece is a sub-word
// unit; "▁" (U+2581) inside it stands for the space before a word.
//
// Immutable after construction: one tokenizer may serve any number of threads and engines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "ASR/Shared/VocabularyJson.h"

namespace sonarelle {

class Tokenizer {
 public:
  // The largest vocabulary file read, the recognisers' one limit.
  static constexpr std::size_t kMaxVocabularyBytes = VocabularyJson::kMaxVocabularyBytes;

  // Reads the vocabulary file. Keys are decimal ids with an optional single sign and leading
  // zeros allowed ("+5", "-3", "007"), within 64 bits; any other key is skipped. Read and JSON
  // syntax errors are the platform's; a document that is not an object whose values are all
  // strings throws ASRError::processingFailed naming the file.
  explicit Tokenizer(const std::filesystem::path& vocabPath);
  explicit Tokenizer(std::unordered_map<std::int64_t, std::string> idToToken);

  // The pieces of the known ids joined in order (unknown ids add nothing), every "▁" a space,
  // trimmed of Zs and tab at both ends (line breaks stay).
  std::string decode(std::span<const int> ids) const;
  std::string decode(std::span<const std::int64_t> ids) const;

  // The raw piece, "▁" in place; nothing for an unknown id.
  std::optional<std::string> piece(std::int64_t id) const;
  std::optional<std::string> rawToken(std::int64_t id) const { return piece(id); }

  const std::unordered_map<std::int64_t, std::string>& vocabulary() const { return idToToken_; }

  // The key rule above: the id a key names, or nothing.
  static std::optional<std::int64_t> parseTokenId(std::string_view key);

 private:
  std::unordered_map<std::int64_t, std::string> idToToken_;
};

}  // namespace sonarelle
