/*
 * Looks a duration bin up in the configured table and refuses an index outside it.
 */
#include "ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDurationMapping.h"

#include <string>

#include "ASR/Parakeet/AsrTypes.h"

namespace sonarelle::TdtDurationMapping {

int mapDurationBin(int binIndex, const std::vector<int>& durationBins) {
  // With five bins, -1 and 5 throw, so the cast below sees 0 to 4.
  if (binIndex < 0 || binIndex >= static_cast<int>(durationBins.size())) {
    throw ASRError::processingFailed("Duration bin index out of range: " +
                                     std::to_string(binIndex));
  }
  return durationBins[static_cast<std::size_t>(binIndex)];
}

}  // namespace sonarelle::TdtDurationMapping
