/*
 * Checks the identity string of a resolved surface, which joins five fields with "|", and that a
 * change of engine version or process alone gives a different identity.
 */
#include <gtest/gtest.h>

#include "SpeakerLens/ResolvedMeetingSurface.h"

namespace sablewick {
namespace {

ResolvedMeetingSurface chromeSurface() {
  ResolvedMeetingSurface surface;
  surface.adapter = MeetingSpeakerAdapter::meetChromium;
  surface.sourceBundleId = "com.google.Chrome.app.meet";
  surface.engineBundleId = "com.google.Chrome";
  surface.engineVersion = "131.0.6778.86";
  surface.processIdentifier = 4242;
  return surface;
}

TEST(ResolvedMeetingSurfaceTests, IdentityNamesAdapterBundlesVersionAndProcess) {
  EXPECT_EQ(chromeSurface().identity(),
            "meetChromium|com.google.Chrome.app.meet|com.google.Chrome|131.0.6778.86|4242");

  // An empty version keeps its place between the separators, giving "||", and a negative process
  // identifier is written as it is, so the number of fields stays the same.
  ResolvedMeetingSurface noEngine = chromeSurface();
  noEngine.engineVersion = "";
  noEngine.processIdentifier = -1;
  EXPECT_EQ(noEngine.identity(), "meetChromium|com.google.Chrome.app.meet|com.google.Chrome||-1");

  ResolvedMeetingSurface updated = chromeSurface();
  updated.engineVersion = "132.0";
  ResolvedMeetingSurface restarted = chromeSurface();
  restarted.processIdentifier = 4243;
  EXPECT_NE(updated.identity(), chromeSurface().identity());
  EXPECT_NE(restarted.identity(), chromeSurface().identity());
}

}  // namespace
}  // namespace sablewick
