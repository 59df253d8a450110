/*
 * Checks that normalizing a name trims it, collapses inner white space to single spaces and lowers
 * letters beyond ASCII too.
 */
#include <gtest/gtest.h>

#include "SpeakerLens/ParticipantName.h"

namespace sablewick {
namespace {

TEST(ParticipantNameTests, NormalizesWhiteSpaceAndLetterCase) {
  struct Case {
    const char* name;
    const char* normalized;
  };
  const Case cases[] = {
      {"Ada Lovelace", "ada lovelace"},
      {"  Ada \t\n LOVELACE  ", "ada lovelace"},
      // No-break space, ideographic space and line separator are white space too.
      {"Ada\u00a0Lovelace\u3000Byron\u2028", "ada lovelace byron"},
      {"\u00c9MILE Zola", "\u00e9mile zola"},
      {"", ""},
      {" \t ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParticipantName::normalize(c.name), c.normalized);
  }
  // Only the key is built from the normalized name; the display name keeps its outer and double
  // spaces as given.
  const auto participant = ParticipantName::participant(" Ada  Lovelace", true, false);
  EXPECT_EQ(participant.participantKey, "name:ada lovelace");
  EXPECT_EQ(participant.displayName, " Ada  Lovelace");
}

}  // namespace
}  // namespace sablewick
