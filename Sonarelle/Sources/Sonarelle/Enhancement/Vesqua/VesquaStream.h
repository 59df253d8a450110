// VesquaStream runs one loaded Vesqua model over microphone and reference audio that arrives in
// pieces of any length. It buffers both until a whole model block is there, calls the model once
// per block, carries the model's recurrent state tensors from call to call, and drops the first
// 256 output samples of each clip (the model's output delay), so a clip returns exactly as many
// samples as it was given, time-aligned with them. A clip runs from creation, or from the last
// flush, reset or error, to the next of those.
//
// Model contract (names exact):
//   "mic", "ref"        Float32 inputs of one shape whose sizes multiply to samplesPerCall
//   "in_<x>"/"out_<x>"  one or more state pairs; "out_<x>" of a call is fed back as "in_<x>"
//   "enhanced"          output; its first samplesPerCall elements are the block's samples
//
// Threading: an actor. Every operation holds the stream's FIFO operation lock from its first to
// its last step, so concurrent callers are served one at a time in the order they reached it; the
// stream's mutex is released around each prediction. A caller cancelled while it waits leaves the
// queue with a cancellation error. The model may be shared with other streams.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "Concurrency/CheckedContinuation.h"
#include "Foundation/UUID.h"

namespace platform {
class MLModel;
class MLMultiArray;
}  // namespace platform

namespace sonarelle {

class VesquaStream : public std::enable_shared_from_this<VesquaStream> {
 public:
  // Inspects `model` and prepares a stream with zero states. Throws
  // VesquaError::modelLoadingFailed: "model lacks 'mic'/'ref' inputs", "model consumes <n>
  // samples per call, expected <samplesPerCall>", "state '<x>' has no matching output" (the
  // first in name order), "model exposes no in_*/out_* state tensors"; allocation errors pass
  // through.
  static std::shared_ptr<VesquaStream> make(std::shared_ptr<platform::MLModel> model, int samplesPerCall);

  VesquaStream(const VesquaStream&) = delete;
  VesquaStream& operator=(const VesquaStream&) = delete;

  int samplesPerCall() const { return samplesPerCall_; }
  // The number of state pairs.
  int stateCount() const { return static_cast<int>(stateNames_.size()); }

  // Accepts equal-length pieces of microphone and reference audio and returns the enhanced
  // samples that became available, possibly none. Throws VesquaError::lengthMismatch (nothing
  // changed), platform::CancellationError, VesquaError::modelProcessingFailed when a prediction
  // fails or lacks an output; those errors end the clip, and the samples of calls that
  // succeeded before the failure are not returned.
  std::vector<float> enhance(std::span<const float> mic, std::span<const float> reference);
  // Returns the rest of the clip (zeros are fed behind the last sample until every owed sample
  // has come out) and starts a new clip. Nothing is owed on a fresh clip: no model call then.
  std::vector<float> flush();
  // Discards the clip without output.
  void reset();

  // Callers waiting for the operation lock; for diagnostics and tests.
  std::size_t queuedOperationCount() const;

 private:
  struct Passkey {};

 public:
  VesquaStream(Passkey, std::shared_ptr<platform::MLModel> model, int samplesPerCall);

 private:
  struct OperationWaiter {
    platform::UUID id;
    platform::CheckedContinuation<void> continuation;
  };

  template <class Body>
  auto runExclusive(Body&& body);

  void acquireOperationLockLocked(std::unique_lock<std::mutex>& lock);
  void releaseOperationLockLocked();
  void cancelOperationWaiter(const platform::UUID& id);

  std::vector<float> enhanceLocked(std::unique_lock<std::mutex>& lock, std::span<const float> mic,
                                   std::span<const float> reference);
  std::vector<float> flushLocked(std::unique_lock<std::mutex>& lock);
  // One model call on samplesPerCall samples of each buffer from `offset`.
  std::vector<float> callModelLocked(std::unique_lock<std::mutex>& lock, std::size_t offset);
  // Drops what is left of the clip's leading delay from `result` and counts the rest as returned.
  std::vector<float> emitLocked(std::vector<float> result);
  std::map<std::string, std::shared_ptr<platform::MLMultiArray>> zeroStates() const;
  void clearClipLocked();

  const std::shared_ptr<platform::MLModel> model_;
  const int samplesPerCall_;
  std::shared_ptr<platform::MLMultiArray> micInput_;
  std::shared_ptr<platform::MLMultiArray> refInput_;
  std::vector<std::string> stateNames_;  // ascending
  std::map<std::string, std::vector<int>> stateShapes_;

  mutable std::mutex mutex_;
  // The clip, touched only by the holder of the operation lock.
  std::map<std::string, std::shared_ptr<platform::MLMultiArray>> states_;  // empty after a clear
  std::vector<float> pendingMic_;
  std::vector<float> pendingRef_;
  long long leadingSamplesToDrop_ = 256;
  long long samplesIn_ = 0;
  long long samplesOut_ = 0;
  // The operation lock, under mutex_.
  bool operationInProgress_ = false;
  std::vector<OperationWaiter> operationWaiters_;  // oldest first
};

}  // namespace sonarelle
