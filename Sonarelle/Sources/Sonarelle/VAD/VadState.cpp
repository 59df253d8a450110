/*
 * Builds the state a stream starts from, all zeros, and takes over the arrays it is given by
 * moving them, without checking their lengths.
 */
#include "VAD/VadState.h"

#include <utility>

namespace sonarelle {

VadState::VadState(std::vector<float> hiddenState, std::vector<float> cellState,
                   std::vector<float> context)
    : hiddenState_(std::move(hiddenState)),
      cellState_(std::move(cellState)),
      context_(std::move(context)) {}

VadState VadState::initial() {
  return VadState(std::vector<float>(stateLength, 0.0f), std::vector<float>(stateLength, 0.0f),
                  std::vector<float>(contextLength, 0.0f));
}

}  // namespace sonarelle
