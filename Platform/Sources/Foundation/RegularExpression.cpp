/*
 * Compiles a UTF-8 pattern with ICU and runs it over UTF-16 text, turning ICU's group positions
 * into location and length pairs. The constructor does the compiling and fixes the number of
 * capture groups; after that the object stays unchanged, and each search or replacement gets its
 * own matcher from matcherFor(). The UTF-8 search overloads convert the text and hand over to the
 * UTF-16 ones. A refused pattern is thrown as RegularExpressionError, a failed matcher or
 * replacement as a plain Error.
 */
#include "Foundation/RegularExpression.h"

#include <unicode/regex.h>
#include <unicode/uregex.h>
#include <unicode/utypes.h>


#include "Foundation/UnicodeText.h"

namespace platform {

namespace {

// Compile, matcher and replacement failures share this code, so a handler tells a bad pattern
// apart by the exception's type.
constexpr long kFormattingError = 2048;

// Translates bit by bit because the two sets of flags are numbered independently; bits outside
// Options are ignored.
uint32_t icuFlags(unsigned options) {
  uint32_t flags = 0;
  if (options & RegularExpression::caseInsensitive) flags |= UREGEX_CASE_INSENSITIVE;
  if (options & RegularExpression::allowCommentsAndWhitespace) flags |= UREGEX_COMMENTS;
  if (options & RegularExpression::ignoreMetacharacters) flags |= UREGEX_LITERAL;
  if (options & RegularExpression::dotMatchesLineSeparators) flags |= UREGEX_DOTALL;
  if (options & RegularExpression::anchorsMatchLines) flags |= UREGEX_MULTILINE;
  if (options & RegularExpression::useUnixLineSeparators) flags |= UREGEX_UNIX_LINES;
  if (options & RegularExpression::useUnicodeWordBoundaries) flags |= UREGEX_UWORD;
  return flags;
}

// A matcher per call keeps one compiled pattern usable from many threads: ICU's pattern is
// immutable, its matchers are not.
std::unique_ptr<icu::RegexMatcher> matcherFor(const icu::RegexPattern& pattern,
                                              const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  // The matcher refers to `text` and `pattern` without copying them, so both must outlive it.
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
  if (U_FAILURE(status)) {
    throw Error(kCocoaErrorDomain, kFormattingError,
                std::string("Regular expression matcher failed: ") + u_errorName(status));
  }
  return matcher;
}

// Needs a matcher whose last find() succeeded. The result has groups + 1 entries even when some
// groups took no part.
RegularExpression::Match currentMatch(icu::RegexMatcher& matcher, std::size_t groups) {
  RegularExpression::Match match;
  match.ranges.reserve(groups + 1);
  for (std::size_t group = 0; group <= groups; ++group) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t start = matcher.start(static_cast<int32_t>(group), status);
    int32_t end = matcher.end(static_cast<int32_t>(group), status);
    RegularExpression::Range range;
    // ICU reports -1 for a group that took no part, which leaves the range at npos. For
    // "a(b)?(c)?" on "xab" the ranges are {1, 2}, {2, 1} and {npos, 0}.
    if (U_SUCCESS(status) && start >= 0) {
      range.location = static_cast<std::size_t>(start);
      range.length = static_cast<std::size_t>(end - start);
    }
    match.ranges.push_back(range);
  }
  return match;
}

}  // namespace

// The base class is built before pattern_, so the message still reads `pattern` before it is moved
// away.
RegularExpressionError::RegularExpressionError(std::string pattern, std::string reason)
    : Error(kCocoaErrorDomain, kFormattingError,
            "The value \"" + pattern + "\" is invalid as a regular expression (" + reason + ")."),
      pattern_(std::move(pattern)) {}

std::shared_ptr<const Error> RegularExpressionError::clone() const {
  return std::make_shared<RegularExpressionError>(*this);
}

// Defined here so that the header needs no ICU includes.
struct RegularExpression::Compiled {
  std::unique_ptr<icu::RegexPattern> pattern;
};

RegularExpression::RegularExpression(std::string_view pattern, unsigned options)
    : pattern_(pattern), compiled_(std::make_unique<Compiled>()) {
  std::u16string units = UnicodeText::utf16(pattern);
  icu::UnicodeString source(units.data(), static_cast<int32_t>(units.size()));
  UParseError parseError{};
  UErrorCode status = U_ZERO_ERROR;
  compiled_->pattern.reset(icu::RegexPattern::compile(source, icuFlags(options), parseError, status));
  if (U_FAILURE(status) || !compiled_->pattern) {
    std::string reason = u_errorName(status);
    if (parseError.offset >= 0) reason += " at offset " + std::to_string(parseError.offset);
    throw RegularExpressionError(pattern_, reason);
  }
  status = U_ZERO_ERROR;
  // The group count belongs to a matcher in this API, so one is made without text just to ask.
  // "(a)(b)?" gives 2, hence three ranges per match.
  std::unique_ptr<icu::RegexMatcher> probe(compiled_->pattern->matcher(status));
  if (U_SUCCESS(status)) groupCount_ = static_cast<std::size_t>(probe->groupCount());
}

// Must stay in this file: destroying the unique_ptr needs the complete Compiled type.
RegularExpression::~RegularExpression() = default;

std::vector<RegularExpression::Match> RegularExpression::matches(std::u16string_view text) const {
  // A read-only alias: the matcher reads the caller's units in place.
  icu::UnicodeString source(false, text.data(), static_cast<int32_t>(text.size()));
  std::unique_ptr<icu::RegexMatcher> matcher = matcherFor(*compiled_->pattern, source);
  std::vector<Match> found;
  while (matcher->find()) found.push_back(currentMatch(*matcher, groupCount_));
  return found;
}

std::vector<RegularExpression::Match> RegularExpression::matches(std::string_view text) const {
  // The converted text is a temporary that lives until the call returns; the matches hold only
  // offsets, so nothing refers to it afterwards.
  return matches(std::u16string_view(UnicodeText::utf16(text)));
}

std::optional<RegularExpression::Match> RegularExpression::firstMatch(std::u16string_view text) const {
  icu::UnicodeString source(false, text.data(), static_cast<int32_t>(text.size()));
  std::unique_ptr<icu::RegexMatcher> matcher = matcherFor(*compiled_->pattern, source);
  if (!matcher->find()) return std::nullopt;
  return currentMatch(*matcher, groupCount_);
}

std::optional<RegularExpression::Match> RegularExpression::firstMatch(std::string_view text) const {
  return firstMatch(std::u16string_view(UnicodeText::utf16(text)));
}

std::string RegularExpression::replacingMatches(std::string_view text,
                                                std::string_view replacement) const {
  std::u16string units = UnicodeText::utf16(text);
  icu::UnicodeString source(false, units.data(), static_cast<int32_t>(units.size()));
  std::unique_ptr<icu::RegexMatcher> matcher = matcherFor(*compiled_->pattern, source);
  std::u16string replacementUnits = UnicodeText::utf16(replacement);
  icu::UnicodeString with(replacementUnits.data(), static_cast<int32_t>(replacementUnits.size()));
  UErrorCode status = U_ZERO_ERROR;
  // Replacing "(a)" in "banana" with "[$1]" gives "b[a]n[a]n[a]". A reference to a group the
  // pattern lacks sets a failure status.
  icu::UnicodeString result = matcher->replaceAll(with, status);
  if (U_FAILURE(status)) {
    throw Error(kCocoaErrorDomain, kFormattingError,
                std::string("Regular expression replacement failed: ") + u_errorName(status));
  }
  return UnicodeText::fromUTF16(std::u16string_view(result.getBuffer(), static_cast<size_t>(result.length())));
}

std::string RegularExpression::substring(std::u16string_view text, const Range& range) {
  // substr() throws for a start beyond the end, so that case is caught here; a length that runs
  // past the end is merely cut off.
  if (!range.found() || range.location > text.size()) return {};
  return UnicodeText::fromUTF16(text.substr(range.location, range.length));
}

}  // namespace platform
