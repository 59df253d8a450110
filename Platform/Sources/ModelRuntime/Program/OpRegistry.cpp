/*
 * Builds the one shared table of operations on first use and answers lookups by name from it.
 */
#include "OpRegistry.h"

namespace platform::mil {

const OpRegistry& OpRegistry::shared() {
  // Initialising a function-local static is thread-safe and happens once; afterwards the table is
  // const, so pointers returned by find() stay valid.
  static const OpRegistry registry = [] {
    OpRegistry r;
    registerElementwiseOps(r);
    registerActivationOps(r);
    registerReductionOps(r);
    registerLinearAlgebraOps(r);
    registerConvolutionOps(r);
    registerPoolingOps(r);
    registerNormalizationOps(r);
    registerRecurrentOps(r);
    registerShapeOps(r);
    registerGatherScatterOps(r);
    registerConstexprOps(r);
    registerStateOps(r);
    registerAttentionOps(r);
    registerResizeOps(r);
    return r;
  }();
  return registry;
}

const OpDefinition* OpRegistry::find(const std::string& name) const {
  auto it = ops_.find(name);
  return it == ops_.end() ? nullptr : &it->second;
}

void OpRegistry::add(const std::string& name, void (*infer)(OpContext&), void (*run)(OpContext&),
                     bool touchesState) {
  // Registering a name again replaces the earlier definition.
  ops_[name] = OpDefinition{name, infer, run, touchesState};
}

}  // namespace platform::mil
