/*
 * Builds ML programs function by function and writes them out as a model directory or a package.
 * Each function builder grows two descriptions side by side: the syntax that becomes program text
 * and the schema that describes its features to callers. It also remembers the type of each named
 * value, and the contents of constants, so that a new operation can have its output types inferred
 * from earlier ones; values must therefore be defined before they are used. Large constants from
 * all functions go into one shared blob writer, which the model builder saves next to the program.
 */
#include "ModelBuilder.h"

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include "ModelRuntime/Program/BlobFile.h"
#include "ModelRuntime/Program/CoreMLDataFile.h"
#include "ModelRuntime/Program/ModelMetadata.h"
#include "ModelRuntime/Program/ModelPackage.h"
#include "ModelRuntime/Program/ModelSpecification.h"
#include "ModelRuntime/Program/OpContext.h"
#include "ModelRuntime/Program/OpRegistry.h"
#include "ModelRuntime/Program/ProgramError.h"
#include "ModelRuntime/Program/ProgramPrinter.h"
#include "ModelRuntime/Program/ThreadPool.h"

namespace platform::mil {

namespace {

// Blob literals carry this path in the program, so it has to agree with the place where write and
// writePackage save the weight file.
constexpr const char* kWeightPath = "@model_path/weights/weight.bin";
constexpr int64_t kInlineLimit = 10;

Literal stringLiteral(const std::string& s) {
  return Literal::typed(ValueType::tensor(DataType::string, {}), Literal::string(s));
}

// The switch follows the storage kind, not the data type, so types that share a storage are read
// through the same accessor.
Literal scalarLiteral(const Tensor& t, int64_t i) {
  switch (t.storage()) {
    case StorageKind::f32: return Literal::floating(t.f32()[i]);
    case StorageKind::i32: return Literal::integer(t.i32()[i]);
    case StorageKind::u8: return Literal::boolean(t.u8()[i] != 0);
    case StorageKind::text: return Literal::string(t.strings()[static_cast<size_t>(i)]);
  }
  return {};
}

Literal inlineLiteral(const Tensor& t) {
  std::vector<Literal> scalars;
  for (int64_t i = 0; i < t.count(); ++i) scalars.push_back(scalarLiteral(t, i));
  return Literal::tensor(ValueType::tensor(t.dataType(), t.shape()), std::move(scalars));
}

// Program identifiers allow letters, digits, '_' and '@'; anything else becomes '_'.
std::string identifier(std::string name) {
  // For example, "3x3 conv" becomes "3x3_conv" and then, because it starts with a digit,
  // "_3x3_conv". The casts are needed because the cctype functions are undefined for negative char
  // values.
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_' && ch != '@') ch = '_';
  }
  if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0]))) name.insert(0, "_");
  return name;
}

// bf16 is excluded by name, so its constants stay inline whatever their size.
bool blobCapable(DataType t) { return blobTypeCode(t) != 0 && t != DataType::bf16; }

// Gives the shape the program declares, with -1 for each dimension that can vary. Enumerated
// shapes {1, 3, 224} and {1, 3, 256} give {1, 3, -1}. Ranges are applied on top: a pair with equal
// bounds leaves its dimension alone, while {1, 512} or {1, -1} makes it unknown.
Shape programShape(const Shape& shape, const ModelFunctionBuilder::InputOptions& o) {
  Shape out = shape;
  if (!o.enumeratedShapes.empty()) {
    out = o.enumeratedShapes[0];
    for (const Shape& s : o.enumeratedShapes) {
      for (size_t i = 0; i < out.size() && i < s.size(); ++i) {
        if (s[i] != out[i]) out[i] = -1;
      }
    }
  }
  for (size_t i = 0; i < o.ranges.size() && i < out.size(); ++i) {
    if (o.ranges[i].first != o.ranges[i].second) out[i] = -1;
  }
  return out;
}

}  // namespace

ModelFunctionBuilder::ModelFunctionBuilder(std::string name, std::string opset,
                                           std::shared_ptr<BlobFileWriter> blobs)
    : name_(std::move(name)), blobs_(std::move(blobs)) {
  syntax_.name = name_;
  syntax_.opset = std::move(opset);
  schema_.name = name_;
}

// One counter serves all stems, so "const_0" may be followed by "add_1". The loop passes over
// names already in types_, since a caller may have chosen such a name itself.
std::string ModelFunctionBuilder::freshName(const std::string& stem) {
  std::string n;
  do {
    n = stem + "_" + std::to_string(counter_++);
  } while (types_.count(n));
  return n;
}

BuilderValue ModelFunctionBuilder::input(const std::string& name, DataType type, const Shape& shape,
                                         const InputOptions& options) {
  ValueType t = ValueType::tensor(type, programShape(shape, options));
  syntax_.parameters.push_back({t, name});
  types_[name] = t;
  FeatureSchema f;
  f.name = name;
  f.dataType = type;
  // The schema keeps a concrete default shape, while the program type above has -1 in the varying
  // dimensions.
  f.shape = options.enumeratedShapes.empty() ? shape : options.enumeratedShapes[0];
  f.enumeratedShapes = options.enumeratedShapes;
  f.ranges = options.ranges;
  f.optional = options.optional;
  f.defaultValue = options.defaultValue;
  schema_.inputs.push_back(std::move(f));
  return {name, t};
}

BuilderValue ModelFunctionBuilder::state(const std::string& name, DataType type, const Shape& shape) {
  // The tensor type is wrapped as the single element of a state type, and operations that take the
  // state see that wrapper during inference. The schema lists states apart from inputs and records
  // the plain tensor type and shape.
  ValueType t;
  t.kind = ValueType::Kind::state;
  t.elements.push_back(ValueType::tensor(type, shape));
  syntax_.parameters.push_back({t, name});
  types_[name] = t;
  FeatureSchema f;
  f.name = name;
  f.kind = FeatureSchema::Kind::state;
  f.dataType = type;
  f.shape = shape;
  schema_.states.push_back(std::move(f));
  return {name, t};
}

// Adds a const operation whose value sits either in the literal itself or in the blob file. The
// choice depends on the element count and on the type it is stored as, not on the tensor's own
// type: 10 fp32 values go to the blob file if the stored type is blob capable, and 9 stay inline.
BuilderValue ModelFunctionBuilder::constant(const Tensor& value, const std::string& requested,
                                            std::optional<DataType> storedAs) {
  const std::string name = requested.empty() ? freshName("const") : identifier(requested);
  const DataType type = storedAs.value_or(value.dataType());
  ValueType vt = ValueType::tensor(type, value.shape());
  Literal literal;
  Tensor stored = value.contiguous();
  if (value.count() >= kInlineLimit && blobCapable(type)) {
    literal = Literal::typed(vt, Literal::blob(kWeightPath, blobs_->add(stored, type)));
  } else {
    // Inline values are converted one by one into the storage of the target type: 2.7 placed in
    // i32 storage becomes 2, and u8 storage keeps only whether the value was nonzero. Strings have
    // no numeric form, so they are taken over as they are.
    Tensor relabeled = Tensor::zeros(type, value.shape());
    if (type == DataType::string) relabeled = value;
    for (int64_t i = 0; type != DataType::string && i < value.count(); ++i) {
      const double v = value.number(i);
      if (relabeled.storage() == StorageKind::f32) relabeled.f32()[i] = static_cast<float>(v);
      else if (relabeled.storage() == StorageKind::i32) relabeled.i32()[i] = static_cast<int32_t>(v);
      else relabeled.u8()[i] = v != 0;
    }
    stored = relabeled;
    literal = inlineLiteral(relabeled);
  }
  // Kept so that operation can hand the contents to shape inference, where an output shape may
  // depend on a constant's value and not just its type.
  constants_[name] = stored;
  types_[name] = vt;
  OperationSyntax op;
  op.type = "const";
  op.outputs.push_back({vt, name});
  op.attributes = {{"name", stringLiteral(name)}, {"val", std::move(literal)}};
  syntax_.operations.push_back(std::move(op));
  return {name, vt};
}

BuilderValue ModelFunctionBuilder::floats(DataType type, const Shape& shape,
                                          const std::vector<float>& values, const std::string& name) {
  Tensor t = Tensor::zeros(DataType::fp32, shape);
  // The copy below is bounded by the values alone, so a longer list would write past the tensor.
  // Shape {2, 3} needs exactly 6 values.
  if (static_cast<int64_t>(values.size()) != t.count()) {
    throw ModelFormatError("model.mil", 0, "floats: " + std::to_string(values.size()) + " values for shape " + shapeText(shape));
  }
  std::copy(values.begin(), values.end(), t.f32());
  return constant(t, name, type);
}

BuilderValue ModelFunctionBuilder::ints(const std::vector<int32_t>& values, const std::string& name) {
  return constant(Tensor::vectorInt(values), name);
}

BuilderValue ModelFunctionBuilder::scalar(int32_t value) { return constant(Tensor::scalarInt(value)); }

BuilderValue ModelFunctionBuilder::scalar(float value, DataType type) {
  return constant(Tensor::scalarFloat(value), "", type);
}

BuilderValue ModelFunctionBuilder::boolean(bool value) { return constant(Tensor::scalarBool(value)); }

BuilderValue ModelFunctionBuilder::bools(const std::vector<bool>& values) {
  Tensor t = Tensor::zeros(DataType::boolean, {static_cast<int64_t>(values.size())});
  // std::vector<bool> packs its elements as bits and offers no pointer to them, so each one is
  // copied separately into a byte.
  for (size_t i = 0; i < values.size(); ++i) t.u8()[i] = values[i];
  return constant(t);
}

BuilderValue ModelFunctionBuilder::text(const std::string& value) {
  return constant(Tensor::text({value}, {}));
}

// Checks the arguments, infers the output types with the registered definition, then records the
// operation. Names, types and syntax are stored only after inference succeeds, so an operation
// that throws leaves the function as it was.
std::vector<BuilderValue> ModelFunctionBuilder::operation(const std::string& type,
                                                          const std::vector<Argument>& args,
                                                          const std::string& requested) {
  const OpDefinition* definition = OpRegistry::shared().find(type);
  if (!definition) throw UnsupportedModelError("model.mil", 0, "unknown operation '" + type + "'");
  std::vector<OpContext::Input> inputs;
  for (const Argument& a : args) {
    OpContext::Input in;
    in.name = a.name;
    in.isTuple = a.isTuple;
    // Only the first value decides this flag, even for a tuple; the values list below has an entry
    // for each member, null where no constant is known.
    in.isConstant = !a.values.empty() && constants_.count(a.values[0].name);
    for (const BuilderValue& v : a.values) {
      auto t = types_.find(v.name);
      if (t == types_.end()) throw ModelFormatError("model.mil", 0, type + " reads unknown value '" + v.name + "'");
      // These pointers refer to entries of types_ and constants_. Neither map changes until
      // inference is done, and std::map does not move its entries on insertion.
      in.types.push_back(&t->second);
      auto c = constants_.find(v.name);
      in.values.push_back(c == constants_.end() ? nullptr : &c->second);
    }
    inputs.push_back(std::move(in));
  }
  ThreadPool pool(1);
  OpContext context(type, std::move(inputs), &pool, false);
  try {
    definition->infer(context);
  } catch (const OpError& e) {
    throw ModelFormatError("model.mil", 0, type + ": " + e.what());
  } catch (const OpUnsupported& e) {
    throw UnsupportedModelError("model.mil", 0, type + ": " + e.what());
  }
  const std::string base = requested.empty() ? freshName(type) : identifier(requested);
  std::vector<BuilderValue> outputs;
  OperationSyntax op;
  op.type = type;
  const auto& types = context.outputTypes();
  for (size_t i = 0; i < types.size(); ++i) {
    // A single output takes the base name itself. With several, a base of "split_4" gives
    // "split_4_0", "split_4_1" and so on, while the operation's name attribute stays "split_4".
    std::string n = types.size() == 1 ? base : base + "_" + std::to_string(i);
    types_[n] = types[i];
    outputs.push_back({n, types[i]});
    op.outputs.push_back({types[i], n});
  }
  for (const Argument& a : args) {
    ArgumentSyntax argument;
    argument.isTuple = a.isTuple;
    for (const BuilderValue& v : a.values) argument.bindings.push_back(Binding{v.name, std::nullopt});
    op.inputs.emplace_back(a.name, std::move(argument));
  }
  op.attributes = {{"name", stringLiteral(base)}};
  syntax_.operations.push_back(std::move(op));
  return outputs;
}

BuilderValue ModelFunctionBuilder::op(const std::string& type, const std::vector<Argument>& args,
                                      const std::string& name) {
  std::vector<BuilderValue> outs = operation(type, args, name);
  // Operations without outputs, such as write_state, have to go through operation instead.
  if (outs.empty()) throw ModelFormatError("model.mil", 0, type + " has no output");
  return outs[0];
}

void ModelFunctionBuilder::output(const BuilderValue& value, const std::string& name) {
  BuilderValue v = value;
  // Renaming needs a real operation because a value's name is fixed once defined. The identity's
  // name passes through identifier, so the schema takes it from v and not from the argument.
  if (!name.empty() && name != value.name) v = op("identity", {{"x", value}}, name);
  syntax_.outputs.push_back(v.name);
  FeatureSchema f;
  f.name = v.name;
  f.dataType = v.type.dataType;
  f.shape = v.type.shape;
  // Unknown dimensions are -1 in the program type but 0 in the schema: {1, -1, 8} is listed as {1,
  // 0, 8}.
  for (int64_t& d : f.shape) d = d < 0 ? 0 : d;
  schema_.outputs.push_back(std::move(f));
}

ModelBuilder::ModelBuilder() : blobs_(std::make_shared<BlobFileWriter>()) {}
ModelBuilder::~ModelBuilder() = default;
ModelBuilder::ModelBuilder(ModelBuilder&&) noexcept = default;
ModelBuilder& ModelBuilder::operator=(ModelBuilder&&) noexcept = default;

// The opset counts only when the function is created; a later call with the same name returns the
// existing builder and ignores it. Builders are held by pointer, so references returned earlier
// stay valid when the vector grows.
ModelFunctionBuilder& ModelBuilder::function(const std::string& name, const std::string& opset) {
  for (auto& f : functions_) {
    if (f->name() == name) return *f;
  }
  functions_.push_back(std::unique_ptr<ModelFunctionBuilder>(new ModelFunctionBuilder(name, opset, blobs_)));
  return *functions_.back();
}

void ModelBuilder::setDescription(const std::string& shortDescription, const std::string& author,
                                  const std::string& license, const std::string& version) {
  schema_.shortDescription = shortDescription;
  schema_.author = author;
  schema_.license = license;
  schema_.version = version;
}

ProgramSyntax ModelBuilder::program() const {
  ProgramSyntax p;
  p.version = "1.3";
  for (const auto& f : functions_) p.functions.push_back(f->syntax_);
  return p;
}

ModelSchema ModelBuilder::schema() const {
  ModelSchema schema = schema_;
  schema.functions.clear();
  for (const auto& f : functions_) schema.functions.push_back(f->schema_);
  // If the chosen default names no function that was built, the first one created takes its place:
  // asking for "decode" when only "encode" exists yields "encode".
  if (!schema.function(schema.defaultFunctionName) && !schema.functions.empty()) {
    schema.defaultFunctionName = schema.functions[0].name;
  }
  return schema;
}

std::string ModelBuilder::programText() const { return ProgramPrinter::print(program()); }

// The inner block closes model.mil before the other files are written. The class name in the
// metadata is the directory's name without its extension, so "out/tiny.mlmodelc" gives "tiny".
std::string ModelBuilder::write(const std::string& directory) const {
  namespace fs = std::filesystem;
  fs::create_directories(fs::path(directory) / "weights");
  {
    std::ofstream mil(fs::path(directory) / "model.mil", std::ios::trunc);
    mil << programText();
    if (!mil) throw ModelFormatError(directory + "/model.mil", 0, "cannot be written");
  }
  blobs_->write((fs::path(directory) / "weights" / "weight.bin").string());
  const ModelSchema schema = this->schema();
  std::string className = fs::path(directory).stem().string();
  ModelMetadata::write((fs::path(directory) / "metadata.json").string(), schema, className);
  CoreMLDataFile::write((fs::path(directory) / "coremldata.bin").string(), schema);
  return directory;
}

std::string ModelBuilder::writePackage(const std::string& package) const {
  namespace fs = std::filesystem;
  ModelSpecification specification{schema(), program()};
  // The package must be written first, because this call returns the item directory under which
  // the weights belong. Program and schema travel together inside the encoded specification, so no
  // separate model.mil or metadata file is written here.
  const fs::path item = ModelPackage::write(package, specification.encode());
  fs::create_directories(item / "weights");
  blobs_->write((item / "weights" / "weight.bin").string());
  return package;
}

}  // namespace platform::mil
