// The LS-EEND tests assert on captured log records; the console copy of warnings would only
// clutter their output.
#include <gtest/gtest.h>

#include "Shared/AppLogger.h"

namespace {

class QuietConsole : public ::testing::Environment {
 public:
  void SetUp() override { sonarelle::AppLogger::setMirrorsToConsole(false); }
  void TearDown() override { sonarelle::AppLogger::setMirrorsToConsole(true); }
};

[[maybe_unused]] ::testing::Environment* const quietConsole =
    ::testing::AddGlobalTestEnvironment(new QuietConsole);

}  // namespace
