/*
 * Checks that an argument list passes only when it is the program path plus one exactly matching
 * origin, and that the identity lists the expected origins. Calls with one argument use the
 * validator's default origins; calls with two pass their own list.
 */
#include "NativeMessagingCore/OriginValidator.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "NativeMessagingCore/NativeHostIdentity.h"
#include "TestExtension.h"

namespace sablewick {
namespace {

using testing::kTestAllowedOrigin;
using testing::kTestExtensionOrigin;

// Works on its own copy, and changes the scheme as well as the extension part.
std::string upperCased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), ::toupper);
  return text;
}

TEST(OriginValidatorTests, AllowsOnlyAConfiguredOriginAsTheOnlyArgument) {
  const std::string allowed = kTestAllowedOrigin;
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool allowed;
  };
  // The refused rows rule out looser matching: ignoring further arguments, folding letter case, or
  // accepting a prefix of an origin.
  const Case cases[] = {
      {"first allowed origin", {"host", allowed}, true},
      {"second allowed origin", {"host", kTestExtensionOrigin}, true},
      {"no arguments at all", {}, false},
      {"program path only", {"host"}, false},
      {"a further argument", {"host", allowed, "--parent-window=0"}, false},
      {"letter case differs", {"host", upperCased(allowed)}, false},
      {"trailing slash missing", {"host", allowed.substr(0, allowed.size() - 1)}, false},
      {"another extension", {"host", "chrome-extension://bbcdefghijklmnopabcdefghijklmnop/"}, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(OriginValidator::isAllowed(row.arguments), row.allowed);
  }
}

TEST(OriginValidatorTests, AllowsNothingWhenNoOriginIsConfigured) {
  // This origin passes by default, so an explicit list must replace the default rather than add to
  // it.
  EXPECT_FALSE(OriginValidator::isAllowed({"host", kTestAllowedOrigin}, {}));
  EXPECT_FALSE(OriginValidator::isAllowed({"host", ""}, {}));
}

TEST(OriginValidatorTests, IdentityListsTheConfiguredOriginsInOrder) {
  EXPECT_EQ(NativeHostIdentity::allowedOrigins(),
            (std::vector<std::string>{kTestAllowedOrigin, kTestExtensionOrigin}));
  // The single-origin accessor must agree with the first entry of the list.
  EXPECT_EQ(NativeHostIdentity::allowedOrigin(), kTestAllowedOrigin);
}

}  // namespace
}  // namespace sablewick
