// vocab.json texts for recogniser fixtures: token pieces by id in the array form or the object
// form keyed by decimal ids. Pieces must need no JSON escaping (no quote, backslash or control
// character). Header-only; link SonarelleAsrTestSupport.
#pragma once

#include <string>
#include <vector>

namespace sonarelle::testing {

inline std::string vocabularyArrayJson(const std::vector<std::string>& pieces) {
  std::string json = "[";
  for (std::size_t i = 0; i < pieces.size(); ++i) json += (i ? ",\"" : "\"") + pieces[i] + "\"";
  return json + "]";
}

inline std::string vocabularyObjectJson(const std::vector<std::string>& pieces) {
  std::string json = "{";
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    json += (i ? ",\"" : "\"") + std::to_string(i) + "\":\"" + pieces[i] + "\"";
  }
  return json + "}";
}

}  // namespace sonarelle::testing
