/*
 * Turns per-file byte counts into one weighted fraction: live callbacks overwrite a file's
 * in-flight count, completion moves it to the finished total, and both report while still holding
 * the lock.
 */
#include "Shared/Download/ConcurrentProgress.h"

#include <algorithm>

namespace sonarelle {

ConcurrentProgress::ConcurrentProgress(ProgressReporter reporter, std::int64_t totalBytes,
                                       int totalFiles)
    : reporter_(std::move(reporter)), totalBytes_(totalBytes), totalFiles_(totalFiles) {}

ByteProgressCallback ConcurrentProgress::liveBytesCallback(int fileIndex) {
  if (!reporter_.handler) return nullptr;
  return [self = shared_from_this(), fileIndex](std::int64_t written, std::int64_t) {
    if (self->totalBytes_ <= 0) return;
    std::lock_guard lock(self->mutex_);
    // The count replaces the previous one instead of adding to it, so a restarted file lowers the
    // sum and maxFraction holds the report steady.
    self->state_.inFlightBytes[fileIndex] = written;
    self->emitLocked(self->state_.completedFiles);
  };
}

int ConcurrentProgress::fileCompleted(int fileIndex, std::int64_t size) {
  std::lock_guard lock(mutex_);
  // Dropped before the final size is added; otherwise the file's bytes would count twice.
  state_.inFlightBytes.erase(fileIndex);
  state_.completedBytes += std::max<std::int64_t>(size, 0);
  state_.completedFiles += 1;
  emitLocked(state_.completedFiles);
  return state_.completedFiles;
}

// The caller must hold mutex_. With 60 bytes done, 20 in flight, a total of 100 and a weight of
// 0.5, the value is 0.4 unless a higher one was already reported.
void ConcurrentProgress::emitLocked(int phaseFiles) {
  std::int64_t bytes = state_.completedBytes;
  for (const auto& [index, written] : state_.inFlightBytes) bytes += written;
  double fraction = 1.0;
  if (totalFiles_ >= 1) {
    // Without a known byte total, progress moves by whole files: 1 of 4 gives 0.25.
    fraction = totalBytes_ < 1
                   ? static_cast<double>(phaseFiles) / totalFiles_
                   : static_cast<double>(bytes) / static_cast<double>(totalBytes_);
  }
  fraction = std::min(fraction, 1.0);
  double value = std::max(state_.maxFraction, reporter_.downloadPhaseWeight * fraction);
  state_.maxFraction = value;
  if (reporter_.handler) {
    reporter_.handler(DownloadProgress{value, DownloadPhase::downloading(phaseFiles, totalFiles_)});
  }
}

}  // namespace sonarelle
