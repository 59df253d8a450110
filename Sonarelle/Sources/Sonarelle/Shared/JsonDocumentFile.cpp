/*
 * Turns a size-limited file into a parsed document, reporting bad JSON as one platform error.
 */
#include "Shared/JsonDocumentFile.h"

#include "Foundation/Data.h"
#include "Foundation/JSONCoding.h"

namespace sonarelle {

nlohmann::json readJsonDocumentFile(const std::filesystem::path& path, std::size_t limit) {
  const platform::Data data = platform::Data::contentsOfRegularFile(path, limit);
  // Depth is checked on the raw text, before the parser sees it.
  if (!platform::jsonNestsWithin(data.view())) throw platform::jsonReadCorruptError();
  try {
    return nlohmann::json::parse(data.begin(), data.end());
  } catch (const nlohmann::json::exception&) {
    throw platform::jsonReadCorruptError();
  }
}

}  // namespace sonarelle
