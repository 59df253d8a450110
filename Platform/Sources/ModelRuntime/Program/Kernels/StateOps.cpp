// read_state, write_state and coreml_update_state. A state argument's value is a tensor over the
// state's own storage, so a write is seen by every later read of any function using that state.
#include <cstring>

#include "../OpRegistry.h"
#include "KernelSupport.h"

namespace platform::mil {

namespace {

const ValueType& wrapped(const OpContext& c, const std::string& name) {
  const ValueType& t = c.type(name);
  if (!t.isState() || t.elements.empty()) c.fail("'" + name + "' must be a state");
  return t.elements[0];
}

void inferReadState(OpContext& c) {
  const ValueType& t = wrapped(c, "input");
  c.addOutput(t.dataType, t.shape);
}

void runReadState(OpContext& c) { c.setOutput(0, c.in("input").clone()); }

void store(OpContext& c, const std::string& stateName, const std::string& dataName) {
  const Tensor& state = c.in(stateName);
  const Tensor& data = c.in(dataName);
  if (state.shape() != data.shape()) {
    c.fail("writes " + shapeText(data.shape()) + " into a state of shape " + shapeText(state.shape()));
  }
  auto* stored = const_cast<void*>(state.raw());
  if (state.dataType() == DataType::fp16) {  // states keep fp16 values; computed ones are not rounded yet
    roundToHalfOnPool(c.pool(), data.f32(), static_cast<float*>(stored), data.count());
    return;
  }
  std::memcpy(stored, data.raw(), static_cast<size_t>(data.count()) * data.elementSize());
}

void checkWrite(const OpContext& c, const std::string& stateName, const std::string& dataName) {
  const ValueType& t = wrapped(c, stateName);
  if (t.dataType != c.dataType(dataName) || !t.accepts(c.type(dataName))) {
    c.fail("cannot write " + c.type(dataName).text() + " into " + c.type(stateName).text());
  }
}

void inferWriteState(OpContext& c) { checkWrite(c, "input", "data"); }

void runWriteState(OpContext& c) { store(c, "input", "data"); }

void inferUpdateState(OpContext& c) {
  checkWrite(c, "state", "value");
  c.addOutput(c.dataType("value"), c.shape("value"));
}

void runUpdateState(OpContext& c) {
  store(c, "state", "value");
  c.setOutput(0, c.in("value"));
}

}  // namespace

void registerStateOps(OpRegistry& r) {
  r.add("read_state", inferReadState, runReadState, true);
  r.add("write_state", inferWriteState, runWriteState, true);
  r.add("coreml_update_state", inferUpdateState, runUpdateState, true);
}

}  // namespace platform::mil
