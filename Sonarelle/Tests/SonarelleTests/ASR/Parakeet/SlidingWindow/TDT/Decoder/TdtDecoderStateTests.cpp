/*
 * Pins down how the decoder state owns its arrays: fresh ones are zeroed and aligned, plain copies
 * share them, deep copies duplicate them, and an update swaps in the model's output arrays.
 * Pointer comparisons tell sharing from copying, and element writes confirm it. Failed allocations
 * are checked on both the factory, which wraps the error, and the constructor, which does not. The
 * last test covers a separate helper that rewrites a configuration's blank id.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "ASR/Parakeet/AsrTypes.h"
#include "ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.h"
#include "ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV2.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLModelError.h"
#include "ModelRuntimeTestSupport/ArrayFixtures.h"
#include "Shared/ANEMemoryUtils.h"

namespace {

using platform::MLFeatureValue;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using platform::valuesOf;
using sonarelle::ASRConfig;
using sonarelle::ASRError;
using sonarelle::TdtConfig;
using sonarelle::TdtDecoderState;

// Gives each test an array whose contents are known, so one taken over by the state can be told
// from a zeroed one.
std::shared_ptr<MLMultiArray> filled(std::vector<int> shape, float value) {
  auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
  for (int i = 0; i < array->count(); ++i) (*array)[i] = value;
  return array;
}

TEST(TdtDecoderStateTests, FreshStateHoldsZeroedAlignedArraysAndNothingElse) {
  const TdtDecoderState state = TdtDecoderState::make(2);
  for (const auto& array : {state.hiddenState, state.cellState}) {
    EXPECT_EQ(array->shape(), (std::vector<int>{2, 1, 640}));
    EXPECT_EQ(array->dataType(), MLMultiArrayDataType::float32);
    // The address must be a multiple of 64 bytes.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array->dataPointer()) % 64, 0u);
    // Two layers of 1 × 640 make 1,280 elements.
    EXPECT_EQ(valuesOf(*array), std::vector<double>(1280, 0.0));
  }
  // Hidden and cell must not alias, or writing one would overwrite the other.
  EXPECT_NE(state.hiddenState, state.cellState);
  EXPECT_FALSE(state.lastToken);
  EXPECT_EQ(state.predictorOutput, nullptr);
  EXPECT_FALSE(state.timeJump);
  EXPECT_EQ(TdtDecoderState::make(1).hiddenState->shape(), (std::vector<int>{1, 1, 640}));
}

TEST(TdtDecoderStateTests, AnImpossibleLayerCountIsAnErrorNotAnAbort) {
  struct Case {
    int layers;
    std::string description;
  };
  // The first count asks for 2^28 × 640 floats of 4 bytes, about 687 GB per array, and fails in
  // the allocation. The second never gets that far, because the shape is rejected first.
  const Case cases[] = {
      {1 << 28,
       "ASR processing failed: Failed to allocate decoder state: Failed to allocate "
       "ANE-aligned memory."},
      {-1,
       "ASR processing failed: Failed to allocate decoder state: Cannot make multi-array: the "
       "shape has a negative dimension."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layers);
    try {
      // make turns either failure into a processingFailed error that carries the original
      // description at its end.
      TdtDecoderState::make(c.layers);
      ADD_FAILURE() << "made a state";
    } catch (const ASRError& error) {
      EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
      EXPECT_EQ(error.errorDescription(), c.description);
    }
  }
  // The initialiser passes the allocation's own error on.
  EXPECT_THROW(TdtDecoderState(1 << 28), sonarelle::ANEMemoryUtils::ANEMemoryError);
  EXPECT_THROW(TdtDecoderState(-1), platform::MLModelError);
}

TEST(TdtDecoderStateTests, CopiesShareArraysAndDeepCopiesDoNot) {
  TdtDecoderState state = TdtDecoderState::make(2);
  (*state.hiddenState)[5] = 1.5;
  (*state.cellState)[1279] = -2;
  state.lastToken = 42;
  state.timeJump = -3;
  state.predictorOutput = filled({1, 640, 1}, 0.5f);

  // Copying the struct copies the array pointers, so the write to element 6 through the original
  // is visible in the copy.
  const TdtDecoderState shallow = state;
  (*state.hiddenState)[6] = 7;
  EXPECT_EQ((*shallow.hiddenState)[6], 7.0);

  // The arrays are duplicated and the last token and time jump carried over, but the projection is
  // left out: it is null here although the source holds one.
  const TdtDecoderState deep = TdtDecoderState::deepCopy(state);
  EXPECT_NE(deep.hiddenState, state.hiddenState);
  EXPECT_NE(deep.cellState, state.cellState);
  EXPECT_EQ(valuesOf(*deep.hiddenState), valuesOf(*state.hiddenState));
  EXPECT_EQ(valuesOf(*deep.cellState), valuesOf(*state.cellState));
  EXPECT_EQ(deep.hiddenState->shape(), state.hiddenState->shape());
  EXPECT_EQ(deep.lastToken, 42);
  EXPECT_EQ(deep.timeJump, -3);
  EXPECT_EQ(deep.predictorOutput, nullptr);
  (*state.hiddenState)[5] = 0;
  // The source was just set to 0 at this element; the deep copy still has the 1.5 from before.
  EXPECT_EQ((*deep.hiddenState)[5], 1.5);
}

TEST(TdtDecoderStateTests, UpdateTakesTheOutputArraysItFinds) {
  TdtDecoderState state = TdtDecoderState::make(2);
  const auto cell = state.cellState;
  const auto hOut = filled({2, 1, 640}, 3);
  state.update(platform::MLDictionaryFeatureProvider(
      {{"h_out", MLFeatureValue(hOut)}, {"decoder", MLFeatureValue(filled({1, 640, 1}, 1))}}));
  // The output array itself is adopted, not its contents copied into the old one.
  EXPECT_EQ(state.hiddenState, hOut);
  EXPECT_EQ(state.cellState, cell);  // no "c_out": kept

  const auto cOut = filled({2, 1, 640}, 4);
  state.update(platform::MLDictionaryFeatureProvider({{"c_out", MLFeatureValue(cOut)}}));
  // This time "h_out" is absent, so the hidden array from the first update stays.
  EXPECT_EQ(state.hiddenState, hOut);
  EXPECT_EQ(state.cellState, cOut);
}

TEST(TdtDecoderStateTests, AdaptConfigForV2ChangesOnlyTheBlankId) {
  // Fields are set explicitly so that one lost while the configuration is rebuilt shows up in the
  // comparisons below.
  TdtConfig tdt;
  tdt.maxSymbolsPerStep = 3;
  tdt.durationBins = {0, 2, 4};
  const ASRConfig config(16000, tdt, 512, 3, false, 100, true, true, false, 0.75, false);
  const ASRConfig adapted = sonarelle::TdtDecoderV2::adaptConfigForV2(config);
  TdtConfig expected = tdt;
  expected.blankId = 1024;
  EXPECT_EQ(adapted.tdtConfig(), expected);
  EXPECT_EQ(adapted.sampleRate(), 16000);
  EXPECT_EQ(adapted.encoderHiddenSize(), 512);
  EXPECT_EQ(adapted.parallelChunkConcurrency(), 3);
  EXPECT_FALSE(adapted.streamingEnabled());
  EXPECT_EQ(adapted.streamingThreshold(), 100);
  EXPECT_EQ(adapted.melChunkContextOverride(), true);
  EXPECT_TRUE(adapted.dualDecodeArbitration());
  EXPECT_FALSE(adapted.seamGapRepair());
  EXPECT_EQ(adapted.seamGapRepairMinGapSeconds(), 0.75);
  EXPECT_FALSE(adapted.seamTimingRealignment());

  TdtConfig v2 = tdt;
  v2.blankId = 1024;
  // A configuration that already has blank id 1024 must come through with its decoder settings
  // unchanged.
  const ASRConfig already(16000, v2);
  EXPECT_EQ(sonarelle::TdtDecoderV2::adaptConfigForV2(already).tdtConfig(), v2);
}

}  // namespace
