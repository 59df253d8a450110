// FunctionDescriptor describes one inference function of a Core AI bundle: its inputs in the
// order the function declares them, its outputs and its state tensors, each by name. A value is
// an NDArray or of another kind (a value without an NDArray descriptor). A plain value.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ModelRuntime/CoreAI/NDArrayDescriptor.h"

namespace platform {

struct ValueDescriptor {
  std::optional<NDArrayDescriptor> ndArray;  // none: a value that is not an NDArray
};

class FunctionDescriptor {
 public:
  // Adds an input after the ones already there.
  void addInput(std::string name, ValueDescriptor value);
  void addOutput(std::string name, ValueDescriptor value);
  void addState(std::string name, ValueDescriptor value);

  const std::vector<std::string>& inputNames() const { return inputNames_; }
  // Each is none for a name the function does not have.
  std::optional<ValueDescriptor> inputDescriptor(std::string_view name) const;
  std::optional<ValueDescriptor> outputDescriptor(std::string_view name) const;
  std::optional<ValueDescriptor> stateDescriptor(std::string_view name) const;
  std::set<std::string> stateNames() const;

 private:
  std::vector<std::string> inputNames_;
  std::map<std::string, ValueDescriptor, std::less<>> inputs_, outputs_, states_;
};

}  // namespace platform
