// UnicodeText holds the Unicode operations the system performs on UTF-8 text: characters as
// extended grapheme clusters, normalisation and canonical equivalence, case mapping, per-scalar
// categories and character sets, trimming, and conversions between UTF-8, UTF-16 and scalars.
//
// Text arguments are UTF-8. An ill-formed sequence in them reads as U+FFFD, one per maximal
// ill-formed subpart, exactly as decodingUTF8Lossy() turns it; every text returned is valid UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::UnicodeText {

// --- UTF-8, UTF-16 and scalars ---

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUTF8(std::string_view bytes);
// `bytes` with each maximal ill-formed subpart replaced by U+FFFD, so a character cut at the
// end becomes one U+FFFD and "\xC3" followed by "a" becomes U+FFFD "a".
std::string decodingUTF8Lossy(std::string_view bytes);

std::u32string unicodeScalars(std::string_view text);
// Surrogates and values past U+10FFFF become U+FFFD.
std::string fromUnicodeScalars(std::u32string_view scalars);

std::u16string utf16(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string fromUTF16(std::u16string_view units);
// The number of UTF-16 code units of `text`, the unit of platform text offsets and ranges.
size_t utf16Count(std::string_view text);

// --- Characters (extended grapheme clusters) ---

// The characters of `text` in order: a base with its combining marks, an emoji ZWJ sequence,
// a flag of two regional indicators and CR LF are each one character.
std::vector<std::string> characters(std::string_view text);
size_t characterCount(std::string_view text);

// --- Normalisation ---

std::string nfc(std::string_view text);
std::string nfd(std::string_view text);
std::string nfkc(std::string_view text);
// True when both texts have the same canonical decomposition, so precomposed "é" equals
// "e" followed by U+0301. This is how the platform compares texts and characters.
bool canonicallyEquivalent(std::string_view a, std::string_view b);

// --- Case mapping ---

// Full Unicode case mapping without locale, one scalar at a time: a mapping may change the
// length ("ß" upper-cases to "SS", "İ" lower-cases to "i" U+0307), and a capital sigma always
// lower-cases to "σ", word-final or not.
std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);

// --- Folding ---

// What folding() makes equal. Each option removes one kind of distinction and keeps the rest.
struct FoldingOptions {
  // Full Unicode case folding without locale ("Straße" and "STRASSE" fold alike).
  bool caseInsensitive = false;
  // Canonical decomposition, non-spacing marks (Mn) removed, recomposition: "Café" gives "Cafe",
  // "Å" gives "A"; letters that are not decomposable ("ø", "ł") stay.
  bool diacriticInsensitive = false;
  // Full-width and half-width forms become their ordinary forms ("ＡＢ１" gives "AB1").
  bool widthInsensitive = false;
};

// `text` folded with `options`; with no option set, `text` as it stands.
std::string folding(std::string_view text, FoldingOptions options);

// --- Scalar properties ---

// The Unicode general category of a scalar.
enum class GeneralCategory {
  uppercaseLetter,       // Lu
  lowercaseLetter,       // Ll
  titlecaseLetter,       // Lt
  modifierLetter,        // Lm
  otherLetter,           // Lo
  nonspacingMark,        // Mn
  spacingMark,           // Mc
  enclosingMark,         // Me
  decimalNumber,         // Nd
  letterNumber,          // Nl
  otherNumber,           // No
  connectorPunctuation,  // Pc
  dashPunctuation,       // Pd
  openPunctuation,       // Ps
  closePunctuation,      // Pe
  initialPunctuation,    // Pi
  finalPunctuation,      // Pf
  otherPunctuation,      // Po
  mathSymbol,            // Sm
  currencySymbol,        // Sc
  modifierSymbol,        // Sk
  otherSymbol,           // So
  spaceSeparator,        // Zs
  lineSeparator,         // Zl
  paragraphSeparator,    // Zp
  control,               // Cc
  format,                // Cf
  surrogate,             // Cs
  privateUse,            // Co
  unassigned,            // Cn
};

GeneralCategory generalCategory(char32_t scalar);
// The Unicode White_Space property: spaces, tab and every line break.
bool isWhiteSpace(char32_t scalar);
// The Unicode Uppercase and Lowercase properties.
bool isUppercase(char32_t scalar);
bool isLowercase(char32_t scalar);

// The platform's named sets of scalars.
enum class CharacterSet {
  whitespaces,             // tab and Zs
  newlines,                // LF, VT, FF, CR, U+0085, U+2028, U+2029
  whitespacesAndNewlines,  // the two above
  letters,                 // L*, M*
  decimalDigits,           // Nd
  alphanumerics,           // L*, M*, N*
  punctuationCharacters,   // P*
  symbols,                 // S*
  controlCharacters,       // Cc, Cf
};

bool contains(CharacterSet set, char32_t scalar);

// `text` without the scalars of `set` at either end.
std::string trimmingCharacters(std::string_view text, CharacterSet set);

}  // namespace platform::UnicodeText
