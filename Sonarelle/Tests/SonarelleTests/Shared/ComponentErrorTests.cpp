/*
 * Checks the error base template through a small derived class: the enum value serves as the code,
 * and a clone made through the base keeps the derived type.
 */
#include "Shared/ComponentError.h"

#include <gtest/gtest.h>

namespace {

class ProbeError : public sonarelle::ComponentError<ProbeError> {
 public:
  // The 7 tells the enumerator's value apart from its position, 1.
  enum class Kind { first, second = 7 };
  ProbeError(Kind kind, std::string message) : ComponentError("Probe.Error", kind, std::move(message)) {}
  std::string errorDescription() const override { return "Probe: " + message(); }
};

TEST(ComponentErrorTests, KindIsTheCodeAndTheCopyIsOfTheComponentsOwnType) {
  const ProbeError error(ProbeError::Kind::second, "detail");
  EXPECT_EQ(error.kind(), ProbeError::Kind::second);
  EXPECT_EQ(error.code(), 7);
  EXPECT_EQ(error.domain(), "Probe.Error");
  EXPECT_EQ(error.message(), "detail");

  const std::shared_ptr<const platform::Error> copy = error.clone();
  // Gives null if the clone had been cut down to a base type.
  const auto* probe = dynamic_cast<const ProbeError*>(copy.get());
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe->kind(), ProbeError::Kind::second);
  EXPECT_EQ(copy->errorDescription(), "Probe: detail");
  EXPECT_STREQ(copy->what(), "Probe: detail");
}

}  // namespace
