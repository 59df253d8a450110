// OpContext is what an operation's infer and run functions see: its named arguments (types, and
// values when known), the output types infer decides, and at run time the output tensors, the
// thread pool and the program's state. Infer runs at load, where a value is known only for
// constants, and again for every prediction, where every value is known. Problems are thrown as
// OpError (a bad program or call) or OpUnsupported (valid but not implemented here); the caller
// adds the operation and line.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Tensor.h"
#include "ValueType.h"

namespace platform::mil {

class KernelCache;
struct QuantizedWeight;
class ThreadPool;
struct GraphOperation;

struct OpError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct OpUnsupported : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class OpContext {
 public:
  struct Input {
    std::string name;
    std::vector<const ValueType*> types;
    std::vector<const Tensor*> values;  // null where unknown (infer at load)
    bool isTuple = false;
    bool isConstant = false;  // the (first) binding is a program constant
    const QuantizedWeight* quantized = nullptr;  // the (first) binding's, whose value is then empty
  };

  OpContext(const std::string& opType, std::vector<Input> inputs, ThreadPool* pool, bool running);

  const std::string& opType() const { return opType_; }
  bool running() const { return running_; }
  ThreadPool& pool() const { return *pool_; }
  // What the kernel keeps between predictions of this operation; null while loading.
  KernelCache* cache() const { return cache_; }
  void setCache(KernelCache* cache) { cache_ = cache; }

  // --- inputs ---
  bool has(const std::string& name) const { return find(name) != nullptr; }
  // The argument is a constant of the program (known at load, whatever the mode).
  bool isConstant(const std::string& name) const;
  // The constant's int8 form, or null: a linear weight kept as stored has no dense value.
  const QuantizedWeight* quantized(const std::string& name) const;
  const ValueType& type(const std::string& name) const;
  // The value, or null when it is not known (only while inferring at load).
  const Tensor* value(const std::string& name) const;
  // The value; the input must exist and be known (always the case in run).
  const Tensor& in(const std::string& name) const;
  size_t tupleSize(const std::string& name) const;
  const ValueType& tupleType(const std::string& name, size_t i) const;
  const Tensor* tupleValue(const std::string& name, size_t i) const;
  // Constant arguments read as numbers or text; `fallback` when the argument is absent. They
  // throw OpError when the argument is present but not known.
  int64_t intArg(const std::string& name, int64_t fallback) const;
  double floatArg(const std::string& name, double fallback) const;
  bool boolArg(const std::string& name, bool fallback) const;
  std::string stringArg(const std::string& name, const std::string& fallback) const;
  std::optional<std::vector<int64_t>> intsArg(const std::string& name) const;
  std::optional<std::vector<bool>> boolsArg(const std::string& name) const;
  // The data type of the first float-or-int tensor input named x (the usual case).
  DataType dataType(const std::string& name) const { return type(name).dataType; }
  const Shape& shape(const std::string& name) const { return type(name).shape; }

  // --- outputs ---
  void setOutputs(std::vector<ValueType> types) { outputTypes_ = std::move(types); }
  void addOutput(DataType type, Shape shape) { outputTypes_.push_back(ValueType::tensor(type, std::move(shape))); }
  const std::vector<ValueType>& outputTypes() const { return outputTypes_; }
  // While inferring: the output's value is already known (for example `shape` of a fixed input).
  void setKnownOutput(size_t i, Tensor value);
  const std::vector<Tensor>& knownOutputs() const { return known_; }
  // While running: the output tensor, allocated from its inferred type on first use. Its
  // elements start undefined: the kernel writes all of them (outZeroed when it does not).
  Tensor& out(size_t i);
  Tensor& outZeroed(size_t i);
  // While running: use `value` as output i (a view of an input, a tensor computed elsewhere).
  void setOutput(size_t i, Tensor value);
  std::vector<Tensor>& outputs() { return outputs_; }
  // Output i was given by setOutput, or its kernel wrote it with values of its type (a copy of
  // fp16 inputs, rounded as written): it needs no fp16 rounding pass.
  bool outputWasSet(size_t i) const { return i < given_.size() && given_[i]; }
  void markWrittenExactly(size_t i);

  [[noreturn]] void fail(const std::string& message) const { throw OpError(message); }
  [[noreturn]] void unsupported(const std::string& message) const { throw OpUnsupported(message); }

 private:
  const Input* find(const std::string& name) const;
  void ensureSlots();
  Tensor& allocate(size_t i, bool zeroed);
  const Tensor& known(const std::string& name) const;

  std::string opType_;
  std::vector<Input> inputs_;
  ThreadPool* pool_;
  KernelCache* cache_ = nullptr;
  bool running_;
  std::vector<ValueType> outputTypes_;
  std::vector<Tensor> known_;
  std::vector<Tensor> outputs_;
  std::vector<bool> given_;
};

// Normalises a possibly negative axis against `rank`; throws OpError when out of range.
int64_t normalizedAxis(int64_t axis, int64_t rank);

}  // namespace platform::mil
