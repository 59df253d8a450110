#include "Executor.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>

#include "Half.h"
#include "ItemwisePrefix.h"
#include "Kernels/KernelSupport.h"
#include "OpRegistry.h"
#include "ProgramError.h"
#include "WorkingMemory.h"

namespace platform::mil {

namespace {

std::string opLabel(const GraphOperation& op, const std::string& file) {
  return file + ":" + std::to_string(op.line) + ": " + op.type + " '" + op.name + "'";
}

void checkAgainstDeclared(const GraphOperation& op, const FunctionGraph& graph,
                          const std::vector<ValueType>& computed, const std::string& file) {
  for (size_t i = 0; i < op.outputs.size() && i < computed.size(); ++i) {
    const ValueType& declared = graph.values[op.outputs[i]].type;
    if (!declared.accepts(computed[i])) {
      throw PredictionError(PredictionError::Kind::badInput,
                            opLabel(op, file) + " computed " + computed[i].text() +
                                " but the program declares " + declared.text());
    }
  }
}

}  // namespace

std::vector<OpContext::Input> Executor::contextInputs(const FunctionGraph& graph, const GraphOperation& op,
                                                    const std::vector<Tensor>* env) {
  std::vector<OpContext::Input> inputs;
  inputs.reserve(op.inputs.size());
  for (const GraphArgument& arg : op.inputs) {
    OpContext::Input in;
    in.name = arg.name;
    in.isTuple = arg.isTuple;
    in.isConstant = !arg.values.empty() && graph.values[arg.values[0]].isConstant;
    in.quantized = arg.values.empty() ? nullptr : graph.values[arg.values[0]].quantized.get();
    for (int v : arg.values) {
      const GraphValue& gv = graph.values[v];
      in.types.push_back(&gv.type);
      in.values.push_back(gv.isConstant ? &gv.constant : env ? &(*env)[v] : nullptr);
    }
    inputs.push_back(std::move(in));
  }
  return inputs;
}

std::vector<Tensor> Executor::runOperation(const OpDefinition& definition, OpContext& context, bool roundHalfOutputs) {
  definition.infer(context);
  // Every size is known now: refuse negative or oversized outputs before a kernel sizes loops by them.
  for (const ValueType& t : context.outputTypes()) {
    if (t.isTensor()) checkedElementCount(t.shape, storageBits(t.dataType));
  }
  definition.run(context);
  std::vector<Tensor>& outputs = context.outputs();
  outputs.resize(context.outputTypes().size());
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (outputs[i].empty()) context.outZeroed(i);
    Tensor& t = outputs[i];
    if (roundHalfOutputs && t.dataType() == DataType::fp16 && !context.outputWasSet(i)) {
      roundToHalf(t.f32(), static_cast<size_t>(t.count()));
    }
  }
  return std::move(outputs);
}

namespace {

// Runs `op` on the values of `env` and stores its outputs there, then drops what no later
// operation reads. `batch`, when set, is the whole batch of a slice being run: the declared types
// are checked with it in the first axis.
void runStep(const FunctionGraph& graph, const GraphOperation& op, std::vector<Tensor>& env, ThreadPool& pool,
             const std::string& file, std::optional<int64_t> batch = std::nullopt) {
  std::vector<OpContext::Input> inputs = Executor::contextInputs(graph, op, &env);
  // Types of the actual values: flexible inputs make the declared ones incomplete.
  std::vector<std::vector<ValueType>> actual(inputs.size());
  for (size_t a = 0; a < inputs.size(); ++a) {
    for (size_t b = 0; b < inputs[a].values.size(); ++b) {
      const ValueType& declared = *inputs[a].types[b];
      if (!declared.isTensor()) continue;
      if (inputs[a].quantized) {
        actual[a].push_back(declared);  // no dense value to take the shape of
        continue;
      }
      actual[a].push_back(ValueType::tensor(declared.dataType, inputs[a].values[b]->shape()));
    }
    for (size_t b = 0; b < actual[a].size(); ++b) inputs[a].types[b] = &actual[a][b];
  }
  OpContext context(op.type, std::move(inputs), &pool, true);
  context.setCache(op.cache.get());
  std::vector<Tensor> outputs;
  try {
    outputs = Executor::runOperation(*op.definition, context, op.roundsHalfOutputs);
  } catch (const OpError& e) {
    throw PredictionError(PredictionError::Kind::failed, opLabel(op, file) + ": " + e.what());
  } catch (const OpUnsupported& e) {
    throw PredictionError(PredictionError::Kind::failed, opLabel(op, file) + ": " + e.what());
  } catch (const TensorSizeError& e) {
    throw PredictionError(PredictionError::Kind::failed, opLabel(op, file) + ": " + e.what());
  } catch (const std::bad_alloc&) {
    throw PredictionError(PredictionError::Kind::failed, opLabel(op, file) + ": out of memory for its values");
  } catch (const std::bad_optional_access&) {
    throw PredictionError(PredictionError::Kind::failed, opLabel(op, file) + ": a required argument is missing");
  } catch (const std::out_of_range&) {
    throw PredictionError(PredictionError::Kind::failed, opLabel(op, file) + ": an argument is out of range");
  }
  std::vector<ValueType> computed = context.outputTypes();
  if (batch) {
    for (ValueType& t : computed) {
      if (t.isTensor() && !t.shape.empty()) t.shape[0] = *batch;
    }
  }
  checkAgainstDeclared(op, graph, computed, file);
  for (size_t i = 0; i < op.outputs.size() && i < outputs.size(); ++i) {
    // Kernels that share their fp32 paths with fp16 may label what they made fp32.
    const ValueType& type = graph.values[op.outputs[i]].type;
    const DataType declared = type.dataType;
    if (type.isTensor() && isFloat(declared) && outputs[i].dataType() != declared && outputs[i].storage() == storageKind(declared)) {
      outputs[i] = outputs[i].relabeled(declared);
    }
    env[op.outputs[i]] = std::move(outputs[i]);
  }
  for (int v : op.releaseAfter) env[v] = Tensor();
}

// Whether each batch entry of `t` fills one block of its storage, entry after entry (dense or
// channels-last, say): slices of such a layout join by copying blocks.
bool entriesAreBlocks(const Tensor& t) {
  if (t.isChannelBlocked()) return false;  // joined as a dense copy
  const Shape& shape = t.shape();
  std::vector<size_t> order(shape.size() - 1);
  for (size_t d = 1; d < shape.size(); ++d) order[d - 1] = d;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return t.strides()[a] > t.strides()[b]; });
  int64_t expected = 1;
  for (size_t k = order.size(); k-- > 0;) {
    if (shape[order[k]] != 1 && t.strides()[order[k]] != expected) return false;
    expected *= shape[order[k]];
  }
  return shape[0] == 1 || t.strides()[0] == expected;
}

// Runs the graph's item-wise prefix over slices of `slice` entries of its parameter, each entry
// taking `entryBytes` in its largest operation, and returns its result for the whole batch, in
// the layout the slices compute it in. With threads to spare, entries run side by side instead,
// one a thread, each in a block of the prediction's: a slice's layers on the pool lasted a few
// milliseconds each, and woken workers joined each of them up to a millisecond late.
Tensor runPrefixInSlices(const FunctionGraph& graph, const std::vector<Tensor>& env, int64_t slice,
                         int64_t entryBytes, ThreadPool& pool, const std::string& file) {
  const ItemwisePrefix& prefix = graph.itemwisePrefix;
  const Tensor& whole = env[prefix.parameter];
  const int64_t batch = whole.shape()[0];
  const int64_t entryElements = batch ? whole.count() / batch : 0;
  Tensor result;
  std::mutex resultMutex;
  const std::shared_ptr<WorkingMemory> memory = WorkingMemory::current();
  auto runSlice = [&](int64_t first, int64_t count) {
    std::vector<Tensor> part(graph.values.size());
    Shape shape = whole.shape();
    shape[0] = count;
    auto* data = static_cast<uint8_t*>(const_cast<void*>(whole.raw())) +
                 static_cast<size_t>(first * entryElements) * whole.elementSize();
    part[prefix.parameter] = Tensor::view(whole.dataType(), shape, whole.strides(), data, whole.owner());
    for (int i = 0; i < prefix.end; ++i) runStep(graph, graph.operations[static_cast<size_t>(i)], part, pool, file, batch);
    Tensor piece = part[prefix.result];
    if (!entriesAreBlocks(piece)) piece = piece.contiguous();
    const size_t bytes = static_cast<size_t>(piece.count()) * piece.elementSize();
    const size_t bytesPerEntry = bytes / static_cast<size_t>(count);
    {
      std::lock_guard<std::mutex> lock(resultMutex);
      if (result.empty()) {
        const WorkingMemory::Scope prediction(memory);  // the result outlives the entry's memory
        Shape full = piece.shape();
        full[0] = batch;
        Shape strides = piece.strides();
        strides[0] = piece.count() / count;
        std::shared_ptr<void> storage = allocateStorage(bytesPerEntry * static_cast<size_t>(batch), false);
        result = Tensor::view(piece.dataType(), full, strides, storage.get(), storage);
      }
    }
    std::memcpy(static_cast<uint8_t*>(result.raw()) + static_cast<size_t>(first) * bytesPerEntry, piece.raw(), bytes);
  };
  // An entry's block: an eighth over its largest operation (first fit held the segmentation front
  // end within a tenth over, and never spilled from such a block). As many run at once as such
  // blocks fit a slice's bytes: four of the segmentation model's, where a quarter over fit three.
  const int64_t blockBytes = (entryBytes * 9 / 8 + 63) / 64 * 64;
  const int64_t lanes = pool.mayAddThreads()
                            ? std::min<int64_t>({pool.threads(), batch, ItemwisePrefix::kSliceBytes / blockBytes})
                            : 1;
  if (lanes > 1) {
    // A block a lane, all taken before any lane runs, so the prediction's layout always holds
    // them side by side however the lanes' entries interleave.
    std::vector<std::shared_ptr<WorkingMemory>> own(static_cast<size_t>(lanes));
    if (memory) {
      for (auto& m : own) m = memory->forPart(static_cast<size_t>(blockBytes));
    }
    std::atomic<int64_t> next{0};
    std::atomic<bool> failed{false};
    try {
      pool.parallelFor(lanes, 1, [&](int64_t lane, int64_t) {
        const WorkingMemory::Scope scope(own[static_cast<size_t>(lane)]);
        for (int64_t entry = next++; entry < batch && !failed; entry = next++) {
          try {
            runSlice(entry, 1);
          } catch (...) {
            failed = true;
            throw;
          }
        }
      });
    } catch (...) {
      for (auto& m : own) {
        if (m) m->abandonPrediction();
      }
      throw;
    }
    for (auto& m : own) {
      if (m) m->finishPrediction();
    }
    return result;
  }
  for (int64_t first = 0; first < batch; first += slice) runSlice(first, std::min(slice, batch - first));
  return result;
}

}  // namespace

std::vector<Tensor> Executor::run(const FunctionGraph& graph, const std::vector<Tensor>& parameters,
                                  ThreadPool& pool, const std::string& file) {
  std::vector<Tensor> env(graph.values.size());
  for (size_t i = 0; i < graph.parameters.size(); ++i) env[graph.parameters[i]] = parameters[i];
  auto valueOf = [&](int v) -> const Tensor* {
    const GraphValue& gv = graph.values[v];
    return gv.isConstant ? &gv.constant : &env[v];
  };
  size_t first = 0;
  const ItemwisePrefix& prefix = graph.itemwisePrefix;
  if (prefix.end > 0) {
    const Tensor& input = env[prefix.parameter];
    const int64_t batch = input.rank() > 0 ? input.shape()[0] : 1;
    const int64_t entryBytes = batch >= 2 ? prefix.entryBytes(graph, input, pool) : 0;
    const int64_t slice = ItemwisePrefix::itemsPerSlice(batch, entryBytes);
    if (slice < batch) {
      env[prefix.result] = runPrefixInSlices(graph, env, slice, entryBytes, pool, file);
      first = static_cast<size_t>(prefix.end);
      for (size_t i = 0; i < first; ++i) {
        for (int v : graph.operations[i].releaseAfter) env[v] = Tensor();
      }
    }
  }
  for (size_t i = first; i < graph.operations.size(); ++i) runStep(graph, graph.operations[i], env, pool, file);
  std::vector<Tensor> results;
  results.reserve(graph.outputs.size());
  for (int v : graph.outputs) {
    results.push_back(*valueOf(v));
    Tensor& t = results.back();
    // Computed fp16 values are rounded on the way out; parameters, states and constants hold
    // fp16 values already (and their storage is not the prediction's to write).
    if (graph.values[v].isConstant || t.dataType() != DataType::fp16 || t.count() == 0) continue;
    const bool bound = std::any_of(graph.parameters.begin(), graph.parameters.end(), [&](int p) {
      return p == v || t.sharesStorageWith(env[p]);
    });
    if (bound) continue;
    if (!t.isContiguous()) t = t.contiguous();
    roundToHalfOnPool(pool, t.f32(), t.f32(), t.count());
  }
  return results;
}

}  // namespace platform::mil
