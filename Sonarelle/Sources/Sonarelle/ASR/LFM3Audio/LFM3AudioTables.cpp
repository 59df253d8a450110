/*
 * Maps a table file and returns it only if its length is exactly the expected one.
 */
#include "ASR/LFM3Audio/LFM3AudioTables.h"

#include <string>

#include "ASR/LFM3Audio/LFM3AudioError.h"
#include "Foundation/FileManager.h"

namespace sonarelle::LFM3AudioTables {

platform::Data mapped(const std::filesystem::path& file, std::int64_t expectedBytes) {
  const std::string name = file.filename().string();
  if (!platform::FileManager::fileExists(file)) throw LFM3AudioError::modelNotFound(name);
  platform::Data data = platform::Data::contentsOf(file, platform::Data::ReadingOptions::alwaysMapped);
  // Compared before anyone indexes the mapping: in a shorter file, row offsets would run past the
  // end. A longer file is refused as well.
  if (static_cast<std::int64_t>(data.size()) != expectedBytes) {
    throw LFM3AudioError::invalidModel(name + " is " + std::to_string(data.size()) +
                                       " bytes, expected " + std::to_string(expectedBytes));
  }
  return data;
}

}  // namespace sonarelle::LFM3AudioTables
