// RegularExpression is a compiled ICU pattern matched over UTF-16 code units, as the platform's
// regular expressions are: match ranges are UTF-16 offsets into the searched text, so
// "(?!\S)", "\p{L}" and surrogate pairs behave exactly as on the platform. One compiled
// expression may be used from several threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/Error.h"

namespace platform {

// Thrown for a pattern that does not compile: Cocoa domain, code 2048, the ICU error named in
// the description.
class RegularExpressionError : public Error {
 public:
  RegularExpressionError(std::string pattern, std::string reason);
  const std::string& pattern() const { return pattern_; }
  std::shared_ptr<const Error> clone() const override;

 private:
  std::string pattern_;
};

class RegularExpression {
 public:
  // Options combine with |.
  enum Options : unsigned {
    none = 0,
    caseInsensitive = 1u << 0,
    allowCommentsAndWhitespace = 1u << 1,
    ignoreMetacharacters = 1u << 2,  // the pattern is a literal text
    dotMatchesLineSeparators = 1u << 3,
    anchorsMatchLines = 1u << 4,
    useUnixLineSeparators = 1u << 5,
    useUnicodeWordBoundaries = 1u << 6,
  };

  // A span of UTF-16 units; `location` is npos for a capture group that took no part.
  struct Range {
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    std::size_t location = npos;
    std::size_t length = 0;
    bool found() const { return location != npos; }
    bool operator==(const Range&) const = default;
  };

  // One match: range 0 is the whole match, range i the i-th capture group.
  struct Match {
    std::vector<Range> ranges;
    const Range& range(std::size_t group = 0) const { return ranges.at(group); }
    std::size_t numberOfRanges() const { return ranges.size(); }
  };

  // Compiles `pattern` (UTF-8). Throws RegularExpressionError when it does not compile.
  explicit RegularExpression(std::string_view pattern, unsigned options = none);
  ~RegularExpression();
  RegularExpression(const RegularExpression&) = delete;
  RegularExpression& operator=(const RegularExpression&) = delete;

  const std::string& pattern() const { return pattern_; }
  std::size_t numberOfCaptureGroups() const { return groupCount_; }

  // Every non-overlapping match in `text`, in order; an empty match moves the search on by one
  // code point.
  std::vector<Match> matches(std::u16string_view text) const;
  // The same over UTF-8 text; ranges are UTF-16 offsets into utf16(text).
  std::vector<Match> matches(std::string_view text) const;
  std::optional<Match> firstMatch(std::u16string_view text) const;
  std::optional<Match> firstMatch(std::string_view text) const;
  bool matchesAnywhere(std::string_view text) const { return firstMatch(text).has_value(); }

  // `text` with every match replaced by `replacement`, in which "$n" stands for group n and "\"
  // escapes the next character. Works on UTF-8 text.
  std::string replacingMatches(std::string_view text, std::string_view replacement) const;

  // The UTF-8 text of `range` within `text`; empty for a range that was not found.
  static std::string substring(std::u16string_view text, const Range& range);

 private:
  struct Compiled;
  std::string pattern_;
  std::size_t groupCount_ = 0;
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace platform
