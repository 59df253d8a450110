/*
 * Turns one parsed function into a graph ready to run. Parameters become values first; then each
 * operation, in text order, has its arguments bound by name, its types inferred and compared with
 * the declared ones, and is either folded into constants or appended as a node. Byte-sized blobs
 * stay unread until a reader needs them, and a weight decompressed for a linear layer can stay in
 * its stored form. Keys describing how constants were made let programs share them through
 * ConstantCache. Optimisation, rounding marks and release lists follow in that order, since the
 * last two hold indices into the final operation list.
 */
#include "ProgramCompiler.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "BlobFile.h"
#include "ConstantCache.h"
#include "Executor.h"
#include "GraphOptimizer.h"
#include "Half.h"
#include "Kernels/KernelSupport.h"
#include "OpContext.h"
#include "OpRegistry.h"
#include "ProgramError.h"

namespace platform::mil {

namespace {

// Operations whose answer jumps at a threshold: an unrounded fp16 input can land on the other
// side of it (floor(0.1 × 10) is 0 unrounded, 1 in fp16).
bool readsHalfValuesExactly(const std::string& type) {
  static const std::set<std::string> types = {
      "floor", "ceil", "round", "sign", "equal", "not_equal", "less", "less_equal", "greater",
      "greater_equal", "reduce_argmax", "reduce_argmin", "topk"};
  return types.count(type) > 0;
}

// Marks the operations whose fp16 results feed a threshold operation, so that only those need the
// extra rounding. For a multiply read by a floor, the multiply gets the flag, not the floor.
void markHalfRoundedProducers(FunctionGraph& graph) {
  // Maps a value to the index of the operation that makes it; -1 stays for parameters and
  // constants, which no operation produces.
  std::vector<int> producer(graph.values.size(), -1);
  for (size_t i = 0; i < graph.operations.size(); ++i) {
    for (int v : graph.operations[i].outputs) producer[static_cast<size_t>(v)] = static_cast<int>(i);
  }
  for (const GraphOperation& op : graph.operations) {
    if (!readsHalfValuesExactly(op.type)) continue;
    for (const GraphArgument& arg : op.inputs) {
      for (int v : arg.values) {
        const int p = producer[static_cast<size_t>(v)];
        if (p >= 0) graph.operations[static_cast<size_t>(p)].roundsHalfOutputs = true;
      }
    }
  }
}

const char* kFile = "model.mil";

// Literals up to this many elements take part in the keys of constants computed from them.
constexpr int64_t kMaxKeyedLiteral = 1024;
// Longer keys (long chains of load-time work) are not worth matching.
constexpr size_t kMaxKeyLength = 1 << 16;
// Computed constants smaller than this stay with their program.
constexpr int64_t kMinSharedElements = 1024;

// The length prefix keeps joined parts unambiguous: "ab" and "c" give "2:ab1:c", while "a" and
// "bc" give "1:a2:bc". Without it both would read "abc" and two different constants could share a
// key.
void appendPart(std::string& key, const std::string& part) {
  key += std::to_string(part.size());
  key += ':';
  key += part;
}

// Collects the leaves depth first, which is row-major order: [[1, 2], [3, 4]] gives 1, 2, 3, 4.
// The pointers refer into the literal, so it must outlive the list.
void flatten(const Literal& l, std::vector<const Literal*>& out) {
  if (l.kind == Literal::Kind::list) {
    for (const Literal& item : l.items) flatten(item, out);
    return;
  }
  out.push_back(&l);
}

[[noreturn]] void formatError(int line, const std::string& message) {
  throw ModelFormatError(kFile, line, message);
}

// The values an integer literal of `type` may hold. 64-bit integers live in 32-bit storage, so
// their literals saturate there rather than being refused.
std::optional<std::pair<double, double>> integerRange(DataType type) {
  switch (type) {
    case DataType::int8: return std::pair(-128.0, 127.0);
    case DataType::uint8: return std::pair(0.0, 255.0);
    case DataType::int16: return std::pair(-32768.0, 32767.0);
    case DataType::uint16: return std::pair(0.0, 65535.0);
    case DataType::int32: return std::pair(-2147483648.0, 2147483647.0);
    case DataType::uint32: return std::pair(0.0, 4294967295.0);
    case DataType::int4: return std::pair(-8.0, 7.0);
    case DataType::uint1: return std::pair(0.0, 1.0);
    case DataType::uint2: return std::pair(0.0, 3.0);
    case DataType::uint3: return std::pair(0.0, 7.0);
    case DataType::uint4: return std::pair(0.0, 15.0);
    case DataType::uint6: return std::pair(0.0, 63.0);
    // Types without an entry, such as the floating-point ones, skip the range check in decode().
    default: return std::nullopt;
  }
}

// Refuses a type whose known dimensions already make it too large (unknown ones count as 1).
void checkedTypeSize(const ValueType& type) {
  // A tuple type has no size of its own, so its elements are checked one by one.
  if (type.isTensor()) {
    checkedElementCount(type.shape, storageBits(type.dataType), true);
    return;
  }
  for (const ValueType& element : type.elements) checkedTypeSize(element);
}

}  // namespace

ProgramCompiler::ProgramCompiler(std::string modelDirectory, ThreadPool& pool)
    : directory_(std::move(modelDirectory)), pool_(pool) {}

// Opens a weight file once per path and keeps it in blobs_, so later literals naming the same path
// reuse it. The prefix is replaced by the model directory, and a path containing ".." anywhere is
// refused.
const BlobFile& ProgramCompiler::blobFile(const std::string& path, int line) {
  auto it = blobs_.find(path);
  if (it != blobs_.end()) return *it->second;
  const std::string prefix = "@model_path/";
  if (path.rfind(prefix, 0) != 0 || path.find("..") != std::string::npos) {
    formatError(line, "blob path '" + path + "' is not inside the model directory");
  }
  auto file = BlobFile::open(directory_ + "/" + path.substr(prefix.size()));
  return *blobs_.emplace(path, file).first->second;
}

// Identifies blob contents without reading them: file identity, offset, data type and shape. Type
// and shape belong in the key because the same bytes read differently would be another constant.
std::string ProgramCompiler::blobKey(const Literal& literal) {
  const Literal& body = literal.items[0];
  return "blob " + blobFile(body.blobPath, literal.line).identity() + "@" + std::to_string(body.blobOffset) + " " +
         std::string(dataTypeName(literal.type.dataType)) + shapeText(literal.type.shape);
}

// Tells whether a literal can wait: its type and fixed shape must be known from the text alone,
// since type checks run before the bytes are read. Only int8 and uint8 qualify, the forms that
// quantizedWeight() can keep as stored.
bool ProgramCompiler::isDeferredBlob(const Literal& literal) const {
  return literal.kind == Literal::Kind::typed && literal.type.isTensor() && !literal.type.hasUnknownDimension() &&
         !literal.items.empty() && literal.items[0].kind == Literal::Kind::blob &&
         (literal.type.dataType == DataType::int8 || literal.type.dataType == DataType::uint8);
}

// Describes a decompression result by its stored bytes plus scales and offsets, instead of
// computing dense floats. A null result is not an error: the caller then evaluates the operation
// densely. The data literal must still be deferred, with a blob as its first item.
std::shared_ptr<const QuantizedWeight> ProgramCompiler::quantizedWeight(const GraphOperation& op, const FunctionGraph& graph,
                                                                        const Literal& data, const ValueType& type,
                                                                        const std::string& key) {
  const Shape& shape = data.type.shape;
  if (shape.size() != 2 || type.shape != shape || (type.dataType != DataType::fp32 && type.dataType != DataType::fp16)) return nullptr;
  // Finds the constant bound to a single-valued argument, or null when the name is absent or bound
  // to a tuple.
  auto argument = [&](const std::string& name) -> const Tensor* {
    for (const GraphArgument& a : op.inputs) {
      if (a.name == name && a.values.size() == 1) return &graph.values[static_cast<size_t>(a.values[0])].constant;
    }
    return nullptr;
  };
  auto weight = std::make_shared<QuantizedWeight>();
  weight->rows = shape[0];
  weight->columns = shape[1];
  weight->isSigned = data.type.dataType == DataType::int8;
  weight->type = type.dataType;
  weight->key = key;
  // Converts to float and makes the elements contiguous first, because the copy below reads them
  // as one flat run.
  auto floats = [](const Tensor& t) {
    const Tensor f = asFloat(t).contiguous();
    return std::vector<float>(f.f32(), f.f32() + f.count());
  };
  if (op.type == "constexpr_affine_dequantize") {
    const Tensor* scale = argument("scale");
    const Tensor* zero = argument("zero_point");
    const Tensor* axis = argument("axis");
    // One scale per output row; scales along the inputs would need a lane of their own each.
    if (!scale || !zero || !axis || scale->empty() || zero->empty() || axis->count() != 1 || axis->number(0) != 0) return nullptr;
    std::vector<float> scales = floats(*scale), zeros = floats(*zero);
    for (std::vector<float>* v : {&scales, &zeros}) {
      // A single scale or zero point applies to the whole weight, so it is repeated per row: with
      // 3 rows, 0.5 becomes 0.5, 0.5, 0.5. Any other count must equal the number of rows.
      if (v->size() == 1) v->assign(static_cast<size_t>(weight->rows), v->front());
      if (static_cast<int64_t>(v->size()) != weight->rows) return nullptr;
    }
    // A block spans the full width, as each row has one scale.
    weight->blockColumns = weight->columns;
    weight->scale = std::move(scales);
    // Zero points that are all zero leave offset empty, the same state as a blockwise weight
    // without an offset argument.
    if (std::any_of(zeros.begin(), zeros.end(), [](float z) { return z != 0; })) weight->offset = std::move(zeros);
  } else {
    const Tensor* scale = argument("scale");
    const Tensor* offset = argument("offset");
    // The scale's shape is a grid of blocks, and it must divide the weight evenly in both
    // dimensions. The positive-size tests come first because the remainders would otherwise divide
    // by zero.
    if (!scale || scale->rank() != 2 || scale->shape()[0] <= 0 || scale->shape()[1] <= 0 || shape[0] % scale->shape()[0] ||
        shape[1] % scale->shape()[1] || (offset && offset->shape() != scale->shape())) {
      return nullptr;
    }
    // For a 4 x 6 weight and a 2 x 3 scale, blocks are 2 rows by 2 columns.
    weight->blockRows = shape[0] / scale->shape()[0];
    weight->blockColumns = shape[1] / scale->shape()[1];
    weight->scale = floats(*scale);
    if (offset) weight->offset = floats(*offset);
  }
  const Literal& body = data.items[0];
  const BlobFile& file = blobFile(body.blobPath, data.line);
  const BlobFile::Blob blob = file.blob(body.blobOffset);
  // Each element takes one byte, so a 4 x 6 weight needs exactly 24 bytes of the declared type.
  if (blob.type != data.type.dataType || blob.sizeInBytes != static_cast<uint64_t>(weight->rows * weight->columns)) return nullptr;
  weight->values = blob.data;
  // The values point into the file's data and are not copied, so the weight holds the file to keep
  // them alive.
  weight->owner = blobs_.at(body.blobPath);
  return weight;
}

// Makes a key from the contents of a decoded literal. An empty result means "no key", which also
// leaves constants computed from it without one. The literal must have an item, which decode() has
// already checked.
std::string ProgramCompiler::literalKey(const Literal& literal, const Tensor& value) {
  std::string key = std::string(dataTypeName(value.dataType())) + shapeText(value.shape());
  const Literal& body = literal.items[0];
  if (body.kind == Literal::Kind::blob) return blobKey(literal);
  // A literal of exactly 1024 elements still gets a key; 1025 does not, because the key would
  // carry all its bytes.
  if (value.count() > kMaxKeyedLiteral) return "";
  key.insert(0, "literal ");
  if (value.storage() == StorageKind::text) {
    for (const std::string& text : value.strings()) appendPart(key, text);
  } else {
    // The raw bytes are compared, so values that differ only in their bits, such as 0.0 and -0.0,
    // get different keys.
    key.append(static_cast<const char*>(value.raw()), static_cast<size_t>(value.count()) * value.elementSize());
  }
  return key;
}

// Produces the tensor a typed literal stands for, either from a weight file or by converting each
// scalar of the text. Shape and value count must agree exactly; nothing is broadcast or padded.
Tensor ProgramCompiler::decode(const Literal& literal) {
  if (literal.kind != Literal::Kind::typed || !literal.type.isTensor()) {
    formatError(literal.line, "expected a tensor or scalar value");
  }
  const ValueType& type = literal.type;
  if (type.hasUnknownDimension()) formatError(literal.line, "a literal needs a fixed shape");
  if (literal.items.empty()) formatError(literal.line, "the literal has no value");
  const Literal& body = literal.items[0];
  if (body.kind == Literal::Kind::blob) {
    return blobFile(body.blobPath, literal.line).tensor(body.blobOffset, type.dataType, type.shape);
  }
  std::vector<const Literal*> scalars;
  flatten(body, scalars);
  const int64_t count = elementCount(type.shape);
  if (static_cast<int64_t>(scalars.size()) != count) {
    formatError(literal.line, "the literal has " + std::to_string(scalars.size()) +
                                  " values for shape " + shapeText(type.shape));
  }
  if (type.dataType == DataType::string) {
    std::vector<std::string> texts;
    for (const Literal* s : scalars) {
      if (s->kind != Literal::Kind::text) formatError(literal.line, "expected a string");
      texts.push_back(s->token);
    }
    return Tensor::text(std::move(texts), type.shape);
  }
  Tensor t = Tensor::zeros(type.dataType, type.shape);
  const std::optional<std::pair<double, double>> range = integerRange(type.dataType);
  for (int64_t i = 0; i < count; ++i) {
    const Literal& s = *scalars[i];
    double number = 0;
    if (s.kind == Literal::Kind::boolean) {
      number = s.flag ? 1 : 0;
    } else if (s.kind == Literal::Kind::number) {
      // The listed characters mark fractions, exponents, hexadecimal forms, "inf" and "nan", which
      // go to strtod: "12" is parsed as an integer, "1e3" as a floating-point number.
      const bool integral = s.token.find_first_of(".xXpPeEin") == std::string::npos;
      errno = 0;
      number = integral ? static_cast<double>(std::strtoll(s.token.c_str(), nullptr, 10))
                        : std::strtod(s.token.c_str(), nullptr);
      // Written as a negated range test so that NaN, which fails both comparisons, is refused for
      // integer types. For int8, 127 passes and 128 does not.
      if (range && (errno == ERANGE || !(number >= range->first && number <= range->second))) {
        formatError(literal.line, "the value " + s.token + " is out of the range of " +
                                      std::string(dataTypeName(type.dataType)));
      }
    } else {
      formatError(literal.line, "expected a number");
    }
    switch (t.storage()) {
      case StorageKind::f32:
        t.f32()[i] = static_cast<float>(number);
        break;
      case StorageKind::i32:
        // uint32 keeps its bits in the signed storage.
        t.i32()[i] = type.dataType == DataType::uint32 ? static_cast<int32_t>(static_cast<uint32_t>(number))
                                                       : saturatingInt32(number);
        break;
      case StorageKind::u8:
        // Any nonzero number is stored as 1.
        t.u8()[i] = number != 0;
        break;
      case StorageKind::text:
        break;
    }
  }
  // fp16 values are held at fp16 precision, however many digits the text gives.
  if (type.dataType == DataType::fp16) roundToHalf(t.f32(), static_cast<size_t>(count));
  return t;
}

FunctionGraph ProgramCompiler::compile(const FunctionSyntax& function) {
  FunctionGraph graph;
  graph.name = function.name;
  graph.opset = function.opset;
  std::unordered_map<std::string, int> byName;
  // How each constant was made, for sharing with other programs; empty where unknown.
  std::vector<std::string> keys;
  // int8 and uint8 blobs not read yet: decompression into a linear weight keeps them as stored.
  std::vector<const Literal*> deferred;
  // Appends a value and returns its index. The lists keys and deferred grow here too, so the three
  // stay parallel and one index serves them all. Inline literals have an empty name: they are
  // never entered in byName and cannot clash.
  auto addValue = [&](const std::string& name, ValueType type, int line) {
    if (!name.empty() && byName.count(name)) formatError(line, "'" + name + "' is defined twice");
    GraphValue v;
    v.name = name;
    v.type = std::move(type);
    graph.values.push_back(std::move(v));
    int index = static_cast<int>(graph.values.size()) - 1;
    if (!name.empty()) byName[name] = index;
    keys.emplace_back();
    deferred.push_back(nullptr);
    return index;
  };
  // Adds a dense constant, typed from the tensor itself. Without a key it works normally but
  // cannot contribute to the keys of later results.
  auto addConstant = [&](const std::string& name, Tensor value, int line, std::string key = "") {
    ValueType type = ValueType::tensor(value.dataType(), value.shape());
    int index = addValue(name, type, line);
    graph.values[index].isConstant = true;
    graph.values[index].constant = std::move(value);
    keys[index] = std::move(key);
    return index;
  };
  // Adds a constant whose bytes are still in the file. Its type and key come from the literal,
  // while its tensor stays empty until realize() runs.
  auto addDeferred = [&](const std::string& name, const Literal& literal, int line) {
    int index = addValue(name, ValueType::tensor(literal.type.dataType, literal.type.shape), line);
    graph.values[index].isConstant = true;
    keys[index] = blobKey(literal);
    deferred[index] = &literal;
    return index;
  };
  // Reads a deferred blob on demand. Clearing the entry makes repeated calls harmless, so the
  // passes below can call it for each reader.
  auto realize = [&](int v) {
    // (The optimizer adds values of its own, all dense.)
    if (static_cast<size_t>(v) >= deferred.size() || !deferred[v]) return;
    graph.values[v].constant = decode(*deferred[v]);
    deferred[v] = nullptr;
  };
  // Expands a weight kept in stored form and drops that form, so a value holds one representation
  // or the other. A linear layer reading the same value then also gets the dense one.
  auto densify = [&](int v) {
    GraphValue& gv = graph.values[v];
    if (!gv.quantized) return;
    gv.constant = gv.quantized->dense();
    gv.quantized.reset();
  };
  // Every reader but a linear layer's weight reads dense values.
  auto readsQuantized = [](const std::string& operation, const std::string& argument) {
    return operation == "linear" && argument == "weight";
  };
  // `lasting`: the literal outlives the compilation (it is the program's, not a copy).
  auto addLiteral = [&](const std::string& name, const Literal& literal, int line, bool lasting) {
    // A deferred entry keeps a pointer to the literal, so a temporary copy must be decoded at
    // once; the pointer would dangle after bind() returns.
    if (lasting && isDeferredBlob(literal)) return addDeferred(name, literal, line);
    Tensor value = decode(literal);
    std::string key = literalKey(literal, value);
    return addConstant(name, std::move(value), line, std::move(key));
  };

  // Parameters are registered before the operations, so the text can read them by name from the
  // first operation on.
  for (const NamedType& p : function.parameters) {
    graph.parameters.push_back(addValue(p.name, p.type, function.line));
  }

  const OpRegistry& registry = OpRegistry::shared();
  auto compileOperation = [&](const OperationSyntax& op, const std::string& opName, const std::string& label) {
    if (op.type == "const") {
      const Literal* val = nullptr;
      for (const auto& [key, value] : op.attributes) {
        if (key == "val") val = &value;
      }
      if (!val) formatError(op.line, label + " has no val attribute");
      if (op.outputs.size() != 1) formatError(op.line, label + " must have one output");
      // The declared type is compared with the literal's own type, so a mismatch is reported
      // without opening the tensor data.
      if (isDeferredBlob(*val)) {
        const ValueType literalType = ValueType::tensor(val->type.dataType, val->type.shape);
        if (!op.outputs[0].type.accepts(literalType)) {
          formatError(op.line, "type mismatch: " + label + " declares " + op.outputs[0].type.text() +
                                   " but its value is " + literalType.text());
        }
        // The const operation leaves no node in the graph; its output name now simply refers to a
        // constant.
        addDeferred(op.outputs[0].name, *val, op.line);
        return;
      }
      Tensor value = decode(*val);
      ValueType literalType = ValueType::tensor(value.dataType(), value.shape());
      if (!op.outputs[0].type.accepts(literalType)) {
        formatError(op.line, "type mismatch: " + label + " declares " + op.outputs[0].type.text() +
                                 " but its value is " + literalType.text());
      }
      std::string key = literalKey(*val, value);
      addConstant(op.outputs[0].name, std::move(value), op.line, std::move(key));
      return;
    }

    const OpDefinition* definition = registry.find(op.type);
    if (!definition) {
      throw UnsupportedModelError(kFile, op.line, "unknown operation '" + op.type + "'");
    }

    GraphOperation node;
    node.definition = definition;
    node.type = op.type;
    node.name = opName;
    node.line = op.line;
    auto bind = [&](const std::string& argName, const std::vector<Binding>& bindings, bool tuple, bool lasting) {
      GraphArgument arg;
      arg.name = argName;
      arg.isTuple = tuple;
      for (const Binding& b : bindings) {
        if (b.value) {
          arg.values.push_back(addLiteral("", *b.value, op.line, lasting));
          continue;
        }
        // byName holds only parameters and results of earlier operations, so a forward reference
        // fails here. This also keeps the operation list in an order in which producers precede
        // their readers.
        auto it = byName.find(b.name);
        if (it == byName.end()) {
          formatError(op.line, label + " reads '" + b.name + "', which is not defined before it");
        }
        arg.values.push_back(it->second);
      }
      node.inputs.push_back(std::move(arg));
    };
    for (const auto& [argName, argument] : op.inputs) bind(argName, argument.bindings, argument.isTuple, true);
    // Older constexpr operations carry their parameters as attributes.
    for (const auto& [key, value] : op.attributes) {
      if (key == "name") continue;
      // An input takes precedence over an attribute of the same name; binding both would give the
      // operation two arguments under one name.
      bool present = false;
      for (const GraphArgument& a : node.inputs) present = present || a.name == key;
      if (!present) bind(key, {Binding{"", value}}, false, false);
    }
    // Blobs are read here, but for decompression's data, which may stay as stored.
    const bool decompresses = op.type == "constexpr_affine_dequantize" || op.type == "constexpr_blockwise_shift_scale";
    const std::string dataArgument = op.type == "constexpr_affine_dequantize" ? "quantized_data" : "data";
    int storedData = -1;
    for (const GraphArgument& a : node.inputs) {
      for (int v : a.values) {
        // The compressed data is left unread only when it is a single deferred value. storedData
        // remembers it for the attempt to keep the weight in stored form; the scales and other
        // arguments are read now.
        if (decompresses && a.name == dataArgument && a.values.size() == 1 && deferred[v]) {
          storedData = v;
          continue;
        }
        realize(v);
        // The weight of a linear layer may remain quantized, but the same value read by another
        // operation is made dense here.
        if (!readsQuantized(op.type, a.name)) densify(v);
      }
    }

    std::vector<OpContext::Input> inputs = Executor::contextInputs(graph, node, nullptr);
    bool allKnown = true;
    for (const OpContext::Input& in : inputs) {
      // A single null value, such as one depending on a parameter, means the operation cannot be
      // evaluated at load.
      for (const Tensor* v : in.values) allKnown = allKnown && v;
    }
    OpContext context(op.type, inputs, &pool_, false);
    try {
      definition->infer(context);
      // Checked before evaluation or a prediction allocates these outputs, so an oversized shape
      // fails with the operation's line.
      for (const ValueType& t : context.outputTypes()) checkedTypeSize(t);
    } catch (const OpError& e) {
      formatError(op.line, label + ": " + e.what());
    } catch (const OpUnsupported& e) {
      throw UnsupportedModelError(kFile, op.line, label + ": " + e.what());
    }
    const std::vector<ValueType>& inferred = context.outputTypes();
    if (inferred.size() != op.outputs.size()) {
      formatError(op.line, label + " has " + std::to_string(op.outputs.size()) +
                               " outputs, the operation produces " +
                               std::to_string(inferred.size()));
    }
    std::vector<ValueType> types;
    for (size_t i = 0; i < inferred.size(); ++i) {
      const ValueType& declared = op.outputs[i].type;
      if (!declared.accepts(inferred[i])) {
        formatError(op.line, "type mismatch: " + label + " declares " + declared.text() +
                                 " for '" + op.outputs[i].name + "' but computes " +
                                 inferred[i].text());
      }
      // Starts from the declared type and fills its unknown dimensions from inference: declared
      // [?, 8] with inferred [4, 8] becomes [4, 8]. A dimension unknown in both stays unknown
      // until run time.
      ValueType merged = declared;
      for (size_t d = 0; d < merged.shape.size(); ++d) {
        if (merged.shape[d] < 0) merged.shape[d] = inferred[i].shape[d];
      }
      types.push_back(std::move(merged));
    }

    // Infer may know its results even when an input is unknown, as with the shape of a fixed-size
    // input. The count must match the outputs, since values are paired with types by index below.
    bool knownOutputs = !context.knownOutputs().empty() &&
                        context.knownOutputs().size() == inferred.size();
    // State operations are not evaluated here even with constant arguments, because their effect
    // belongs to a prediction.
    if (knownOutputs || (allKnown && !definition->touchesState)) {
      // The operation, its arguments' keys and its output types make a key for each output.
      std::string key = graph.opset + " " + op.type + "(";
      for (const GraphArgument& a : node.inputs) {
        std::string part = a.name + (a.isTuple ? "[" : "=");
        for (int v : a.values) {
          // An argument without a key could be anything, so the result must not get a key either;
          // clearing it here ends the loop below.
          if (keys[v].empty()) key.clear();
          appendPart(part, keys[v]);
        }
        if (key.empty() || key.size() + part.size() > kMaxKeyLength) {
          key.clear();
          break;
        }
        appendPart(key, part);
      }
      std::vector<std::string> outputKeys(types.size());
      // The index suffix separates outputs of equal type, so the two results of one operation end
      // in "#0" and "#1". An empty key leaves all these entries empty, which turns sharing off.
      for (size_t i = 0; !key.empty() && i < types.size(); ++i) outputKeys[i] = key + ")->" + types[i].text() + "#" + std::to_string(i);
      ConstantCache& cache = ConstantCache::shared();
      std::vector<Tensor> values;
      if (knownOutputs) {
        values = context.knownOutputs();
      } else {
        // Tried before the data is read. On success the output is a constant with only a quantized
        // form, and the operation itself vanishes from the graph.
        if (storedData >= 0 && deferred[storedData] && types.size() == 1) {
          std::shared_ptr<const QuantizedWeight> weight =
              quantizedWeight(node, graph, *deferred[storedData], types[0], outputKeys[0]);
          if (weight) {
            int index = addValue(op.outputs[0].name, types[0], op.line);
            graph.values[index].isConstant = true;
            graph.values[index].quantized = std::move(weight);
            // The key describes the values, not their representation, so results computed from
            // this weight can still be matched.
            keys[index] = outputKeys[0];
            return;
          }
        }
        // Evaluated here: every value it reads is dense.
        for (const GraphArgument& a : node.inputs) {
          for (int v : a.values) {
            realize(v);
            densify(v);
          }
        }
        // Gathered again because realize() and densify() have changed the constants and quantized
        // forms that the inputs collected for infer described.
        inputs = Executor::contextInputs(graph, node, nullptr);
        if (!key.empty()) {
          for (const std::string& k : outputKeys) values.push_back(cache.find(k));
          // An empty tensor marks a miss. One miss discards the hits too, so the operation runs
          // once and supplies all its outputs.
          const bool all = std::none_of(values.begin(), values.end(), [](const Tensor& t) { return t.empty(); });
          if (!all) values.clear();
        }
        if (values.empty()) {
          // A fresh context in running mode: the one used by infer was built with running off and
          // the earlier inputs.
          OpContext running(op.type, std::move(inputs), &pool_, true);
          try {
            values = Executor::runOperation(*definition, running);
          } catch (const OpError& e) {
            formatError(op.line, label + ": " + e.what());
          } catch (const OpUnsupported& e) {
            throw UnsupportedModelError(kFile, op.line, label + ": " + e.what());
          }
          for (size_t i = 0; !key.empty() && i < values.size(); ++i) {
            // The tensor returned by the cache replaces the computed one, so programs with the
            // same key can hold the same storage. Outputs below 1024 elements are kept as
            // computed.
            if (values[i].count() >= kMinSharedElements) values[i] = cache.insert(outputKeys[i], values[i]);
          }
        }
      }
      for (size_t i = 0; i < values.size(); ++i) {
        int index = addConstant(op.outputs[i].name, std::move(values[i]), op.line, outputKeys[i]);
        // addConstant() typed the value from its tensor; the merged declared type replaces that so
        // later operations see what the program states.
        graph.values[index].type = types[i];
      }
      return;
    }
    for (size_t i = 0; i < types.size(); ++i) {
      // Outputs are registered only after the inputs were bound, so an operation cannot read its
      // own result.
      node.outputs.push_back(addValue(op.outputs[i].name, types[i], op.line));
    }
    graph.operations.push_back(std::move(node));
  };
  for (const OperationSyntax& op : function.operations) {
    std::string opName = op.type;
    // The name attribute serves error messages only; without one the operation type stands in,
    // giving a label such as "add 'add'".
    for (const auto& [key, value] : op.attributes) {
      if (key == "name" && !value.items.empty()) opName = value.items[0].token;
    }
    const std::string label = op.type + " '" + opName + "'";
    // Sizes from the file can still be too large, or arguments missing: the error names the line.
    try {
      compileOperation(op, opName, label);
    } catch (const TensorSizeError& e) {
      formatError(op.line, label + ": " + e.what());
    } catch (const std::bad_alloc&) {
      formatError(op.line, label + ": out of memory for its values");
    } catch (const std::bad_optional_access&) {
      formatError(op.line, label + ": a required argument is missing");
    } catch (const std::out_of_range&) {
      formatError(op.line, label + ": an argument is out of range");
    }
  }

  // A returned value may be a constant or a parameter as well as a result. Constants are made
  // dense, since the caller receives them as ordinary tensors.
  for (const std::string& name : function.outputs) {
    auto it = byName.find(name);
    if (it == byName.end()) {
      formatError(function.line, "function '" + function.name + "' returns '" + name +
                                     "', which is not defined");
    }
    graph.outputs.push_back(it->second);
    realize(it->second);
    densify(it->second);
  }

  GraphOptimizer::optimize(graph);
  // Repeated after optimisation, because the operations and their arguments may have changed: a
  // value that only a linear layer read as its weight could now have another reader. Deferred data
  // that no remaining operation reads is never loaded.
  for (const GraphOperation& op : graph.operations) {
    for (const GraphArgument& a : op.inputs) {
      for (int v : a.values) {
        realize(v);
        if (!readsQuantized(op.type, a.name)) densify(v);
      }
    }
  }
  // Must follow the optimizer, since the marks depend on which operation feeds which in the final
  // graph.
  markHalfRoundedProducers(graph);

  // Liveness: a value is released after its last reader unless the function returns it.
  for (size_t i = 0; i < graph.operations.size(); ++i) {
    for (const GraphArgument& arg : graph.operations[i].inputs) {
      // Operations are visited in order, so the last write wins: a value read by operations 0 and
      // 2 ends with lastUse 2 and is released after operation 2.
      for (int v : arg.values) graph.values[v].lastUse = static_cast<int>(i);
    }
  }
  // One past the last operation index, so a returned value is never put on a release list, even
  // when operations also read it.
  for (int v : graph.outputs) graph.values[v].lastUse = static_cast<int>(graph.operations.size());
  for (size_t v = 0; v < graph.values.size(); ++v) {
    GraphValue& gv = graph.values[v];
    // What load-time work consumed (compressed weights, folded-away parameters) is let go.
    if (gv.isConstant && gv.lastUse < 0) {
      gv.constant = Tensor();
      gv.quantized.reset();
    }
    // Constants are kept for later predictions, unread values have no reader to be released after,
    // and returned ones belong to the caller.
    if (gv.isConstant || gv.lastUse < 0 || gv.lastUse >= static_cast<int>(graph.operations.size())) {
      continue;
    }
    graph.operations[gv.lastUse].releaseAfter.push_back(static_cast<int>(v));
  }
  // Computed last, from the operations and values as they will run.
  graph.itemwisePrefix = ItemwisePrefix::find(graph);
  return graph;
}

}  // namespace platform::mil
