// ProgressReporter turns the byte counts of files downloaded one after another into the
// progress of a longer operation, of which downloading is the share `downloadPhaseWeight`.
#pragma once

#include <cstdint>

#include "Shared/Download/DownloadProgress.h"

namespace sonarelle {

struct ProgressReporter {
  DownloadProgressHandler handler;  // may be empty
  double downloadPhaseWeight = 1;   // share of the whole operation, 0 to 1

  // The byte callback for file `fileIndex` of `totalFiles`, `baseBytes` of `totalBytes` having
  // been done before it; none without a handler. It reports weight x (baseBytes + written) /
  // totalBytes (capped at 1; 1 when totalFiles < 1; nothing when totalBytes < 1), in the phase
  // downloading(fileIndex, totalFiles). It keeps no state, so reports may fall when a file
  // restarts.
  ByteProgressCallback liveBytesCallback(std::int64_t baseBytes, std::int64_t totalBytes,
                                         int fileIndex, int totalFiles) const;
};

}  // namespace sonarelle
