// VadState is the recurrent state the voice activity model carries from one 4,096-sample chunk
// to the next: its hidden and cell states and the last 64 samples of the previous chunk, which
// the next chunk is scored after. Callers hold it and pass it back with the next chunk, so one
// VadManager serves any number of streams.
#pragma once

#include <vector>

namespace sonarelle {

class VadState {
 public:
  static constexpr int contextLength = 64;  // samples
  static constexpr int stateLength = 128;   // values of each recurrent state

  // Stores the arrays as given; the model step reads at most stateLength values of each state
  // and contextLength samples of the context.
  VadState(std::vector<float> hiddenState, std::vector<float> cellState, std::vector<float> context);

  // All zeros: 128 hidden, 128 cell and 64 context values.
  static VadState initial();

  const std::vector<float>& hiddenState() const { return hiddenState_; }
  const std::vector<float>& cellState() const { return cellState_; }
  const std::vector<float>& context() const { return context_; }

  friend bool operator==(const VadState&, const VadState&) = default;

 private:
  std::vector<float> hiddenState_;
  std::vector<float> cellState_;
  std::vector<float> context_;
};

}  // namespace sonarelle
