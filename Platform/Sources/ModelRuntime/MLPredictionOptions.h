// MLPredictionOptions are the per-call settings of a prediction. Components often keep one
// object (std::shared_ptr) and replace its backings before each call.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace platform {

class MLMultiArray;

struct MLPredictionOptions {
  // outputBackings maps an output name to a caller array the prediction writes that output
  // into. The result provider then returns that very array. A backing must match the output's
  // shape and data type; it may have any strides, and it may be one of the prediction's own
  // inputs, because outputs are written only after every input has been read.
  std::map<std::string, std::shared_ptr<MLMultiArray>> outputBackings;
};

}  // namespace platform
