// TdtDurationMapping turns the joint network's duration bin into encoder frames.
#pragma once

#include <vector>

namespace sonarelle::TdtDurationMapping {

// mapDurationBin returns durationBins[binIndex]; with the default bins [0, 1, 2, 3, 4] a bin is
// its own duration. Throws ASRError::processingFailed for an index outside the bins.
int mapDurationBin(int binIndex, const std::vector<int>& durationBins);

}  // namespace sonarelle::TdtDurationMapping
