// ParaformerCif is continuous integrate-and-fire: it folds encoder rows into one embedding per
// token by adding up one integration weight per row and firing a token each time the running
// total reaches 1.
#pragma once

#include <vector>

namespace sonarelle::ParaformerCif {

struct FireResult {
  std::vector<std::vector<float>> embeds;  // one embedding per fired token, the rows' width
  std::vector<int> fireFrames;             // the row of each fire; T for the tail's fire
};

// integrateAndFireWithFireFrames adds weight w of row i to the integral; below 1 the row adds
// w × row to the accumulator, else the row fires: part = w − (integral − 1) of it completes the
// embedding, the remainder starts the next one, and the integral keeps the remainder. A row fires
// at most once (a surplus fires at the next row). After the last row 0.45 is added, and reaching
// 1 fires the accumulator once more. Arithmetic is single precision; every row has the width of
// the first (512 when there are no rows), and only the first min(rows, weights) rows take part.
FireResult integrateAndFireWithFireFrames(const std::vector<std::vector<float>>& encRows,
                                         const std::vector<float>& alphas);

}  // namespace sonarelle::ParaformerCif
