#include "ASR/Shared/TokenStreamJoin.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace sonarelle::TokenStreamJoin {

std::vector<int> merge(const std::vector<int>& prefix, const std::vector<int>& suffix,
                       int windowTokens, int minMatch, Rule rule) {
  if (prefix.empty()) return suffix;
  if (suffix.empty()) return prefix;
  const std::size_t window = static_cast<std::size_t>(std::max(windowTokens, 0));
  const std::size_t tailLength = std::min(window, prefix.size());
  const std::size_t headLength = std::min(window, suffix.size());
  const int* tail = prefix.data() + (prefix.size() - tailLength);
  const int* head = suffix.data();

  // row[j]: the common run ending just before tail[i] and head[j]; one row back is enough.
  std::vector<int> previous(headLength + 1, 0);
  std::vector<int> row(headLength + 1, 0);
  int bestLength = 0;
  std::size_t bestI = 0;  // just after the run in the tail
  std::size_t bestJ = 0;  // just after the run in the head
  for (std::size_t i = 1; i <= tailLength; ++i) {
    for (std::size_t j = 1; j <= headLength; ++j) {
      row[j] = tail[i - 1] == head[j - 1] ? previous[j - 1] + 1 : 0;
      // i only grows, so an equal run at a later i ends later in the tail; within one i the
      // first j stays under either rule.
      const bool longer = row[j] > bestLength;
      const bool laterInTail =
          rule == Rule::runKeptOnce && row[j] == bestLength && row[j] > 0 && i > bestI;
      if (longer || laterInTail) {
        bestLength = row[j];
        bestI = i;
        bestJ = j;
      }
    }
    std::swap(previous, row);
  }

  const std::size_t droppedFromTail = rule == Rule::runKeptOnce ? tailLength - bestI : 0;
  const bool joins = bestLength >= minMatch && bestLength > 0 &&
                     (rule == Rule::wholePrefix || droppedFromTail + bestJ <= window);
  const std::size_t kept = prefix.size() - (joins ? droppedFromTail : 0);
  const std::size_t from = joins ? bestJ : 0;
  std::vector<int> merged;
  merged.reserve(kept + suffix.size() - from);
  merged.insert(merged.end(), prefix.begin(), prefix.begin() + static_cast<std::ptrdiff_t>(kept));
  merged.insert(merged.end(), suffix.begin() + static_cast<std::ptrdiff_t>(from), suffix.end());
  return merged;
}

}  // namespace sonarelle::TokenStreamJoin
