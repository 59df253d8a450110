// The forms decision model: byte encoding of requests, validation of models and outputs, and the
// selection by a double-precision softmax over the live options, on the builder-made model and
// on doubles.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <functional>
#include <thread>

#include "Concurrency/Task.h"
#include "Decision/ZevS1Forms/ZevS1FormsError.h"
#include "Decision/ZevS1Forms/ZevS1FormsInput.h"
#include "Decision/ZevS1Forms/ZevS1FormsManager.h"
#include "Decision/ZevS1Forms/ZevS1FormsOutput.h"
#include "Foundation/Error.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLMultiArray.h"
#include "ModelRuntimeTestSupport/ArrayFixtures.h"
#include "TemporaryDirectory.h"
#include "ThrownError.h"
#include "ZevS1FormsFixtures.h"

namespace sonarelle::testing {
namespace {

namespace fs = std::filesystem;
using Options = std::vector<std::string>;

std::vector<std::int32_t> slot(const ZevS1FormsInput& input, int index) {
  // The ids of all options lie in one flat array, 96 per option, so slot 31 covers elements 2976
  // to 3071.
  const auto begin = input.optionIds.begin() + index * 96;
  return std::vector<std::int32_t>(begin, begin + 96);
}

// `values` followed by zeros up to `size`.
std::vector<std::int32_t> padded(std::vector<std::int32_t> values, std::size_t size) {
  // resize() would also cut a longer list, so callers pass at most `size` values.
  values.resize(size, 0);
  return values;
}

TEST(ZevS1FormsInputTests, BytesBecomeIdsOneAboveTheirValue) {
  const ZevS1FormsInput input("a", {"yes", "no"});
  // 'a' is byte 97 and becomes 98. The shift by one keeps 0 free for padding, so even a zero byte
  // in a text differs from an unused position.
  EXPECT_EQ(input.contextIds, padded({98}, 224));
  EXPECT_EQ(slot(input, 0), padded({122, 102, 116}, 96));
  EXPECT_EQ(slot(input, 1), padded({111, 112}, 96));
  for (int i = 2; i < 32; ++i) EXPECT_EQ(slot(input, i), padded({}, 96)) << i;
  // The mask holds 1 for each option given, whatever its length, and 0 for the 30 unused slots.
  EXPECT_EQ(input.optionMask, padded({1, 1}, 32));
  EXPECT_FALSE(input.contextWasTruncated);
  EXPECT_TRUE(input.truncatedOptionIndices.empty());

  // Byte 255 is the highest id; a context of spaces is not empty.
  const ZevS1FormsInput high("   ", {"\xff", "\x01"});
  EXPECT_EQ(high.contextIds[2], 33);
  // The byte has to be read as unsigned: as a signed char 0xFF is -1, and adding one would give 0,
  // the padding id.
  EXPECT_EQ(slot(high, 0)[0], 256);
  EXPECT_EQ(slot(high, 1)[0], 2);
}

TEST(ZevS1FormsInputTests, LongTextsAreCutAtTheirByteLimits) {
  const std::string context224(224, 'c');
  // Context and first option fill their limits exactly and count as whole. Options 1 and 3, with
  // 97 and 200 bytes, are over 96 and are reported by index in ascending order.
  const ZevS1FormsInput exact(context224, {std::string(96, 'o'), std::string(97, 'p'), "q", std::string(200, 'r')});
  EXPECT_FALSE(exact.contextWasTruncated);
  EXPECT_EQ(exact.contextIds, std::vector<std::int32_t>(224, 'c' + 1));
  EXPECT_EQ(exact.truncatedOptionIndices, (std::vector<int>{1, 3}));
  EXPECT_EQ(slot(exact, 1), std::vector<std::int32_t>(96, 'p' + 1));

  // A single byte over the limit sets the flag, and the ids equal those of the uncut context
  // because the extra byte is dropped from the end.
  const ZevS1FormsInput longer(context224 + "d", {"x", "y"});
  EXPECT_TRUE(longer.contextWasTruncated);
  EXPECT_EQ(longer.contextIds, std::vector<std::int32_t>(224, 'c' + 1));

  // "é" is 0xC3 0xA9: the cut keeps its first byte alone.
  const ZevS1FormsInput split(std::string(223, 'c') + "\u00e9", {std::string(95, 'o') + "\u00e9", "y"});
  EXPECT_TRUE(split.contextWasTruncated);
  // The limit counts bytes and not characters. 223 letters leave one place, which takes 0xC3 as id
  // 196, and 0xA9 is lost.
  EXPECT_EQ(split.contextIds[223], 0xC3 + 1);
  EXPECT_EQ(slot(split, 0)[95], 0xC3 + 1);
  EXPECT_EQ(split.truncatedOptionIndices, (std::vector<int>{0}));
}

TEST(ZevS1FormsInputTests, BadRequestsFailInOrder) {
  struct Case {
    std::string name;
    std::string context;
    Options options;
    ZevS1FormsError expected;
    std::string description;
  };
  // The last case is wrong in two ways and pins the order: the context is checked before the
  // number of options. Option indices in errors start at 0, so the second option is reported as 1.
  const std::vector<Case> cases = {
      {"one option", "c", {"a"}, ZevS1FormsError::invalidOptionCount(1),
       "ZEV-S1-FORMS requires 2\u201332 options; received 1."},
      {"33 options", "c", Options(33, "a"), ZevS1FormsError::invalidOptionCount(33),
       "ZEV-S1-FORMS requires 2\u201332 options; received 33."},
      {"no options", "c", {}, ZevS1FormsError::invalidOptionCount(0),
       "ZEV-S1-FORMS requires 2\u201332 options; received 0."},
      {"empty second option", "c", {"x", ""}, ZevS1FormsError::emptyOption(1), "ZEV-S1-FORMS option 1 is empty."},
      {"first empty option wins", "c", {"x", "", ""}, ZevS1FormsError::emptyOption(1),
       "ZEV-S1-FORMS option 1 is empty."},
      {"empty context before the count", "", {"a"}, ZevS1FormsError::emptyContext(),
       "ZEV-S1-FORMS requires a nonempty context."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ZevS1FormsInput(c.context, c.options);
      ADD_FAILURE() << "no error";
    } catch (const ZevS1FormsError& error) {
      // Equality covers the kind of error and its payload, as the checks after the loop confirm,
      // so a wrong count or index fails here as well.
      EXPECT_TRUE(error == c.expected);
      EXPECT_EQ(error.errorDescription(), c.description);
    }
  }
  EXPECT_FALSE(ZevS1FormsError::emptyOption(1) == ZevS1FormsError::emptyOption(2));
  EXPECT_FALSE(ZevS1FormsError::invalidOutput("a") == ZevS1FormsError::invalidModel("a"));
  // 32 is the highest count allowed, and options with the same text are accepted.
  EXPECT_NO_THROW(ZevS1FormsInput("c", Options(32, "a")));
}

std::vector<float> slots(std::vector<float> live) {
  // Fills the unused slots with 0, which is what the contract asks of padded probabilities and is
  // harmless for padded logits.
  live.resize(32, 0.0f);
  return live;
}

TEST(ZevS1FormsOutputTests, SelectionIsTheDoubleSoftmaxOfTheLiveLogits) {
  // Options 0 and 1 tie at 2.0 and the lower index wins. The given probabilities favour option 2
  // with 0.7, so a choice made from them would be seen at once.
  const ZevS1FormsOutput tie(slots({2.0f, 2.0f, 1.0f}), slots({0.1f, 0.2f, 0.7f}), 3);
  EXPECT_EQ(tie.selectedIndex, 0);
  // The model's own probabilities are reported unchanged and take no part in the choice.
  EXPECT_EQ(tie.rawProbabilities, (std::vector<float>{0.1f, 0.2f, 0.7f}));
  EXPECT_EQ(tie.logits, (std::vector<float>{2.0f, 2.0f, 1.0f}));

  // Padded logits take no part either, even the largest.
  const std::vector<float> spread = {-80.5f, 3.25e-3f, 41.0f, 40.999f, -1e30f, 12.0f, 7.0e-8f};
  std::vector<float> logits = slots(spread);
  logits[20] = 1e30f;
  const ZevS1FormsOutput output(logits, slots(std::vector<float>(7, 1.0f / 7)), 7);
  // The expected values repeat the computation in double precision: subtract the largest live
  // logit so that the biggest term is exp(0) = 1, add up in index order, divide, and narrow to
  // float last. A different order of these steps could change the last bit.
  double maximum = -INFINITY;
  for (float l : spread) maximum = std::max(maximum, static_cast<double>(l));
  double sum = 0;
  for (float l : spread) sum += std::exp(static_cast<double>(l) - maximum);
  ASSERT_EQ(output.probabilities.size(), spread.size());
  for (std::size_t i = 0; i < spread.size(); ++i) {
    const auto expected = static_cast<float>(std::exp(static_cast<double>(spread[i]) - maximum) / sum);
    // Comparing bit patterns allows no rounding difference and would also tell 0 from -0.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(output.probabilities[i]), std::bit_cast<std::uint32_t>(expected)) << i;
  }
  // Options 2 and 3 are just 0.001 apart, and the larger one must still win.
  EXPECT_EQ(output.selectedIndex, 2);
}

TEST(ZevS1FormsOutputTests, OutputsOutsideTheContractAreRefused) {
  struct Case {
    std::string name;
    std::vector<float> logits;
    std::vector<float> probabilities;
    int count;
    std::string text;
  };
  std::vector<float> infinite = slots({1, 2});
  // The infinity sits in the last padded slot, so the check for finite values has to cover all 32
  // slots and not just the live ones.
  infinite[31] = -INFINITY;
  std::vector<float> massOnPadding = slots({0.5f, 0.5f});
  // 0.001 lies within [0, 1], so this case passes the range check and is stopped by the padding
  // check alone.
  massOnPadding[2] = 0.001f;
  // The order of the checks shows in the messages: a negative probability on a padded slot is
  // reported as out of range, not as mass on padding. The option count is checked along with the
  // sizes, which keeps it within the 32 slots.
  const std::vector<Case> cases = {
      {"31 logits", std::vector<float>(31, 0.0f), slots({}), 2, "Unexpected output size"},
      {"33 probabilities", slots({}), std::vector<float>(33, 0.0f), 2, "Unexpected output size"},
      {"one option", slots({}), slots({}), 1, "Unexpected output size"},
      {"33 options", slots({}), slots({}), 33, "Unexpected output size"},
      {"infinite padded logit", infinite, slots({0.5f, 0.5f}), 2, "Model outputs contain a nonfinite value"},
      {"NaN probability", slots({1, 2}), slots({NAN, 0.5f}), 2, "Model outputs contain a nonfinite value"},
      {"probability 1.5", slots({1, 2}), slots({1.5f, 0.5f}), 2, "Probabilities must be between zero and one"},
      {"negative padded probability", slots({1, 2}), slots({0.5f, 0.5f, -0.0001f}), 2,
       "Probabilities must be between zero and one"},
      {"padded mass", slots({1, 2}), massOnPadding, 2, "Padded options received probability mass"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(thrownDescription([&] { ZevS1FormsOutput(c.logits, c.probabilities, c.count); }),
              "Invalid ZEV-S1-FORMS output: " + c.text);
  }
  // Both ends of [0, 1] are allowed, and -0 is no mass.
  EXPECT_NO_THROW(ZevS1FormsOutput(slots({1, 2}), slots({0.0f, 1.0f, -0.0f}), 2));
}

class ZevS1FormsManagerTests : public ::testing::Test {
 protected:
  // Each call writes to a new path through `serial_`, so a test can load several variants without
  // one model overwriting another.
  std::shared_ptr<platform::MLModel> model(FormsVariant variant) {
    const fs::path path = folder / ("forms-" + std::to_string(serial_++) + ".mlmodelc");
    return platform::MLModel::load(writeFormsModel(path, variant));
  }

  platform::testing::TemporaryDirectory folder;

 private:
  int serial_ = 0;
};

TEST_F(ZevS1FormsManagerTests, TheOptionSharingMostBytesWithTheContextWins) {
  ZevS1FormsManager manager(model(FormsVariant::good));
  const std::string context = "the cat sat on the mat";
  // The byte matches by position are 4, 11, 0 and 7. "a" occurs in the context but not at position
  // 0, so it scores nothing.
  const Options options = {"the dog", "the cat sat", "a", "the cat"};
  const ZevS1FormsResult result = manager.score(context, options);
  EXPECT_EQ(result.selectedIndex, 1);
  EXPECT_EQ(result.selectedOption, "the cat sat");
  // The result must own its text and not refer to the caller's option, which may be gone by the
  // time the result is read.
  EXPECT_NE(result.selectedOption.data(), options[1].data());
  std::vector<float> logits;
  for (const std::string& option : options) logits.push_back(expectedFormsLogit(context, option));
  EXPECT_EQ(result.logits, logits);
  ASSERT_EQ(result.probabilities.size(), 4u);
  ASSERT_EQ(result.rawProbabilities.size(), 4u);
  // The model's softmax runs in single precision and the manager's in double, so they agree
  // closely but not to the bit.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(result.rawProbabilities[i], result.probabilities[i], 1e-6) << i;
  EXPECT_FALSE(result.contextWasTruncated);

  // Context and second option are cut to 224 and 96 bytes. The scores of 2 and 96 show that the
  // model received the cut texts.
  const ZevS1FormsResult cut = manager.score(std::string(300, 'z'), {"zz", std::string(100, 'z')});
  EXPECT_TRUE(cut.contextWasTruncated);
  EXPECT_EQ(cut.truncatedOptionIndices, (std::vector<int>{1}));
  EXPECT_EQ(cut.logits, (std::vector<float>{2.0f, 96.0f}));
  EXPECT_EQ(cut.selectedIndex, 1);
}

TEST_F(ZevS1FormsManagerTests, ModelsOutsideTheContractFailAtCreationOrScoring) {
  struct Case {
    FormsVariant variant;
    std::string creation;  // empty: created, then fails scoring with `scoring`
    std::string scoring;
  };
  const std::string model = "Invalid ZEV-S1-FORMS model: ";
  const std::string output = "Invalid ZEV-S1-FORMS output: ";
  // Faults visible in the model's description are refused at creation. Faults in the values cannot
  // be seen until a prediction has run, so those models are accepted first and fail in score().
  const std::vector<Case> cases = {
      {FormsVariant::paddedProbability, "", output + "Padded options received probability mass"},
      {FormsVariant::infinitePaddedLogit, "", output + "Model outputs contain a nonfinite value"},
      {FormsVariant::nanLogit, "", output + "Model outputs contain a nonfinite value"},
      {FormsVariant::probabilityAboveOne, "", output + "Probabilities must be between zero and one"},
      {FormsVariant::rankOneProbabilities, model + "Unexpected shape or type for probabilities", ""},
      {FormsVariant::float16Logits, model + "Unexpected shape or type for logits", ""},
      {FormsVariant::extraInput, model + "Unexpected input names", ""},
      {FormsVariant::missingInput, model + "Unexpected input names", ""},
      {FormsVariant::float32Mask, model + "Unexpected shape or type for option_mask", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.variant));
    // `this->` is needed because the local string `model` hides the fixture's method of the same
    // name.
    std::shared_ptr<platform::MLModel> loaded = this->model(c.variant);
    std::unique_ptr<ZevS1FormsManager> manager;
    // When the constructor throws, the assignment does not happen and `manager` stays null, which
    // is how the check below knows to skip scoring.
    EXPECT_EQ(thrownDescription([&] { manager = std::make_unique<ZevS1FormsManager>(loaded); }),
              c.creation.empty() ? "no error" : c.creation);
    if (manager) {
      EXPECT_EQ(thrownDescription([&] { manager->score("yes", {"yes", "no"}); }), c.scoring);
    }
  }
}

TEST_F(ZevS1FormsManagerTests, OutputsAreCheckedAndReadByLogicalIndexAtScoring) {
  // The description promises [1, 32]; the prediction brings [1, 31].
  ZevS1FormsManager shortLogits(scriptedFormsModel(std::vector<float>(31, 0.0f), slots({0.5f, 0.5f})));
  // The manager checks the shape of the returned array before it reads the values, so the message
  // names the output and not a general size error.
  EXPECT_EQ(thrownDescription([&] { shortLogits.score("c", {"a", "b"}); }),
            "Invalid ZEV-S1-FORMS output: logits must be float32 [1, 32]");
  ZevS1FormsManager shortProbabilities(scriptedFormsModel(slots({1, 2}), std::vector<float>(33, 0.0f)));
  EXPECT_EQ(thrownDescription([&] { shortProbabilities.score("c", {"a", "b"}); }),
            "Invalid ZEV-S1-FORMS output: probabilities must be float32 [1, 32]");

  // Outputs with every other element skipped are read through their strides.
  auto strided = std::make_shared<platform::MLModelDouble>(formsDescription());
  strided->setHandler([](const platform::MLModelDouble::Call&) {
    // With strides of 64 and 2, logical element [0, 2] lies at storage offset 4. A reader that
    // took the storage as contiguous would find 5.0 at index 4, outside the three live options.
    auto logits = platform::makeStridedArray({1, 32}, platform::MLMultiArrayDataType::float32, {64, 2});
    auto probabilities = platform::makeStridedArray({1, 32}, platform::MLMultiArrayDataType::float32, {64, 2});
    (*logits)[{0, 2}] = 5.0;
    (*probabilities)[{0, 2}] = 1.0;
    // The same misreading would put the probability of 1 on a padded slot, so the scoring would
    // fail instead of choosing option 2.
    return std::map<std::string, platform::MLFeatureValue>{{"logits", platform::MLFeatureValue(logits)},
                                                           {"probabilities", platform::MLFeatureValue(probabilities)}};
  });
  ZevS1FormsManager manager(strided);
  const ZevS1FormsResult result = manager.score("c", {"a", "b", "c"});
  EXPECT_EQ(result.selectedIndex, 2);
  EXPECT_EQ(result.logits, (std::vector<float>{0.0f, 0.0f, 5.0f}));
  EXPECT_EQ(result.rawProbabilities, (std::vector<float>{0.0f, 0.0f, 1.0f}));
}

TEST_F(ZevS1FormsManagerTests, ACancelledTaskRunsNoPrediction) {
  auto double_ = scriptedFormsModel(slots({1, 2}), slots({0.5f, 0.5f}));
  ZevS1FormsManager manager(double_);
  // Holds the task back until it has been cancelled. Without this gate the score could finish
  // before cancel() is called, and the test would pass or fail by timing.
  std::atomic<bool> cancelled{false};
  platform::Task task([&] {
    while (!cancelled) std::this_thread::yield();
    manager.score("c", {"a", "b"});
  });
  // cancel() has to come before the flag is set, so that the task is already cancelled when
  // score() begins.
  task.cancel();
  cancelled = true;
  EXPECT_THROW(task.value(), platform::CancellationError);
  EXPECT_EQ(double_->predictionCount(), 0);
  // Called outside the task, the same manager works as usual: the cancellation belongs to the task
  // and leaves no trace in the manager.
  EXPECT_EQ(manager.score("c", {"a", "b"}).selectedIndex, 1);
}

TEST_F(ZevS1FormsManagerTests, ConcurrentScoresEqualTheirSoloResults) {
  ZevS1FormsManager manager(model(FormsVariant::good));
  std::vector<std::pair<std::string, Options>> requests;
  for (int i = 0; i < 8; ++i) {
    // With n letters in the word the options score 1, n, n + 2 and 0, so the third wins each time
    // while the logits differ between requests. A mix-up between threads would therefore change
    // the numbers.
    const std::string word = std::string(static_cast<std::size_t>(i + 1), 'k');
    requests.push_back({word + " end", {"k", word, word + " e", "x"}});
  }
  std::vector<ZevS1FormsResult> solo;
  for (const auto& [context, options] : requests) solo.push_back(manager.score(context, options));
  // The outer vector has its full size before the threads start, and thread t appends just to
  // seen[t], so no lock is needed.
  std::vector<std::vector<ZevS1FormsResult>> seen(requests.size());
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < requests.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) seen[t].push_back(manager.score(requests[t].first, requests[t].second));
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t t = 0; t < requests.size(); ++t) {
    for (const ZevS1FormsResult& result : seen[t]) {
      EXPECT_EQ(result.selectedIndex, solo[t].selectedIndex);
      // Compared exactly: running alongside others must not change even the last bit of a result.
      EXPECT_EQ(result.probabilities, solo[t].probabilities);
      EXPECT_EQ(result.logits, solo[t].logits);
    }
  }
  // Ties the solo results to a known answer, as the comparisons above would also hold if both runs
  // were wrong alike. For "kkkk end" the scores are 1, 4, 6 and 0.
  EXPECT_EQ(solo[3].selectedIndex, 2);
}

}  // namespace
}  // namespace sonarelle::testing
