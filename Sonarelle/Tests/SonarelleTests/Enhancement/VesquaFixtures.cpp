/*
 * Builds small models whose output can be computed by hand, and wraps a model so that a test can
 * hold its predictions. The written graph subtracts the reference, joins the result to the 256
 * samples carried in from the previous call, and passes the newest 256 on as state. GatedModel
 * logs each call before it waits at the gate and logs the output once the inner model has
 * answered. Its log, counter and gate share one mutex and one condition variable.
 */
#include "VesquaFixtures.h"

#include <random>

#include "ModelRuntime/Builder/ModelBuilder.h"
#include "ModelRuntime/MLFeatureProvider.h"
#include "ModelRuntime/MLMultiArray.h"
#include "Shared/MLModelOperations.h"
#include "TemporaryDirectory.h"

namespace sonarelle::testing {

namespace {

using platform::mil::BuilderValue;
using platform::mil::DataType;
using platform::mil::ModelBuilder;
using platform::mil::ModelFunctionBuilder;

constexpr int kDelay = 256;

// Takes the samples from `begin` up to but not including `end` from the single row of `x`.
BuilderValue columns(ModelFunctionBuilder& f, BuilderValue x, int begin, int end) {
  return f.op("slice_by_index", {{"x", x}, {"begin", f.ints({0, begin})}, {"end", f.ints({1, end})}});
}

}  // namespace

std::filesystem::path writeVesquaModel(const std::filesystem::path& path, int samplesPerCall,
                                       VesquaFixtureVariant variant) {
  using V = VesquaFixtureVariant;
  // The mic4000 variant ignores samplesPerCall.
  const int block = variant == V::mic4000 ? 4000 : samplesPerCall;
  ModelBuilder builder;
  auto& f = builder.function();
  auto mic = f.input("mic", DataType::fp32, {1, block});
  BuilderValue signal = mic;
  if (variant != V::noReference) {
    auto ref = f.input("ref", DataType::fp32, {1, block});
    signal = f.op("sub", {{"x", mic}, {"y", ref}});
  }
  BuilderValue enhanced = signal;
  if (variant != V::noState) {
    auto buffer = f.input("in_buf", DataType::fp32, {1, kDelay});
    auto count = f.input("in_count", DataType::fp32, {1});
    // The joined row holds the old 256 samples and then the new block. With a block of 4096 it has
    // 4352 columns: 0 to 4095 become "enhanced" and 4096 to 4351 become "out_buf", so each sample
    // comes out 256 later.
    auto joined = f.op("concat", {{"values", std::vector<BuilderValue>{buffer, signal}}, {"axis", f.scalar(1)}});
    enhanced = columns(f, joined, 0, block);
    f.output(columns(f, joined, block, block + kDelay), "out_buf");
    f.output(f.op("add", {{"x", count}, {"y", f.scalar(1.0f)}}), "out_count");
  }
  // Nothing reads this input and no output matches it, which is the whole point of the variant.
  if (variant == V::unpairedState) f.input("in_x", DataType::fp32, {1});
  if (variant == V::shortEnhanced) enhanced = columns(f, enhanced, 0, 100);
  f.output(enhanced, "enhanced");
  std::filesystem::create_directories(path.parent_path());
  builder.write(path.string());
  return path;
}

std::shared_ptr<platform::MLModel> loadVesquaModel(int samplesPerCall, VesquaFixtureVariant variant) {
  platform::testing::TemporaryDirectory folder;
  // The loaded model maps what it needs; the folder may go.
  return platform::MLModel::load(writeVesquaModel(folder / "vesqua.mlmodelc", samplesPerCall, variant));
}

std::vector<float> difference(const std::vector<float>& mic, const std::vector<float>& ref) {
  std::vector<float> result(mic.size());
  // `ref` must be at least as long as `mic`. The float subtraction mirrors the model's "sub", so
  // tests can compare for exact equality.
  for (std::size_t i = 0; i < mic.size(); ++i) result[i] = mic[i] - ref[i];
  return result;
}

std::vector<float> noise(std::size_t count, unsigned seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> samples(count);
  for (float& s : samples) s = uniform(engine);
  return samples;
}

// The base class is initialised before inner_, so `inner` is still valid when its description and
// configuration are read.
GatedModel::GatedModel(std::shared_ptr<platform::MLModel> inner)
    : platform::MLModel(inner->modelDescription(), inner->configuration()), inner_(std::move(inner)) {}

void GatedModel::close() {
  std::lock_guard lock(mutex_);
  // Holds only calls that have not yet passed the gate; one already in the inner model runs on.
  closed_ = true;
}

void GatedModel::open() {
  std::lock_guard lock(mutex_);
  closed_ = false;
  // Waiters for the gate and for a call count share this variable, so all must wake and check
  // their own condition.
  changed_.notify_all();
}

void GatedModel::waitForCalls(int count) {
  std::unique_lock lock(mutex_);
  // Calls held at the gate count as begun, so a test can close it, start a prediction and wait
  // here until it is held. There is no timeout.
  changed_.wait(lock, [&] { return calls_ >= count; });
}

int GatedModel::callCount() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::shared_ptr<platform::MLMultiArray> GatedModel::stateInput(int i) const {
  std::lock_guard lock(mutex_);
  return inputs_.at(static_cast<std::size_t>(i));
}

std::shared_ptr<platform::MLMultiArray> GatedModel::stateOutput(int i) const {
  std::lock_guard lock(mutex_);
  // An output is stored only after its prediction has finished; until then at() throws, even
  // though the input of a held call can already be read.
  return outputs_.at(static_cast<std::size_t>(i));
}

std::vector<float> GatedModel::firstMicSamples() const {
  std::lock_guard lock(mutex_);
  return firstMicSamples_;
}

std::shared_ptr<platform::MLFeatureProvider> GatedModel::predict(const platform::MLFeatureProvider& input,
                                                                 platform::MLState*,
                                                                 const platform::MLPredictionOptions& options) {
  {
    std::unique_lock lock(mutex_);
    ++calls_;
    inputs_.push_back(multiArrayFeature(input, "in_buf"));
    firstMicSamples_.push_back(static_cast<float>((*multiArrayFeature(input, "mic"))[0]));
    changed_.notify_all();
    // The wait releases the mutex, and the block ends before the inner prediction, so open(), the
    // getters and other predictions can go on meanwhile.
    changed_.wait(lock, [&] { return !closed_; });
  }
  std::shared_ptr<platform::MLFeatureProvider> output = inner_->prediction(input, options);
  std::lock_guard lock(mutex_);
  outputs_.push_back(multiArrayFeature(*output, "out_buf"));
  return output;
}

}  // namespace sonarelle::testing
