/*
 * Checks the description an error builds for itself, the link to an underlying error, and cloning
 * through the base class.
 */
#include "Foundation/Error.h"

#include <gtest/gtest.h>

namespace {

TEST(ErrorTests, DescribesItselfAndKeepsItsUnderlyingError) {
  auto inner = std::make_shared<platform::Error>(platform::kPOSIXErrorDomain, 2, "No such file");
  // With no message of its own, the error describes itself by domain and code, here
  // NSCocoaErrorDomain and 260.
  platform::Error outer(platform::kCocoaErrorDomain, platform::CocoaError::fileReadNoSuchFile, "",
                        inner);
  EXPECT_EQ(outer.errorDescription(),
            "The operation couldn\u2019t be completed. (NSCocoaErrorDomain error 260.)");
  EXPECT_STREQ(outer.what(), outer.errorDescription().c_str());
  ASSERT_NE(outer.underlyingError(), nullptr);
  EXPECT_EQ(outer.underlyingError()->code(), 2);
}

TEST(ErrorTests, CloneKeepsTheDynamicType) {
  platform::CancellationError cancelled;
  std::shared_ptr<const platform::Error> copy = cancelled.clone();
  // A clone that copied only the base part would fail this cast.
  EXPECT_NE(dynamic_cast<const platform::CancellationError*>(copy.get()), nullptr);
  EXPECT_EQ(copy->domain(), platform::kCancellationErrorDomain);
}

}  // namespace
