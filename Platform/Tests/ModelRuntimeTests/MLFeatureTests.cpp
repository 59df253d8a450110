/*
 * Tests that feature values and their providers hand back what was put into them. Arrays and
 * providers are compared by pointer, so a copy anywhere on the way would fail. Reading a value as
 * another kind is expected to give null or zero, not an exception.
 */
#include <gtest/gtest.h>

#include "ModelRuntime/MLArrayBatchProvider.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLFeatureValue.h"
#include "ModelRuntime/MLMultiArray.h"

namespace {

using namespace platform;

TEST(MLFeatureTests, MultiArrayValueSharesTheArray) {
  auto array = MLMultiArray::make({2}, MLMultiArrayDataType::float32);
  MLFeatureValue value(array);
  EXPECT_EQ(value.type(), MLFeatureType::multiArray);
  EXPECT_EQ(value.multiArrayValue(), array);
  // A write after wrapping is what the value holds: nothing was copied.
  (*array)[1] = 3.0;
  EXPECT_EQ((*value.multiArrayValue())[1], 3.0);
}

TEST(MLFeatureTests, OtherKindsAreNotMultiArrays) {
  struct Case {
    const char* name;
    MLFeatureValue value;
    MLFeatureType type;
  };
  const Case cases[] = {
      {"invalid", MLFeatureValue(), MLFeatureType::invalid},
      {"int64", MLFeatureValue::withInt64(5), MLFeatureType::int64},
      {"double", MLFeatureValue::withDouble(0.5), MLFeatureType::double_},
      {"string", MLFeatureValue::withString("x"), MLFeatureType::string},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.type(), c.type);
    // Holds for the invalid value too: a mismatch is answered with null.
    EXPECT_EQ(c.value.multiArrayValue(), nullptr);
  }
  EXPECT_EQ(cases[1].value.int64Value(), 5);
  EXPECT_EQ(cases[2].value.doubleValue(), 0.5);
  EXPECT_EQ(cases[3].value.stringValue(), "x");
  // A string read as an integer gives 0, even though it holds text.
  EXPECT_EQ(cases[3].value.int64Value(), 0);
}

TEST(MLFeatureTests, DictionaryProviderAnswersItsNamesOnly) {
  auto array = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
  MLDictionaryFeatureProvider provider(
      {{"b", MLFeatureValue(array)}, {"a", MLFeatureValue::withInt64(1)}});
  // The names come back as a set, so the order "b", "a" given above does not matter.
  EXPECT_EQ(provider.featureNames(), (std::set<std::string>{"a", "b"}));
  // Must be an ASSERT: the next check dereferences the optional.
  ASSERT_TRUE(provider.featureValue("b").has_value());
  EXPECT_EQ(provider.featureValue("b")->multiArrayValue(), array);
  EXPECT_FALSE(provider.featureValue("c").has_value());
}

TEST(MLFeatureTests, ArrayBatchProviderKeepsItsOrder) {
  // Both providers are empty, so only their addresses tell them apart in the order checks below.
  std::vector<std::shared_ptr<MLDictionaryFeatureProvider>> entries = {
      std::make_shared<MLDictionaryFeatureProvider>(std::map<std::string, MLFeatureValue>{}),
      std::make_shared<MLDictionaryFeatureProvider>(std::map<std::string, MLFeatureValue>{})};
  MLArrayBatchProvider batch(entries);
  ASSERT_EQ(batch.count(), 2);
  EXPECT_EQ(batch.features(0), entries[0]);
  EXPECT_EQ(batch.features(1), entries[1]);
}

}  // namespace
