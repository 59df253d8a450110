/*
 * Checks UUID text in both directions: random values must print as upper-case version 4 text, and
 * parsing must take lower-case hex digits yet reject near misses of the 36-character hyphenated
 * form.
 */
#include "Foundation/UUID.h"

#include <gtest/gtest.h>

namespace {

TEST(UUIDTests, RandomIdsAreUpperCaseCanonicalVersion4) {
  const std::string text = platform::UUID::random().uuidString();
  ASSERT_EQ(text.size(), 36u);
  for (size_t i = 0; i < text.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(text[i], '-');
    } else {
      EXPECT_NE(std::string_view("0123456789ABCDEF").find(text[i]), std::string_view::npos);
    }
  }
  // Index 14 opens the third group and holds the version digit. Index 19 opens the fourth, whose
  // top two bits are the variant 10, which leaves 8, 9, A or B.
  EXPECT_EQ(text[14], '4');
  EXPECT_NE(std::string_view("89AB").find(text[19]), std::string_view::npos);
  EXPECT_NE(platform::UUID::random(), platform::UUID::random());
}

TEST(UUIDTests, ParsesTheCanonicalFormOnly) {
  std::optional<platform::UUID> parsed =
      platform::UUID::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_EQ(parsed->bytes()[0], 0xE6);

  // Only the first two have the wrong length; the others are 36 characters long, so a length check
  // alone would let them through.
  for (const char* bad : {"", "E621E1F8-C36C-495A-93FC-0C247A3E6E5", "E621E1F8C36C-495A-93FC-0C247A3E6E5F0",
                          "E621E1F8-C36C-495A-93FC-0C247A3E6E5G", "{E621E1F8-C36C-495A-93FC-0C247A3E6E}",
                          "E621E1F8-C36C-495A-93FC0-C247A3E6E5F"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(platform::UUID::fromString(bad).has_value());
  }
}

}  // namespace
