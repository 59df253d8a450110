// CustomVocabularyContext is the user's whole custom vocabulary as the recognisers receive it: the
// terms and the context-wide settings of the keyword spotter and the rescorer. It is a value;
// every loader builds a new one and nothing here keeps state between calls.
//
// Vocabulary files come in two kinds:
//   - JSON: {"terms": [{"text": …, "weight", "aliases", "tokenIds", "ctcTokenIds",
//     "minSimilarity"}, …], "alpha", "minCtcScore", "minSimilarity", "minCombinedConfidence",
//     "minTermLength"}, only "terms" and each "text" required;
//   - simple text: one term a line, optionally followed by ":" and comma-separated aliases;
//     blank lines and lines starting with "#" are skipped.
// Every term's text is cleaned on loading: control characters and the white space around them
// are removed; diacritics, digits and unusual characters are reported (JSON files log the report
// under the category "CustomVocabulary"). Files are read whole and may hold at most
// maxVocabularyFileBytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/CTC/CtcModelVariant.h"
#include "ASR/Parakeet/SlidingWindow/CTC/CtcModels.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.h"

namespace sonarelle {

struct CustomVocabularyContext {
  // The largest vocabulary file the loaders read; a larger one is refused (FileError 263).
  static constexpr std::size_t maxVocabularyFileBytes = 32 << 20;

  std::vector<CustomVocabularyTerm> terms;
  float alpha = 0;
  float minCtcScore = 0;
  float minSimilarity = 0;  // not clamped
  float minCombinedConfidence = 0;
  std::int64_t minTermLength = 0;

  // load reads a JSON vocabulary file. Settings the file leaves out take the defaults alpha 0.5,
  // minCtcScore -12.0, minSimilarity 0.52, minCombinedConfidence 0.54 and minTermLength 3. Each
  // term is cleaned; a term with something to report is logged at warning level as
  // "Term '<text>': <warnings joined by ", ">", a term that cleans to nothing is logged as
  // "Term '<text>' is empty after sanitization, skipping" and dropped, and aliases that clean to
  // nothing are dropped silently. Throws the file read's FileError and platform::DecodingError
  // for anything that is not a vocabulary object; nothing is returned in part.
  static CustomVocabularyContext load(const std::filesystem::path& path);

  // loadFromSimpleFormat reads a simple text vocabulary file (UTF-8, a leading byte-order mark
  // skipped; any newline separates lines). Each line is trimmed; the text before its first ":" is
  // the term and the text after it is split at "," into aliases, each trimmed, empty ones dropped
  // (further colons belong to the aliases). Terms are cleaned without logging; a term that cleans
  // to nothing drops its line. Every term gets weight 10.0; the settings are the defaults of load.
  // Throws the file read's FileError, and FileError 261 when the file is not UTF-8.
  static CustomVocabularyContext loadFromSimpleFormat(const std::filesystem::path& path);

  // loadVocabularyFile reads a file of either kind: JSON when its first byte other than space,
  // tab, line feed and carriage return is "{" (even when it then fails to decode), else simple
  // text (a byte-order mark included, and a file of blanks only, which yields no terms). Throws as
  // the loader it picks.
  static CustomVocabularyContext loadVocabularyFile(const std::filesystem::path& path);

  struct CtcTokenizedVocabulary;

  // loadWithCtcTokens makes sure the CTC models of `ctcVariant` are in their default cache folder
  // (downloading what is missing) and loads them, reads the vocabulary file at `path` (either
  // kind), loads the tokenizer of that folder and gives every term the ids of its text with the
  // word-start marker as `ctcTokenIds`, clearing `tokenIds` (ids given in the file are
  // replaced). A term whose text encodes to nothing is dropped. Throws the first error of the
  // download, the model load, the vocabulary file and the tokenizer load, in that order.
  static CtcTokenizedVocabulary loadWithCtcTokens(const std::string& path,
                                                  CtcModelVariant ctcVariant);

  struct TokenizingResult;
  using Encoder = std::function<std::vector<int>(const std::string& text)>;

  // tokenizingMissingCtcTokens gives every term without CTC token ids (absent or empty) the ids
  // `encoder` returns for its text; a term whose text encodes to nothing is dropped. Terms that
  // already had ids stay as they are; the settings are kept. Logs nothing.
  TokenizingResult tokenizingMissingCtcTokens(const Encoder& encoder) const;
};

struct CustomVocabularyContext::CtcTokenizedVocabulary {
  CustomVocabularyContext vocab;
  CtcModels models;
};

struct CustomVocabularyContext::TokenizingResult {
  CustomVocabularyContext context;
  int tokenized = 0;                 // terms given new ids
  std::vector<std::string> dropped;  // texts of the terms removed, in order
};

}  // namespace sonarelle
