// SequenceMatcher finds where two token lists decoded from overlapping audio line up, so that the
// tokens of the overlap can be dropped or the lists spliced. The earlier list is the left
// (previous) one, the later the right (current) one. The searches are generic: a caller-supplied
// matcher(left element, right element) says whether two elements are the same token (callers
// compare ids and frames); it need be neither symmetric nor transitive. Every search is a pure
// function and may run on any thread.
#pragma once

#include <algorithm>
#include <optional>
#include <vector>

namespace sonarelle {

// A run of `length` matching elements from leftStartIndex in the left list and from
// rightStartIndex in the right list.
struct SequenceMatch {
  int leftStartIndex = 0;
  int rightStartIndex = 0;
  int length = 0;

  friend bool operator==(const SequenceMatch&, const SequenceMatch&) = default;
};

namespace SequenceMatcher {

// findSuffixPrefixMatch: the longest n, from min(previous count, maxOverlap, current count) down
// to 2, at which the last n previous elements match the first n current elements pairwise; gives
// (previous count − n, 0, n). An overlap of one element is never reported: with
// min(previous count, maxOverlap) or the current count below 2 there is no match.
template <typename Left, typename Right, typename Matcher>
std::optional<SequenceMatch> findSuffixPrefixMatch(const std::vector<Left>& previous,
                                                   const std::vector<Right>& current,
                                                   int maxOverlap, Matcher matcher) {
  const int n = static_cast<int>(previous.size());
  const int m = static_cast<int>(current.size());
  const int longest = std::min(n, maxOverlap);
  if (longest < 2 || m < 2) return std::nullopt;
  for (int k = std::min(longest, m); k >= 2; --k) {
    bool all = true;
    for (int i = 0; i < k && all; ++i) all = matcher(previous[n - k + i], current[i]);
    if (all) return SequenceMatch{n - k, 0, k};
  }
  return std::nullopt;
}

// findBoundedSubstringMatch: the longest run, of length n from min(current count,
// maxSearchLength) down to 2, that starts at j in the last maxSearchLength previous elements and
// at k among the first boundarySearchFrames current positions; the earliest j wins, then the
// earliest k. Gives (j, k, n). No match when either list has fewer than 2 elements, and none
// for a maxSearchLength below 2 or a negative boundarySearchFrames.
template <typename Left, typename Right, typename Matcher>
std::optional<SequenceMatch> findBoundedSubstringMatch(const std::vector<Left>& previous,
                                                       const std::vector<Right>& current,
                                                       int maxSearchLength,
                                                       int boundarySearchFrames, Matcher matcher) {
  const int n = static_cast<int>(previous.size());
  const int m = static_cast<int>(current.size());
  if (n < 2 || m < 2 || maxSearchLength < 2 || boundarySearchFrames < 0) return std::nullopt;
  const int windowStart = std::max(0, n - maxSearchLength);
  for (int length = std::min(m, maxSearchLength); length >= 2; --length) {
    const int rightStarts = std::min(m - length + 1, boundarySearchFrames);
    for (int i = windowStart; i <= n - length; ++i) {
      for (int j = 0; j < rightStarts; ++j) {
        bool all = true;
        for (int e = 0; e < length && all; ++e) all = matcher(previous[i + e], current[j + e]);
        if (all) return SequenceMatch{i, j, length};
      }
    }
  }
  return std::nullopt;
}

// findLongestCommonSubsequence: the matched pairs of a longest common subsequence, each a match
// of length 1, in ascending order; empty when no pair matches or either list is empty. The walk
// back from the end takes a pair the matcher accepts diagonally, else steps the left position
// back when the cell to the left holds less than the cell above, and the right position in
// every other case (ties included).
template <typename Left, typename Right, typename Matcher>
std::vector<SequenceMatch> findLongestCommonSubsequence(const std::vector<Left>& left,
                                                        const std::vector<Right>& right,
                                                        Matcher matcher) {
  const std::size_t n = left.size();
  const std::size_t m = right.size();
  if (n == 0 || m == 0) return {};
  const std::size_t width = m + 1;
  std::vector<int> table((n + 1) * width, 0);
  auto cell = [&](std::size_t i, std::size_t j) -> int& { return table[i * width + j]; };
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      cell(i, j) = matcher(left[i - 1], right[j - 1]) ? cell(i - 1, j - 1) + 1
                                                      : std::max(cell(i - 1, j), cell(i, j - 1));
    }
  }
  std::vector<SequenceMatch> matches;
  std::size_t i = n;
  std::size_t j = m;
  while (i > 0 && j > 0) {
    if (matcher(left[i - 1], right[j - 1])) {
      matches.push_back({static_cast<int>(i - 1), static_cast<int>(j - 1), 1});
      --i;
      --j;
    } else if (cell(i - 1, j) > cell(i, j - 1)) {
      --i;
    } else {
      --j;
    }
  }
  std::reverse(matches.begin(), matches.end());
  return matches;
}

}  // namespace SequenceMatcher
}  // namespace sonarelle
