// Builds the catalogue's file sets from string constants.
#pragma once

#include <initializer_list>
#include <set>
#include <string>
#include <string_view>

namespace sonarelle {

inline std::set<std::string> fileSet(std::initializer_list<std::string_view> files) {
  std::set<std::string> result;
  for (std::string_view file : files) result.emplace(file);
  return result;
}

// `base` with the members of `more` added.
inline std::set<std::string> unionOf(std::set<std::string> base,
                                     const std::set<std::string>& more) {
  base.insert(more.begin(), more.end());
  return base;
}

}  // namespace sonarelle
