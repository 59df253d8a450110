/*
 * Builds vocabulary contexts from files and fills in missing CTC token ids. A file is read whole
 * and then takes one of two paths: fromJSON decodes a configuration and lays its settings over the
 * defaults, while fromSimpleText checks the encoding, splits the text into lines and turns each
 * into at most one term. Both paths start from withDefaultSettings and pass term texts and aliases
 * through sanitizeVocabularyTerm, dropping those that come out empty. The string views passed
 * along borrow from the file's buffer, which must outlive them; the finished terms own their
 * strings.
 */
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyConfig.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/RescorerDetail.h"
#include "Foundation/Data.h"
#include "Foundation/Error.h"
#include "Foundation/FileError.h"
#include "Foundation/JSONCoding.h"
#include "Foundation/UnicodeText.h"
#include "Shared/AppLogger.h"

namespace sonarelle {

namespace {

namespace fs = std::filesystem;
namespace text = platform::UnicodeText;
using text::CharacterSet;

constexpr std::int64_t kDefaultMinTermLength = 3;
// Applies to simple text files only; a JSON term without a weight keeps it absent.
constexpr float kSimpleFormatWeight = 10.0f;

const AppLogger& logger() {
  // Created on first use and deliberately never deleted, so it stays usable while other static
  // objects are being destroyed at exit.
  static const AppLogger* const instance = new AppLogger("CustomVocabulary");
  return *instance;
}

// ---- Cleaning -----------------------------------------------------------------------------

struct SanitizedTerm {
  std::string sanitized;
  std::vector<std::string> warnings;
};

bool isWhitespaceCharacter(const std::string& character) {
  const std::u32string scalars = text::unicodeScalars(character);
  // The first scalar decides for the whole character, so a CR LF pair, which is a single grapheme
  // cluster, counts as white space.
  return !scalars.empty() && text::isWhiteSpace(scalars.front());
}

template <class Predicate>
bool anyScalar(std::string_view value, Predicate predicate) {
  const std::u32string scalars = text::unicodeScalars(value);
  return std::any_of(scalars.begin(), scalars.end(), predicate);
}

// Digits are not in this set, so a term such as "GPT4" is reported both for its number and for
// unusual characters.
bool isAllowedInTerm(char32_t scalar) {
  return text::contains(CharacterSet::letters, scalar) ||
         text::contains(CharacterSet::whitespaces, scalar) || scalar == U'-' || scalar == U'\'';
}

// The text with control characters cleaned away, and what about it deserves a word to the user.
// Without a control character the text is kept exactly as given.
SanitizedTerm sanitizeVocabularyTerm(std::string_view value) {
  SanitizedTerm result{std::string(value), {}};
  if (anyScalar(value,
                [](char32_t s) { return text::contains(CharacterSet::controlCharacters, s); })) {
    result.warnings.push_back("contains control characters");
    // Only spaces survive of the white space; the control characters themselves stay.
    std::string rebuilt;
    for (const std::string& character : text::characters(value)) {
      if (character == " " || !isWhitespaceCharacter(character)) rebuilt += character;
    }
    result.sanitized = std::move(rebuilt);
  }
  // Bound after the possible replacement above, so the remaining checks judge the cleaned text and
  // not the input. The warnings are added in a fixed order, which is also their order in the log.
  const std::string& cleaned = result.sanitized;
  const std::string folded = text::folding(cleaned, {.diacriticInsensitive = true});
  // Canonical equivalence is used instead of a byte comparison so that a mere difference between
  // composed and decomposed forms does not count. "Café" folds to "Cafe", which is not equivalent,
  // and is reported.
  if (!text::canonicallyEquivalent(folded, cleaned)) {
    result.warnings.push_back("contains diacritics - consider adding ASCII alias");
  }
  if (anyScalar(cleaned,
                [](char32_t s) { return text::contains(CharacterSet::decimalDigits, s); })) {
    result.warnings.push_back("contains numbers");
  }
  if (anyScalar(cleaned, [](char32_t s) { return !isAllowedInTerm(s); })) {
    result.warnings.push_back("contains unusual characters");
  }
  return result;
}

// The aliases that survive cleaning; none when none was given or none survives.
std::optional<std::vector<std::string>> cleanedAliases(
    const std::optional<std::vector<std::string>>& aliases) {
  if (!aliases) return std::nullopt;
  std::vector<std::string> kept;
  for (const std::string& alias : *aliases) {
    // Only the text is taken; warnings about an alias are discarded, even for JSON files.
    std::string cleaned = sanitizeVocabularyTerm(alias).sanitized;
    if (!cleaned.empty()) kept.push_back(std::move(cleaned));
  }
  // An empty list is turned into an absent one, so a loaded term has either no alias list or one
  // with at least one entry.
  if (kept.empty()) return std::nullopt;
  return kept;
}

CustomVocabularyContext withDefaultSettings() {
  CustomVocabularyContext context;
  context.alpha = ContextBiasingConstants::defaultAlpha;
  context.minCtcScore = ContextBiasingConstants::defaultMinVocabCtcScore;
  context.minSimilarity = ContextBiasingConstants::defaultMinSimilarity;
  context.minCombinedConfidence = ContextBiasingConstants::defaultMinCombinedConfidence;
  context.minTermLength = kDefaultMinTermLength;
  return context;
}

// ---- The two file kinds -------------------------------------------------------------------

platform::Data readVocabularyFile(const fs::path& path) {
  return platform::Data::contentsOfRegularFile(path,
                                               CustomVocabularyContext::maxVocabularyFileBytes);
}

CustomVocabularyContext fromJSON(std::string_view bytes) {
  const CustomVocabularyConfig config =
      CustomVocabularyConfig::decode(platform::JSONObjectDecoder::parse(bytes));
  CustomVocabularyContext context = withDefaultSettings();
  // Only an absent setting takes the default. An explicit 0 in the file is kept, and no range is
  // checked here.
  context.alpha = config.alpha.value_or(context.alpha);
  context.minCtcScore = config.minCtcScore.value_or(context.minCtcScore);
  context.minSimilarity = config.minSimilarity.value_or(context.minSimilarity);
  context.minCombinedConfidence =
      config.minCombinedConfidence.value_or(context.minCombinedConfidence);
  context.minTermLength = config.minTermLength.value_or(context.minTermLength);

  for (const CustomVocabularyTerm& term : config.terms) {
    SanitizedTerm cleaned = sanitizeVocabularyTerm(term.text());
    if (!cleaned.warnings.empty()) {
      // The log quotes the text as it stood in the file, so the user can find the entry even when
      // cleaning changed it.
      logger().warning("Term '" + term.text() +
                       "': " + rescorer_detail::joined(cleaned.warnings, ", "));
    }
    if (cleaned.sanitized.empty()) {
      logger().warning("Term '" + term.text() + "' is empty after sanitization, skipping");
      continue;
    }
    // A new term is constructed so that its lower-cased text is computed from the cleaned text.
    // Weight, both id lists and the similarity are passed on from the file's term; this must
    // follow the empty check, because the cleaned string is moved away here.
    context.terms.emplace_back(std::move(cleaned.sanitized), term.weight(),
                               cleanedAliases(term.aliases()), term.tokenIds(), term.ctcTokenIds(),
                               term.minSimilarity());
  }
  return context;
}

// The length of the newline (LF, VT, FF, CR, U+0085, U+2028, U+2029) at the start of valid UTF-8
// `rest`, or 0.
std::size_t newlineLength(std::string_view rest) {
  if (rest.empty()) return 0;
  // CR and LF each count as a newline of their own, so "a\r\nb" splits into "a", an empty line and
  // "b". The empty line does no harm, as termOfLine skips it.
  if (rest[0] >= '\n' && rest[0] <= '\r') return 1;
  if (rest.starts_with("\xC2\x85")) return 2;
  if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return 3;
  return 0;
}

// The lines are views into `content` without their newlines. Text after the last newline is also a
// line, so empty content gives one empty line.
std::vector<std::string_view> splitLines(std::string_view content) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t at = 0; at < content.size();) {
    const std::size_t length = newlineLength(content.substr(at));
    if (length == 0) {
      // Moving on by one byte may land inside a multi-byte character, but in valid UTF-8 a
      // continuation byte can't be mistaken for the first byte of a newline.
      ++at;
      continue;
    }
    lines.push_back(content.substr(start, at - start));
    at += length;
    start = at;
  }
  lines.push_back(content.substr(start));
  return lines;
}

std::string trimmed(std::string_view value) {
  return text::trimmingCharacters(value, CharacterSet::whitespacesAndNewlines);
}

// One line of a simple file as a term, or none for a line that holds no term.
std::optional<CustomVocabularyTerm> termOfLine(std::string_view rawLine) {
  const std::string line = trimmed(rawLine);
  // Tested after trimming, so an indented "#" also starts a comment line.
  if (line.empty() || line.starts_with('#')) return std::nullopt;
  const std::size_t colon = line.find(':');
  std::string termText = colon == std::string::npos ? line : trimmed(line.substr(0, colon));
  std::optional<std::vector<std::string>> aliases;
  if (colon != std::string::npos) {
    std::vector<std::string> pieces;
    // A view into `line`, which stays unchanged while the pieces are cut. For "Kubernetes: k8s, ,
    // kube:ctl" the aliases become "k8s" and "kube:ctl": the blank piece is dropped and the second
    // colon is ordinary text.
    const std::string_view rest = std::string_view(line).substr(colon + 1);
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = rest.find(',', start);
      std::string alias = trimmed(rest.substr(
          start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (!alias.empty()) pieces.push_back(std::move(alias));
      // Checked after the piece is stored, so the text behind the last comma, or the whole rest
      // when there is none, still becomes an alias.
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    if (!pieces.empty()) aliases = std::move(pieces);
  }
  std::string cleaned = sanitizeVocabularyTerm(termText).sanitized;
  // Also drops a line such as ": alias", which has aliases but no term before the colon.
  if (cleaned.empty()) return std::nullopt;
  return CustomVocabularyTerm(std::move(cleaned), kSimpleFormatWeight, cleanedAliases(aliases),
                              std::nullopt, std::nullopt, std::nullopt);
}

CustomVocabularyContext fromSimpleText(std::string_view bytes, const fs::path& path) {
  // Checked before anything else because newlineLength relies on valid UTF-8.
  if (!text::isValidUTF8(bytes)) {
    throw platform::FileError(platform::CocoaError::fileReadInapplicableStringEncoding,
                              path.string(),
                              "The file \u201c" + path.filename().string() +
                                  "\u201d couldn\u2019t be opened using text encoding Unicode "
                                  "(UTF-8).");
  }
  // A byte-order mark says how the file is encoded; it is no part of the first term.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  CustomVocabularyContext context = withDefaultSettings();
  for (const std::string_view line : splitLines(bytes)) {
    if (std::optional<CustomVocabularyTerm> term = termOfLine(line)) {
      context.terms.push_back(std::move(*term));
    }
  }
  return context;
}

bool looksLikeJSON(std::string_view bytes) {
  // These four are the only white space JSON allows between tokens. Input that is empty or blank
  // has no first byte to test and is not JSON.
  const std::size_t first = bytes.find_first_not_of(" \t\n\r");
  return first != std::string_view::npos && bytes[first] == '{';
}

}  // namespace

CustomVocabularyContext CustomVocabularyContext::load(const fs::path& path) {
  // The temporary that holds the bytes lives until the end of this full expression, so the view
  // stays valid for the whole of fromJSON.
  return fromJSON(readVocabularyFile(path).view());
}

CustomVocabularyContext CustomVocabularyContext::loadFromSimpleFormat(const fs::path& path) {
  return fromSimpleText(readVocabularyFile(path).view(), path);
}

CustomVocabularyContext CustomVocabularyContext::loadVocabularyFile(const fs::path& path) {
  // One read serves both the sniffing and the loader, so the file cannot change in between.
  const platform::Data bytes = readVocabularyFile(path);
  if (looksLikeJSON(bytes.view())) return fromJSON(bytes.view());
  return fromSimpleText(bytes.view(), path);
}

CustomVocabularyContext::TokenizingResult CustomVocabularyContext::tokenizingMissingCtcTokens(
    const Encoder& encoder) const {
  TokenizingResult result;
  result.context = *this;
  // Copying the context and then clearing its terms carries over every setting, including ones
  // added to the struct later.
  result.context.terms.clear();
  for (const CustomVocabularyTerm& term : terms) {
    // An empty id list is treated like an absent one and encoded again.
    if (term.ctcTokenIds() && !term.ctcTokenIds()->empty()) {
      result.context.terms.push_back(term);
      continue;
    }
    std::vector<int> ids = encoder(term.text());
    if (ids.empty()) {
      result.dropped.push_back(term.text());
      continue;
    }
    // The remaining fields are copied from the old term. With one term that has ids, one that
    // encodes to two ids and one that encodes to none, the result holds two terms, `tokenized` is
    // 1 and `dropped` has one text.
    result.context.terms.emplace_back(term.text(), term.weight(), term.aliases(), term.tokenIds(),
                                      std::move(ids), term.minSimilarity());
    ++result.tokenized;
  }
  return result;
}

}  // namespace sonarelle
