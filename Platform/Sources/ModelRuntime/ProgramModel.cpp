/*
 * Turns a compiled program into an MLModel: load translates the program's schema into a model
 * description, and predict feeds caller arrays in as tensors, runs the program and hands its
 * outputs back as arrays. Arrays and tensors meet in tensorOf on the way in and in writeInto or
 * freshArray on the way out, and those copies walk strided memory through forEachElement. Batches
 * without backings run predict on several threads, so predict keeps its working data in locals.
 * Three process-wide atomics, set through ModelRuntimeSwitches, change output layout, the
 * acceptance of backings and the batch memory budget. Runtime exceptions are translated to model
 * errors before they leave load, compile or predict.
 */
#include "ModelRuntime/ProgramModel.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "Foundation/Directories.h"
#include "ModelRuntime/MLArrayBatchProvider.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLModelError.h"
#include "ModelRuntime/MLMultiArray.h"
#include "ModelRuntime/ModelNotSupportedError.h"
#include "ModelRuntime/ModelRuntimeSwitches.h"
#include "ModelRuntime/Program/Half.h"
#include "ModelRuntime/Program/LoadedProgram.h"
#include "ModelRuntime/Program/PackageCompiler.h"
#include "ModelRuntime/Program/ProgramError.h"
#include "ModelRuntime/Program/ThreadPool.h"

namespace platform {

namespace {

// Memory the entries of a batch running at once may hold together: eight of the offline
// diarizer's embedding predictions (about 30 MB each with their convolution scratch) fit, and a
// machine of more processors holds no more than one of eight.
constexpr std::size_t kBatchWorkingBytes = std::size_t{256} << 20;

// Zero means outputs get no row padding; another value is the byte multiple to which freshArray
// rounds each innermost row.
std::atomic<std::size_t> gRowAlignment{0};
std::atomic<bool> gRefuseBackings{false};
// Zero selects kBatchWorkingBytes, so a budget of zero cannot be asked for through the switch.
std::atomic<std::size_t> gBatchWorkingBytes{0};

using mil::DataType;
using mil::Shape;
using mil::Tensor;

// The program state behind an MLState: one tensor per state name.
class ProgramModelState : public MLState {
 public:
  explicit ProgramModelState(std::shared_ptr<mil::ProgramState> values) : values(std::move(values)) {}
  std::shared_ptr<mil::ProgramState> values;
};

// Maps a program type to the array type callers see. bf16 has no array type of its own here and
// widens to float32; types not listed are presented as int32, and writeInto converts the stored
// values to match.
MLMultiArrayDataType arrayType(DataType t) {
  switch (t) {
    case DataType::fp16: return MLMultiArrayDataType::float16;
    case DataType::fp64: return MLMultiArrayDataType::float64;
    case DataType::fp32:
    case DataType::bf16: return MLMultiArrayDataType::float32;
    default: return MLMultiArrayDataType::int32;
  }
}

std::vector<int> intShape(const Shape& s) { return std::vector<int>(s.begin(), s.end()); }

// Enumerated shapes take precedence: ranges are read only when no enumerated shapes are given.
// With neither, the constraint keeps its default type and c.shape alone describes the feature.
MLFeatureDescription arrayDescription(const mil::FeatureSchema& f) {
  MLFeatureDescription d;
  d.name = f.name;
  d.type = MLFeatureType::multiArray;
  d.isOptional = f.optional;
  MLMultiArrayConstraint c;
  c.shape = intShape(f.shape);
  c.dataType = arrayType(f.dataType);
  if (!f.enumeratedShapes.empty()) {
    c.shapeConstraint.type = MLMultiArrayShapeConstraintType::enumerated;
    for (const Shape& s : f.enumeratedShapes) c.shapeConstraint.enumeratedShapes.push_back(intShape(s));
  } else if (!f.ranges.empty()) {
    c.shapeConstraint.type = MLMultiArrayShapeConstraintType::range;
    for (const auto& [lo, hi] : f.ranges) {
      // Ranges arrive as inclusive bounds but leave as start and length. Bounds 1 and 512 give
      // length 512; a negative upper bound means unbounded, so a lower bound of 1 gives INT_MAX -
      // 1 + 1 = INT_MAX. The widening to long comes before the arithmetic, so a lower bound of 0
      // does not overflow int where long is 64 bits.
      const long length = hi < 0 ? static_cast<long>(INT_MAX) - lo + 1 : hi - lo + 1;
      c.shapeConstraint.sizeRangeForDimension.push_back(MLSizeRange{static_cast<long>(lo), length});
    }
  }
  d.multiArrayConstraint = c;
  return d;
}

// Describes the function the program was loaded with. Features are keyed by name, so of two
// entries with one name in the same list the later would replace the earlier.
MLModelDescription describe(const mil::LoadedProgram& program) {
  MLModelDescription d;
  const mil::FunctionSchema& f = program.function();
  for (const auto& in : f.inputs) d.inputDescriptionsByName[in.name] = arrayDescription(in);
  for (const auto& out : f.outputs) d.outputDescriptionsByName[out.name] = arrayDescription(out);
  for (const auto& s : f.states) {
    MLFeatureDescription state;
    state.name = s.name;
    state.type = MLFeatureType::state;
    state.stateConstraint = MLStateConstraint{intShape(s.shape), arrayType(s.dataType)};
    d.stateDescriptionsByName[s.name] = state;
  }
  if (!program.schema().userDefined.empty()) d.metadata.creatorDefined = program.schema().userDefined;
  return d;
}

// Calls body(linear, offset) for every element of an array with the given shape and strides.
template <typename Body>
void forEachElement(const std::vector<int>& shape, const std::vector<int>& strides, Body body) {
  int64_t count = 1;
  for (int d : shape) count *= d;
  // A zero-length dimension means there are no elements, so body is not called at all.
  if (count == 0) return;
  const size_t rank = shape.size();
  std::vector<int64_t> index(rank, 0);
  const int64_t inner = shape.back(), step = strides.back();
  // Each pass handles one innermost row. The row's start is computed once from the outer indices,
  // and the inner loop then adds a constant step.
  for (int64_t linear = 0; linear < count; linear += inner) {
    int64_t offset = 0;
    for (size_t d = 0; d + 1 < rank; ++d) offset += index[d] * strides[d];
    for (int64_t i = 0; i < inner; ++i) body(linear + i, offset + i * step);
    // Advances the outer indices like an odometer: the last outer dimension moves first, and one
    // that reaches its size returns to zero and carries to the dimension before it. With rank 1
    // there are no outer indices and the loop does nothing.
    for (size_t d = rank - 1; d-- > 0;) {
      if (++index[d] < shape[d]) break;
      index[d] = 0;
    }
  }
}

// The caller's array as a runtime tensor: a view for Float32 and Int32, a converted copy for
// the other types. The view keeps the array alive.
Tensor tensorOf(const std::shared_ptr<MLMultiArray>& array) {
  Shape shape(array->shape().begin(), array->shape().end());
  Shape strides(array->strides().begin(), array->strides().end());
  // The aliasing constructor shares the array's reference count while pointing at its data, so a
  // tensor that holds this owner keeps the whole MLMultiArray alive.
  std::shared_ptr<void> owner(array, array->dataPointer());
  switch (array->dataType()) {
    case MLMultiArrayDataType::float32:
      return Tensor::view(DataType::fp32, shape, strides, array->dataPointer(), owner);
    case MLMultiArrayDataType::int32:
      return Tensor::view(DataType::int32, shape, strides, array->dataPointer(), owner);
    // An fp16 tensor is filled through f32(): its elements are held as 32-bit floats while its
    // data type stays fp16. That is why the halves must be expanded here and cannot be viewed in
    // place.
    case MLMultiArrayDataType::float16: {
      Tensor t = Tensor::zeros(DataType::fp16, shape);
      const auto* h = static_cast<const uint16_t*>(array->dataPointer());
      float* out = t.f32();
      forEachElement(array->shape(), array->strides(), [&](int64_t i, int64_t o) { out[i] = mil::halfToFloat(h[o]); });
      return t;
    }
    // Doubles are narrowed to fp32, so digits beyond float precision are lost before the program
    // sees them.
    case MLMultiArrayDataType::float64: {
      Tensor t = Tensor::zeros(DataType::fp32, shape);
      const auto* v = static_cast<const double*>(array->dataPointer());
      float* out = t.f32();
      forEachElement(array->shape(), array->strides(), [&](int64_t i, int64_t o) { out[i] = static_cast<float>(v[o]); });
      return t;
    }
  }
  throw MLModelError(MLModelError::Kind::featureType, "Unsupported input array type " + description(array->dataType()) + ".");
}

// Writes dense `t` into `array` (any strides), converting to the array's type.
void writeInto(const Tensor& source, MLMultiArray& array) {
  // The loops index the source by linear position, which is right only for dense memory.
  Tensor t = source.contiguous();
  void* base = array.dataPointer();
  const bool isFloat = t.storage() == mil::StorageKind::f32;
  // Reads an element from whichever storage the tensor has: float, 32-bit integer, or else bytes.
  // Double is the common type because it represents float and int32 values exactly.
  auto value = [&](int64_t i) -> double {
    if (isFloat) return t.f32()[i];
    if (t.storage() == mil::StorageKind::i32) return t.i32()[i];
    return t.u8()[i];
  };
  switch (array.dataType()) {
    case MLMultiArrayDataType::float32: {
      auto* out = static_cast<float*>(base);
      // Float to float is copied directly, without a storage test and a trip through double for
      // each element.
      if (isFloat) forEachElement(array.shape(), array.strides(), [&](int64_t i, int64_t o) { out[o] = t.f32()[i]; });
      else forEachElement(array.shape(), array.strides(), [&](int64_t i, int64_t o) { out[o] = static_cast<float>(value(i)); });
      return;
    }
    case MLMultiArrayDataType::float16: {
      auto* out = static_cast<uint16_t*>(base);
      forEachElement(array.shape(), array.strides(), [&](int64_t i, int64_t o) { out[o] = mil::floatToHalf(static_cast<float>(value(i))); });
      return;
    }
    case MLMultiArrayDataType::float64: {
      auto* out = static_cast<double*>(base);
      forEachElement(array.shape(), array.strides(), [&](int64_t i, int64_t o) { out[o] = value(i); });
      return;
    }
    case MLMultiArrayDataType::int32: {
      auto* out = static_cast<int32_t*>(base);
      // The cast drops the fraction, so 2.9 is written as 2 and -2.9 as -2.
      forEachElement(array.shape(), array.strides(), [&](int64_t i, int64_t o) { out[o] = static_cast<int32_t>(value(i)); });
      return;
    }
  }
}

std::vector<int> outputShape(const Tensor& t) {
  std::vector<int> shape = intShape(t.shape());
  if (shape.empty()) shape.push_back(1);  // arrays have at least one dimension
  return shape;
}

// A fresh caller-owned array for an output: the runtime's buffer itself when it can be handed
// over, else a converted (and, under the test switch, row-padded) copy.
std::shared_ptr<MLMultiArray> freshArray(const mil::LoadedProgram::Output& output) {
  const Tensor& t = output.value;
  const MLMultiArrayDataType type = arrayType(t.dataType());
  std::vector<int> shape = outputShape(t);
  const std::size_t alignment = gRowAlignment.load();
  // Handing over the buffer requires four things: no padding requested, an output marked fresh, a
  // type that needs no conversion, and dense layout. Failing one of them, the values are copied,
  // so the caller's array does not share memory with an input.
  if (alignment == 0 && output.fresh && type == MLMultiArrayDataType::float32 && t.isContiguous()) {
    std::vector<int> strides = intShape(mil::denseStrides(t.shape()));
    // A scalar has no strides, but outputShape gave it the shape {1}, so it needs one stride to
    // match.
    if (strides.empty()) strides.push_back(1);
    auto owner = t.owner();
    // The deleter's captured owner holds the tensor's buffer until the array is done with it;
    // without it the pointer would dangle once the outputs are destroyed.
    return MLMultiArray::make(const_cast<void*>(t.raw()), shape, type, strides,
                              [owner](void*) mutable { owner.reset(); });
  }
  if (alignment == 0) {
    auto array = MLMultiArray::make(shape, type);
    // The reshape matters for scalars, whose empty shape becomes {1} like the array's.
    writeInto(t.reshaped(Shape(shape.begin(), shape.end())), *array);
    return array;
  }
  // Rows padded to `alignment` bytes: the innermost stride stays 1, the others grow.
  const std::size_t size = elementSize(type);
  // Rounds the row up to whole alignment units and converts back to elements. Three float32 values
  // with alignment 64 take 12 bytes, rounded to 64, so a row spans 16 elements.
  const int64_t rowElements = static_cast<int64_t>(((static_cast<std::size_t>(shape.back()) * size + alignment - 1) / alignment) * alignment / size);
  std::vector<int> strides(shape.size(), 1);
  int64_t stride = std::max<int64_t>(rowElements, 1);
  // Builds strides from the inside out. For shape {2, 3} and a 16-element row the strides are {16,
  // 1}, and stride ends at 32, the element count to allocate.
  for (size_t d = shape.size() - 1; d-- > 0;) {
    strides[d] = static_cast<int>(stride);
    stride *= shape[d];
  }
  const std::size_t bytes = static_cast<std::size_t>(std::max<int64_t>(stride, 1)) * size;
  // The size is rounded up to a multiple of 64 because aligned_alloc may require a multiple of the
  // alignment.
  void* memory = std::aligned_alloc(64, (bytes + 63) / 64 * 64);
  if (!memory) throw MLModelError(MLModelError::Kind::generic, "Cannot make multi-array: out of memory.");
  // Clears the padding too, which writeInto leaves untouched, so it does not hold indeterminate
  // bytes.
  std::memset(memory, 0, bytes);
  auto array = MLMultiArray::make(memory, shape, type, strides, [](void* p) { std::free(p); });
  writeInto(t.reshaped(Shape(shape.begin(), shape.end())), *array);
  return array;
}

// `verb` is "load" or "compile".
[[noreturn]] void rethrowModelError(const std::filesystem::path& url, const std::string& verb) {
  const std::string what = "Cannot " + verb + " model " + url.string() + ": ";
  try {
    throw;
  } catch (const mil::UnsupportedModelError& e) {
    throw ModelNotSupportedError("Unsupported model " + url.string() + ": " + e.errorDescription());
  } catch (const mil::ModelFormatError& e) {
    throw MLModelError(MLModelError::Kind::io, what + e.errorDescription());
  } catch (const std::filesystem::filesystem_error& e) {
    throw MLModelError(MLModelError::Kind::io, what + e.what());
  } catch (const std::bad_alloc&) {
    throw MLModelError(MLModelError::Kind::io, what + "out of memory");
  } catch (const mil::TensorSizeError& e) {
    throw MLModelError(MLModelError::Kind::io, what + e.what());
  }
}

}  // namespace

void ModelRuntimeSwitches::setOutputRowAlignment(std::size_t bytes) { gRowAlignment = bytes; }
std::size_t ModelRuntimeSwitches::outputRowAlignment() { return gRowAlignment; }
void ModelRuntimeSwitches::setRefuseOutputBackings(bool refuse) { gRefuseBackings = refuse; }
bool ModelRuntimeSwitches::refuseOutputBackings() { return gRefuseBackings; }
void ModelRuntimeSwitches::setBatchWorkingBytes(std::size_t bytes) { gBatchWorkingBytes = bytes; }
std::size_t ModelRuntimeSwitches::batchWorkingBytes() { return gBatchWorkingBytes; }

ProgramModel::ProgramModel(std::shared_ptr<mil::LoadedProgram> program, MLModelDescription description,
                           MLModelConfiguration configuration)
    : MLModel(std::move(description), std::move(configuration)), program_(std::move(program)) {}

std::shared_ptr<MLModel> ProgramModel::load(const std::filesystem::path& url,
                                            const MLModelConfiguration& configuration) {
  std::shared_ptr<mil::LoadedProgram> program;
  // Only the load itself is translated; an exception from describe below would reach the caller as
  // it is.
  try {
    mil::LoadedProgram::Options options;
    options.functionName = configuration.functionName.value_or("");
    options.threads = configuration.maximumThreads;
    program = mil::LoadedProgram::load(url.string(), options);
  } catch (...) {
    rethrowModelError(url, "load");
  }
  MLModelDescription description = describe(*program);
  return std::make_shared<ProgramModel>(std::move(program), std::move(description), configuration);
}

// On success the scratch directory remains, since the result lies inside it, and nothing here
// removes it later.
std::filesystem::path ProgramModel::compile(const std::filesystem::path& url) {
  std::string scratch = (temporaryDirectory() / "sablewick-compiled-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so from here on scratch holds the name of the
  // directory actually created.
  if (!mkdtemp(scratch.data())) {
    throw MLModelError(MLModelError::Kind::io, "Cannot compile model " + url.string() + ": no temporary directory: " +
                                                   std::strerror(errno));
  }
  // A path ending in a slash has an empty filename. For "models/Voice.mlpackage/" the parent path
  // drops the slash, and the destination is then named Voice.mlmodelc.
  const std::filesystem::path package = url.filename().empty() ? url.parent_path() : url;
  const std::filesystem::path destination =
      std::filesystem::path(scratch) / (package.stem().string() + ".mlmodelc");
  try {
    mil::PackageCompiler::compile(url, destination);
  } catch (...) {
    std::error_code ignored;
    // The error_code overload keeps a failed cleanup from throwing a filesystem_error in place of
    // the compile error, which is still current for rethrowModelError.
    std::filesystem::remove_all(scratch, ignored);
    rethrowModelError(url, "compile");
  }
  return destination;
}

std::shared_ptr<MLState> ProgramModel::makeState() {
  return std::make_shared<ProgramModelState>(program_->makeState());
}

std::shared_ptr<MLFeatureProvider> ProgramModel::predict(const MLFeatureProvider& input, MLState* state,
                                                         const MLPredictionOptions& options) {
  if (gRefuseBackings && !options.outputBackings.empty()) {
    throw MLModelError(MLModelError::Kind::generic, "This runtime does not accept output backings.");
  }
  mil::ProgramState* values = nullptr;
  if (state) {
    // Another model's MLState has no program values to use, so the downcast doubles as a type
    // check. It does not tell which ProgramModel made the state.
    auto* own = dynamic_cast<ProgramModelState*>(state);
    if (!own) throw MLModelError(MLModelError::Kind::generic, "The state was not made by a program model.");
    values = own->values.get();
  }
  std::map<std::string, Tensor> inputs;
  const std::set<std::string> names = input.featureNames();
  // Looks up an input by name when the program asks for it and keeps the tensor, so a repeated
  // request does not convert the array again. The returned pointers stay valid as more inputs are
  // added, because std::map does not move its nodes. Null stands for a missing name, a missing
  // value or a value that is not an array.
  auto feed = [&](const std::string& name) -> const Tensor* {
    auto known = inputs.find(name);
    if (known != inputs.end()) return &known->second;
    if (!names.count(name)) return nullptr;
    std::optional<MLFeatureValue> value = input.featureValue(name);
    std::shared_ptr<MLMultiArray> array = value ? value->multiArrayValue() : nullptr;
    if (!array) return nullptr;
    return &inputs.emplace(name, tensorOf(array)).first->second;
  };
  std::vector<mil::LoadedProgram::Output> outputs;
  try {
    outputs = program_->predict(feed, values);
  } catch (const mil::PredictionError& e) {
    // Faults in what the caller supplied are reported as featureType, other prediction errors as
    // generic.
    const bool feature = e.kind() == mil::PredictionError::Kind::missingInput || e.kind() == mil::PredictionError::Kind::badInput;
    throw MLModelError(feature ? MLModelError::Kind::featureType : MLModelError::Kind::generic, e.errorDescription());
  } catch (const mil::TensorSizeError& e) {
    throw MLModelError(MLModelError::Kind::generic, std::string("Cannot run the model: ") + e.what());
  } catch (const std::bad_alloc&) {
    throw MLModelError(MLModelError::Kind::generic, "Cannot run the model: out of memory.");
  }
  // Outputs that view an input must not change when a backing (possibly that input) is written.
  if (!options.outputBackings.empty()) {
    for (auto& o : outputs) {
      if (!o.fresh) o.value = o.value.clone();
    }
  }
  // Checks the shapes of all backings before the first is written, so a mismatch leaves every
  // backing untouched. A null backing counts as none, and a scalar output needs a backing of shape
  // {1}.
  for (const auto& o : outputs) {
    auto backing = options.outputBackings.find(o.name);
    if (backing == options.outputBackings.end() || !backing->second) continue;
    if (backing->second->shape() != outputShape(o.value)) {
      throw MLModelError(MLModelError::Kind::featureType,
                         "The backing of output '" + o.name + "' has the wrong shape for " + mil::shapeText(o.value.shape()) + ".");
    }
  }
  std::map<std::string, MLFeatureValue> results;
  for (const auto& o : outputs) {
    auto backing = options.outputBackings.find(o.name);
    if (backing != options.outputBackings.end() && backing->second) {
      writeInto(o.value, *backing->second);
      // The result refers to the caller's own array, now filled, rather than to a copy.
      results.emplace(o.name, MLFeatureValue(backing->second));
      continue;
    }
    results.emplace(o.name, MLFeatureValue(freshArray(o)));
  }
  return std::make_shared<MLDictionaryFeatureProvider>(std::move(results));
}

std::shared_ptr<MLBatchProvider> ProgramModel::predictBatch(const MLBatchProvider& inputs,
                                                             const MLPredictionOptions& options) {
  const int count = inputs.count();
  // Backings would be written by every entry at once; keep those batches in order.
  if (count < 2 || !options.outputBackings.empty()) return MLModel::predictBatch(inputs, options);
  std::vector<std::shared_ptr<MLFeatureProvider>> results(static_cast<std::size_t>(count));
  std::vector<std::exception_ptr> errors(static_cast<std::size_t>(count));
  // Each entry writes to its own slot, so the threads need no lock. Catching here lets the other
  // entries finish after one fails and keeps the exception from leaving a pool task.
  auto run = [&](int64_t i) {
    try {
      results[static_cast<std::size_t>(i)] = predict(*inputs.features(static_cast<int>(i)), nullptr, options);
    } catch (...) {
      errors[static_cast<std::size_t>(i)] = std::current_exception();
    }
  };
  // Entries run side by side: small predictions leave most of a machine idle when they run one
  // at a time. As many run at once as the budget holds, by what one holds, which is known once one
  // has run. When that is fewer than the processors, each keeps to its own thread, so the idle
  // processors add no scratch of their own; else idle workers help the last entries of a batch.
  int64_t first = 0;
  // Zero means no prediction has been measured yet, so the first entry runs by itself before the
  // batch is divided.
  if (program_->predictionBytes() == 0) run(first++);
  // If that first entry failed, the size may still be zero; the floor of 1 avoids a division by
  // zero.
  const std::size_t each = std::max<std::size_t>(1, program_->predictionBytes());
  const std::size_t budget = gBatchWorkingBytes ? gBatchWorkingBytes.load() : kBatchWorkingBytes;
  // With the default 256 MiB and 30 MiB per prediction the quotient is 8: sixteen processors run 8
  // entries at once, four run 4. A prediction larger than the budget still gets one slot.
  const int concurrent = static_cast<int>(
      std::clamp<std::size_t>(budget / each, 1, static_cast<std::size_t>(mil::ThreadPool::processors())));
  mil::ThreadPool entries(concurrent);
  entries.parallelFor(count - first, 1, [&](int64_t begin, int64_t end) {
    std::optional<mil::ThreadPool::Alone> alone;
    // With a single slot Alone is not taken, although that is also fewer than the processors.
    if (concurrent > 1 && concurrent < mil::ThreadPool::processors()) alone.emplace();
    for (int64_t i = begin; i < end; ++i) run(first + i);
  });
  // The error of the first failing entry, as if they had run in order.
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
  return std::make_shared<MLArrayBatchProvider>(std::move(results));
}

}  // namespace platform
