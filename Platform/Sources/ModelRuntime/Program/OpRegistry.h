// OpRegistry maps an operation name of the program text to its definition: an infer function
// (output types from input types and known values) and a run function (the kernel). Each kernel
// family registers itself through one function, called once when the registry is first used.
#pragma once

#include <string>
#include <unordered_map>

namespace platform::mil {

class OpContext;

struct OpDefinition {
  std::string name;
  void (*infer)(OpContext&) = nullptr;
  void (*run)(OpContext&) = nullptr;
  bool touchesState = false;  // never evaluated at load
};

class OpRegistry {
 public:
  static const OpRegistry& shared();
  // The definition, or null for an operation this runtime does not implement.
  const OpDefinition* find(const std::string& name) const;
  void add(const std::string& name, void (*infer)(OpContext&), void (*run)(OpContext&),
           bool touchesState = false);
  const std::unordered_map<std::string, OpDefinition>& all() const { return ops_; }

 private:
  std::unordered_map<std::string, OpDefinition> ops_;
};

// The kernel families; each adds its operations.
void registerElementwiseOps(OpRegistry& registry);
void registerActivationOps(OpRegistry& registry);
void registerReductionOps(OpRegistry& registry);
void registerLinearAlgebraOps(OpRegistry& registry);
void registerConvolutionOps(OpRegistry& registry);
void registerPoolingOps(OpRegistry& registry);
void registerNormalizationOps(OpRegistry& registry);
void registerRecurrentOps(OpRegistry& registry);
void registerShapeOps(OpRegistry& registry);
void registerGatherScatterOps(OpRegistry& registry);
void registerConstexprOps(OpRegistry& registry);
void registerStateOps(OpRegistry& registry);
void registerAttentionOps(OpRegistry& registry);
void registerResizeOps(OpRegistry& registry);

}  // namespace platform::mil
