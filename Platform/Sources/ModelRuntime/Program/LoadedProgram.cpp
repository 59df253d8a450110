/*
 * Loads a model directory into a compiled graph and runs predictions on it. Loading parses the
 * program text, reads the description, chooses a function, compiles it for the thread pool and
 * checks description and signature against each other, or makes a description from the signature.
 * A prediction binds the caller's inputs and state to the graph's parameters, runs the executor
 * inside working memory chosen by the input shapes, and names the results. The storage addresses
 * of constants gathered at load are used again there to decide which results have storage of their
 * own.
 */
#include "LoadedProgram.h"

#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "CoreMLDataFile.h"
#include "Executor.h"
#include "Half.h"
#include "Kernels/Gemm.h"
#include "Kernels/KernelSupport.h"
#include "Kernels/OpenMpTeam.h"
#include "ModelFileReading.h"
#include "ModelMetadata.h"
#include "ProgramCompiler.h"
#include "ProgramError.h"
#include "ProgramParser.h"
#include "ThreadPool.h"
#include "WorkingMemory.h"

namespace platform::mil {

namespace {

// A failing stat counts as absence whatever its cause, such as a parent directory that cannot be
// searched.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Program text of the largest real models is tens of megabytes; weights live in their own file.
constexpr std::size_t kMaxProgramBytes = std::size_t{1} << 30;

// Checks the directory before the program file, so the error names the outermost thing that is
// wrong and tells a missing path from one that is not a directory.
ProgramSyntax parseProgram(const std::string& directory) {
  if (!isDirectory(directory)) {
    throw ModelFormatError(directory, 0, exists(directory) ? "is not a model directory" : "does not exist");
  }
  const std::string mil = directory + "/model.mil";
  if (!exists(mil)) throw ModelFormatError(mil, 0, "is missing: the directory holds no program");
  return ProgramParser::parse(readModelFile(mil, kMaxProgramBytes).view(), "model.mil");
}

// A description made from the signature alone, for directories without one.
FunctionSchema signatureSchema(const FunctionSyntax& f, const FunctionGraph* graph) {
  FunctionSchema s;
  s.name = f.name;
  for (const NamedType& p : f.parameters) {
    FeatureSchema feature;
    feature.name = p.name;
    // A state is described by the tensor it wraps, not by the state type around it.
    const ValueType& t = p.type.isState() ? p.type.elements.at(0) : p.type;
    feature.kind = p.type.isState() ? FeatureSchema::Kind::state : FeatureSchema::Kind::multiArray;
    feature.dataType = t.dataType;
    feature.shape = t.shape;
    // Unknown dimensions are negative in the signature and become 0 here. The ranges below read
    // t.shape, which still has the negative marks: (-1, 80) gives shape (0, 80) with ranges (1,
    // -1) and (80, 80).
    for (int64_t& d : feature.shape) d = d < 0 ? 0 : d;
    if (t.hasUnknownDimension()) {
      for (int64_t d : t.shape) feature.ranges.emplace_back(d < 0 ? 1 : d, d < 0 ? -1 : d);
    }
    (p.type.isState() ? s.states : s.inputs).push_back(std::move(feature));
  }
  // Outputs come from the compiled graph; with a null graph the list stays empty.
  for (size_t i = 0; graph && i < graph->outputs.size(); ++i) {
    FeatureSchema feature;
    const GraphValue& v = graph->values[graph->outputs[i]];
    feature.name = v.name;
    feature.dataType = v.type.dataType;
    feature.shape = v.type.shape;
    s.outputs.push_back(std::move(feature));
  }
  return s;
}

// Throws at the first disagreement. Inputs and outputs are matched by name in both directions, so
// neither side may have one the other lacks; parameters that are states are looked up among the
// described states.
void crossCheck(const FunctionSchema& schema, const FunctionSyntax& f, const FunctionGraph& graph) {
  const std::string file = "metadata.json";
  for (const FeatureSchema& feature : schema.inputs) {
    const NamedType* param = nullptr;
    for (const NamedType& p : f.parameters) {
      if (p.name == feature.name) param = &p;
    }
    if (!param || param->type.isState()) {
      throw ModelFormatError(file, 0, "input '" + feature.name + "' is not a parameter of function '" + f.name + "'");
    }
    if (feature.kind != FeatureSchema::Kind::multiArray) {
      throw UnsupportedModelError(file, 0, "input '" + feature.name + "' is not a multi-array");
    }
    const Shape& declared = param->type.shape;
    // Sizes are compared only where both sides fix them: a declared (-1, 80) agrees with a
    // described (4, 80) but not with (4, 64). Flexible features are not compared here, and an
    // empty described shape does not count as a wrong rank.
    if (!feature.isFlexible() && feature.shape.size() == declared.size()) {
      for (size_t i = 0; i < declared.size(); ++i) {
        if (declared[i] >= 0 && feature.shape[i] > 0 && declared[i] != feature.shape[i]) {
          throw ModelFormatError(file, 0, "input '" + feature.name + "' has shape " + shapeText(feature.shape) +
                                              ", the program declares " + param->type.text());
        }
      }
    } else if (!feature.isFlexible() && !feature.shape.empty()) {
      throw ModelFormatError(file, 0, "input '" + feature.name + "' has rank " + std::to_string(feature.shape.size()) +
                                          ", the program declares " + param->type.text());
    }
  }
  for (const NamedType& p : f.parameters) {
    bool described = false;
    for (const FeatureSchema& s : p.type.isState() ? schema.states : schema.inputs) described = described || s.name == p.name;
    if (!described) {
      throw ModelFormatError(file, 0, "parameter '" + p.name + "' of function '" + f.name + "' is not described");
    }
  }
  for (const FeatureSchema& feature : schema.outputs) {
    bool found = false;
    for (int v : graph.outputs) {
      const GraphValue& gv = graph.values[v];
      if (gv.name != feature.name) continue;
      found = true;
      // A returned type without an array type name is not compared, so for such an output the
      // matching name is enough.
      const bool arrayType = !arrayTypeName(gv.type.dataType).empty();
      if (feature.kind == FeatureSchema::Kind::multiArray && arrayType && gv.type.dataType != feature.dataType) {
        throw ModelFormatError(file, 0, "output '" + feature.name + "' is " + arrayTypeName(feature.dataType) +
                                            ", the program returns " + gv.type.text());
      }
    }
    if (!found) throw ModelFormatError(file, 0, "output '" + feature.name + "' is not returned by function '" + f.name + "'");
  }
  // The reverse direction: a result the description leaves out is an error too.
  for (int v : graph.outputs) {
    const std::string& name = graph.values[v].name;
    bool described = false;
    for (const FeatureSchema& feature : schema.outputs) described = described || feature.name == name;
    if (!described) {
      throw ModelFormatError(file, 0, "output '" + name + "' of function '" + f.name + "' is not described");
    }
  }
}

// Comma-separated names for error messages, or "none" for a program without functions.
std::string functionList(const ProgramSyntax& syntax) {
  std::string names;
  for (const FunctionSyntax& f : syntax.functions) names.append(names.empty() ? "" : ", ").append(f.name);
  return names.empty() ? "none" : names;
}

// The function to load: the one asked for; else the default the description names (metadata.json,
// else coremldata.bin); else "main"; else the only one.
const FunctionSyntax* selectFunction(const ProgramSyntax& syntax, ModelSchema& schema, const std::string& directory,
                                     const std::string& asked) {
  // Returns a pointer into syntax.functions, so the syntax must outlive the use of the chosen
  // function.
  auto named = [&](const std::string& name) -> const FunctionSyntax* {
    for (const FunctionSyntax& f : syntax.functions) {
      if (f.name == name) return &f;
    }
    return nullptr;
  };
  const std::string file = directory + "/model.mil";
  // An explicit request never falls back to another function.
  if (!asked.empty()) {
    if (const FunctionSyntax* f = named(asked)) return f;
    throw ModelFormatError(file, 0, "has no function named '" + asked + "' (its functions: " + functionList(syntax) + ")");
  }
  // The binary description is opened only when the choice is still open: no default named, several
  // functions and no "main". Both files must exist, because without metadata.json the schema
  // already came from coremldata.bin. The name found is stored in the schema, where load() uses it
  // again to find the description.
  if (!schema.namesDefaultFunction && syntax.functions.size() > 1 && !named("main") &&
      exists(directory + "/metadata.json") && exists(directory + "/coremldata.bin")) {
    const ModelSchema binary = CoreMLDataFile::read(directory + "/coremldata.bin");
    if (binary.namesDefaultFunction) {
      schema.defaultFunctionName = binary.defaultFunctionName;
      schema.namesDefaultFunction = true;
    }
  }
  // A named default that the program lacks is an error, even if "main" exists.
  if (schema.namesDefaultFunction) {
    if (const FunctionSyntax* f = named(schema.defaultFunctionName)) return f;
    throw ModelFormatError(file, 0, "has no function named '" + schema.defaultFunctionName +
                                        "', the default its description names (its functions: " + functionList(syntax) + ")");
  }
  if (const FunctionSyntax* f = named("main")) return f;
  if (syntax.functions.size() == 1) return &syntax.functions[0];
  throw ModelFormatError(file, 0, "has no function 'main' and its description names no default (its functions: " +
                                      functionList(syntax) + ")");
}

void convertInto(const Tensor& from, Tensor& to) {
  const int64_t n = to.count();
  for (int64_t i = 0; i < n; ++i) {
    const double v = from.number(i);
    switch (to.storage()) {
      case StorageKind::f32: to.f32()[i] = static_cast<float>(v); break;
      case StorageKind::i32: to.i32()[i] = saturatingInt32(v); break;
      case StorageKind::u8: to.u8()[i] = v != 0; break;
      case StorageKind::text: break;
    }
  }
}

}  // namespace

// Gives the stored tensor itself, not a copy, or null for an unknown name.
Tensor* ProgramState::find(const std::string& name) {
  auto it = values_.find(name);
  return it == values_.end() ? nullptr : &it->second;
}

// Prefers metadata.json. With neither file the schema is empty, and load() then describes the
// function from its signature.
ModelSchema readModelSchema(const std::string& directory) {
  if (exists(directory + "/metadata.json")) return ModelMetadata::read(directory + "/metadata.json");
  if (exists(directory + "/coremldata.bin")) return CoreMLDataFile::read(directory + "/coremldata.bin");
  return ModelSchema{};
}

// Parses the whole program text, but compiles nothing.
std::vector<std::string> programFunctionNames(const std::string& directory) {
  std::vector<std::string> names;
  for (const FunctionSyntax& f : parseProgram(directory).functions) names.push_back(f.name);
  return names;
}

// Defined where ThreadPool and TeamTrial are complete types, which the unique_ptr members need to
// delete them.
LoadedProgram::~LoadedProgram() = default;

namespace {

// Processor time of the whole process, summed over its threads: four threads busy for one second
// add about four seconds.
double processorSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int LoadedProgram::threads() const { return pool_->threads(); }

// The order matters: the schema is read before the function is chosen, since the choice uses and
// may complete it, and the pool exists before the compiler that takes a reference to it. A failure
// at any step throws, and no program is returned.
std::shared_ptr<LoadedProgram> LoadedProgram::load(const std::string& directory, const Options& options) {
  ProgramSyntax syntax = parseProgram(directory);
  std::shared_ptr<LoadedProgram> program(new LoadedProgram());
  program->directory_ = directory;
  program->schema_ = readModelSchema(directory);
  for (const FunctionSyntax& f : syntax.functions) program->functionNames_.push_back(f.name);
  const FunctionSyntax* function = selectFunction(syntax, program->schema_, directory, options.functionName);
  // Zero or a negative count asks for one thread per processor as ThreadPool reports them, and at
  // least one is used in any case.
  int threads = options.threads > 0 ? options.threads : ThreadPool::processors();
  program->pool_ = std::make_unique<ThreadPool>(std::max(1, threads));
  program->teamTrial_ = std::make_unique<TeamTrial>(options.teamAfterMicroseconds);
  useSingleThreadedBlas();
  program->memory_ = std::make_shared<WorkingMemory>();
  ProgramCompiler compiler(directory, *program->pool_);
  program->graph_ = compiler.compile(*function);
  const FunctionSchema* described = program->schema_.function(function->name);
  // Without a description of its own, the default function is what the top-level entry describes.
  if (!described && options.functionName.empty()) described = program->schema_.function(program->schema_.defaultFunctionName);
  if (described) {
    // Copies the description first, so the check runs on what later predictions will use.
    program->function_ = *described;
    crossCheck(program->function_, *function, program->graph_);
  } else {
    program->function_ = signatureSchema(*function, &program->graph_);
  }
  // Remembers the storage of constants by address. predict() starts its set of shared storage from
  // these, so a result that is just a constant is not reported as fresh.
  for (const GraphValue& v : program->graph_.values) {
    if (v.isConstant && v.constant.owner()) program->constantStorage_.insert(v.constant.owner().get());
  }
  for (const GraphOperation& op : program->graph_.operations) program->convolves_ = program->convolves_ || op.type == "conv";
  return program;
}

// A working figure of 0 is returned as it is; the convolution scratch is added only to a real
// measurement, and only for graphs with a "conv" operation.
std::size_t LoadedProgram::predictionBytes() const {
  const std::size_t working = memory_->latestPredictionBytes();
  if (working == 0) return 0;
  return convolves_ ? working + largestConvolutionScratchBytes() : working;
}

// Builds a new zero-filled tensor for each described state, under the name predict() later looks
// up.
std::shared_ptr<ProgramState> LoadedProgram::makeState() const {
  std::map<std::string, Tensor> values;
  for (const FeatureSchema& s : function_.states) values[s.name] = Tensor::zeros(s.dataType, s.shape);
  return std::make_shared<ProgramState>(std::move(values));
}

// Turns what the caller gave into a tensor of the parameter's type. A missing optional input is
// filled with its default; otherwise the shape is checked first, then the cheapest fitting route
// is taken: relabel, round to fp16, or convert element by element.
Tensor LoadedProgram::bindInput(const FeatureSchema& feature, const ValueType& type, const Tensor* given) const {
  if (!given) {
    if (!feature.optional) {
      throw PredictionError(PredictionError::Kind::missingInput,
                            "The model needs input feature '" + feature.name + "', which was not provided.");
    }
    Tensor filled = Tensor::zeros(type.dataType, feature.shape);
    Tensor value = Tensor::scalarFloat(static_cast<float>(feature.defaultValue));
    for (int64_t i = 0; i < filled.count(); ++i) {
      if (filled.storage() == StorageKind::f32) filled.f32()[i] = value.f32()[0];
      else filled.i32()[i] = saturatingInt32(feature.defaultValue);
    }
    return filled;
  }
  const Shape& shape = given->shape();
  bool fits = shape.size() == type.shape.size();
  // A rank mismatch stops the loop before it can index past type.shape. Negative sizes accept
  // anything, so (-1, 80) takes (3, 80) but not (3, 64); the description's own limits are tested
  // after this.
  for (size_t i = 0; fits && i < shape.size(); ++i) fits = type.shape[i] < 0 || type.shape[i] == shape[i];
  if (!fits || !feature.accepts(shape)) {
    throw PredictionError(PredictionError::Kind::badInput,
                          "Input feature '" + feature.name + "' has shape " + shapeText(shape) +
                              ", which the model does not accept (it expects " + type.text() + ").");
  }
  // Equal storage allows relabeling without conversion, except for fp16. Its values are held as
  // 32-bit floats, so wider floats share the storage kind but still need rounding.
  if (given->storage() == storageKind(type.dataType) &&
      (type.dataType != DataType::fp16 || given->dataType() == DataType::fp16)) {
    return given->contiguous().relabeled(type.dataType);
  }
  // Text has no numeric value, so it is refused before the conversion below.
  if (given->storage() == StorageKind::text || storageKind(type.dataType) == StorageKind::text) {
    throw PredictionError(PredictionError::Kind::badInput, "Input feature '" + feature.name + "' has the wrong type.");
  }
  if (given->storage() == StorageKind::f32 && type.dataType == DataType::fp16) {
    // Wider floats held at fp16 precision: one dense copy, rounded in pieces on the pool.
    Tensor rounded = given->clone().relabeled(DataType::fp16);
    // Rounds in place on the clone, so the caller's tensor keeps its precision.
    roundToHalfOnPool(*pool_, rounded.f32(), rounded.f32(), rounded.count());
    return rounded;
  }
  Tensor converted = Tensor::zeros(type.dataType, shape);
  convertInto(*given, converted);
  // Whole numbers can need rounding too: above 2048 fp16 holds only even integers, so 2049 has no
  // exact value.
  if (type.dataType == DataType::fp16) roundToHalf(converted.f32(), static_cast<size_t>(converted.count()));
  return converted;
}

std::vector<LoadedProgram::Output> LoadedProgram::predict(
    const std::function<const Tensor*(const std::string&)>& input, ProgramState* state) const {
  // Covers the binding of inputs, which comes before the prediction's own memory can be chosen,
  // because that choice needs the bound shapes.
  WorkingMemory::Scope scope(memory_);
  std::vector<Tensor> parameters;
  // Storage that belongs to something besides the results: constants from the start, then states
  // and inputs as they are bound.
  std::set<const void*> shared = constantStorage_;
  for (int v : graph_.parameters) {
    const GraphValue& param = graph_.values[v];
    if (param.type.isState()) {
      Tensor* s = state ? state->find(param.name) : nullptr;
      if (!s) {
        throw PredictionError(PredictionError::Kind::badState,
                              state ? "The state has no value '" + param.name + "'."
                                    : "The model is stateful: pass a state made by makeState().");
      }
      const ValueType& wrapped = param.type.elements.at(0);
      // The element type must match exactly, and the shape must be one the wrapped type accepts.
      // This runs before execution, so a wrong state fails before anything is written to it.
      if (s->dataType() != wrapped.dataType || !wrapped.accepts(ValueType::tensor(s->dataType(), s->shape()))) {
        throw PredictionError(PredictionError::Kind::badState,
                              "The state's '" + param.name + "' does not match " + param.type.text() + ".");
      }
      // This tensor lies over the state's own storage, so what the program writes is still in the
      // ProgramState after the call.
      parameters.push_back(*s);
      if (s->owner()) shared.insert(s->owner().get());
      continue;
    }
    const FeatureSchema* feature = nullptr;
    for (const FeatureSchema& f : function_.inputs) {
      if (f.name == param.name) feature = &f;
    }
    FeatureSchema fallback;
    if (!feature) {
      fallback.name = param.name;
      fallback.dataType = param.type.dataType;
      fallback.shape = param.type.shape;
      feature = &fallback;
    }
    Tensor bound = bindInput(*feature, param.type, input(param.name));
    // Marks the input's storage as shared, so a result that merely passes an input through is not
    // reported as fresh.
    if (bound.owner()) shared.insert(bound.owner().get());
    parameters.push_back(std::move(bound));
  }
  // The prediction's own working memory, laid out for its input shapes once they have run.
  std::string shapes;
  // The shapes in parameter order, states included, form the key, so calls with equal shapes ask
  // for the same working memory.
  for (const Tensor& t : parameters) shapes.append(shapeText(t.shape()));
  std::shared_ptr<WorkingMemory> memory = memory_->forPrediction(shapes);
  // If the executor throws, the destructor abandons the prediction. The flag is set only after
  // finishPrediction(), so exactly one of the two outcomes takes effect. The reference stays valid
  // because the shared pointer is declared earlier and is destroyed later.
  struct Finish {
    WorkingMemory& memory;
    bool completed = false;
    ~Finish() {
      if (!completed) memory.abandonPrediction();
    }
  } finish{*memory};
  WorkingMemory::Scope predictionScope(memory);
  bool shapesRanBefore = false;
  {
    // Bounds the set when shapes keep varying. Once 64 are stored, new ones are not recorded and
    // count as not run before on each call.
    constexpr size_t kMostShapesKept = 64;
    // The set is shared by concurrent calls of this const method. The lock ends with the block, so
    // it is not held while the graph runs.
    std::lock_guard<std::mutex> lock(shapesMutex_);
    shapesRanBefore = shapesRun_.count(shapes) > 0;
    if (!shapesRanBefore && shapesRun_.size() < kMostShapesKept) shapesRun_.insert(shapes);
  }
  // A prediction of shapes that ran before spends its time computing, not preparing kernels.
  const OpenMpTeam::Allowed teams(teamTrial_->begin(shapesRanBefore, processorSeconds()));
  const auto start = std::chrono::steady_clock::now();
  std::vector<Tensor> values = Executor::run(graph_, parameters, *pool_);
  teamTrial_->end(shapesRanBefore, std::chrono::steady_clock::now() - start);
  // Before the results go: what they hold outlives the prediction and stays out of its layout.
  memory->finishPrediction();
  finish.completed = true;
  std::vector<Output> outputs;
  std::map<const void*, int> uses;
  // Counts how many results sit on the same storage; a value returned under two names counts
  // twice.
  for (const Tensor& t : values) ++uses[t.owner().get()];
  for (size_t i = 0; i < values.size(); ++i) {
    const void* owner = values[i].owner().get();
    // A result is fresh only if it has an owner, that storage belongs to no constant, state or
    // input, no other result uses it, and its elements are contiguous. Two results over one buffer
    // have a count of 2, so neither is fresh.
    const bool fresh = owner && !shared.count(owner) && uses[owner] == 1 && values[i].isContiguous();
    outputs.push_back({graph_.values[graph_.outputs[i]].name, values[i], fresh});
  }
  return outputs;
}

}  // namespace platform::mil
