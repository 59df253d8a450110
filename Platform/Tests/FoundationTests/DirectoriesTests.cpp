/*
 * Checks how the home, temporary, support and cache directories follow from environment variables.
 * The variables belong to the whole process, so the fixture saves them before each test and puts
 * them back afterwards, and the tests are free to set or clear them in between.
 */
#include "Foundation/Directories.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Foundation/Environment.h"

namespace {

// A variable that a test changes has to be listed here, or its old value is not restored.
const char* const kVariables[] = {"HOME", "TMPDIR", "XDG_DATA_HOME", "XDG_CACHE_HOME"};

// Restores the variables the test changes.
class DirectoriesTests : public ::testing::Test {
 protected:
  DirectoriesTests() {
    for (const char* name : kVariables) saved_.emplace_back(name, platform::environmentValue(name));
  }
  ~DirectoriesTests() override {
    for (const auto& [name, value] : saved_) {
      // No saved value means the variable was unset, which is not the same as empty, so it is
      // removed again.
      if (value) platform::setEnvironmentValue(name, *value);
      else platform::unsetEnvironmentValue(name);
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(DirectoriesTests, FollowTheEnvironmentAtEveryCall) {
  struct Case {
    const char* name;
    std::optional<std::string> home, tmpdir, dataHome, cacheHome;
    std::string expectedHome, expectedTemporary, expectedSupport, expectedCaches;
  };
  // An empty optional unsets the variable. Only absolute XDG values are used; data and cache
  // without a leading slash give the defaults below home, just as empty values do.
  const Case cases[] = {
      {"defaults below home", "/home/u", {}, {}, {}, "/home/u", "/tmp", "/home/u/.local/share",
       "/home/u/.cache"},
      {"variables set", "/home/u", "/scratch", "/data", "/cache", "/home/u", "/scratch", "/data",
       "/cache"},
      {"empty values count as unset", "/home/v", "", "", "", "/home/v", "/tmp",
       "/home/v/.local/share", "/home/v/.cache"},
      {"relative XDG values are ignored", "/home/w", {}, "data", "cache", "/home/w", "/tmp",
       "/home/w/.local/share", "/home/w/.cache"},
  };
  auto set = [](const char* name, const std::optional<std::string>& value) {
    if (value) platform::setEnvironmentValue(name, *value);
    else platform::unsetEnvironmentValue(name);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set("HOME", c.home);
    set("TMPDIR", c.tmpdir);
    set("XDG_DATA_HOME", c.dataHome);
    set("XDG_CACHE_HOME", c.cacheHome);
    EXPECT_EQ(platform::homeDirectory(), c.expectedHome);
    EXPECT_EQ(platform::temporaryDirectory(), c.expectedTemporary);
    EXPECT_EQ(platform::applicationSupportDirectory(), c.expectedSupport);
    EXPECT_EQ(platform::cachesDirectory(), c.expectedCaches);
  }
}

TEST_F(DirectoriesTests, HomeFallsBackToThePasswordDatabase) {
  platform::unsetEnvironmentValue("HOME");
  // Cleared as well, because a cache directory set there would hide the path derived from home.
  platform::unsetEnvironmentValue("XDG_CACHE_HOME");
  const struct passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(platform::homeDirectory(), entry->pw_dir);
  EXPECT_EQ(platform::cachesDirectory(), std::filesystem::path(entry->pw_dir) / ".cache");
}

}  // namespace
