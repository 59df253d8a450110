/*
 * Decodes, converts, segments, normalises, folds and classifies Unicode text on top of ICU. Nearly
 * all of it rests on nextScalar, which turns bad bytes into a negative value that forEachScalar
 * passes on as U+FFFD; text for ICU goes through utf16 and comes back through fromUTF16, so the
 * same replacement holds there. Splitting into characters needs valid UTF-8 first, because its
 * results are byte ranges of the string walked. The normalisers and a prototype break iterator are
 * loaded once for the process, and each thread walks text with its own clone of the iterator.
 */
#include "UnicodeText.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <memory>

#include "Error.h"

namespace platform::UnicodeText {
namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

// ICU fails only when its data cannot be loaded or memory runs out.
void checkICU(UErrorCode status, const char* operation) {
  // ICU's warnings are not failures and pass, such as the one for output that fills its buffer and
  // leaves no room for a terminator.
  if (U_FAILURE(status)) {
    throw Error("ICU", status, std::string(operation) + " failed: " + u_errorName(status));
  }
}

// Reads the scalar at `offset` of `text` and moves past it. A maximal ill-formed subpart reads
// as a negative value. Precondition: offset < text.size().
UChar32 nextScalar(std::string_view text, size_t& offset) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  UChar32 scalar;
  // Advances by at least one byte even on bad input, so the loops built on it end. For "\xE2\x82"
  // followed by "a", the first call gives a negative value and moves to offset 2, and the next
  // reads "a".
  U8_NEXT(bytes, offset, text.size(), scalar);
  return scalar;
}

// Calls `visit` with every scalar of `text`, U+FFFD for each maximal ill-formed subpart.
template <typename Visit>
void forEachScalar(std::string_view text, Visit&& visit) {
  size_t offset = 0;
  while (offset < text.size()) {
    const UChar32 scalar = nextScalar(text, offset);
    visit(scalar < 0 ? kReplacementCharacter : static_cast<char32_t>(scalar));
  }
}

bool isScalarValue(char32_t value) { return value <= 0x10FFFF && !U_IS_SURROGATE(value); }

void appendUTF8(std::string& text, char32_t scalar) {
  // Has to come before the append below, which does no checks of its own and would encode a
  // surrogate such as 0xD800 as ill-formed bytes.
  if (!isScalarValue(scalar)) scalar = kReplacementCharacter;
  char bytes[U8_MAX_LENGTH];
  size_t length = 0;
  U8_APPEND_UNSAFE(bytes, length, scalar);
  text.append(bytes, length);
}

std::string validText(std::string_view text) {
  // Well-formed text, the usual case, is copied whole; only ill-formed text is decoded a second
  // time and rebuilt scalar by scalar.
  if (isValidUTF8(text)) return std::string(text);
  return decodingUTF8Lossy(text);
}

icu::UnicodeString toICU(std::string_view text) {
  const std::u16string units = utf16(text);
  // This constructor copies the units, which it must, as the local string ends with the function.
  return icu::UnicodeString(units.data(), static_cast<int32_t>(units.size()));
}

std::string fromICU(const icu::UnicodeString& text) {
  // The buffer need not end in a null, so the length is passed with it.
  return fromUTF16(std::u16string_view(text.getBuffer(), static_cast<size_t>(text.length())));
}

// ICU's shared data, loaded once. A C++ static orders the loading before every use on other
// threads in a way the thread sanitizer can see, which ICU's own once-flags are not.
struct SharedICU {
  // ICU owns the four normalisers, so they are plain pointers that must not be deleted; the break
  // iterator is ours and is.
  const icu::Normalizer2* nfc = nullptr;
  const icu::Normalizer2* nfd = nullptr;
  const icu::Normalizer2* nfkc = nullptr;
  const icu::Normalizer2* nfkd = nullptr;
  std::unique_ptr<icu::BreakIterator> characterBreaks;  // the prototype every thread clones
};

const SharedICU& sharedICU() {
  // If loading throws, the static stays uninitialised and the next call tries again.
  static const SharedICU shared = [] {
    UErrorCode status = U_ZERO_ERROR;
    SharedICU loaded;
    loaded.nfc = icu::Normalizer2::getNFCInstance(status);
    loaded.nfd = icu::Normalizer2::getNFDInstance(status);
    loaded.nfkc = icu::Normalizer2::getNFKCInstance(status);
    loaded.nfkd = icu::Normalizer2::getNFKDInstance(status);
    // ICU calls do nothing once the status holds a failure, so one check covers all four, and it
    // must precede any use of the pointers.
    checkICU(status, "Loading the normalisers");
    loaded.characterBreaks.reset(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    checkICU(status, "Creating a character break iterator");
    return loaded;
  }();
  return shared;
}

std::string normalized(std::string_view text, const icu::Normalizer2& normalizer) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString result = normalizer.normalize(toICU(text), status);
  checkICU(status, "Normalisation");
  return fromICU(result);
}

using CaseMapping = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

// Maps each scalar on its own, so no mapping sees its neighbours (no word-final sigma).
std::string caseMapped(std::string_view text, CaseMapping map, char32_t (*mapASCII)(char32_t)) {
  std::string result;
  // Only a first guess, as mapping can lengthen text: "İ" is two bytes, but its lower case, "i"
  // with U+0307, is three.
  result.reserve(text.size());
  forEachScalar(text, [&](char32_t scalar) {
    // ASCII maps to a single ASCII character without calling ICU.
    if (scalar < 0x80) {
      result += static_cast<char>(mapASCII(scalar));
      return;
    }
    UChar source[U16_MAX_LENGTH];
    int32_t sourceLength = 0;
    U16_APPEND_UNSAFE(source, sourceLength, scalar);
    UChar mapped[8];  // a full mapping is at most three scalars of the basic plane
    UErrorCode status = U_ZERO_ERROR;
    const int32_t mappedLength = map(mapped, 8, source, sourceLength, "", &status);
    // An overflowing mapping would report a length past the buffer, so the check must come before
    // that length is used.
    checkICU(status, "Case mapping");
    result += fromUTF16(std::u16string_view(mapped, static_cast<size_t>(mappedLength)));
  });
  return result;
}

char32_t lowercasedASCII(char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
char32_t uppercasedASCII(char32_t c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }

// A break iterator holds the text it walks, so each thread keeps its own, with the empty text
// it is left on between calls (it refers to its text, never copies it).
struct CharacterBreaker {
  icu::UnicodeString emptyText;
  std::unique_ptr<icu::BreakIterator> iterator;
};

CharacterBreaker& characterBreaker() {
  thread_local CharacterBreaker breaker = [] {
    CharacterBreaker made;
    // The shared prototype is never given text to walk; it serves only to be cloned.
    made.iterator.reset(sharedICU().characterBreaks->clone());
    return made;
  }();
  return breaker;
}

// Calls `visit` with the UTF-8 byte range of every character of valid `text`.
template <typename Visit>
void forEachCharacter(const std::string& text, Visit&& visit) {
  // Empty text has no characters, so `visit` is not called.
  if (text.empty()) return;
  UErrorCode status = U_ZERO_ERROR;
  // Refers to the bytes of `text` without copying them, so `text` must stay unchanged during the
  // walk. The deleter closes it on a throw as well.
  std::unique_ptr<UText, decltype(&utext_close)> utf8Text(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status),
      &utext_close);
  checkICU(status, "Opening text");
  // One iterator serves the whole thread, so `visit` must not itself start another character walk:
  // that would replace the text under this one.
  CharacterBreaker& breaker = characterBreaker();
  icu::BreakIterator& iterator = *breaker.iterator;
  iterator.setText(utf8Text.get(), status);
  checkICU(status, "Setting break iterator text");
  // With UTF-8 text the boundaries are byte offsets.
  int32_t start = iterator.first();
  // Each boundary ends one character and starts the next. For "e", U+0301, "a", which is four
  // bytes, the boundaries 0, 3 and 4 give the ranges (0, 3) and (3, 1).
  for (int32_t end = iterator.next(); end != icu::BreakIterator::DONE; end = iterator.next()) {
    visit(static_cast<size_t>(start), static_cast<size_t>(end - start));
    start = end;
  }
  // The iterator must not keep pointing at text that is about to go away.
  iterator.setText(breaker.emptyText);
}

}  // namespace

bool isValidUTF8(std::string_view bytes) {
  size_t offset = 0;
  while (offset < bytes.size()) {
    if (nextScalar(bytes, offset) < 0) return false;
  }
  return true;
}

std::string decodingUTF8Lossy(std::string_view bytes) {
  std::string text;
  // Can be too small: one stray byte becomes the three bytes of U+FFFD.
  text.reserve(bytes.size());
  forEachScalar(bytes, [&](char32_t scalar) { appendUTF8(text, scalar); });
  return text;
}

std::u32string unicodeScalars(std::string_view text) {
  std::u32string scalars;
  // Enough in every case, as each scalar uses up at least one byte.
  scalars.reserve(text.size());
  forEachScalar(text, [&](char32_t scalar) { scalars += scalar; });
  return scalars;
}

std::string fromUnicodeScalars(std::u32string_view scalars) {
  std::string text;
  text.reserve(scalars.size());
  for (char32_t scalar : scalars) appendUTF8(text, scalar);
  return text;
}

std::u16string utf16(std::string_view text) {
  std::u16string units;
  units.reserve(text.size());
  forEachScalar(text, [&](char32_t scalar) {
    // Up to 0xFFFF a scalar is one unit; above that it becomes a surrogate pair, so U+1F600 gives
    // 0xD83D 0xDE00.
    if (scalar <= 0xFFFF) {
      units += static_cast<char16_t>(scalar);
      return;
    }
    units += static_cast<char16_t>(U16_LEAD(scalar));
    units += static_cast<char16_t>(U16_TRAIL(scalar));
  });
  return units;
}

std::string fromUTF16(std::u16string_view units) {
  std::string text;
  text.reserve(units.size());
  const size_t length = units.size();
  size_t offset = 0;
  while (offset < length) {
    UChar32 scalar;
    // Joins a surrogate pair into one scalar and moves past both units; a lone surrogate comes
    // back as it is and moves one.
    U16_NEXT(units.data(), offset, length, scalar);
    appendUTF8(text, static_cast<char32_t>(scalar));  // an unpaired surrogate becomes U+FFFD
  }
  return text;
}

size_t utf16Count(std::string_view text) {
  size_t count = 0;
  forEachScalar(text, [&](char32_t scalar) { count += scalar > 0xFFFF ? 2 : 1; });
  return count;
}

std::vector<std::string> characters(std::string_view text) {
  // The ranges are offsets into this repaired copy, so the pieces must be cut from it and not from
  // `text`.
  const std::string valid = validText(text);
  std::vector<std::string> result;
  forEachCharacter(valid, [&](size_t offset, size_t length) {
    result.push_back(valid.substr(offset, length));
  });
  return result;
}

size_t characterCount(std::string_view text) {
  size_t count = 0;
  // The temporary string lives until the whole call ends, so the walk can refer to it.
  forEachCharacter(validText(text), [&](size_t, size_t) { ++count; });
  return count;
}

std::string nfc(std::string_view text) { return normalized(text, *sharedICU().nfc); }
std::string nfd(std::string_view text) { return normalized(text, *sharedICU().nfd); }
std::string nfkc(std::string_view text) { return normalized(text, *sharedICU().nfkc); }

bool canonicallyEquivalent(std::string_view a, std::string_view b) {
  // Equal bytes need no normalising. Different ill-formed bytes can still match below: "\xFF" and
  // "\xFE" both read as U+FFFD.
  if (a == b) return true;
  return nfd(a) == nfd(b);
}

std::string lowercased(std::string_view text) {
  return caseMapped(text, &u_strToLower, &lowercasedASCII);
}

std::string uppercased(std::string_view text) {
  return caseMapped(text, &u_strToUpper, &uppercasedASCII);
}

namespace {

// Wide and narrow compatibility forms replaced by what they decompose to; nothing else changes.
std::string widthFolded(std::string_view text) {
  const icu::Normalizer2& nfkd = *sharedICU().nfkd;
  std::string result;
  result.reserve(text.size());
  forEachScalar(text, [&](char32_t scalar) {
    const auto type = static_cast<UDecompositionType>(
        u_getIntPropertyValue(static_cast<UChar32>(scalar), UCHAR_DECOMPOSITION_TYPE));
    icu::UnicodeString decomposition;
    // The type test keeps other compatibility characters as they are: "Ａ" (U+FF21) is wide and
    // becomes "A", while the ligature "ﬁ" (U+FB01) is neither wide nor narrow and stays.
    if ((type == U_DT_WIDE || type == U_DT_NARROW) &&
        nfkd.getDecomposition(static_cast<UChar32>(scalar), decomposition)) {
      result += fromICU(decomposition);
      return;
    }
    appendUTF8(result, scalar);
  });
  return result;
}

std::string caseFolded(std::string_view text) {
  // The whole text is folded in place and may grow, as "ß" becomes "ss".
  icu::UnicodeString folded = toICU(text);
  folded.foldCase(U_FOLD_CASE_DEFAULT);
  return fromICU(folded);
}

std::string diacriticFolded(std::string_view text) {
  std::string bare;
  // Precomposed letters must be split first, or their marks could not be seen as separate scalars.
  const std::string decomposed = nfd(text);
  bare.reserve(decomposed.size());
  forEachScalar(decomposed, [&](char32_t scalar) {
    // Spacing and enclosing marks have other categories and are kept.
    if (u_charType(static_cast<UChar32>(scalar)) != U_NON_SPACING_MARK) appendUTF8(bare, scalar);
  });
  // Puts back together what the decomposition split but the filter kept, such as Hangul syllables.
  return nfc(bare);
}

}  // namespace

std::string folding(std::string_view text, FoldingOptions options) {
  // Ill-formed input is repaired even when no option is set.
  std::string folded = validText(text);
  // Width goes before diacritics: the half-width voiced mark U+FF9E becomes U+3099, a non-spacing
  // mark that the diacritic step can then remove. In the other order it would survive.
  if (options.widthInsensitive) folded = widthFolded(folded);
  if (options.caseInsensitive) folded = caseFolded(folded);
  if (options.diacriticInsensitive) folded = diacriticFolded(folded);
  return folded;
}

GeneralCategory generalCategory(char32_t scalar) {
  switch (u_charType(static_cast<UChar32>(scalar))) {
    case U_UPPERCASE_LETTER: return GeneralCategory::uppercaseLetter;
    case U_LOWERCASE_LETTER: return GeneralCategory::lowercaseLetter;
    case U_TITLECASE_LETTER: return GeneralCategory::titlecaseLetter;
    case U_MODIFIER_LETTER: return GeneralCategory::modifierLetter;
    case U_OTHER_LETTER: return GeneralCategory::otherLetter;
    case U_NON_SPACING_MARK: return GeneralCategory::nonspacingMark;
    case U_COMBINING_SPACING_MARK: return GeneralCategory::spacingMark;
    case U_ENCLOSING_MARK: return GeneralCategory::enclosingMark;
    case U_DECIMAL_DIGIT_NUMBER: return GeneralCategory::decimalNumber;
    case U_LETTER_NUMBER: return GeneralCategory::letterNumber;
    case U_OTHER_NUMBER: return GeneralCategory::otherNumber;
    case U_CONNECTOR_PUNCTUATION: return GeneralCategory::connectorPunctuation;
    case U_DASH_PUNCTUATION: return GeneralCategory::dashPunctuation;
    case U_START_PUNCTUATION: return GeneralCategory::openPunctuation;
    case U_END_PUNCTUATION: return GeneralCategory::closePunctuation;
    case U_INITIAL_PUNCTUATION: return GeneralCategory::initialPunctuation;
    case U_FINAL_PUNCTUATION: return GeneralCategory::finalPunctuation;
    case U_OTHER_PUNCTUATION: return GeneralCategory::otherPunctuation;
    case U_MATH_SYMBOL: return GeneralCategory::mathSymbol;
    case U_CURRENCY_SYMBOL: return GeneralCategory::currencySymbol;
    case U_MODIFIER_SYMBOL: return GeneralCategory::modifierSymbol;
    case U_OTHER_SYMBOL: return GeneralCategory::otherSymbol;
    case U_SPACE_SEPARATOR: return GeneralCategory::spaceSeparator;
    case U_LINE_SEPARATOR: return GeneralCategory::lineSeparator;
    case U_PARAGRAPH_SEPARATOR: return GeneralCategory::paragraphSeparator;
    case U_CONTROL_CHAR: return GeneralCategory::control;
    case U_FORMAT_CHAR: return GeneralCategory::format;
    case U_SURROGATE: return GeneralCategory::surrogate;
    case U_PRIVATE_USE_CHAR: return GeneralCategory::privateUse;
    // Unassigned code points (Cn) have no case of their own and end here.
    default: return GeneralCategory::unassigned;
  }
}

bool isWhiteSpace(char32_t scalar) { return u_isUWhiteSpace(static_cast<UChar32>(scalar)); }
// Tests the property and not the category, so it accepts more than Lu: "Ⓐ" (U+24B6) is uppercase
// here but an otherSymbol in generalCategory.
bool isUppercase(char32_t scalar) { return u_isUUppercase(static_cast<UChar32>(scalar)); }
bool isLowercase(char32_t scalar) { return u_isULowercase(static_cast<UChar32>(scalar)); }

bool contains(CharacterSet set, char32_t scalar) {
  // A mask with the single bit of the scalar's category, so one AND tests it against several
  // categories at once.
  const uint32_t category = U_GET_GC_MASK(static_cast<UChar32>(scalar));
  const bool newline = (scalar >= 0x0A && scalar <= 0x0D) || scalar == 0x85 || scalar == 0x2028 ||
                       scalar == 0x2029;
  // Tab is a control character (Cc), outside Zs, and so is named by itself.
  const bool whitespace = scalar == '\t' || (category & U_GC_ZS_MASK) != 0;
  switch (set) {
    case CharacterSet::whitespaces: return whitespace;
    case CharacterSet::newlines: return newline;
    case CharacterSet::whitespacesAndNewlines: return whitespace || newline;
    case CharacterSet::letters: return (category & (U_GC_L_MASK | U_GC_M_MASK)) != 0;
    case CharacterSet::decimalDigits: return (category & U_GC_ND_MASK) != 0;
    case CharacterSet::alphanumerics:
      return (category & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
    case CharacterSet::punctuationCharacters: return (category & U_GC_P_MASK) != 0;
    case CharacterSet::symbols: return (category & U_GC_S_MASK) != 0;
    case CharacterSet::controlCharacters: return (category & (U_GC_CC_MASK | U_GC_CF_MASK)) != 0;
  }
  // Reached only by a value that is none of the enumerators, since each case returns.
  return false;
}

std::string trimmingCharacters(std::string_view text, CharacterSet set) {
  const std::string valid = validText(text);
  const size_t length = valid.size();
  // Starting at `length` means that nothing is kept yet; no scalar can begin there, so the value
  // is free to use as a marker.
  size_t keptStart = length;
  size_t keptEnd = 0;
  size_t offset = 0;
  while (offset < length) {
    const size_t scalarStart = offset;
    const UChar32 scalar = nextScalar(valid, offset);
    // Works by scalar, not by character: a space followed by a combining mark loses the space and
    // keeps the mark.
    if (contains(set, static_cast<char32_t>(scalar))) continue;
    if (keptStart == length) keptStart = scalarStart;
    // Moves with every kept scalar, so members of the set between kept ones stay. For "  a b " the
    // start is 2 and the end goes to 3, then 5, which gives "a b".
    keptEnd = offset;
  }
  // Also covers empty text, where both are 0.
  if (keptStart == length) return {};
  return valid.substr(keptStart, keptEnd - keptStart);
}

}  // namespace platform::UnicodeText
