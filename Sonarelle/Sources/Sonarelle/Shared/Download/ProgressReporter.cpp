/*
 * Produces byte callbacks that scale one file's bytes into the overall progress. Each callback
 * holds its own copies of the handler and weight, so it does not depend on the reporter's
 * lifetime.
 */
#include "Shared/Download/ProgressReporter.h"

#include <algorithm>

namespace sonarelle {

ByteProgressCallback ProgressReporter::liveBytesCallback(std::int64_t baseBytes,
                                                         std::int64_t totalBytes, int fileIndex,
                                                         int totalFiles) const {
  if (!handler) return nullptr;
  return [handler = handler, weight = downloadPhaseWeight, baseBytes, totalBytes, fileIndex,
          totalFiles](std::int64_t written, std::int64_t) {
    if (totalBytes < 1) return;
    double done = static_cast<double>(baseBytes + written);
    // With weight 0.8, base 50, total 200 and 50 written: 0.8 x 0.5 = 0.4.
    double fraction =
        totalFiles < 1 ? 1.0 : std::min(done / static_cast<double>(totalBytes), 1.0);
    handler(DownloadProgress{weight * fraction,
                             DownloadPhase::downloading(fileIndex, totalFiles)});
  };
}

}  // namespace sonarelle
