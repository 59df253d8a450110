/*
 * Looks up an operation's arguments by name and holds the outputs it decides or computes. Optional
 * readers return a fallback or nothing when an argument is absent, while the strict ones all end
 * in known(), which throws OpError. The output types must be set before an output tensor is asked
 * for, because allocate() takes type and shape from them and ensureSlots() sizes the output lists
 * by them.
 */
#include "OpContext.h"

namespace platform::mil {

OpContext::OpContext(const std::string& opType, std::vector<Input> inputs, ThreadPool* pool,
                     bool running)
    : opType_(opType), inputs_(std::move(inputs)), pool_(pool), running_(running) {}

// A linear scan in binding order, so the first input wins if a name occurs twice. The pointer
// refers into inputs_ and lives as long as this context.
const OpContext::Input* OpContext::find(const std::string& name) const {
  for (const Input& i : inputs_) {
    if (i.name == name) return &i;
  }
  return nullptr;
}

bool OpContext::isConstant(const std::string& name) const {
  const Input* i = find(name);
  return i && i->isConstant;
}

const QuantizedWeight* OpContext::quantized(const std::string& name) const {
  const Input* i = find(name);
  return i ? i->quantized : nullptr;
}

const ValueType& OpContext::type(const std::string& name) const {
  const Input* i = find(name);
  if (!i || i->types.empty()) fail("missing argument '" + name + "'");
  return *i->types[0];
}

// Null has two meanings here: the argument is absent, or it is present with a value not known yet.
// known() tells them apart for its error message.
const Tensor* OpContext::value(const std::string& name) const {
  const Input* i = find(name);
  if (!i || i->values.empty()) return nullptr;
  return i->values[0];
}

const Tensor& OpContext::known(const std::string& name) const {
  const Tensor* v = value(name);
  if (!v) {
    if (!has(name)) fail("missing argument '" + name + "'");
    fail("argument '" + name + "' must be a constant");
  }
  return *v;
}

const Tensor& OpContext::in(const std::string& name) const { return known(name); }

size_t OpContext::tupleSize(const std::string& name) const {
  const Input* i = find(name);
  return i ? i->types.size() : 0;
}

const ValueType& OpContext::tupleType(const std::string& name, size_t index) const {
  const Input* i = find(name);
  if (!i || index >= i->types.size()) fail("missing argument '" + name + "'");
  return *i->types[index];
}

const Tensor* OpContext::tupleValue(const std::string& name, size_t index) const {
  const Input* i = find(name);
  if (!i || index >= i->values.size()) return nullptr;
  return i->values[index];
}

// The fallback stands in only for an absent argument; one that is present but unknown or empty
// throws. Only the first element is read.
int64_t OpContext::intArg(const std::string& name, int64_t fallback) const {
  if (!has(name)) return fallback;
  const Tensor& t = known(name);
  if (t.count() < 1) fail("argument '" + name + "' is empty");
  return saturatingInt64(t.number(0));
}

double OpContext::floatArg(const std::string& name, double fallback) const {
  if (!has(name)) return fallback;
  const Tensor& t = known(name);
  if (t.count() < 1) fail("argument '" + name + "' is empty");
  return t.number(0);
}

bool OpContext::boolArg(const std::string& name, bool fallback) const {
  if (!has(name)) return fallback;
  const Tensor& t = known(name);
  if (t.count() < 1) fail("argument '" + name + "' is empty");
  return t.number(0) != 0;
}

std::string OpContext::stringArg(const std::string& name, const std::string& fallback) const {
  if (!has(name)) return fallback;
  const Tensor& t = known(name);
  if (t.dataType() != DataType::string || t.strings().empty()) {
    fail("argument '" + name + "' must be a string");
  }
  return t.strings()[0];
}

std::optional<std::vector<int64_t>> OpContext::intsArg(const std::string& name) const {
  if (!has(name)) return std::nullopt;
  return known(name).toInts();
}

// Goes through integers, so any nonzero element becomes true: 0, 2, 1 gives false, true, true.
std::optional<std::vector<bool>> OpContext::boolsArg(const std::string& name) const {
  if (!has(name)) return std::nullopt;
  std::vector<int64_t> ints = known(name).toInts();
  return std::vector<bool>(ints.begin(), ints.end());
}

// Grows the list on demand, so outputs may be set in any order; skipped slots hold empty tensors.
void OpContext::setKnownOutput(size_t i, Tensor value) {
  if (known_.size() <= i) known_.resize(i + 1);
  known_[i] = std::move(value);
}

// Runs lazily from each output accessor, since the types are unknown at construction. Both lists
// grow together, so one index is valid in both.
void OpContext::ensureSlots() {
  if (outputs_.size() < outputTypes_.size()) {
    outputs_.resize(outputTypes_.size());
    given_.resize(outputTypes_.size(), false);
  }
}

Tensor& OpContext::allocate(size_t i, bool zeroed) {
  ensureSlots();
  // Only the first request allocates. A later outZeroed() on the same output returns the existing
  // tensor and does not clear it.
  if (outputs_[i].empty()) {
    const ValueType& t = outputTypes_[i];
    outputs_[i] = zeroed ? Tensor::zeros(t.dataType, t.shape) : Tensor::uninitialized(t.dataType, t.shape);
  }
  return outputs_[i];
}

Tensor& OpContext::out(size_t i) { return allocate(i, false); }

Tensor& OpContext::outZeroed(size_t i) { return allocate(i, true); }

void OpContext::setOutput(size_t i, Tensor value) {
  ensureSlots();
  outputs_[i] = std::move(value);
  given_[i] = true;
}

void OpContext::markWrittenExactly(size_t i) {
  ensureSlots();
  given_[i] = true;
}

int64_t normalizedAxis(int64_t axis, int64_t rank) {
  // With rank 4, axis -1 becomes 3, while -5 becomes -1 and is refused. The message gives the axis
  // as the program wrote it.
  int64_t a = axis < 0 ? axis + rank : axis;
  if (a < 0 || a >= rank) {
    throw OpError("axis " + std::to_string(axis) + " is out of range for rank " +
                  std::to_string(rank));
  }
  return a;
}

}  // namespace platform::mil
