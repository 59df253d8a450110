/*
 * Exercises the steps a TDT decoder takes around its joint model: bringing a decoder projection
 * into a {1, 640, 1} step, placing one encoder frame in the encoder step, running the joint,
 * reading its outputs and looking up a duration bin. The arrays are shared rather than passed back
 * and forth: the frame is written into the same array the input provider hands to the joint, and
 * the answer arrives in one-element arrays allocated beforehand. Scripted joints give known
 * answers or broken outputs, and refusals are compared by their full message, so a change of
 * wording fails here too.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ASR/Parakeet/AsrTypes.h"
#include "ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.h"
#include "ASR/Parakeet/SlidingWindow/TDT/Decoder/ReusableJointInputProvider.h"
#include "ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDurationMapping.h"
#include "ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtModelInference.h"
#include "EncoderOutputFixtures.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntimeTestSupport/ArrayFixtures.h"
#include "ModelRuntimeTestSupport/FaultInjectingModel.h"
#include "Shared/ANEMemoryUtils.h"
#include "Shared/MLMultiArrayOperations.h"
#include "TdtModelDoubles.h"
#include "ThrownError.h"

namespace {

using platform::MLFeatureValue;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using platform::valuesOf;
using sonarelle::ASRError;
using sonarelle::EncoderFrameView;
using sonarelle::ReusableJointInputProvider;
using sonarelle::TdtJointDecision;
using sonarelle::TdtModelInference;
using namespace sonarelle::testing;

// Arrays from this allocator can have padding between elements, so code that writes through their
// raw pointer has to use strides() and not assume a step of 1.
std::shared_ptr<MLMultiArray> aligned(std::vector<int> shape) {
  return sonarelle::ANEMemoryUtils::createAlignedArray(shape, MLMultiArrayDataType::float32, true);
}

// A projection with hidden value k = k + 0.5, laid out as `shape` with `strides`.
std::shared_ptr<MLMultiArray> projection(std::vector<int> shape, std::vector<int> strides) {
  // Indexing the array counts elements in row-major order and applies the strides itself, so the
  // same loop fills each layout. With strides {1920, 3, 1}, value k lands 3 * k floats into the
  // buffer.
  auto array = platform::makeStridedArray(shape, MLMultiArrayDataType::float32, strides);
  for (int k = 0; k < 640; ++k) (*array)[k] = k + 0.5;
  return array;
}

TEST(TdtModelInferenceTests, BothProjectionLayoutsPrepareTheSameDecoderStep) {
  std::vector<double> expected(640);
  for (int k = 0; k < 640; ++k) expected[static_cast<std::size_t>(k)] = k + 0.5;
  // The first two are dense and differ only in which axis holds the 640 values. The last two leave
  // gaps, at 3 * k and 2 * k, so a plain copy of 640 consecutive floats would pick up padding and
  // fail.
  const std::shared_ptr<MLMultiArray> sources[] = {
      projection({1, 640, 1}, {640, 1, 1}), projection({1, 1, 640}, {640, 640, 1}),
      projection({1, 640, 1}, {640 * 3, 3, 1}),  // padded rows
      projection({1, 1, 640}, {1280, 1280, 2}),  // every other element
  };
  for (const auto& source : sources) {
    SCOPED_TRACE(sonarelle::bracketedShape(source->shape()) + " strides " +
                 sonarelle::bracketedShape(source->strides()));
    const auto destination = aligned({1, 640, 1});
    // Pointer equality: a given destination is filled in place and returned, which lets a decoding
    // loop reuse one array for its steps.
    EXPECT_EQ(TdtModelInference::normalizeDecoderProjection(*source, destination), destination);
    EXPECT_EQ(valuesOf(*destination), expected);
    const auto fresh = TdtModelInference::normalizeDecoderProjection(*source);
    EXPECT_EQ(fresh->shape(), (std::vector<int>{1, 640, 1}));
    // Without a destination a new array is allocated, with 16 floats, or 64 bytes, from one hidden
    // value to the next.
    EXPECT_EQ(fresh->strides()[1], 16);  // aligned
    EXPECT_EQ(valuesOf(*fresh), expected);
  }
}

// Each case breaks one property and keeps the rest valid, so the message shows which check refused
// it. The first five spoil the source, the last two the destination.
TEST(TdtModelInferenceTests, RefusesProjectionsAndStepsOfAnotherShape) {
  const auto step = aligned({1, 640, 1});
  struct Case {
    const char* name;
    std::shared_ptr<MLMultiArray> source;
    std::shared_ptr<MLMultiArray> destination;
    std::string message;
  };
  // The destination message prints only the shape, so a Float16 step of the right shape is
  // reported as 1x640x1: there the element type is what does not match.
  const Case cases[] = {
      {"rank 1", MLMultiArray::make({640}, MLMultiArrayDataType::float32), step,
       "Invalid decoder projection rank: [640]"},
      {"batch 2", MLMultiArray::make({2, 640, 1}, MLMultiArrayDataType::float32), step,
       "Unsupported decoder batch dimension: 2"},
      {"Float16", MLMultiArray::make({1, 640, 1}, MLMultiArrayDataType::float16), step,
       "Unsupported decoder projection type: Float16"},
      {"no 640 axis", MLMultiArray::make({1, 639, 1}, MLMultiArrayDataType::float32), step,
       "Decoder projection hidden size mismatch: [1, 639, 1]"},
      {"two frames", MLMultiArray::make({1, 640, 2}, MLMultiArrayDataType::float32), step,
       "Decoder projection time axis must be 1: [1, 640, 2]"},
      {"step of two frames", MLMultiArray::make({1, 640, 1}, MLMultiArrayDataType::float32),
       MLMultiArray::make({1, 640, 2}, MLMultiArrayDataType::float32),
       "Prepared decoder step shape mismatch: 1x640x2"},
      {"Float16 step", MLMultiArray::make({1, 640, 1}, MLMultiArrayDataType::float32),
       MLMultiArray::make({1, 640, 1}, MLMultiArrayDataType::float16),
       "Prepared decoder step shape mismatch: 1x640x1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(thrownDescription(
                  [&] { TdtModelInference::normalizeDecoderProjection(*c.source, c.destination); }),
              "ASR processing failed: " + c.message);
  }
}

// One joint step over a frame-indexed encoder output: the joint sees frame 3.
class JointStep {
 public:
  // The encoder output has 6 frames of 16 values. The provider takes the two step arrays
  // themselves, so what is later written into them is what the joint reads.
  JointStep()
      : frames_(frameIndexedEncoderOutput({.frames = 6, .width = 16}), 6, 16),
        encoderStep_(aligned({1, 16, 1})),
        decoderStep_(aligned({1, 640, 1})),
        provider_(encoderStep_, decoderStep_) {}

  // Runs the joint on frame 3. The encoder step goes in as a raw pointer with the stride of its
  // hidden axis, because the frame is written straight into the padded array that provider_
  // already holds.
  TdtJointDecision run(platform::MLModel& joint, bool needsTopK) {
    return inference_.runJointPrepared(
        frames_, 3, joint, static_cast<float*>(encoderStep_->dataPointer()),
        encoderStep_->strides()[1], provider_, tokenId_, tokenProb_, duration_, needsTopK);
  }

  TdtModelInference inference_;
  EncoderFrameView frames_;
  // Members are initialised in declaration order, so both step arrays must stay above provider_,
  // which is built from them.
  std::shared_ptr<MLMultiArray> encoderStep_;
  std::shared_ptr<MLMultiArray> decoderStep_;
  ReusableJointInputProvider provider_;
  // The three one-element arrays below receive the joint's token, probability and duration bin. A
  // test can read them after run() to see that the outputs landed there.
  std::shared_ptr<MLMultiArray> tokenId_ =
      MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::int32);
  std::shared_ptr<MLMultiArray> tokenProb_ =
      MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::float32);
  std::shared_ptr<MLMultiArray> duration_ =
      MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::int32);
};

// A complete answer with a consistent top-k pair of three entries, led by the label itself. Tests
// spoil single outputs of it.
JointAnswer answerWithTopK() {
  return {.label = 7,
          .probability = 0.25f,
          .durationBin = 2,
          .topKIds = std::vector<int>{7, 8, 9},
          .topKLogits = std::vector<float>{3, 2, 1}};
}

TEST(TdtModelInferenceTests, JointStepWritesIntoItsBackingsAndReadsTopKOnlyWhenAsked) {
  ScriptedJoint joint([](const JointCall&) { return answerWithTopK(); });
  JointStep step;
  const TdtJointDecision plain = step.run(joint, false);
  EXPECT_EQ(plain, (TdtJointDecision{7, 0.25f, 2, std::nullopt, std::nullopt}));
  // One run makes one joint call, and the joint recognised frame 3 from the encoder step it was
  // given.
  EXPECT_EQ(joint.calls(), (std::vector<JointCall>{{3, 0}}));
  EXPECT_EQ((*step.encoderStep_)[1], 30.0);  // frame 3 landed in the encoder step
  EXPECT_EQ((*step.tokenId_)[0], 7.0);       // through the backings
  EXPECT_EQ((*step.duration_)[0], 2.0);
  // The prediction options hold the very array the step passed in, not one of equal content.
  EXPECT_EQ(step.inference_.predictionOptions->outputBackings.at("token_prob"), step.tokenProb_);

  // The same step runs again with the flag set, so the arrays and the provider have to stand
  // reuse.
  const TdtJointDecision withTopK = step.run(joint, true);
  EXPECT_EQ(withTopK.topKIds, (std::vector<int>{7, 8, 9}));
  EXPECT_EQ(withTopK.topKLogits, (std::vector<float>{3, 2, 1}));

  // A joint without top-k outputs is accepted even when they are wanted: both fields stay empty.
  // Only half a pair is an error, as the next test shows.
  ScriptedJoint withoutTopK([](const JointCall&) { return JointAnswer{.label = 1}; });
  const TdtJointDecision none = step.run(withoutTopK, true);
  EXPECT_FALSE(none.topKIds);
  EXPECT_FALSE(none.topKLogits);
}

TEST(TdtModelInferenceTests, JointStepRefusesBrokenOutputs) {
  struct Case {
    const char* name;
    JointOutputFault fault;
    std::string message;
  };
  // In the last case 65568 is the raw number of the Float32 element type, printed because the
  // check reports the type it found without naming it.
  const Case cases[] = {
      {"no token_id", JointOutputFault::missingTokenId, "Joint decision output missing token_id"},
      {"no token_prob", JointOutputFault::missingTokenProb,
       "Joint decision output missing token_prob"},
      {"no duration", JointOutputFault::missingDuration, "Joint decision output missing duration"},
      {"two durations", JointOutputFault::twoElementDuration,
       "Joint decision returned unexpected tensor shapes"},
      {"ids alone", JointOutputFault::topKIdsAlone,
       "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)"},
      {"unequal lengths", JointOutputFault::topKLengthMismatch,
       "Joint decision top-K length mismatch: 3 vs 2"},
      {"Float32 ids", JointOutputFault::float32TopKIds, "Expected Int32 for top_k_ids, got 65568"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh joint and step for each case keep one fault from reaching the next.
    ScriptedJoint joint([](const JointCall&) { return answerWithTopK(); });
    joint.setFault(c.fault);
    JointStep step;
    EXPECT_EQ(thrownDescription([&] { step.run(joint, true); }),
              "ASR processing failed: " + c.message);
  }
  // Presence is checked before counts: a missing output wins over a wrong count.
  auto twoDurations =
      std::make_shared<ScriptedJoint>([](const JointCall&) { return answerWithTopK(); });
  twoDurations->setFault(JointOutputFault::twoElementDuration);
  // Two faults at once: the inner joint returns two durations and the wrapper removes token_prob.
  // Only the order of the checks decides which message comes out.
  platform::FaultInjectingModel lacking(twoDurations);
  lacking.setOutputTransform(platform::removingFeature("token_prob"));
  JointStep step;
  EXPECT_EQ(thrownDescription([&] { step.run(lacking, false); }),
            "ASR processing failed: Joint decision output missing token_prob");
  // Without top-k wanted, broken top-k outputs are never read.
  ScriptedJoint brokenTopK([](const JointCall&) { return answerWithTopK(); });
  brokenTopK.setFault(JointOutputFault::topKIdsAlone);
  EXPECT_EQ(step.run(brokenTopK, false).token, 7);
}

TEST(TdtModelInferenceTests, ExtractionReadsThroughStridesAndChecksTheType) {
  // Row-major element (0, 1, 2) of the padded array sits at 8 + 2 * 2 = 12. In the transposed one
  // (0, r, c) sits at r + 2 * c, so reading its memory in order would give 0, 1.5, 0.5, 2, 1, 2.5
  // instead of the rising values expected below.
  auto padded = platform::makeStridedArray({1, 2, 3}, MLMultiArrayDataType::int32, {16, 8, 2});
  auto transposed = platform::makeStridedArray({1, 2, 3}, MLMultiArrayDataType::float32, {6, 1, 2});
  for (int i = 0; i < 6; ++i) {
    (*padded)[i] = i + 1;
    (*transposed)[i] = 0.5 * i;
  }
  const platform::MLDictionaryFeatureProvider output(
      {{"ids", MLFeatureValue(padded)}, {"logits", MLFeatureValue(transposed)}});
  EXPECT_EQ(TdtModelInference::extractInt32Array(output, "ids"),
            (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(TdtModelInference::extractFloat32Array(output, "logits"),
            (std::vector<float>{0, 0.5f, 1, 1.5f, 2, 2.5f}));
  // An absent feature gives an empty optional, while a present one of the wrong type throws. This
  // is what lets callers treat top-k outputs as optional.
  EXPECT_FALSE(TdtModelInference::extractInt32Array(output, "absent"));
  EXPECT_EQ(thrownDescription([&] { TdtModelInference::extractInt32Array(output, "logits"); }),
            "ASR processing failed: Expected Int32 for logits, got 65568");
  EXPECT_EQ(thrownDescription([&] { TdtModelInference::extractFloat32Array(output, "ids"); }),
            "ASR processing failed: Expected Float32 for ids, got 131104");
}

// The bin is an index into the table and the result is the entry there. The table 0 to 4 maps each
// bin to itself and cannot show the difference, so {0, 2, 4} is added, where bin 1 gives 2.
TEST(TdtModelInferenceTests, DurationBinsMapOnlyInsideTheBins) {
  const std::vector<int> bins{0, 1, 2, 3, 4};
  for (int bin = 0; bin < 5; ++bin)
    EXPECT_EQ(sonarelle::TdtDurationMapping::mapDurationBin(bin, bins), bin);
  EXPECT_EQ(sonarelle::TdtDurationMapping::mapDurationBin(1, {0, 2, 4}), 2);
  // Both neighbours of the valid range are refused rather than clamped: 5 is one past the last
  // index, -1 one before the first.
  EXPECT_EQ(thrownDescription([&] { sonarelle::TdtDurationMapping::mapDurationBin(5, bins); }),
            "ASR processing failed: Duration bin index out of range: 5");
  EXPECT_EQ(thrownDescription([&] { sonarelle::TdtDurationMapping::mapDurationBin(-1, bins); }),
            "ASR processing failed: Duration bin index out of range: -1");
}

TEST(TdtModelInferenceTests, JointInputProviderNamesItsTwoSteps) {
  const auto encoderStep = aligned({1, 16, 1});
  const auto decoderStep = aligned({1, 640, 1});
  const ReusableJointInputProvider provider(encoderStep, decoderStep);
  EXPECT_EQ(provider.featureNames(), (std::set<std::string>{"decoder_step", "encoder_step"}));
  // The provider returns the arrays it was built with, compared by pointer, so new contents reach
  // the model without a new provider.
  EXPECT_EQ(provider.featureValue("encoder_step")->multiArrayValue(), encoderStep);
  EXPECT_EQ(provider.featureValue("decoder_step")->multiArrayValue(), decoderStep);
  EXPECT_FALSE(provider.featureValue("targets"));
}

}  // namespace
