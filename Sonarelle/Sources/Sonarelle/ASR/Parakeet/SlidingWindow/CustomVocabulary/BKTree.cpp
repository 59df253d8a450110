#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree.h"

#include <algorithm>

#include "Foundation/UnicodeText.h"
#include "Shared/StringUtils.h"

namespace sonarelle {

BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms) : termCount_(terms.size()) {
  nodes_.reserve(terms.size());
  // Inserting in list order, each term descending along its distance to every node it meets,
  // is the same tree as grouping the remaining terms by distance level by level.
  for (const CustomVocabularyTerm& term : terms) {
    Characters characters = learnCharacters(term.textLowercased());
    const std::size_t index = nodes_.size();
    if (index > 0) {
      std::size_t at = 0;
      while (true) {
        const int distance = StringUtils::levenshteinDistance(characters, nodes_[at].characters);
        auto& children = nodes_[at].children;
        const auto child = std::find_if(children.begin(), children.end(),
                                        [&](const auto& entry) { return entry.first == distance; });
        if (child == children.end()) {
          children.emplace_back(distance, index);
          break;
        }
        at = child->second;
      }
    }
    nodes_.push_back({term, term.textLowercased(), std::move(characters), {}});
  }
}

std::vector<BKTree::SearchResult> BKTree::search(std::string_view query, int maxDistance) const {
  std::vector<SearchResult> results;
  if (nodes_.empty()) return results;
  const Characters characters = charactersOf(platform::UnicodeText::lowercased(query));
  const long long radius = maxDistance;
  std::vector<std::size_t> stack{0};
  while (!stack.empty()) {
    const Node& node = nodes_[stack.back()];
    stack.pop_back();
    const int distance = StringUtils::levenshteinDistance(characters, node.characters);
    if (distance <= maxDistance) results.push_back({node.term, node.normalizedText, distance});
    // Triangle inequality: a subtree at key k holds texts at distance k from this node, so only
    // keys within the radius of this node's distance can hold matches.
    const long long low = std::max(0LL, distance - radius);
    const long long high = distance + radius;
    for (const auto& [key, child] : node.children) {
      if (key >= low && key <= high) stack.push_back(child);
    }
  }
  return results;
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
