// FsmnVadManager is the second voice activity detector: a pair of FSMN models (FsmnVadModels)
// scores whole 16 kHz recordings in windows of 488,320 samples, each window's 10 ms frames get a
// silence probability, and a 20-frame vote decides speech segments in whole milliseconds. It
// shares nothing with VadManager.
//
// Windows overlap by two frames: each later window starts 320 samples before the next new
// frame and its first two frames are dropped, so every frame is scored once with its context.
// The scorer takes only the four bucket lengths 512, 1,024, 2,048 and 3,072 frames; features are
// zero-padded to the next bucket.
//
// Threading: detections on one manager run one at a time under its lock, held through the
// predictions.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "Shared/Download/DownloadProgress.h"
#include "VAD/FsmnVadModels.h"
#include "VAD/FsmnVadSegment.h"

namespace platform {
class MLMultiArray;
class URL;
}  // namespace platform

namespace sonarelle {

class FsmnVadManager {
 public:
  static constexpr std::int64_t windowSamples = 488320;  // 3,052 hops of 160
  static constexpr std::int64_t hopSamples = 160;        // one 10 ms frame
  static constexpr int featureDimension = 400;
  static constexpr int maxBucket = 3072;  // frames

  explicit FsmnVadManager(FsmnVadModels models);
  FsmnVadManager(const FsmnVadManager&) = delete;
  FsmnVadManager& operator=(const FsmnVadManager&) = delete;

  // A manager around FsmnVadModels::downloadAndLoad; throws what that throws.
  static std::shared_ptr<FsmnVadManager> load(const DownloadProgressHandler& progressHandler = {});

  const FsmnVadModels& models() const { return models_; }

  // The speech segments of mono 16 kHz samples; no samples give none without a model run.
  // Throws ASRError::processingFailed when a model's output is missing or does not fit (more than
  // 3,072 feature frames in one window, fewer than T × 400 feature values, fewer than T score
  // frames), and prediction errors unchanged; a failing window ends the whole detection.
  std::vector<FsmnVadSegment> detect(std::span<const float> audio);
  // The same for a file, read whole at 16 kHz mono; reader errors pass through unchanged.
  std::vector<FsmnVadSegment> detect(const platform::URL& audioURL);

  // The segments that per-frame silence probabilities (10 ms each) decide. A frame is speech at
  // a silence probability of at most 0.2; the vote over the last 20 frames turns speech on at 15
  // and keeps it while above 15. A segment starts 35 frames before the vote turns speech on,
  // ends 70 frames before the 80th silent frame in a row, is cut at 6,000 frames (60 s), and one
  // still open at the end runs to the last frame.
  static std::vector<FsmnVadSegment> decide(std::span<const float> silence);

  // The smallest scorer bucket that holds `frames` (frames ≤ 3,072).
  static int bucket(std::int64_t frames);

 private:
  std::vector<float> silenceProbabilitiesLocked(std::span<const float> audio);
  std::vector<float> scoreWindowLocked(std::span<const float> window);
  // The array of `shape` kept in `slot`, made anew when the shape changes; full windows all
  // take the same two inputs, which would otherwise cost 7 MB of fresh pages each.
  static platform::MLMultiArray& reusedInput(std::shared_ptr<platform::MLMultiArray>& slot,
                                             const std::vector<int>& shape);

  FsmnVadModels models_;
  std::mutex mutex_;
  // Model inputs reused from window to window, under mutex_.
  std::shared_ptr<platform::MLMultiArray> waveform_;
  std::shared_ptr<platform::MLMultiArray> feats_;
};

}  // namespace sonarelle
