// A JSON document read whole from a small file a model set ships (metadata, settings), for
// readers that walk it with nlohmann::json.
#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>

namespace sonarelle {

// readJsonDocumentFile reads `path` as Data::contentsOfRegularFile(path, limit) does (its errors
// pass through) and parses it. Text nesting deeper than jsonNestsWithin allows, or that does not
// parse, is platform::jsonReadCorruptError(). The document may be of any kind; callers check.
nlohmann::json readJsonDocumentFile(const std::filesystem::path& path, std::size_t limit);

}  // namespace sonarelle
