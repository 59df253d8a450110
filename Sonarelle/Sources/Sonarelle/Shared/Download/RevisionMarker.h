// RevisionMarker is the file ".sonarelle-revision" inside a repository folder that names the hub
// revision the folder was downloaded at. Its content is the revision and one line feed; when read
// it is trimmed of white space and line ends and compared exactly, letter case included.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace sonarelle::RevisionMarker {

inline constexpr std::string_view fileName = ".sonarelle-revision";

enum class State {
  absent,     // no marker can be read: none, not a regular file, or over 4,096 bytes
  matching,   // it names the revision
  different,  // it names another revision, or is not UTF-8
};

// The marker of `folder` compared with `revision`.
State state(const std::filesystem::path& folder, std::string_view revision);

// Writes `revision` and a line feed atomically as the marker of `folder`. Throws FileError.
void write(const std::filesystem::path& folder, std::string_view revision);

}  // namespace sonarelle::RevisionMarker
