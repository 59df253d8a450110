// ARPALanguageModel is a word-level unigram and bigram model read from a text file in the ARPA
// back-off format. The CTC prefix beam search adds its score(word:prev:) at word boundaries.
//
// Scores are natural logarithms as 32-bit floats; the file's base-10 values are converted when it
// is read. Higher-order sections are read and dropped. A loaded model is never changed by
// scoring, so one model may be scored from any number of threads at once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sonarelle {

struct ARPALanguageModel {
  struct Entry {
    float logProb = 0;  // natural log
    float backoff = 0;  // natural log; 0 when the file gives none

    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // Hashes keys as text, so words are looked up from string views without a copy.
  struct WordHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view word) const {
      return std::hash<std::string_view>{}(word);
    }
  };
  using WordEntries = std::unordered_map<std::string, Entry, WordHash, std::equal_to<>>;
  using BigramEntries = std::unordered_map<std::string, WordEntries, WordHash, std::equal_to<>>;

  // ln 10 as a 32-bit float (bits 0x40135D8E); every value read from the file is multiplied by it.
  static constexpr float log10ToNat = 2.3025851f;
  // About ln 1e-10 (bits 0xC1B8353F): the score of a word the model does not know.
  static constexpr float unkLogProb = -23.026f;

  WordEntries unigrams;
  BigramEntries bigrams;  // previous word -> word -> entry

  // load reads the file at `path` line by line, 65,536 bytes at a time, whatever its size.
  // Data lines hold tab-separated fields: probability, word(s), optional back-off. A line whose
  // first field is not a number is logged ("Skipping malformed ARPA line: …", category
  // "ARPALanguageModel") and skipped; a back-off that is not a number counts as 0; a line that
  // is not UTF-8 ends the reading, keeping what came before; "\end\" ends it too. A later line for
  // the same words replaces the earlier one. Throws ARPAError::cannotOpen when the file cannot be
  // opened for reading or is not a regular file (a directory, a FIFO, a device), tooLarge for a
  // file over 4 GiB, invalidLine for a line over 65,536 bytes or a unigram or bigram whose
  // probability is not finite or above 0 (log10) or whose back-off is not finite, and the read's
  // FileError when reading fails part-way.
  static ARPALanguageModel load(const std::filesystem::path& path);

  // score is the natural-log score of `word` after `prev`: a stored bigram as stored; otherwise
  // the previous word's back-off (when it is a known unigram) plus the word's unigram log
  // probability, or plus unkLogProb for an unknown word.
  float score(std::string_view word, std::optional<std::string_view> prev) const;
};

}  // namespace sonarelle
