// NemotronMultilingualTokenizer turns the ids the multilingual recogniser decodes into text. Its
// vocabulary holds language tags (a code in angle brackets, such as "<fr>") besides word pieces;
// the tags never reach the text, and the first one names the detected language.
//
// Immutable after construction: one tokenizer serves every recogniser of a model set, from any
// thread, without locking.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "ASR/Parakeet/Streaming/Tokenizer.h"

namespace sonarelle {

struct NemotronMultilingualDecoded {
  std::string text;
  // The first tag's piece without its brackets; nothing when no tag with a known piece came.
  std::optional<std::string> detectedLanguage;

  friend bool operator==(const NemotronMultilingualDecoded&, const NemotronMultilingualDecoded&) = default;
};

class NemotronMultilingualTokenizer {
 public:
  // Reads the vocabulary file as Tokenizer does; its errors pass through unchanged.
  NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath, std::set<std::int64_t> langTagTokenIds);
  NemotronMultilingualTokenizer(Tokenizer base, std::set<std::int64_t> langTagTokenIds);

  // The pieces of the ids that are not tags, joined, every "▁" a space, trimmed of spaces and
  // tabs at both ends (line breaks stay), runs of spaces collapsed to one. Unknown ids are
  // skipped.
  NemotronMultilingualDecoded decode(std::span<const int> ids) const;
  // The piece exactly as stored, brackets and "▁" kept; nothing for an unknown id.
  std::optional<std::string> rawToken(std::int64_t id) const { return base_.piece(id); }
  // The tag id whose piece is exactly "<" + language + ">"; any one of several.
  std::optional<std::int64_t> langTagTokenId(const std::string& language) const;

  const Tokenizer& base() const { return base_; }
  const std::set<std::int64_t>& langTagTokenIds() const { return langTagTokenIds_; }

  // "<de>" gives "de", "<>" gives ""; a text not both opened and closed by brackets stays.
  static std::string stripAngleBrackets(const std::string& text);

 private:
  Tokenizer base_;
  std::set<std::int64_t> langTagTokenIds_;
};

}  // namespace sonarelle
