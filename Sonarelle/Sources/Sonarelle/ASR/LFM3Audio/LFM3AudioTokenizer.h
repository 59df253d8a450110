// LFM3AudioTokenizer is the recogniser's byte-level byte-pair-encoding tokenizer: it turns
// prompts into token ids and generated ids back into text. It reads a model folder's
// "assets/tokenizer.json" in the published tokenizers layout, of which only the model's
// vocabulary, merges and ignore_merges flag, the added tokens and the pre-tokenizer's Split
// patterns are read.
//
// encode finds added tokens literally, pre-splits the rest with the pattern, maps each piece's
// UTF-8 bytes to characters one to one and merges them by lowest merge rank. decode maps the
// characters back to bytes (added tokens as their own text) and reads the bytes as UTF-8.
//
// Not thread-safe: encode remembers the ids of up to 50,000 distinct pieces. Share it by
// reference and call it from one owner.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform {
class RegularExpression;
}

namespace sonarelle {

class LFM3AudioTokenizer {
 public:
  // Pieces whose ids encode remembers, at most; it forgets none.
  static constexpr std::size_t kCacheLimit = 50'000;

  // The pre-split pattern when the file names none.
  static constexpr std::string_view kDefaultPattern =
      "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| "
      "?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";

  // Reads and indexes the file. A missing or unreadable file and text that is not JSON throw
  // the platform's error; a file without a "model" object whose "vocab" maps pieces to 32-bit
  // ids throws LFM3AudioError.invalidModel "<file name> is not a BPE tokenizer.json"; a split
  // pattern that does not compile throws RegularExpressionError. Malformed optional parts are
  // skipped.
  explicit LFM3AudioTokenizer(const std::filesystem::path& file);
  ~LFM3AudioTokenizer();
  LFM3AudioTokenizer(const LFM3AudioTokenizer&) = delete;
  LFM3AudioTokenizer& operator=(const LFM3AudioTokenizer&) = delete;

  // encode is the ids of `text`, added tokens recognised literally (the longest where two start
  // at one place). Never fails: a piece that merges into no vocabulary entry gives id 0, and an
  // ill-formed UTF-8 sequence reads as U+FFFD.
  std::vector<std::int32_t> encode(std::string_view text);

  // decode is the text of `ids`, leaving out unknown ids and, with `skipSpecial`, the special
  // added tokens; bytes that do not form UTF-8 become U+FFFD.
  std::string decode(const std::vector<std::int32_t>& ids, bool skipSpecial) const;

  // The steps of encode, for a text without added tokens: pre-split and append the pieces' ids;
  // and the merges of one mapped piece.
  void encodeOrdinary(std::string_view text, std::vector<std::int32_t>& ids);
  std::vector<std::int32_t> bpe(std::string_view word) const;

  // How many pieces encode remembers now.
  std::size_t cacheCount() const { return cache_.size(); }

 private:
  struct AddedToken {
    std::string content;
    std::int32_t id;
  };

  std::vector<std::int32_t> encodePiece(const std::string& piece);
  // The symbols of `word`, one per character.
  std::vector<std::string> symbolsOf(std::string_view word) const;
  // The byte a one-scalar character (as UTF-8) stands for, or -1.
  int byteOf(std::string_view character) const;

  std::unordered_map<std::string, std::int32_t> vocab_;
  std::unordered_map<std::int32_t, std::string> idToToken_;
  std::unordered_map<std::string, int> ranks_;  // "left right" -> rank
  std::vector<AddedToken> added_;               // longest first
  std::set<std::int32_t> addedIds_;
  std::set<std::int32_t> specialIds_;
  std::unique_ptr<platform::RegularExpression> regex_;
  std::array<std::string, 256> byteToChar_;  // each byte's character, as UTF-8
  // The byte of each character, by code point; -1 where none. Every mapped code point is below
  // 324 and is a character of its own.
  std::array<std::int16_t, 324> charToByte_{};
  bool ignoreMerges_ = false;
  std::unordered_map<std::string, std::vector<std::int32_t>> cache_;
};

}  // namespace sonarelle
