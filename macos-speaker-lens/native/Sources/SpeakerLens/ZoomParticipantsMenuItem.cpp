/*
 * Decides from four optional attributes, accepting the identifier by itself and otherwise
 * requiring shortcut and title together.
 */
#include "SpeakerLens/ZoomParticipantsMenuItem.h"

#include "Foundation/UnicodeText.h"
#include "SpeakerLens/CharacterText.h"

namespace sablewick::ZoomParticipantsMenuItem {

bool matches(const std::optional<std::string>& role, const std::optional<std::string>& title,
             const std::optional<std::string>& identifier,
             const std::optional<std::string>& commandCharacter) {
  if (role != "AXMenuItem") return false;
  // Needs neither title nor shortcut, so it works whatever language the menu is shown in.
  if (identifier == "onManageParticipants:") return true;
  if (!commandCharacter || platform::UnicodeText::lowercased(*commandCharacter) != "u") {
    return false;
  }
  // The shortcut alone does not suffice, as another item could carry it.
  if (!title) return false;
  const std::string name = platform::UnicodeText::lowercased(CharacterText::trimmed(*title));
  return name == "participants" || name == "manage participants";
}

}  // namespace sablewick::ZoomParticipantsMenuItem
