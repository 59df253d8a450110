// A word decoded twice across a seam in another letter case, kept once.
#include "ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "Foundation/UnicodeText.h"

namespace sonarelle {

namespace {

namespace Unicode = platform::UnicodeText;

// Turns the chunk overlap from seconds into encoder frames: an overlap of 2.0 s is 25 frames.
constexpr double kSecondsPerFrame = 0.08;
// Three bytes in UTF-8, so the prefix is removed by size() and not as one char.
constexpr std::string_view kWordBoundary = "\u2581";

bool isASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Punctuation and spaces (tabs and space separators, not line breaks) are trimmed from a word.
bool isTrimmed(char32_t scalar) {
  return Unicode::contains(Unicode::CharacterSet::punctuationCharacters, scalar) ||
         Unicode::contains(Unicode::CharacterSet::whitespaces, scalar);
}

// Trims both ends only, so "(don't)" becomes "don't" with its apostrophe. When every scalar is
// trimmed, the forward search stops at the end and the backward one at the beginning; the first <
// last test then gives an empty string instead of an inverted range.
std::u32string trimmedScalars(std::string_view text) {
  std::u32string scalars = Unicode::unicodeScalars(text);
  const auto first = std::find_if_not(scalars.begin(), scalars.end(), isTrimmed);
  const auto last = std::find_if_not(scalars.rbegin(), scalars.rend(), isTrimmed).base();
  return first < last ? std::u32string(first, last) : std::u32string();
}

bool isLetter(char32_t scalar) {
  switch (Unicode::generalCategory(scalar)) {
    case Unicode::GeneralCategory::uppercaseLetter:
    case Unicode::GeneralCategory::lowercaseLetter:
    case Unicode::GeneralCategory::titlecaseLetter:
    case Unicode::GeneralCategory::modifierLetter:
    case Unicode::GeneralCategory::otherLetter:
      return true;
    default:
      return false;
  }
}

// Whether the text's last character is one of ".?!:".
bool endsSentence(std::string_view text) {
  // Comparing one byte is enough here, because an ASCII byte is never part of a longer UTF-8
  // sequence. The empty test must come first, since back() needs a character.
  if (text.empty() || std::string_view(".?!:").find(text.back()) == std::string_view::npos) {
    return false;
  }
  // A character is a whole grapheme: a prepended mark would make it another.
  const std::vector<std::string> characters = Unicode::characters(text);
  return characters.back().size() == 1;
}

// Texts compare as the platform compares them: by canonical equivalence.
bool sameText(const std::string& a, const std::string& b) {
  if (a == b) return true;
  // Different ASCII strings are never canonically equivalent, so the costlier comparison is left
  // to text with other scalars.
  if (isASCII(a) && isASCII(b)) return false;
  return Unicode::canonicallyEquivalent(a, b);
}

std::string lowercased(const std::string& text) {
  if (!isASCII(text)) return Unicode::lowercased(text);
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return lower;
}

struct Word {
  std::size_t first = 0;  // its tokens, [first, end) of the list
  std::size_t end = 0;
  std::string core;        // the text without word marks, trimmed
  char32_t firstScalar = 0;
  int startTimestamp = 0;  // frame of its first token
  bool endsSentence = false;
  std::optional<std::string> lowerCore{};  // made when first compared

  // Fills the cache on first use, which is why the words are passed as non-const references. The
  // core must not change afterwards, or the cached form would be stale.
  const std::string& lower() {
    if (!lowerCore) lowerCore = lowercased(core);
    return *lowerCore;
  }
};

}  // namespace

// Groups the tokens into words, then compares each word with the last one kept. A pair that
// differs only in letter case loses one member, so "we Then then go" becomes "we then go". An
// exact repeat such as "the the" is left alone, because seamDuplicate requires the cores to
// differ.
TokenList ChunkProcessor::collapseSeamWordDuplicates(
    const TokenList& tokens, const std::unordered_map<int, std::string>& vocabulary) const {
  // Without pieces no word boundary or text can be found, and a single token has nothing to
  // repeat.
  if (vocabulary.empty() || tokens.size() < 2) return tokens;
  const long overlapFrames = std::lround(overlapSeconds_ / kSecondsPerFrame);

  const auto pieceOf = [&vocabulary](int id) -> std::string_view {
    const auto entry = vocabulary.find(id);
    return entry == vocabulary.end() ? std::string_view() : std::string_view(entry->second);
  };
  const auto beginsWord = [](std::string_view piece) {
    return piece.starts_with(kWordBoundary) || piece.starts_with(' ');
  };

  std::vector<Word> words;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // The first token opens a word even without a boundary mark, so words.back() below always
    // exists. An id missing from the vocabulary has an empty piece and therefore joins the word
    // before it.
    if (i == 0 || beginsWord(pieceOf(tokens[i].token))) {
      Word word;
      word.first = i;
      word.startTimestamp = tokens[i].timestamp;
      words.push_back(std::move(word));
    }
    words.back().end = i + 1;
  }
  for (Word& word : words) {
    std::string text;
    for (std::size_t i = word.first; i < word.end; ++i) {
      std::string_view piece = pieceOf(tokens[i].token);
      if (piece.starts_with(kWordBoundary)) {
        piece.remove_prefix(kWordBoundary.size());
      } else if (piece.starts_with(' ')) {
        piece.remove_prefix(1);
      }
      text += piece;
    }
    const std::u32string core = trimmedScalars(text);
    word.core = Unicode::fromUnicodeScalars(core);
    word.firstScalar = core.empty() ? 0 : core.front();
    // Tested on the untrimmed text, since trimming has already removed the mark from the core:
    // "done." has the core "done" but still ends a sentence.
    word.endsSentence = endsSentence(text);
  }

  // The pair (reference, current) holds one word decoded on both sides of a seam.
  const auto seamDuplicate = [overlapFrames](Word& reference, Word& current) {
    return !reference.core.empty() && !current.core.empty() && !reference.endsSentence &&
           current.startTimestamp - reference.startTimestamp <= overlapFrames &&
           isLetter(current.firstScalar) && !sameText(reference.core, current.core) &&
           sameText(reference.lower(), current.lower());
  };

  std::vector<bool> kept(words.size(), true);
  std::optional<std::size_t> reference;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // A word that is no duplicate becomes the new reference, so only neighbours among the kept
    // words are ever compared.
    if (!reference || !seamDuplicate(words[*reference], words[i])) {
      reference = i;
      continue;
    }
    Word& previous = words[*reference];
    Word& current = words[i];
    const bool currentIsLower = sameText(current.core, current.lower());
    const bool previousIsLower = sameText(previous.core, previous.lower());
    // The lower-case form wins wherever it stands; otherwise the earlier word stays. With "Then
    // then THEN", the second word replaces the first as reference, and the third is then dropped
    // against it, leaving "then".
    if (currentIsLower && !previousIsLower) {
      kept[*reference] = false;
      reference = i;
    } else {
      kept[i] = false;
    }
  }

  TokenList result;
  result.reserve(tokens.size());
  for (std::size_t w = 0; w < words.size(); ++w) {
    if (!kept[w]) continue;
    // Words are copied as whole token ranges in their old order, so the surviving tokens keep
    // their timestamps and confidences.
    result.insert(result.end(), tokens.begin() + static_cast<std::ptrdiff_t>(words[w].first),
                  tokens.begin() + static_cast<std::ptrdiff_t>(words[w].end));
  }
  return result;
}

}  // namespace sonarelle
