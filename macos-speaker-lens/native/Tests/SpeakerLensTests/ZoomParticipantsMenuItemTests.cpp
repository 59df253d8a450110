/*
 * Checks which accessibility menu items ZoomParticipantsMenuItem::matches accepts, with one table
 * row for each combination of role, title, identifier and command character.
 */
#include <gtest/gtest.h>

#include "SpeakerLens/ZoomParticipantsMenuItem.h"

namespace sablewick {
namespace {

TEST(ZoomParticipantsMenuItemTests, MatchesByIdentifierOrByTitleAndCommandCharacter) {
  using Text = std::optional<std::string>;
  struct Case {
    const char* name;
    Text role, title, identifier, commandCharacter;
    bool matches;
  };
  const Text none;
  // Every accepted row has the role AXMenuItem. The identifier is then enough alone, even beside
  // the title "Chat", while a title counts only together with the command character U in either
  // case. Surrounding spaces are tolerated, but "Participants list" with "u" is still refused.
  const Case cases[] = {
      {"identifier, any title", "AXMenuItem", "Chat", "onManageParticipants:", none, true},
      {"identifier, no title", "AXMenuItem", none, "onManageParticipants:", none, true},
      {"title with spaces, upper-case command", "AXMenuItem", "  PARTICIPANTS \n", none, "U", true},
      {"long title", "AXMenuItem", "Manage Participants", "other:", "u", true},
      {"title without command", "AXMenuItem", "Participants", none, none, false},
      {"title with another command", "AXMenuItem", "Participants", none, "p", false},
      {"command without title", "AXMenuItem", none, none, "u", false},
      {"other title", "AXMenuItem", "Participants list", none, "u", false},
      {"button with the identifier", "AXButton", "Participants", "onManageParticipants:", "u",
       false},
      {"no role", none, "Participants", "onManageParticipants:", "u", false},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure, since all rows share one expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ZoomParticipantsMenuItem::matches(c.role, c.title, c.identifier, c.commandCharacter),
              c.matches);
  }
}

}  // namespace
}  // namespace sablewick
