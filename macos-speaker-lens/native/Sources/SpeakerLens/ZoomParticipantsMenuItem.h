// ZoomParticipantsMenuItem recognises the Zoom menu item that opens the participants panel, which
// the live source presses when a meeting is visible but its roster is not.
#pragma once

#include <optional>
#include <string>

namespace sablewick::ZoomParticipantsMenuItem {

// True for a menu item ("AXMenuItem") whose identifier is "onManageParticipants:", or whose
// command character is "u" in either case and whose title, trimmed and lower-cased, is
// "participants" or "manage participants".
bool matches(const std::optional<std::string>& role, const std::optional<std::string>& title,
             const std::optional<std::string>& identifier,
             const std::optional<std::string>& commandCharacter);

}  // namespace sablewick::ZoomParticipantsMenuItem
