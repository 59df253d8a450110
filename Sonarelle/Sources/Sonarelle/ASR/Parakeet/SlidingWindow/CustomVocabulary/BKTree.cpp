#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "Foundation/UnicodeText.h"
#include "Shared/StringUtils.h"

namespace sonarelle {

namespace {

// The edit distance from one fixed text to others, by the bit-parallel method of Myers (in
// Hyyrö's form): a column of up to 64 cells of the table per character of the other text. The
// masks (one per character id, bit i set where the pattern holds that character) are the
// caller's, all zero before, and zero again once this goes.
class PatternDistance {
 public:
  static constexpr std::size_t kMaxLength = 64;

  // Precondition: pattern.size() ≤ kMaxLength and every id ≥ 0 of it below masks.size().
  PatternDistance(std::span<const std::int32_t> pattern, std::vector<std::uint64_t>& masks)
      : pattern_(pattern), masks_(masks) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      if (pattern[i] >= 0) masks_[static_cast<std::size_t>(pattern[i])] |= std::uint64_t{1} << i;
    }
  }
  ~PatternDistance() {
    for (const std::int32_t id : pattern_) {
      if (id >= 0) masks_[static_cast<std::size_t>(id)] = 0;
    }
  }
  PatternDistance(const PatternDistance&) = delete;
  PatternDistance& operator=(const PatternDistance&) = delete;

  // Precondition: every id of `text` is below masks.size().
  int to(std::span<const std::int32_t> text) const {
    const std::size_t length = pattern_.size();
    if (length == 0) return static_cast<int>(text.size());
    const std::uint64_t last = std::uint64_t{1} << (length - 1);
    std::uint64_t plus = ~std::uint64_t{0};  // vertical differences of +1
    std::uint64_t minus = 0;                 // vertical differences of -1
    int distance = static_cast<int>(length);
    for (const std::int32_t id : text) {
      const std::uint64_t equal = masks_[static_cast<std::size_t>(id)];
      const std::uint64_t xv = equal | minus;
      const std::uint64_t xh = (((equal & plus) + plus) ^ plus) | equal;
      std::uint64_t horizontalPlus = minus | ~(xh | plus);
      std::uint64_t horizontalMinus = plus & xh;
      if (horizontalPlus & last) {
        ++distance;
      } else if (horizontalMinus & last) {
        --distance;
      }
      // The top row of the table grows by one per character.
      horizontalPlus = (horizontalPlus << 1) | 1;
      horizontalMinus <<= 1;
      plus = horizontalMinus | ~(xv | horizontalPlus);
      minus = horizontalPlus & xv;
    }
    return distance;
  }

 private:
  std::span<const std::int32_t> pattern_;
  std::vector<std::uint64_t>& masks_;
};

int plainDistance(std::span<const std::int32_t> a, std::span<const std::int32_t> b) {
  return StringUtils::levenshteinDistance(std::vector<std::int32_t>(a.begin(), a.end()),
                                          std::vector<std::int32_t>(b.begin(), b.end()));
}

}  // namespace

BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms) {
  terms_.reserve(terms.size());
  normalizedTexts_.reserve(terms.size());
  characterStart_.push_back(0);
  // Inserting in list order, each term descending along its distance to every node it meets,
  // gives the tree that grouping the remaining terms by distance level by level gives.
  std::vector<std::vector<std::pair<std::int32_t, std::uint32_t>>> children;
  std::vector<std::uint64_t> masks;
  for (const CustomVocabularyTerm& term : terms) {
    const Characters characters = learnCharacters(term.textLowercased());
    masks.resize(characterIds_.size(), 0);
    const auto index = static_cast<std::uint32_t>(terms_.size());
    if (index > 0) {
      std::optional<PatternDistance> pattern;
      if (characters.size() <= PatternDistance::kMaxLength) pattern.emplace(characters, masks);
      std::size_t at = 0;
      while (true) {
        const std::span<const std::int32_t> other = charactersOfNode(at);
        const int distance = pattern ? pattern->to(other) : plainDistance(characters, other);
        auto& edges = children[at];
        const auto child = std::find_if(edges.begin(), edges.end(),
                                        [&](const auto& edge) { return edge.first == distance; });
        if (child == edges.end()) {
          edges.emplace_back(distance, index);
          break;
        }
        at = child->second;
      }
    }
    terms_.push_back(term);
    normalizedTexts_.push_back(term.textLowercased());
    characters_.insert(characters_.end(), characters.begin(), characters.end());
    characterStart_.push_back(characters_.size());
    children.emplace_back();
  }
  childStart_.push_back(0);
  for (const auto& edges : children) {
    for (const auto& [key, node] : edges) {
      childKeys_.push_back(key);
      childNodes_.push_back(node);
    }
    childStart_.push_back(childKeys_.size());
  }
}

std::vector<BKTree::SearchResult> BKTree::search(std::string_view query, int maxDistance) const {
  std::vector<SearchResult> results;
  if (terms_.empty()) return results;
  const Characters characters = charactersOf(platform::UnicodeText::lowercased(query));
  std::vector<std::uint64_t> masks;
  std::optional<PatternDistance> pattern;
  if (characters.size() <= PatternDistance::kMaxLength) {
    masks.assign(characterIds_.size(), 0);
    pattern.emplace(characters, masks);
  }
  const long long radius = maxDistance;
  std::vector<std::uint32_t> stack{0};
  while (!stack.empty()) {
    const std::uint32_t node = stack.back();
    stack.pop_back();
    const std::span<const std::int32_t> text = charactersOfNode(node);
    const int distance = pattern ? pattern->to(text) : plainDistance(characters, text);
    if (distance <= maxDistance)
      results.push_back({terms_[node], normalizedTexts_[node], distance});
    // Triangle inequality: a subtree at key k holds texts at distance k from this node, so only
    // keys within the radius of this node's distance can hold matches.
    const long long low = std::max(0LL, distance - radius);
    const long long high = distance + radius;
    for (std::size_t edge = childStart_[node]; edge < childStart_[node + 1]; ++edge) {
      if (childKeys_[edge] >= low && childKeys_[edge] <= high) stack.push_back(childNodes_[edge]);
    }
  }
  return results;
}

std::span<const std::int32_t> BKTree::charactersOfNode(std::size_t node) const {
  return std::span<const std::int32_t>(characters_.data() + characterStart_[node],
                                       characterStart_[node + 1] - characterStart_[node]);
}

BKTree::Characters BKTree::learnCharacters(std::string_view text) {
  Characters ids;
  for (const std::string& character : StringUtils::comparableCharacters(text)) {
    const auto entry =
        characterIds_.try_emplace(character, static_cast<std::int32_t>(characterIds_.size())).first;
    ids.push_back(entry->second);
  }
  return ids;
}

BKTree::Characters BKTree::charactersOf(std::string_view text) const {
  Characters ids;
  // Characters no term holds get negative ids, distinct among themselves.
  std::unordered_map<std::string, std::int32_t> unseen;
  for (const std::string& character : StringUtils::comparableCharacters(text)) {
    if (const auto known = characterIds_.find(character); known != characterIds_.end()) {
      ids.push_back(known->second);
      continue;
    }
    const auto entry =
        unseen.try_emplace(character, -static_cast<std::int32_t>(unseen.size()) - 1).first;
    ids.push_back(entry->second);
  }
  return ids;
}

}  // namespace sonarelle
