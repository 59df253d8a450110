/*
 * Checks that a synthetic source reports itself trusted and serves its fixture's windows as one
 * surface, built from the first requested target. An empty request gives no surface at all.
 */
#include <gtest/gtest.h>

#include "SpeakerLens/SyntheticWindowSource.h"

namespace sablewick {
namespace {

TEST(SyntheticWindowSourceTests, ServesTheFixtureForTheFirstTargetOnly) {
  SyntheticWindowSource source(
      SyntheticFixture::decode(R"({"windows":[{"title":"One"},{"title":"Two"}]})"));
  const MeetingSpeakerTarget teams{MeetingSpeakerAdapter::teams,
                                   "com.microsoft.teams2",
                                   "com.microsoft.teams2",
                                   {"25.1", "25.2"}};
  const MeetingSpeakerTarget zoom{MeetingSpeakerAdapter::zoom, "us.zoom.xos", "us.zoom.xos", {}};

  const auto resolution = source.resolve({teams, zoom});
  EXPECT_TRUE(resolution.accessibilityTrusted);
  ASSERT_EQ(resolution.surfaces.size(), 1u);
  // Of the target's two versions only the first, 25.1, enters the identity.
  EXPECT_EQ(resolution.surfaces[0]->identity(),
            "teams|com.microsoft.teams2|com.microsoft.teams2|25.1|1");
  ASSERT_EQ(resolution.surfaces[0]->windows.size(), 2u);
  EXPECT_EQ(resolution.surfaces[0]->windows[1]->axTitle(), "Two");

  // The zoom target lists no versions, so the engine version falls back to "unknown".
  EXPECT_EQ(source.resolve({zoom}).surfaces[0]->engineVersion, "unknown");

  const auto none = source.resolve({});
  EXPECT_TRUE(none.accessibilityTrusted);
  EXPECT_TRUE(none.surfaces.empty());
}

}  // namespace
}  // namespace sablewick
