// The length policies of one inference pass: names, set algebra and the recovery order.
#include <gtest/gtest.h>

#include <vector>

#include "ASR/Parakeet/SlidingWindow/TDT/AsrManager.h"
#include "ASR/Parakeet/SlidingWindow/TDT/InferenceLengthPolicy.h"

namespace {

using sonarelle::InferenceLengthPolicy;
// Each constant is one bit, with raw values 1, 2 and 4 in this order, so the sets below can be
// checked as plain sums.
constexpr InferenceLengthPolicy kEncoderFull = InferenceLengthPolicy::encoderFull;
constexpr InferenceLengthPolicy kPreprocessorFull = InferenceLengthPolicy::preprocessorFull;
constexpr InferenceLengthPolicy kTrimmedTail = InferenceLengthPolicy::trimmedTail;

TEST(InferenceLengthPolicyTests, DescriptionNamesTheMembersInOrder) {
  // The names come in ascending bit order, joined by a plus sign: 5 is 1 + 4. Raw value 8 has none
  // of the three bits, so it reads like the empty set.
  const struct {
    std::int64_t rawValue;
    const char* description;
  } cases[] = {{0, "actual"},
               {1, "encoderFull"},
               {2, "preprocessorFull"},
               {4, "trimmedTail"},
               {5, "encoderFull+trimmedTail"},
               {6, "preprocessorFull+trimmedTail"},
               {7, "encoderFull+preprocessorFull+trimmedTail"},
               {8, "actual"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rawValue);
    EXPECT_EQ(InferenceLengthPolicy(c.rawValue).description(), c.description);
  }
}

TEST(InferenceLengthPolicyTests, SetAlgebra) {
  const InferenceLengthPolicy both{kEncoderFull, kTrimmedTail};
  EXPECT_EQ(both.rawValue(), 5);
  EXPECT_EQ(InferenceLengthPolicy{}.rawValue(), 0);
  EXPECT_TRUE(InferenceLengthPolicy{}.isEmpty());
  EXPECT_EQ(both.union_(kPreprocessorFull).rawValue(), 7);
  // The argument has raw value 6, so with `both` at 5 the intersection is 5 & 6 = 4 and the
  // symmetric difference is 5 ^ 6 = 3.
  EXPECT_EQ(both.intersection({kTrimmedTail, kPreprocessorFull}), kTrimmedTail);
  EXPECT_EQ(both.symmetricDifference({kTrimmedTail, kPreprocessorFull}).rawValue(), 3);
  EXPECT_EQ(both.subtracting(kEncoderFull), kTrimmedTail);
  EXPECT_TRUE(both.contains(kTrimmedTail));
  EXPECT_FALSE(both.contains(kPreprocessorFull));
  EXPECT_TRUE(kEncoderFull.isSubset(both));
  EXPECT_FALSE(both.isSubset(kEncoderFull));
  EXPECT_TRUE(both.isDisjoint(kPreprocessorFull));
  EXPECT_FALSE(both.isDisjoint(kTrimmedTail));

  InferenceLengthPolicy policy;
  // `insert` answers whether the set changed, so the same member gives true once and then false.
  EXPECT_TRUE(policy.insert(kEncoderFull));
  EXPECT_FALSE(policy.insert(kEncoderFull));
  EXPECT_EQ(policy.remove(both), kEncoderFull);  // what of it was present
  EXPECT_EQ(policy.remove(kTrimmedTail), std::nullopt);
  EXPECT_TRUE(policy.isEmpty());
}

TEST(InferenceLengthPolicyTests, RecoveryTriesFivePoliciesInOrder) {
  std::vector<std::int64_t> rawValues;
  for (InferenceLengthPolicy policy : sonarelle::AsrManager::emptyDecodeRecoveryPolicies()) {
    rawValues.push_back(policy.rawValue());
  }
  // The order counts: the three single policies come first, then the two pairs that add
  // trimmedTail (4 + 1 and 4 + 2). The empty policy, 3 and 7 are not tried.
  EXPECT_EQ(rawValues, (std::vector<std::int64_t>{1, 2, 4, 5, 6}));
}

}  // namespace
