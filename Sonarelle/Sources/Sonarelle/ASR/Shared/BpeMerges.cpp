/*
 * Settles the form once, from the whole array, then converts element by element with the matching
 * helper. A malformed element keeps its slot as an empty entry so later ranks don't shift, while a
 * wrong type anywhere rejects the whole list.
 */
#include "ASR/Shared/BpeMerges.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>

namespace sonarelle::BpeMerges {

namespace {

using nlohmann::json;

std::optional<Merge> splitLine(std::string_view line) {
  const std::size_t begin = line.find_first_not_of(' ');
  if (begin == std::string_view::npos) return std::nullopt;
  const std::size_t space = line.find(' ', begin);
  if (space == std::string_view::npos) return std::nullopt;
  // For " a b c", begin is 1 and space is 2, giving "a" and "b c"; "a " leaves nothing on the
  // right and gives no merge.
  const std::string_view right = line.substr(space + 1);
  if (right.empty()) return std::nullopt;
  return Merge{std::string(line.substr(begin, space - begin)), std::string(right)};
}

std::optional<Merge> pairOf(const json& entry) {
  if (entry.size() != 2) return std::nullopt;
  Merge merge{entry[0].get<std::string>(), entry[1].get<std::string>()};
  if (merge.first.empty() || merge.second.empty()) return std::nullopt;
  return merge;
}

bool isStringArray(const json& entry) {
  return entry.is_array() && std::all_of(entry.begin(), entry.end(), [](const json& part) { return part.is_string(); });
}

}  // namespace

std::optional<std::vector<std::optional<Merge>>> read(const json& merges) {
  if (!merges.is_array()) return std::nullopt;
  // An empty array passes this test too, so it yields an empty list rather than nothing.
  const bool lines = std::all_of(merges.begin(), merges.end(), [](const json& entry) { return entry.is_string(); });
  if (!lines && !std::all_of(merges.begin(), merges.end(), isStringArray)) return std::nullopt;
  std::vector<std::optional<Merge>> entries;
  entries.reserve(merges.size());
  for (const json& entry : merges) {
    entries.push_back(lines ? splitLine(entry.get_ref<const std::string&>()) : pairOf(entry));
  }
  return entries;
}

}  // namespace sonarelle::BpeMerges
