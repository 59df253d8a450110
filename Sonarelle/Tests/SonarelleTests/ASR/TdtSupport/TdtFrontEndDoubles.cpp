/*
 * Wraps a real encoder so that tests control when it appears to find speech, and supplies an
 * output conversion and a ladder loader. declaredLengths works out the lengths expected under a
 * policy; LengthGatedEncoder stores them at construction and compares each call against them.
 * Every call still runs the inner model, and a mismatch replaces only the reported encoder length.
 */
#include "TdtFrontEndDoubles.h"

#include <algorithm>
#include <map>
#include <utility>

#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLMultiArray.h"
#include "Shared/ANEMemoryUtils.h"
#include "Shared/MLModelOperations.h"
#include "TdtPlan.h"

namespace sonarelle::testing {

namespace {

using platform::MLFeatureValue;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

constexpr int kTrimmedTailSamples = 3200;
constexpr int kTrimmedLengthFloor = 32000;

platform::MLModelDescription withInputs(platform::MLModelDescription description,
                                        const std::vector<std::string>& inputs) {
  // An input that already has one of these names is replaced by the Int32 [1] description.
  for (const std::string& name : inputs) {
    platform::MLFeatureDescription feature;
    feature.name = name;
    feature.type = platform::MLFeatureType::multiArray;
    platform::MLMultiArrayConstraint constraint;
    constraint.shape = {1};
    constraint.dataType = MLMultiArrayDataType::int32;
    feature.multiArrayConstraint = constraint;
    description.inputDescriptionsByName.insert_or_assign(name, feature);
  }
  return description;
}

int firstValue(const platform::MLFeatureProvider& provider, const char* name) {
  const auto array = multiArrayFeature(provider, name);
  // A missing array gives −1, which matches no length computed from a non-negative sample count.
  return array ? static_cast<int>(std::as_const(*array)[0]) : -1;
}

}  // namespace

DeclaredLengths declaredLengths(InferenceLengthPolicy policy, int actualLength, int windowSamples) {
  int audioLength = actualLength;
  if (policy.contains(InferenceLengthPolicy::trimmedTail)) {
    // The floor applies before rounding down to whole encoder frames. At 1,280 samples per frame,
    // 100,000 becomes 96,800 and then 96,000, while 20,000 is raised to 32,000, beyond its actual
    // length.
    const int cut = std::max(actualLength - kTrimmedTailSamples, kTrimmedLengthFloor);
    audioLength = cut / kSamplesPerEncoderFrame * kSamplesPerEncoderFrame;
  }
  // This must follow the trimming, because the full window wins when both flags are set. The mel
  // length below then derives from the final value.
  if (policy.contains(InferenceLengthPolicy::preprocessorFull)) audioLength = windowSamples;
  const int melLength = policy.contains(InferenceLengthPolicy::encoderFull)
                            ? fixtureMelFrames(windowSamples)
                            : audioLength / kFixtureMelHop + 1;
  return {audioLength, melLength};
}

// The base class is initialised first, so `inner` is still valid when its description and
// configuration are read, and is moved only afterwards.
ExtraInputModel::ExtraInputModel(std::shared_ptr<platform::MLModel> inner,
                                 const std::vector<std::string>& inputs)
    : MLModel(withInputs(inner->modelDescription(), inputs), inner->configuration()),
      inner_(std::move(inner)) {}

std::shared_ptr<platform::MLFeatureProvider> ExtraInputModel::predict(
    const platform::MLFeatureProvider& input, platform::MLState* state,
    const platform::MLPredictionOptions& options) {
  return state ? inner_->prediction(input, *state, options) : inner_->prediction(input, options);
}

// The accepted lengths assume the default window of 240,000 samples.
LengthGatedEncoder::LengthGatedEncoder(std::shared_ptr<platform::MLModel> inner,
                                       InferenceLengthPolicy policy, int actualLength)
    : ExtraInputModel(std::move(inner), {"audio_length"}),
      accepted_(declaredLengths(policy, actualLength)) {
  if (!policy.contains(InferenceLengthPolicy::trimmedTail)) return;
  // The policy is trimmedTail alone here, since a combined one could return the full window as its
  // audio length. For 100,000 samples the range is 96,000 / 160 = 600 up to 625. For 20,000 it is
  // 200 to 125, so no frame is checked.
  silentFirst_ = declaredLengths(InferenceLengthPolicy::trimmedTail, actualLength).audioLength /
                 kFixtureMelHop;
  silentEnd_ = (actualLength + kFixtureMelHop - 1) / kFixtureMelHop;
}

std::vector<DeclaredLengths> LengthGatedEncoder::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::shared_ptr<platform::MLFeatureProvider> LengthGatedEncoder::predict(
    const platform::MLFeatureProvider& input, platform::MLState* state,
    const platform::MLPredictionOptions& options) {
  const DeclaredLengths declared{firstValue(input, "audio_length"), firstValue(input, "mel_length")};
  {
    // The lock covers only the recording, so concurrent predictions do not wait for each other's
    // model run. Calls are recorded whether or not they fit.
    std::lock_guard lock(mutex_);
    calls_.push_back(declared);
  }
  auto output = ExtraInputModel::predict(input, state, options);
  bool fits = declared == accepted_;
  // Without a mel in the input, the lengths alone decide.
  if (const auto mel = multiArrayFeature(input, "mel"); fits && mel) {
    for (int frame = silentFirst_; frame < silentEnd_ && fits; ++frame) {
      fits = std::as_const(*mel)[{0, 0, frame}] == 0;
    }
  }
  if (fits) return output;
  std::map<std::string, MLFeatureValue> features;
  // The features are copied into a new map, so the encoder's values still come through and only
  // encoder_length is overridden.
  for (const std::string& name : output->featureNames()) features.emplace(name, *output->featureValue(name));
  auto oneFrame = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
  (*oneFrame)[0] = 1;
  features.insert_or_assign("encoder_length", MLFeatureValue(oneFrame));
  return std::make_shared<platform::MLDictionaryFeatureProvider>(std::move(features));
}

platform::FaultInjectingModel::OutputTransform float16Mel() {
  return platform::transformingArrays([](const MLMultiArray& array) -> std::shared_ptr<MLMultiArray> {
    // The Int32 mel_length takes this path, as it has neither the rank nor the type.
    if (array.shape().size() != 3 || array.dataType() != MLMultiArrayDataType::float32) return nullptr;
    return ANEMemoryUtils::convertToFloat16(array);
  });
}

std::vector<EncoderLadderFunction> loadEncoderLadder(const std::filesystem::path& path,
                                                     const std::vector<LadderRung>& rungs) {
  std::vector<EncoderLadderFunction> ladder;
  for (const LadderRung& rung : rungs) {
    platform::MLModelConfiguration configuration;
    configuration.computeUnits = platform::MLComputeUnits::cpuOnly;
    // The same program is loaded once per rung, in the given order. The rung's seconds and
    // melFrames are passed on without being compared with the loaded function.
    configuration.functionName = rung.functionName;
    ladder.push_back({rung.seconds, rung.melFrames, platform::MLModel::load(path, configuration)});
  }
  return ladder;
}

}  // namespace sonarelle::testing
