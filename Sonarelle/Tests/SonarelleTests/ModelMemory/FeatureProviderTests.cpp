/*
 * Checks two feature providers that hand model inputs and outputs on by shared pointer. A provider
 * is built from a name-to-value map, from a named output of another provider through chain, or in
 * bulk from paired lists through batchProvider. Tests compare array pointers, since equal contents
 * would not show that nothing was copied.
 */
#include <gtest/gtest.h>

#include <functional>

#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLMultiArray.h"
#include "Shared/ZeroCopyDiarizerFeatureProvider.h"
#include "Shared/ZeroCopyFeatureProvider.h"

namespace {

using namespace sonarelle;
using platform::MLFeatureValue;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using Features = std::map<std::string, MLFeatureValue>;

// Each call makes a new array, so pointer identity alone tells the arrays apart; their contents
// are not looked at.
std::shared_ptr<MLMultiArray> array() { return MLMultiArray::make({2}, MLMultiArrayDataType::float32); }

// An absent feature comes back as null, so a missing name fails the pointer comparison and no
// empty optional is dereferenced.
std::shared_ptr<MLMultiArray> arrayOf(const platform::MLFeatureProvider& provider,
                                      const std::string& name) {
  auto value = provider.featureValue(name);
  return value ? value->multiArrayValue() : nullptr;
}

TEST(FeatureProviderTests, BothProvidersAnswerTheirFeaturesWithoutCopying) {
  // Wrapping both constructors in one function type returning the base class sends the two
  // providers through identical checks.
  const std::function<std::shared_ptr<platform::MLFeatureProvider>(Features)> makers[] = {
      [](Features f) { return std::make_shared<ZeroCopyDiarizerFeatureProvider>(std::move(f)); },
      [](Features f) { return std::make_shared<ZeroCopyFeatureProvider>(std::move(f)); },
  };
  for (const auto& make : makers) {
    auto x = array();
    auto provider = make({{"a", MLFeatureValue(x)}});
    EXPECT_EQ(provider->featureNames(), std::set<std::string>{"a"});
    EXPECT_EQ(arrayOf(*provider, "a"), x);
    EXPECT_FALSE(provider->featureValue("b").has_value());
  }
}

TEST(FeatureProviderTests, ChainingTakesOneModelsOutputAsTheNextModelsInput) {
  auto output = array();
  auto mask = array();
  auto other = array();
  platform::MLDictionaryFeatureProvider result({{"segments", MLFeatureValue(output)}});

  // The output "segments" is renamed to "mask", and the extra inputs deliberately contain a "mask"
  // of their own to force a clash.
  auto chained = ZeroCopyDiarizerFeatureProvider::chain(
      result, "segments", "mask", {{"mask", MLFeatureValue(mask)}, {"w", MLFeatureValue(other)}});
  // An assertion that ends the test, because the following lines dereference the pointer.
  ASSERT_NE(chained, nullptr);
  EXPECT_EQ(chained->featureNames(), (std::set<std::string>{"mask", "w"}));
  EXPECT_EQ(arrayOf(*chained, "mask"), output);  // the chained value wins over the additional one
  EXPECT_EQ(arrayOf(*chained, "w"), other);

  auto plain = ZeroCopyFeatureProvider::chain(result, "segments", "input");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->featureNames(), std::set<std::string>{"input"});
  EXPECT_EQ(arrayOf(*plain, "input"), output);

  // An output name the source lacks gives null and no exception, so callers must test the result
  // before using it.
  EXPECT_EQ(ZeroCopyDiarizerFeatureProvider::chain(result, "logits", "mask"), nullptr);
  EXPECT_EQ(ZeroCopyFeatureProvider::chain(result, "logits", "input"), nullptr);
}

TEST(FeatureProviderTests, BatchProviderPairsWaveformsWithMasksUpToTheShorterList) {
  const std::vector<std::shared_ptr<MLMultiArray>> waveforms = {array(), array(), array()};
  const std::vector<std::shared_ptr<MLMultiArray>> masks = {array(), array()};
  const auto batch = ZeroCopyDiarizerFeatureProvider::batchProvider(waveforms, masks);
  // Three waveforms and two masks give two providers; the third waveform is dropped without an
  // error. Stopping here on a wrong size also keeps masks[i] within its list.
  ASSERT_EQ(batch.size(), 2u);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(batch[i]->featureNames(), (std::set<std::string>{"mask", "waveform"}));
    EXPECT_EQ(arrayOf(*batch[i], "waveform"), waveforms[i]);
    EXPECT_EQ(arrayOf(*batch[i], "mask"), masks[i]);
  }
  EXPECT_TRUE(ZeroCopyDiarizerFeatureProvider::batchProvider({}, {}).empty());
}

}  // namespace
