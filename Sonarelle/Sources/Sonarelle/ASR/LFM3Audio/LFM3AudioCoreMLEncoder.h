// LFM3AudioCoreMLEncoder runs the streaming audio encoder "AudioEncoder-fp16": one Core ML
// function per tokens-per-call count T ("n12" live; "n96" and "n375" offline), each turning one
// planned call into T rows of 2,048 Float16 values while carrying a convolution cache and a
// key/value cache from call to call. The caches persist across run calls (live streaming) until
// resetState.
//
// Features, all Float16: inputs "mel" [1, 128, 8T + 8], "m1" [4T + 4], "m2" [2T + 2], "mask"
// [T, 31 + T], and the caches "conv", "k", "v" (model-defined shapes); outputs "emb" [T, 2048]
// and "conv_out", "k_out", "v_out" shaped like the caches. Each function has two sets of output
// backings that calls use in turn, so a call never writes the caches it reads and no cache is
// copied.
//
// Not thread-safe: one owner calls it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "ASR/LFM3Audio/LFM3AudioEncoderPlanner.h"
#include "ASR/LFM3Audio/LFM3AudioMelBuffer.h"

namespace platform {
class MLModel;
class MLMultiArray;
}  // namespace platform

namespace sonarelle {

class LFM3AudioCoreMLEncoder {
 public:
  static constexpr int kRowWidth = 2048;  // Float16 values per output row
  static constexpr int kFifo = 31;
  static constexpr int kWindow = 32;
  static constexpr int kLiveTokens = 12;  // the live function, never chosen offline

  // Takes the loaded functions by tokens per call. Throws LFM3AudioError.modelNotFound
  // "AudioEncoder functions" for none, LFM3AudioError.invalidModel "missing tensor <name>" when
  // a cache input is missing, and the array helpers' errors.
  explicit LFM3AudioCoreMLEncoder(const std::map<int, std::shared_ptr<platform::MLModel>>& models);
  ~LFM3AudioCoreMLEncoder();
  LFM3AudioCoreMLEncoder(const LFM3AudioCoreMLEncoder&) = delete;
  LFM3AudioCoreMLEncoder& operator=(const LFM3AudioCoreMLEncoder&) = delete;

  // resetState returns to the zero caches.
  void resetState();

  // run runs `calls` in order with the function of `tokensPerCall` and appends outputRows × 2,048
  // values per call to `rows`. Throws LFM3AudioError.modelNotFound "AudioEncoder function n<T>",
  // LFM3AudioError.processingFailed "encoder input size <n> != <count>" when a call does not fit
  // the model's input, LFM3AudioError.invalidModel "missing tensor <name>" or "emb holds <n>
  // values, expected at least <T × 2048>", and prediction errors unchanged. The calls before a
  // failing one have advanced the caches and appended their rows.
  void run(const std::vector<LFM3AudioEncoderCall>& calls, int tokensPerCall,
           std::vector<std::uint16_t>& rows);

  // encode is the rows of one whole recording, exactly ceil(frames / 8) × 2,048 values, from the
  // smallest offline function that holds it in one call (else the largest, over several calls).
  // Resets the caches first. Throws as run, and LFM3AudioError.modelNotFound "AudioEncoder" when
  // there is no function.
  std::vector<std::uint16_t> encode(const LFM3AudioMelBuffer& mel);

  // copy rounds `values` to Float16 into `array`, which must hold exactly as many elements.
  static void copy(const std::vector<float>& values, platform::MLMultiArray& array);

 private:
  struct Function;

  std::map<int, std::unique_ptr<Function>> functions_;
  std::shared_ptr<platform::MLMultiArray> zeroConv_, zeroK_, zeroV_;
  std::shared_ptr<platform::MLMultiArray> conv_, k_, v_;
  int flip_ = 0;
};

}  // namespace sonarelle
