/*
 * Checks that setting, replacing and removing a variable of the process are visible to the next
 * read, with an empty value kept apart from an absent one.
 */
#include "Foundation/Environment.h"

#include <gtest/gtest.h>

namespace {

TEST(EnvironmentTests, AnEmptyValueIsPresentAndUnsetIsAbsent) {
  const std::string name = "SABLEWICK_FOUNDATION_TEST_VARIABLE";
  platform::setEnvironmentValue(name, "");
  EXPECT_EQ(platform::environmentValue(name), "");
  platform::setEnvironmentValue(name, "1");
  EXPECT_EQ(platform::environmentValue(name), "1");
  platform::unsetEnvironmentValue(name);
  EXPECT_EQ(platform::environmentValue(name), std::nullopt);
}

}  // namespace
