// ConcurrentProgress combines the byte counts of the parallel downloads of one folder into one
// progress figure that never falls, even when a file restarts from zero or a finished file's
// real size differs from the published one. Every update and every call of the handler happens
// under one lock, so reports never interleave; the handler must not call back into the object.
// It is shared by the downloads of a batch: make it with std::make_shared (the byte callbacks
// keep it alive).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "Shared/Download/DownloadProgress.h"
#include "Shared/Download/ProgressReporter.h"

namespace sonarelle {

class ConcurrentProgress : public std::enable_shared_from_this<ConcurrentProgress> {
 public:
  // `totalBytes` is the sum of the published sizes (0 or less when unknown).
  ConcurrentProgress(ProgressReporter reporter, std::int64_t totalBytes, int totalFiles);

  // The byte callback of file `fileIndex`; none without a handler. It records the file's bytes
  // on disk and reports, unless totalBytes is 0 or less.
  ByteProgressCallback liveBytesCallback(int fileIndex);
  // Moves the file from in flight to done with max(size, 0) bytes, reports, and returns the
  // number of files completed so far.
  int fileCompleted(int fileIndex, std::int64_t size);

 private:
  struct Counters {
    std::map<int, std::int64_t> inFlightBytes;
    std::int64_t completedBytes = 0;
    int completedFiles = 0;
    double maxFraction = 0;
  };

  void emitLocked(int phaseFiles);

  std::mutex mutex_;
  Counters state_;
  const ProgressReporter reporter_;
  const std::int64_t totalBytes_;
  const int totalFiles_;
};

}  // namespace sonarelle
