/*
 * Splits both texts of a comparison into characters and works on those lists, so that indexes and
 * counts mean characters and not bytes. The prefix, suffix, search and splitting functions share
 * matchesAt(), which compares at one position with the equality passed to it; the functions that
 * cut text glue a range of characters back together with joined(). Nothing is kept between calls.
 */
#include "SpeakerLens/CharacterText.h"

#include <algorithm>

#include "Foundation/UnicodeText.h"

namespace sablewick::CharacterText {
namespace {

namespace unicode = platform::UnicodeText;
using Characters = std::vector<std::string>;

bool isASCII(std::string_view text) {
  // The cast is needed where char is signed: bytes from 0x80 up would be negative there and pass
  // as ASCII.
  return std::all_of(text.begin(), text.end(),
                     [](char byte) { return static_cast<unsigned char>(byte) < 0x80; });
}

bool sameCharacter(const std::string& a, const std::string& b) {
  if (a == b) return true;
  // Two different ASCII characters are never equivalent; skip the normalisation.
  if (isASCII(a) && isASCII(b)) return false;
  // Reached when the bytes differ and a side is not ASCII, as with "é" written as one scalar or as
  // "e" plus U+0301, which count as the same character.
  return unicode::canonicallyEquivalent(a, b);
}

bool sameCharacterIgnoringCase(const std::string& a, const std::string& b) {
  return sameCharacter(unicode::lowercased(a), unicode::lowercased(b));
}

template <typename Equal>
bool matchesAt(const Characters& text, size_t start, const Characters& part, Equal equal) {
  // Keeps text[start + index] in range. An empty part passes at any start up to the size of the
  // text and matches there.
  if (start + part.size() > text.size()) return false;
  for (size_t index = 0; index < part.size(); ++index) {
    if (!equal(text[start + index], part[index])) return false;
  }
  return true;
}

std::string joined(const Characters& characters, size_t begin, size_t end) {
  std::string text;
  for (size_t index = begin; index < end; ++index) text += characters[index];
  return text;
}

}  // namespace

std::string trimmed(std::string_view text) {
  return unicode::trimmingCharacters(text, unicode::CharacterSet::whitespacesAndNewlines);
}

bool hasPrefix(std::string_view text, std::string_view prefix) {
  const Characters characters = unicode::characters(text);
  return matchesAt(characters, 0, unicode::characters(prefix), sameCharacter);
}

bool hasSuffix(std::string_view text, std::string_view suffix) {
  const Characters characters = unicode::characters(text);
  const Characters part = unicode::characters(suffix);
  // The subtraction below is unsigned and would wrap for a suffix longer than the text.
  if (part.size() > characters.size()) return false;
  return matchesAt(characters, characters.size() - part.size(), part, sameCharacter);
}

bool contains(std::string_view text, std::string_view part) {
  const Characters characters = unicode::characters(text);
  const Characters needle = unicode::characters(part);
  // The bound is written as a sum because a difference of sizes would wrap when the needle is
  // longer. An empty needle is found at 0.
  for (size_t start = 0; start + needle.size() <= characters.size(); ++start) {
    if (matchesAt(characters, start, needle, sameCharacter)) return true;
  }
  return false;
}

std::string prefix(std::string_view text, size_t count) {
  const Characters characters = unicode::characters(text);
  return joined(characters, 0, std::min(count, characters.size()));
}

std::string droppingFirst(std::string_view text, size_t count) {
  const Characters characters = unicode::characters(text);
  if (count >= characters.size()) return {};
  return joined(characters, count, characters.size());
}

std::string droppingLast(std::string_view text, size_t count) {
  const Characters characters = unicode::characters(text);
  if (count >= characters.size()) return {};
  return joined(characters, 0, characters.size() - count);
}

std::optional<size_t> firstIndexIgnoringCase(std::string_view text, std::string_view part) {
  const Characters characters = unicode::characters(text);
  const Characters needle = unicode::characters(part);
  for (size_t start = 0; start + needle.size() <= characters.size(); ++start) {
    if (matchesAt(characters, start, needle, sameCharacterIgnoringCase)) return start;
  }
  return std::nullopt;
}

std::optional<size_t> lastIndex(std::string_view text, std::string_view part) {
  const Characters characters = unicode::characters(text);
  const Characters needle = unicode::characters(part);
  if (needle.size() > characters.size()) return std::nullopt;
  // Counts down with an unsigned index: the test compares first and then decrements, so 5
  // characters and a needle of 2 try 3, 2, 1 and 0. An empty needle is found at the end of the
  // text.
  for (size_t start = characters.size() - needle.size() + 1; start-- > 0;) {
    if (matchesAt(characters, start, needle, sameCharacter)) return start;
  }
  return std::nullopt;
}

std::vector<std::string> components(std::string_view text, std::string_view separator) {
  const Characters characters = unicode::characters(text);
  const Characters needle = unicode::characters(separator);
  std::vector<std::string> pieces;
  size_t pieceStart = 0;
  size_t index = 0;
  // An empty separator would match without moving on, so it skips the loop and the text comes back
  // as one piece.
  while (!needle.empty() && index + needle.size() <= characters.size()) {
    if (!matchesAt(characters, index, needle, sameCharacter)) {
      ++index;
      continue;
    }
    pieces.push_back(joined(characters, pieceStart, index));
    index += needle.size();
    pieceStart = index;
  }
  // The rest goes in even when empty: "a," split at "," gives "a" and "", and an empty text gives
  // one empty piece.
  pieces.push_back(joined(characters, pieceStart, characters.size()));
  return pieces;
}

std::vector<std::string> wordsSeparatedByWhiteSpace(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (const std::string& character : unicode::characters(text)) {
    // A character is white space when its first scalar is, whatever marks it carries.
    if (unicode::isWhiteSpace(unicode::unicodeScalars(character).front())) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has unspecified content, so it is cleared before the next word is
      // built.
      word.clear();
      continue;
    }
    word += character;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace sablewick::CharacterText
