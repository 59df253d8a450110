/*
 * Pins socketPath to known results, for a home path passed in and for one taken from HOME.
 */
#include "MeetNativeMessagingHost/MeetSpeakerSocket.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace sablewick {
namespace {

TEST(MeetSpeakerSocketTests, PathIsTheStartOfTheHomePathsSHA256) {
  EXPECT_EQ(socketPath("/home/ada"), "/tmp/sablewick-meet-speaker-cf2d52428457.sock");
  // 28 characters of prefix, 12 hexadecimal digits and 5 for ".sock" make 45.
  EXPECT_EQ(socketPath("/home/ada").size(), 45u);
  EXPECT_EQ(socketPath("/home/ada/"), socketPath("/home/ada"));
  EXPECT_EQ(socketPath("/"), "/tmp/sablewick-meet-speaker-8a5edab28263.sock");
}

TEST(MeetSpeakerSocketTests, PathFollowsHOME) {
  const char* previous = std::getenv("HOME");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = previous ? previous : "";
  ::setenv("HOME", "/home/ada", 1);
  const std::string path = socketPath();
  if (previous) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  EXPECT_EQ(path, "/tmp/sablewick-meet-speaker-cf2d52428457.sock");
}

}  // namespace
}  // namespace sablewick
