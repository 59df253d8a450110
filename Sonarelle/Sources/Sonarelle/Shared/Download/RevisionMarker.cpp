#include "Shared/Download/RevisionMarker.h"

#include <exception>

#include "Foundation/Data.h"
#include "Foundation/FileWriting.h"
#include "Foundation/UnicodeText.h"

namespace sonarelle::RevisionMarker {

namespace {

// A revision is a commit id or a branch or tag name; no real one comes near this.
constexpr std::size_t kMaxMarkerBytes = 4096;

}  // namespace

State state(const std::filesystem::path& folder, std::string_view revision) {
  platform::Data contents;
  try {
    contents = platform::Data::contentsOfRegularFile(folder / fileName, kMaxMarkerBytes);
  } catch (const std::exception&) {
    return State::absent;
  }
  if (!platform::UnicodeText::isValidUTF8(contents.view())) return State::different;
  const std::string trimmed = platform::UnicodeText::trimmingCharacters(
      contents.view(), platform::UnicodeText::CharacterSet::whitespacesAndNewlines);
  return trimmed == revision ? State::matching : State::different;
}

void write(const std::filesystem::path& folder, std::string_view revision) {
  std::string bytes(revision);
  bytes += '\n';
  platform::writeAtomically(folder / fileName, bytes);
}

}  // namespace sonarelle::RevisionMarker
