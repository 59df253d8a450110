/*
 * Runs microphone and reference samples through the model in fixed blocks, carrying the model's
 * state tensors from call to call. enhance queues its input, processes the whole blocks and keeps
 * the rest; flush pads that rest with zeros, returns the samples still owed and clears the stream
 * for a new clip. The model's output lags by 256 samples, so that many are dropped at the start of
 * a clip. Operations run one at a time in order of arrival: a flag guarded by the mutex marks the
 * running one, and the others wait in a queue.
 */
#include "Enhancement/Vesqua/VesquaStream.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "Concurrency/SuspensionGuard.h"
#include "Concurrency/Task.h"
#include "Enhancement/Vesqua/VesquaError.h"
#include "Foundation/Error.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLMultiArray.h"
#include "Shared/MLModelOperations.h"
#include "Shared/ModelOutputReader.h"

namespace sonarelle {

namespace {

constexpr long long kOutputDelay = 256;

// The description of the exception in flight.
std::string currentErrorDescription() {
  // A bare throw with no exception in flight ends the program, so this may be called only from
  // inside a catch block.
  try {
    throw;
  } catch (const platform::Error& error) {
    return error.errorDescription();
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown error";
  }
}

// The first `count` samples of `array` in logical order; zeros where it has fewer.
std::vector<float> samplesOf(const platform::MLMultiArray& array, int count) {
  // Filled with zeros first, so an empty or short output still yields count samples and the
  // stream's sample counts stay in step.
  std::vector<float> samples(static_cast<std::size_t>(count), 0.0f);
  const ModelOutputReader reader(array, 1, ModelOutputReader::anyRank);
  if (reader.fault() == ModelOutputReader::Fault::emptyDimension) return samples;
  if (!reader.readable()) throw VesquaError::modelProcessingFailed(reader.refusal("output 'enhanced'"));
  std::vector<float> scratch;
  const float* values = reader.all(scratch);
  // The smaller count bounds the copy: values beyond count are ignored, and a short array is not
  // read past its end.
  std::copy_n(values, std::min(count, array.count()), samples.begin());
  return samples;
}

}  // namespace

// A shared_ptr has to own the stream, because the operation lock takes a weak_ptr to it for
// cancellation. The model must not be null, as the constructor reads its description at once.
std::shared_ptr<VesquaStream> VesquaStream::make(std::shared_ptr<platform::MLModel> model, int samplesPerCall) {
  return std::make_shared<VesquaStream>(Passkey{}, std::move(model), samplesPerCall);
}

// Checks the model against what callModelLocked will feed it, so that a misfit shows here and not
// at the first block.
VesquaStream::VesquaStream(Passkey, std::shared_ptr<platform::MLModel> model, int samplesPerCall)
    : model_(std::move(model)), samplesPerCall_(samplesPerCall) {
  const platform::MLModelDescription& description = model_->modelDescription();
  const auto& inputs = description.inputDescriptionsByName;
  const auto mic = inputs.find("mic");
  const auto ref = inputs.find("ref");
  if (mic == inputs.end() || ref == inputs.end() || !mic->second.multiArrayConstraint ||
      !ref->second.multiArrayConstraint) {
    throw VesquaError::modelLoadingFailed("model lacks 'mic'/'ref' inputs");
  }
  const std::vector<int>& micShape = mic->second.multiArrayConstraint->shape;
  // Only the product counts, not the rank: shapes {256} and {1, 256} both hold 256 samples. ref
  // must have exactly the shape of mic, since both input arrays are made from micShape.
  long long product = 1;
  for (int size : micShape) product *= size;
  if (product != samplesPerCall_ || ref->second.multiArrayConstraint->shape != micShape) {
    throw VesquaError::modelLoadingFailed("model consumes " + std::to_string(product) + " samples per call, expected " +
                                          std::to_string(samplesPerCall_));
  }
  micInput_ = platform::MLMultiArray::make(micShape, platform::MLMultiArrayDataType::float32);
  refInput_ = platform::MLMultiArray::make(micShape, platform::MLMultiArrayDataType::float32);

  // An input named in_h yields the state h and requires an output out_h. Inputs without the
  // prefix, such as mic and ref, are passed over.
  for (const auto& [name, input] : inputs) {
    if (!name.starts_with("in_") || !input.multiArrayConstraint) continue;
    const std::string state = name.substr(3);
    if (!description.outputDescriptionsByName.contains("out_" + state)) {
      throw VesquaError::modelLoadingFailed("state '" + state + "' has no matching output");
    }
    stateNames_.push_back(state);
    stateShapes_[state] = input.multiArrayConstraint->shape;
  }
  if (stateNames_.empty()) throw VesquaError::modelLoadingFailed("model exposes no in_*/out_* state tensors");
  std::sort(stateNames_.begin(), stateNames_.end());
  states_ = zeroStates();
}

std::map<std::string, std::shared_ptr<platform::MLMultiArray>> VesquaStream::zeroStates() const {
  std::map<std::string, std::shared_ptr<platform::MLMultiArray>> states;
  for (const std::string& name : stateNames_) {
    auto array = platform::MLMultiArray::make(stateShapes_.at(name), platform::MLMultiArrayDataType::float32);
    // All-zero bytes read as 0.0 in a float32 array, so the byte count is enough and the shape
    // does not matter.
    std::memset(array->dataPointer(), 0, array->byteCount());
    states[name] = std::move(array);
  }
  return states;
}

std::size_t VesquaStream::queuedOperationCount() const {
  std::lock_guard lock(mutex_);
  return operationWaiters_.size();
}

// ---- The operation lock ----------------------------------------------------------------------

void VesquaStream::acquireOperationLockLocked(std::unique_lock<std::mutex>& lock) {
  // Entered with the mutex held, and left with it held on success or failure. A task that is
  // already cancelled stops here without joining the queue.
  platform::Task::checkCancellation();
  if (!operationInProgress_) {
    operationInProgress_ = true;
    return;
  }
  const platform::UUID id = platform::UUID::random();
  std::weak_ptr<VesquaStream> weak = weak_from_this();
  try {
    platform::withTaskCancellationHandler(
        [&] {
          platform::withCheckedThrowingContinuation<void>([&](platform::CheckedContinuation<void> continuation) {
            // The waiter is queued before the mutex is let go. A cancellation needs the mutex too,
            // so it cannot look for the id before the entry exists.
            operationWaiters_.push_back({id, std::move(continuation)});
            lock.unlock();
          });
        },
        // The cancel step needs the stream's mutex, which the cancelling thread may not wait for.
        [weak, id] {
          platform::Task([weak, id] {
            if (const std::shared_ptr<VesquaStream> stream = weak.lock()) stream->cancelOperationWaiter(id);
          });
        });
  } catch (...) {
    // The throw may come before or after the unlock above, so ownership is tested; locking a mutex
    // already held through this lock would itself throw.
    if (!lock.owns_lock()) lock.lock();
    throw;
  }
  lock.lock();
}

// Hands ownership straight to the oldest waiter. The flag stays true meanwhile, so an operation
// arriving before the waiter has relocked the mutex queues up and cannot overtake it.
void VesquaStream::releaseOperationLockLocked() {
  if (operationWaiters_.empty()) {
    operationInProgress_ = false;
    return;
  }
  const OperationWaiter next = std::move(operationWaiters_.front());
  operationWaiters_.erase(operationWaiters_.begin());
  next.continuation.resume();
}

void VesquaStream::cancelOperationWaiter(const platform::UUID& id) {
  std::lock_guard lock(mutex_);
  const auto found = std::find_if(operationWaiters_.begin(), operationWaiters_.end(),
                                  [&](const OperationWaiter& waiter) { return waiter.id == id; });
  // No entry means the waiter has already been given the operation lock or has left. In the first
  // case runExclusive notices the cancellation and passes the lock on.
  if (found == operationWaiters_.end()) return;
  const OperationWaiter waiter = std::move(*found);
  operationWaiters_.erase(found);
  waiter.continuation.resumeThrowing(platform::CancellationError());
}

template <class Body>
auto VesquaStream::runExclusive(Body&& body) {
  std::unique_lock lock(mutex_);
  acquireOperationLockLocked(lock);
  // Cancellation can arrive after the lock was handed over. Without this release the flag would
  // stay set and later operations would wait forever. The clip is kept, since the body has not
  // run.
  if (platform::Task::isCurrentCancelled()) {
    releaseOperationLockLocked();
    throw platform::CancellationError();
  }
  try {
    auto result = body(lock);
    releaseOperationLockLocked();
    return result;
  } catch (...) {
    // A body that fails partway can leave states, pending samples and counts out of step, so the
    // whole clip is dropped before the next operation gets its turn.
    clearClipLocked();
    releaseOperationLockLocked();
    throw;
  }
}

// ---- Operations ------------------------------------------------------------------------------

std::vector<float> VesquaStream::enhance(std::span<const float> mic, std::span<const float> reference) {
  // Checked ahead of runExclusive, so a mismatch leaves the current clip intact.
  if (mic.size() != reference.size()) {
    throw VesquaError::lengthMismatch(static_cast<long long>(mic.size()), static_cast<long long>(reference.size()));
  }
  return runExclusive([&](std::unique_lock<std::mutex>& lock) { return enhanceLocked(lock, mic, reference); });
}

std::vector<float> VesquaStream::flush() {
  return runExclusive([&](std::unique_lock<std::mutex>& lock) { return flushLocked(lock); });
}

void VesquaStream::reset() {
  // Takes its turn like the other operations, so it does not interrupt a running one. The body
  // returns 0 because runExclusive stores the result in a variable, which void does not allow.
  runExclusive([&](std::unique_lock<std::mutex>&) {
    clearClipLocked();
    return 0;
  });
}

std::vector<float> VesquaStream::enhanceLocked(std::unique_lock<std::mutex>& lock, std::span<const float> mic,
                                               std::span<const float> reference) {
  pendingMic_.insert(pendingMic_.end(), mic.begin(), mic.end());
  pendingRef_.insert(pendingRef_.end(), reference.begin(), reference.end());
  samplesIn_ += static_cast<long long>(mic.size());

  const auto block = static_cast<std::size_t>(samplesPerCall_);
  std::vector<float> result;
  std::size_t offset = 0;
  // With blocks of 256, 600 pending samples give calls at offsets 0 and 256, and 88 stay behind
  // for the next piece or for flush.
  while (pendingMic_.size() - offset >= block) {
    const std::vector<float> samples = callModelLocked(lock, offset);
    result.insert(result.end(), samples.begin(), samples.end());
    offset += block;
  }
  // Once per piece, not once per call.
  if (offset > 0) {
    pendingMic_.erase(pendingMic_.begin(), pendingMic_.begin() + static_cast<std::ptrdiff_t>(offset));
    pendingRef_.erase(pendingRef_.begin(), pendingRef_.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  return emitLocked(std::move(result));
}

std::vector<float> VesquaStream::flushLocked(std::unique_lock<std::mutex>& lock) {
  // For a new clip of those 600 samples, enhance returned 512 − 256 = 256, so 344 are owed.
  const long long owed = samplesIn_ - samplesOut_;
  if (owed < 1) {
    clearClipLocked();
    return {};
  }
  // At least the delay's worth of zeros behind the last sample brings every owed sample out.
  const auto block = static_cast<std::size_t>(samplesPerCall_);
  // Rounds the pending samples plus the delay up to whole blocks: 88 + 256 = 344 becomes 512 at
  // 256 a block.
  const std::size_t padded = (pendingMic_.size() + kOutputDelay + block - 1) / block * block;
  pendingMic_.resize(padded, 0.0f);
  pendingRef_.resize(padded, 0.0f);
  std::vector<float> result;
  for (std::size_t offset = 0; offset < padded; offset += block) {
    const std::vector<float> samples = callModelLocked(lock, offset);
    result.insert(result.end(), samples.begin(), samples.end());
  }
  result = emitLocked(std::move(result));
  // Padding brings out more than is owed, here 512 samples, which are cut to 344 so that the
  // clip's output adds up to its 600 input samples.
  result.resize(std::min(result.size(), static_cast<std::size_t>(owed)));
  clearClipLocked();
  return result;
}

std::vector<float> VesquaStream::callModelLocked(std::unique_lock<std::mutex>& lock, std::size_t offset) {
  platform::Task::checkCancellation();
  // clearClipLocked leaves the map empty, so the first call of a new clip starts from zero states.
  if (states_.empty()) states_ = zeroStates();
  const auto block = static_cast<std::size_t>(samplesPerCall_);
  // Both input arrays are reused by every call; the operation lock keeps another operation from
  // overwriting them during a prediction.
  std::memcpy(micInput_->dataPointer(), pendingMic_.data() + offset, block * sizeof(float));
  std::memcpy(refInput_->dataPointer(), pendingRef_.data() + offset, block * sizeof(float));

  std::shared_ptr<platform::MLFeatureProvider> outputs;
  try {
    std::map<std::string, platform::MLFeatureValue> features = {{"mic", platform::MLFeatureValue(micInput_)},
                                                                {"ref", platform::MLFeatureValue(refInput_)}};
    for (const std::string& name : stateNames_) features.emplace("in_" + name, platform::MLFeatureValue(states_[name]));
    const platform::MLDictionaryFeatureProvider provider(std::move(features));
    // The guard's scope ends with the try block, so it is gone before a handler or the state
    // update below runs.
    platform::SuspensionGuard suspended(lock);
    outputs = model_->predictionAsync(provider);
  } catch (const platform::CancellationError&) {
    throw;
  } catch (...) {
    // Whatever the model threw, a cancelled task reports cancellation and not a processing
    // failure.
    if (platform::Task::isCurrentCancelled()) throw platform::CancellationError();
    throw VesquaError::modelProcessingFailed(currentErrorDescription());
  }
  platform::Task::checkCancellation();

  // A missing output can leave some states new and others old; the throw makes runExclusive
  // discard them all.
  for (const std::string& name : stateNames_) {
    std::shared_ptr<platform::MLMultiArray> state = multiArrayFeature(*outputs, "out_" + name);
    if (state == nullptr) throw VesquaError::modelProcessingFailed("missing state output '" + name + "'");
    // Adopted as it is: the next call reads it as "in_<name>".
    states_[name] = std::move(state);
  }
  const std::shared_ptr<platform::MLMultiArray> enhanced = multiArrayFeature(*outputs, "enhanced");
  if (enhanced == nullptr) throw VesquaError::modelProcessingFailed("missing 'enhanced' output");
  return samplesOf(*enhanced, samplesPerCall_);
}

std::vector<float> VesquaStream::emitLocked(std::vector<float> result) {
  // The drop can span several results. With 256 left to drop, a 256-sample result vanishes whole,
  // while one of 4,096 keeps 3,840. samplesOut_ counts only what is kept, which is what
  // flushLocked sets against samplesIn_.
  if (leadingSamplesToDrop_ > 0) {
    const auto dropped = std::min(static_cast<long long>(result.size()), leadingSamplesToDrop_);
    result.erase(result.begin(), result.begin() + static_cast<std::ptrdiff_t>(dropped));
    leadingSamplesToDrop_ -= dropped;
  }
  samplesOut_ += static_cast<long long>(result.size());
  return result;
}

void VesquaStream::clearClipLocked() {
  states_.clear();
  pendingMic_.clear();
  pendingRef_.clear();
  samplesIn_ = 0;
  samplesOut_ = 0;
  // The next clip starts from zero states and has the delay at its start again.
  leadingSamplesToDrop_ = kOutputDelay;
}

}  // namespace sonarelle
