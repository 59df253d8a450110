/*
 * Converts between the protobuf bytes of a model specification and the in-memory schema plus
 * program syntax tree. Decoder walks the messages top down, from model to program, functions,
 * operations, arguments, types and values, and checks names, types and element counts on the way.
 * Encoder walks the same tree and writes the same field numbers. Both directions share the type
 * code table, the opset table and valueField(), so a change to one of these affects reading and
 * writing together. Field numbers written as plain literals in the two classes have to be kept in
 * step by hand.
 */
#include "ModelSpecification.h"

#include <array>
#include <bit>
#include <cstdlib>
#include <optional>
#include <cstdint>
#include <map>
#include <utility>

#include "BlobFile.h"
#include "Half.h"
#include "ModelDescriptionMessage.h"
#include "ProgramError.h"
#include "ProgramPrinter.h"
#include "ProtobufReader.h"
#include "ProtobufWriter.h"

namespace platform::mil {

namespace {

// Model message fields; every other field from 200 on names a model type.
constexpr int kSpecificationVersion = 1, kDescription = 2, kProgram = 502;
constexpr int kFirstModelType = 200;
// Nesting of types and values inside one another (tuples of tuples, dictionaries of lists).
constexpr int kMaxDepth = 32;
// Far above any model's rank; bounds the nesting of a tensor literal's text.
constexpr size_t kMaxRank = 64;

struct TypeCode {
  DataType type;
  uint64_t code;
};

// Searched by type when writing and by code when reading, so each type and each code appears in
// one row. The array size must equal the number of rows: a spare row would be zero-filled, and
// code 0 would then match it in dataType() instead of being reported as missing.
constexpr std::array<TypeCode, 20> kTypeCodes = {{
    {DataType::boolean, 1}, {DataType::string, 2}, {DataType::fp16, 10},  {DataType::fp32, 11},
    {DataType::fp64, 12},   {DataType::bf16, 13},  {DataType::int8, 21},  {DataType::int16, 22},
    {DataType::int32, 23},  {DataType::int64, 24}, {DataType::int4, 25},  {DataType::uint8, 31},
    {DataType::uint16, 32}, {DataType::uint32, 33}, {DataType::uint64, 34}, {DataType::uint4, 35},
    {DataType::uint2, 36},  {DataType::uint1, 37}, {DataType::uint6, 38}, {DataType::uint3, 39},
}};

// One opset in its two spellings: the key used in the protobuf message and the tag used in the
// syntax tree. Decoder maps the first to the second, Encoder the reverse.
struct OpsetName {
  std::string_view specification, text;
};

// The text tag of the newest opset has not been seen in a compiled model; "ios26" follows the
// pattern of the others.
constexpr std::array<OpsetName, 5> kOpsets = {{
    {"CoreML5", "ios15"}, {"CoreML6", "ios16"}, {"CoreML7", "ios17"}, {"CoreML8", "ios18"}, {"CoreML9", "ios26"},
}};

// Returns 0 for a type that has no row in the table; Decoder::dataType() treats that code as an
// absent data type.
uint64_t typeCode(DataType t) {
  for (const TypeCode& c : kTypeCodes) {
    if (c.type == t) return c.code;
  }
  return 0;
}

// Where an immediate tensor value keeps its elements.
enum class ValueField { floats = 1, ints = 2, bools = 3, strings = 4, longInts = 5, doubles = 6, bytes = 7 };

// The switch decides both where the encoder puts elements and where the decoder insists on finding
// them. Types not listed go into the raw bytes field: fp16, bf16, the 8-bit and sub-byte integers,
// and also uint32, although int16 and uint16 share the ints field.
ValueField valueField(DataType t) {
  switch (t) {
    case DataType::fp32: return ValueField::floats;
    case DataType::fp64: return ValueField::doubles;
    case DataType::boolean: return ValueField::bools;
    case DataType::string: return ValueField::strings;
    case DataType::int32:
    case DataType::int16:
    case DataType::uint16: return ValueField::ints;
    case DataType::int64:
    case DataType::uint64: return ValueField::longInts;
    default: return ValueField::bytes;
  }
}

// Words a model type field for the error message: 202 gives "pipeline", while a number without a
// name here, such as 201, gives "field 201".
std::string modelTypeName(int field) {
  if (field == 500) return "neural network";
  if (field == 202) return "pipeline";
  return "field " + std::to_string(field);
}

// --- decoding ---

class Decoder {
 public:
  explicit Decoder(std::string_view file) : file_(file) {}

  // Collects the top-level fields first and decodes them after the loop, because protobuf fields
  // may arrive in any order. The first model type field other than the program is remembered so
  // that the error can name it.
  ModelSpecification model(ProtobufReader r) {
    ModelSpecification model;
    std::optional<std::string_view> description, program;
    int otherType = 0;
    int version = 0;
    while (r.next()) {
      if (r.field() == kSpecificationVersion) version = static_cast<int32_t>(r.number());
      else if (r.field() == kDescription) description = r.bytes();
      else if (r.field() == kProgram) program = r.bytes();
      else if (r.field() >= kFirstModelType && !otherType) otherType = r.field();
    }
    // A missing program is what makes the model unsupported; another model type found beside a
    // program is ignored.
    if (!program) {
      unsupported("unsupported model type (" + (otherType ? modelTypeName(otherType) : std::string("none")) +
                  "): only ML programs can be compiled");
    }
    // An absent description is decoded as an empty message, which in protobuf means that its
    // fields have their defaults.
    model.schema = ModelDescriptionMessage::decode(ProtobufReader(description.value_or(""), file_));
    // Applied after the description is decoded, since that assigns the whole schema. A missing or
    // non-positive version leaves the schema's own value in place.
    if (version > 0) model.schema.specificationVersion = version;
    // The qualifier is needed because the local variable program hides the method.
    model.program = this->program(ProtobufReader(*program, file_));
    return model;
  }

 private:
  // Two error types keep two cases apart: malformed() is for content that contradicts the format
  // or itself, unsupported() for content that may be valid but that this decoder does not handle.
  [[noreturn]] void malformed(const std::string& what) const { throw ModelFormatError(std::string(file_), 0, what); }
  [[noreturn]] void unsupported(const std::string& what) const {
    throw UnsupportedModelError(std::string(file_), 0, what);
  }

  // Reads the reader's current field as text and requires a program identifier. The second
  // argument says what was being named, for the error message.
  std::string name(const ProtobufReader& r, const char* what) const {
    std::string n = r.text();
    if (!isProgramIdentifier(n)) malformed(std::string(what) + " '" + n + "' is not a valid name");
    return n;
  }

  // A map entry: key (field 1) and the value's bytes (field 2).
  std::pair<std::string, std::string_view> entry(const ProtobufReader& r) const {
    // Key and value start out empty because protobuf may leave out a field that holds its default.
    // Callers that need a real name check the key themselves.
    std::string key;
    std::string_view value;
    for (ProtobufReader e = r.message(); e.next();) {
      if (e.field() == 1) key = e.text();
      if (e.field() == 2) value = e.bytes();
    }
    return {key, value};
  }

  // Functions keep the order in which they appear in the file. Attributes are collected in a map,
  // so they come out sorted by key, and when a key is repeated the last value wins.
  ProgramSyntax program(ProtobufReader r) {
    ProgramSyntax p;
    p.version = "1.3";
    uint64_t version = 0;
    std::map<std::string, Literal> attributes;
    std::map<std::string, bool> seen;
    while (r.next()) {
      if (r.field() == 1) {
        version = r.number();
      } else if (r.field() == 2) {
        auto [key, bytes] = entry(r);
        if (!isProgramIdentifier(key)) malformed("function name '" + key + "' is not a valid name");
        // Looking up a new key inserts false, so the first definition passes and the second is
        // rejected. Repeated attributes are not treated this way.
        if (seen[key]) malformed("function '" + key + "' is defined twice");
        seen[key] = true;
        p.functions.push_back(function(key, ProtobufReader(bytes, file_)));
      } else if (r.field() == 4) {
        auto [key, bytes] = entry(r);
        if (!isProgramIdentifier(key)) malformed("attribute '" + key + "' is not a valid name");
        attributes[key] = value(ProtobufReader(bytes, file_), 0);
      }
    }
    // Checked after the loop because the version field need not come first. A file without the
    // field arrives here with 0 and is rejected too.
    if (version != 1) unsupported("unsupported program version " + std::to_string(version));
    for (auto& [key, literal] : attributes) p.attributes.emplace_back(key, std::move(literal));
    return p;
  }

  // Reads the signature and then one block. The opset named in field 2 selects which of the blocks
  // in field 3 is the body, and either may come first in the message, so block bytes are set aside
  // undecoded until both are known.
  FunctionSyntax function(const std::string& functionName, ProtobufReader r) {
    FunctionSyntax f;
    f.name = functionName;
    std::string opset;
    std::map<std::string, std::string_view> blocks;
    std::map<std::string, Literal> attributes;
    while (r.next()) {
      switch (r.field()) {
        case 1: f.parameters.push_back(namedType(r.message())); break;
        case 2: opset = r.text(); break;
        case 3: {
          auto [key, bytes] = entry(r);
          blocks[key] = bytes;
          break;
        }
        case 4: {
          auto [key, bytes] = entry(r);
          if (!isProgramIdentifier(key)) malformed("attribute '" + key + "' is not a valid name");
          attributes[key] = value(ProtobufReader(bytes, file_), 0);
          break;
        }
        default: break;
      }
    }
    // Translates the specification's opset name to the text tag, for example "CoreML8" to "ios18".
    // If no row matches, the tag stays empty, and that is the test for an unsupported opset.
    for (const OpsetName& o : kOpsets) {
      if (o.specification == opset) f.opset = o.text;
    }
    if (f.opset.empty()) unsupported("function '" + f.name + "' uses the unsupported opset '" + opset + "'");
    // Blocks are keyed by the specification's spelling, so the lookup uses opset and not f.opset.
    // Blocks stored for other opsets are dropped without being decoded.
    auto block = blocks.find(opset);
    if (block == blocks.end()) malformed("function '" + f.name + "' has no block for its opset " + opset);
    // Outputs and operations are appended in message order, which keeps the order of operations as
    // stored.
    for (ProtobufReader b(block->second, file_); b.next();) {
      if (b.field() == 1) unsupported("function '" + f.name + "' has block inputs");
      if (b.field() == 2) f.outputs.push_back(name(b, "output"));
      if (b.field() == 3) f.operations.push_back(operation(b.message()));
    }
    for (auto& [key, literal] : attributes) f.attributes.emplace_back(key, std::move(literal));
    return f;
  }

  // Inputs and attributes pass through maps, so they are listed by key whatever their order in the
  // file, and a repeated key keeps its last value. Outputs keep their order, since they are
  // positional.
  OperationSyntax operation(ProtobufReader r) {
    OperationSyntax op;
    std::map<std::string, ArgumentSyntax> inputs;
    std::map<std::string, Literal> attributes;
    bool nested = false;
    while (r.next()) {
      switch (r.field()) {
        case 1: op.type = name(r, "operation type"); break;
        case 2: {
          auto [key, bytes] = entry(r);
          if (!isProgramIdentifier(key)) malformed("argument '" + key + "' is not a valid name");
          inputs[key] = argument(ProtobufReader(bytes, file_));
          break;
        }
        case 3: op.outputs.push_back(namedType(r.message())); break;
        case 4: nested = true; break;
        case 5: {
          auto [key, bytes] = entry(r);
          if (!isProgramIdentifier(key)) malformed("attribute '" + key + "' is not a valid name");
          attributes[key] = value(ProtobufReader(bytes, file_), 0);
          break;
        }
        default: break;
      }
    }
    if (op.type.empty()) malformed("an operation has no type");
    // Nested blocks are noted in the loop and reported here, so that the message can give the
    // operation type even if that field came later.
    if (nested) unsupported("operation '" + op.type + "' holds nested blocks, which this runtime does not run");
    for (auto& [key, argument] : inputs) op.inputs.emplace_back(key, std::move(argument));
    for (auto& [key, literal] : attributes) op.attributes.emplace_back(key, std::move(literal));
    return op;
  }

  // An argument is a list of bindings, each of which refers to a named value or carries a literal.
  // A binding with neither is rejected.
  ArgumentSyntax argument(ProtobufReader r) {
    ArgumentSyntax a;
    while (r.next()) {
      if (r.field() != 1) continue;
      Binding b;
      for (ProtobufReader binding = r.message(); binding.next();) {
        if (binding.field() == 1) b.name = name(binding, "argument value");
        if (binding.field() == 2) b.value = value(binding.message(), 0);
      }
      if (b.name.empty() && !b.value) malformed("an argument binds nothing");
      a.bindings.push_back(std::move(b));
    }
    // A single binding is a plain argument. No bindings, or two and more, make a tuple, so an
    // empty list is kept as an empty tuple.
    a.isTuple = a.bindings.size() != 1;
    return a;
  }

  // Both parts are required. The flag records that a type was read, because a default ValueType
  // could not be told apart from a decoded one.
  NamedType namedType(ProtobufReader r) {
    NamedType n;
    bool typed = false;
    while (r.next()) {
      if (r.field() == 1) n.name = name(r, "value");
      if (r.field() == 2) {
        n.type = type(r.message(), 0);
        typed = true;
      }
    }
    if (n.name.empty()) malformed("a value has no name");
    if (!typed) malformed("value '" + n.name + "' has no type");
    return n;
  }

  // Types and values recurse with the nesting of the input, so this limit keeps a deeply nested
  // file from exhausting the stack.
  void checkDepth(int depth) const {
    if (depth > kMaxDepth) malformed("types or values nested more than " + std::to_string(kMaxDepth) + " deep");
  }

  // Code 0 is protobuf's default and means that the field was absent, hence malformed. Any other
  // code without a row is reported as unsupported.
  DataType dataType(uint64_t code) const {
    for (const TypeCode& c : kTypeCodes) {
      if (c.code == code) return c.type;
    }
    if (code == 0) malformed("a tensor type has no data type");
    unsupported("unsupported data type code " + std::to_string(code));
  }

  // Dimensions are appended in order, with -1 for an unknown one. The separately stored rank must
  // agree with their number, and a negative rank stands for variable rank. A message with a data
  // type and nothing else is a scalar: rank 0 and no dimensions.
  ValueType tensorType(ProtobufReader r) {
    ValueType t;
    std::optional<uint64_t> code;
    int64_t rank = 0;
    while (r.next()) {
      if (r.field() == 1) code = r.number();
      if (r.field() == 2) rank = r.signedNumber();
      if (r.field() != 3) continue;
      int64_t size = -1;
      bool known = false;
      for (ProtobufReader d = r.message(); d.next();) {
        if (d.field() == 1) {
          known = true;
          // A constant dimension whose size field is absent has size 0, as protobuf omits default
          // values; it must not be confused with an unknown dimension.
          size = 0;
          for (ProtobufReader c = d.message(); c.next();) {
            if (c.field() != 1) continue;
            // Sizes are unsigned in the file but signed in Shape. Without this check a huge size
            // would turn negative and read as unknown.
            if (c.number() > static_cast<uint64_t>(INT64_MAX)) malformed("a dimension is too large");
            size = static_cast<int64_t>(c.number());
          }
        } else if (d.field() == 2) {
          // An unknown dimension is kept as -1, but one flagged as variadic could stand for
          // several dimensions, which a fixed-rank Shape cannot express.
          known = false;
          for (ProtobufReader u = d.message(); u.next();) {
            if (u.field() == 1 && u.number()) unsupported("variadic dimensions are not supported");
          }
        }
      }
      t.shape.push_back(known ? size : -1);
    }
    if (t.shape.size() > kMaxRank) unsupported("tensors of rank " + std::to_string(t.shape.size()) + " are not supported");
    t.dataType = dataType(code.value_or(0));
    if (rank < 0) unsupported("tensors of variable rank are not supported");
    if (rank != static_cast<int64_t>(t.shape.size())) {
      malformed("a tensor of rank " + std::to_string(rank) + " has " + std::to_string(t.shape.size()) + " dimensions");
    }
    return t;
  }

  // Decodes whichever kind of type the message holds. If several are present the last one wins, as
  // for a protobuf oneof. Element types recurse with depth + 1.
  ValueType type(ProtobufReader r, int depth) {
    checkDepth(depth);
    std::optional<ValueType> result;
    while (r.next()) {
      ValueType t;
      switch (r.field()) {
        case 1: t = tensorType(r.message()); break;
        case 2:
          t.kind = ValueType::Kind::list;
          for (ProtobufReader l = r.message(); l.next();) {
            if (l.field() == 1) t.elements.push_back(type(l.message(), depth + 1));
          }
          if (t.elements.size() != 1) malformed("a list type needs one element type");
          break;
        case 3:
          t.kind = ValueType::Kind::tuple;
          for (ProtobufReader l = r.message(); l.next();) {
            if (l.field() == 1) t.elements.push_back(type(l.message(), depth + 1));
          }
          break;
        case 4: {
          t.kind = ValueType::Kind::dict;
          std::optional<ValueType> key, value;
          for (ProtobufReader d = r.message(); d.next();) {
            if (d.field() == 1) key = type(d.message(), depth + 1);
            if (d.field() == 2) value = type(d.message(), depth + 1);
          }
          if (!key || !value) malformed("a dictionary type needs a key and a value type");
          // The key type is at index 0 and the value type at index 1; body() and the encoder rely
          // on these positions.
          t.elements = {*key, *value};
          break;
        }
        case 5:
          t.kind = ValueType::Kind::state;
          for (ProtobufReader s = r.message(); s.next();) {
            if (s.field() == 1) t.elements.push_back(type(s.message(), depth + 1));
          }
          if (t.elements.size() != 1 || !t.elements[0].isTensor()) malformed("a state type must wrap one tensor type");
          break;
        // This continues the outer loop, so an unknown field skips the assignment below and does
        // not overwrite a type already read.
        default: continue;
      }
      result = std::move(t);
    }
    if (!result) malformed("a value type is empty");
    return *result;
  }

  // A typed literal: `type(body)`.
  Literal value(ProtobufReader r, int depth) {
    // A nested value costs two levels: the value at depth 0 has its body at 1 and the items of
    // that body at 2.
    checkDepth(depth);
    std::optional<ValueType> declared;
    std::optional<std::string_view> immediate, blob;
    while (r.next()) {
      if (r.field() == 2) declared = type(r.message(), depth + 1);
      if (r.field() == 3) immediate = r.bytes();
      if (r.field() == 5) blob = r.bytes();
    }
    if (!declared) malformed("a value has no type");
    // The type is decoded before this point because both forms need it. For a blob, the literal
    // records the file path and offset; the weight data is not read here.
    if (blob) {
      if (!declared->isTensor()) malformed("a blob file value must be a tensor");
      std::string path;
      uint64_t offset = 0;
      for (ProtobufReader b(*blob, file_); b.next();) {
        if (b.field() == 1) path = b.text();
        if (b.field() == 2) offset = b.number();
      }
      return Literal::typed(*declared, Literal::blob(std::move(path), offset));
    }
    if (!immediate) malformed("a value has neither an immediate nor a blob file value");
    // The declared type drives the decoding of the body, so a body of another kind is reported as
    // an error and not reinterpreted.
    return Literal::typed(*declared, body(*declared, ProtobufReader(*immediate, file_), depth + 1));
  }

  // The body of an immediate value of `t`: the nested scalars of a tensor, the typed items of a
  // tuple or list, the entries of a dictionary (as untyped bodies, the way the text writes them).
  Literal body(const ValueType& t, ProtobufReader r, int depth) {
    checkDepth(depth);
    std::optional<Literal> result;
    while (r.next()) {
      Literal l;
      switch (r.field()) {
        case 1:
          if (!t.isTensor()) malformed("a tensor value for a " + t.text());
          l = tensorBody(t, r.message());
          break;
        case 2:
        case 3: {
          const bool tuple = r.field() == 2;
          if (t.kind != (tuple ? ValueType::Kind::tuple : ValueType::Kind::list)) malformed("a list or tuple value for a " + t.text());
          l.kind = tuple ? Literal::Kind::tuple : Literal::Kind::list;
          for (ProtobufReader items = r.message(); items.next();) {
            if (items.field() != 1) continue;
            Literal item = value(items.message(), depth + 1);
            // A tuple has one type per position, a list one type for all its items. For a tuple of
            // two types, a third item gives index 2 and fails here; a tuple that is too short is
            // caught after the loop.
            const size_t index = tuple ? l.items.size() : 0;
            if (index >= t.elements.size() || !t.elements[index].accepts(item.type)) {
              malformed("an item of a " + t.text() + " value has the type " + item.type.text());
            }
            l.items.push_back(std::move(item));
          }
          if (tuple && l.items.size() != t.elements.size()) malformed("a tuple value of the wrong length");
          break;
        }
        case 4:
          if (t.kind != ValueType::Kind::dict) malformed("a dictionary value for a " + t.text());
          l.kind = Literal::Kind::dict;
          for (ProtobufReader entries = r.message(); entries.next();) {
            if (entries.field() != 1) continue;
            Literal pair;
            pair.kind = Literal::Kind::tuple;
            std::optional<Literal> key, value;
            for (ProtobufReader e = entries.message(); e.next();) {
              // The qualifier is needed because the local variable value hides the method.
              if (e.field() == 1) key = this->value(e.message(), depth + 1);
              if (e.field() == 2) value = this->value(e.message(), depth + 1);
            }
            if (!key || !value) malformed("a dictionary entry needs a key and a value");
            if (!t.elements[0].accepts(key->type) || !t.elements[1].accepts(value->type)) {
              malformed("an entry of a " + t.text() + " value has the types " + key->type.text() + " and " +
                        value->type.text());
            }
            // Each decoded key and value is a typed literal; items.at(0) takes its body out of the
            // wrapper. The types are not lost, as they were just checked against the dictionary's
            // type, which the encoder uses to add them back.
            pair.items.push_back(std::move(key->items.at(0)));
            pair.items.push_back(std::move(value->items.at(0)));
            l.items.push_back(std::move(pair));
          }
          break;
        // An unknown field leaves the result alone, so a message of unknown fields ends in the
        // error below.
        default: continue;
      }
      result = std::move(l);
    }
    if (!result) malformed("an immediate value is empty");
    return std::move(*result);
  }

  // Multiplies the dimensions with an overflow check. No dimensions give 1, a scalar, and a
  // dimension of 0 gives 0. An immediate value needs a fully known shape, so -1 is an error.
  int64_t count(const ValueType& t) const {
    int64_t n = 1;
    for (int64_t d : t.shape) {
      if (d < 0) malformed("a value of type " + t.text() + " has an unknown dimension");
      if (__builtin_mul_overflow(n, d, &n)) malformed("a value of type " + t.text() + " is too large");
    }
    return n;
  }

  std::vector<Literal> bytesScalars(DataType t, std::string_view b, int64_t n) const {
    const int bits = bitWidth(t);
    // Rounds up to whole bytes: three 4-bit elements need (3 * 4 + 7) / 8 = 2 bytes.
    const auto expected = (static_cast<uint64_t>(n) * static_cast<uint64_t>(bits) + 7) / 8;
    // An element takes at least one bit, so n cannot exceed the number of bits present. That test
    // also covers a product above that wrapped around, and it bounds n before memory is reserved.
    // The byte count must match exactly, with nothing left over.
    if (bits == 0 || n > static_cast<int64_t>(b.size()) * 8 || b.size() != expected) {
      malformed("a " + std::string(dataTypeName(t)) + " value of " + std::to_string(n) + " elements has " +
                std::to_string(b.size()) + " bytes");
    }
    std::vector<Literal> out;
    out.reserve(static_cast<size_t>(n));
    const auto* p = reinterpret_cast<const uint8_t*>(b.data());
    if (isSubByte(t)) {
      std::vector<int32_t> values(static_cast<size_t>(n));
      unpackSubByte(p, t, n, values.data());
      for (int32_t v : values) out.push_back(Literal::integer(v));
      return out;
    }
    const size_t size = static_cast<size_t>(bits / 8);
    for (int64_t i = 0; i < n; ++i, p += size) {
      uint64_t raw = 0;
      // Assembles a little-endian element starting from its last byte: the bytes 00 3C become 0x3C
      // and then 0x3C00, which is 1.0 as fp16.
      for (size_t k = size; k-- > 0;) raw = raw << 8 | p[k];
      switch (t) {
        case DataType::fp16: out.push_back(Literal::floating(halfToFloat(static_cast<uint16_t>(raw)))); break;
        // A bf16 is the upper half of an fp32, so shifting restores the full pattern: 0x3F80
        // becomes 0x3F800000, which is 1.0.
        case DataType::bf16: out.push_back(Literal::floating(std::bit_cast<float>(static_cast<uint32_t>(raw << 16)))); break;
        case DataType::fp32: out.push_back(Literal::floating(std::bit_cast<float>(static_cast<uint32_t>(raw)))); break;
        case DataType::fp64: out.push_back(Literal::floating(std::bit_cast<double>(raw))); break;
        case DataType::int8: out.push_back(Literal::integer(static_cast<int8_t>(raw))); break;
        case DataType::int16: out.push_back(Literal::integer(static_cast<int16_t>(raw))); break;
        case DataType::int32: out.push_back(Literal::integer(static_cast<int32_t>(raw))); break;
        case DataType::int64:
        case DataType::uint64: out.push_back(Literal::integer(static_cast<int64_t>(raw))); break;
        case DataType::boolean: out.push_back(Literal::boolean(raw != 0)); break;
        // The remaining types are unsigned, so the raw bits are the value and need no sign
        // extension.
        default: out.push_back(Literal::integer(static_cast<int64_t>(raw))); break;
      }
    }
    return out;
  }

  // The elements sit in the one field the data type uses (floats for fp32, bytes for fp16, ...).
  Literal tensorBody(const ValueType& t, ProtobufReader r) const {
    const int64_t n = count(t);
    const ValueField expected = valueField(t.dataType);
    std::vector<Literal> scalars;
    std::vector<uint64_t> words;
    std::vector<uint32_t> floats;
    bool seen = false;
    while (r.next()) {
      // Field numbers 1 to 7 are those of ValueField; others are skipped, which also keeps the
      // cast below within the enumeration.
      if (r.field() < 1 || r.field() > 7) continue;
      // Elements must sit in the field that belongs to the data type, and that field may occur
      // once. A second one is an error even if it is the right one.
      if (static_cast<ValueField>(r.field()) != expected || seen) {
        malformed("a value of type " + t.text() + " holds elements in field " + std::to_string(r.field()));
      }
      seen = true;
      // Numeric elements may be spread over several packed or single entries, so they are gathered
      // as raw words first and turned into literals after the loop.
      for (ProtobufReader values = r.message(); values.next();) {
        if (values.field() != 1) continue;
        switch (expected) {
          case ValueField::floats: values.appendFixed32(floats); break;
          case ValueField::doubles: values.appendFixed64(words); break;
          case ValueField::ints:
          case ValueField::bools:
          case ValueField::longInts: values.appendVarints(words); break;
          case ValueField::strings: scalars.push_back(Literal::string(values.text())); break;
          case ValueField::bytes:
            // Raw bytes must come as one piece, because bytesScalars() checks their length against
            // the full element count.
            if (!scalars.empty()) malformed("a value of type " + t.text() + " has two byte fields");
            scalars = bytesScalars(t.dataType, values.bytes(), n);
            break;
        }
      }
    }
    for (uint32_t f : floats) scalars.push_back(Literal::floating(std::bit_cast<float>(f)));
    for (uint64_t w : words) {
      switch (expected) {
        case ValueField::doubles: scalars.push_back(Literal::floating(std::bit_cast<double>(w))); break;
        // Protobuf writes a negative int32 as a sign-extended 64-bit varint; keeping the low 32
        // bits turns 0xFFFFFFFFFFFFFFFF back into -1.
        case ValueField::ints: scalars.push_back(Literal::integer(static_cast<int32_t>(w))); break;
        case ValueField::bools: scalars.push_back(Literal::boolean(w != 0)); break;
        default: scalars.push_back(Literal::integer(static_cast<int64_t>(w))); break;
      }
    }
    // Covers a missing element field too: it leaves no scalars, which is right for a shape with a
    // 0 dimension and an error for other shapes.
    if (static_cast<int64_t>(scalars.size()) != n) {
      malformed("a value of type " + t.text() + " has " + std::to_string(scalars.size()) + " elements");
    }
    // Only the body is returned, since value() puts the type around it.
    return Literal::tensor(t, std::move(scalars)).items.at(0);
  }

  std::string_view file_;
};

// --- encoding ---

class Encoder {
 public:
  // Writes version, description and program under the field numbers that Decoder::model() reads.
  std::string model(const ModelSpecification& specification) const {
    ProtobufWriter m;
    m.number(kSpecificationVersion, static_cast<uint64_t>(specification.schema.specificationVersion));
    m.bytes(kDescription, ModelDescriptionMessage::encode(specification.schema));
    m.message(kProgram, program(specification.program));
    return m.data();
  }

 private:
  [[noreturn]] static void fail(const std::string& what) { throw ModelFormatError("model.mlmodel", 0, what); }

  // A protobuf map is stored as repeated entry messages with the key in field 1 and the value in
  // field 2, the form Decoder::entry() takes apart.
  static ProtobufWriter entry(const std::string& key, const ProtobufWriter& value) {
    ProtobufWriter e;
    e.bytes(1, key);
    e.message(2, value);
    return e;
  }

  // Writes program version 1, the one version that the decoder accepts.
  ProtobufWriter program(const ProgramSyntax& p) const {
    ProtobufWriter w;
    w.number(1, 1);
    for (const FunctionSyntax& f : p.functions) w.message(2, entry(f.name, function(f)));
    for (const auto& [key, literal] : p.attributes) w.message(4, entry(key, value(literal)));
    return w;
  }

  // Turns the text tag back into the specification's name, for example "ios17" into "CoreML7", and
  // fails for a tag without a row.
  ProtobufWriter function(const FunctionSyntax& f) const {
    std::string opset;
    for (const OpsetName& o : kOpsets) {
      if (o.text == f.opset) opset = o.specification;
    }
    if (opset.empty()) fail("function '" + f.name + "' has the unknown opset '" + f.opset + "'");
    ProtobufWriter w;
    for (const NamedType& p : f.parameters) w.message(1, namedType(p));
    w.bytes(2, opset);
    ProtobufWriter block;
    for (const std::string& o : f.outputs) block.bytes(2, o);
    for (const OperationSyntax& op : f.operations) block.message(3, operation(op));
    // The same opset name is written as the function's opset and as the key of its block. The
    // decoder finds the block through that match, so the two must not differ.
    ProtobufWriter specialization;
    specialization.bytes(1, opset);
    specialization.message(2, block);
    w.message(3, specialization);
    for (const auto& [key, literal] : f.attributes) w.message(4, entry(key, value(literal)));
    return w;
  }

  // Field 4, which holds nested blocks, is never written, as OperationSyntax is only filled from
  // operations without them when decoding.
  ProtobufWriter operation(const OperationSyntax& op) const {
    ProtobufWriter w;
    w.bytes(1, op.type);
    for (const auto& [name, argument] : op.inputs) {
      ProtobufWriter a;
      for (const Binding& b : argument.bindings) {
        ProtobufWriter binding;
        // A literal takes precedence over a name when a binding has both.
        if (b.value) binding.message(2, value(*b.value));
        else binding.bytes(1, b.name);
        a.message(1, binding);
      }
      w.message(2, entry(name, a));
    }
    for (const NamedType& o : op.outputs) w.message(3, namedType(o));
    for (const auto& [key, literal] : op.attributes) w.message(5, entry(key, value(literal)));
    return w;
  }

  static ProtobufWriter namedType(const NamedType& n) {
    ProtobufWriter w;
    w.bytes(1, n.name);
    w.message(2, type(n.type));
    return w;
  }

  // Builds the message for the kind of type and then wraps it in the field that identifies the
  // kind. Element types recurse, and at() throws if a list, dictionary or state lacks one.
  static ProtobufWriter type(const ValueType& t) {
    ProtobufWriter inner;
    switch (t.kind) {
      case ValueType::Kind::tensor: {
        inner.number(1, typeCode(t.dataType));
        inner.signedNumber(2, static_cast<int64_t>(t.shape.size()));
        for (int64_t d : t.shape) {
          ProtobufWriter dimension, part;
          if (d >= 0) part.number(1, static_cast<uint64_t>(d));
          // A known size goes into field 1 and an unknown one into field 2 with an empty message.
          // A shape of {1, -1} thus gives one constant and one unknown dimension.
          dimension.message(d >= 0 ? 1 : 2, part);
          inner.message(3, dimension);
        }
        break;
      }
      case ValueType::Kind::list:
        inner.message(1, type(t.elements.at(0)));
        break;
      case ValueType::Kind::tuple:
        for (const ValueType& e : t.elements) inner.message(1, type(e));
        break;
      case ValueType::Kind::dict:
        inner.message(1, type(t.elements.at(0)));
        inner.message(2, type(t.elements.at(1)));
        break;
      case ValueType::Kind::state:
        inner.message(1, type(t.elements.at(0)));
        break;
    }
    // These numbers must match the cases in Decoder::type(): a list is 2, for instance, and a
    // state 5.
    const int field = t.kind == ValueType::Kind::tensor ? 1
                      : t.kind == ValueType::Kind::list ? 2
                      : t.kind == ValueType::Kind::tuple ? 3
                      : t.kind == ValueType::Kind::dict ? 4 : 5;
    ProtobufWriter w;
    w.message(field, inner);
    return w;
  }

  // A typed literal as a Value.
  ProtobufWriter value(const Literal& typed) const {
    // The body is the first item of a typed literal, so both the kind and the presence of that
    // item are checked before it is used.
    if (typed.kind != Literal::Kind::typed || typed.items.empty()) fail("a value without a type");
    return value(typed.type, typed.items[0]);
  }

  ProtobufWriter value(const ValueType& t, const Literal& body) const {
    // A body that carries its own type is written with that type, not with t. Decoded tuple and
    // list items take this path; dictionary keys and values are stored without types and use t.
    if (body.kind == Literal::Kind::typed) return value(body);
    ProtobufWriter w;
    w.message(2, type(t));
    if (body.kind == Literal::Kind::blob) {
      ProtobufWriter blob;
      blob.bytes(1, body.blobPath);
      blob.number(2, body.blobOffset);
      w.message(5, blob);
      return w;
    }
    ProtobufWriter immediate;
    switch (t.kind) {
      case ValueType::Kind::tensor:
        immediate.message(1, tensorValue(t, body));
        break;
      case ValueType::Kind::tuple:
      case ValueType::Kind::list: {
        ProtobufWriter items;
        for (size_t i = 0; i < body.items.size(); ++i) {
          // A list uses its one element type throughout, a tuple the type at the same position;
          // at() throws when a tuple body has more items than its type.
          const ValueType& e = t.kind == ValueType::Kind::list ? t.elements.at(0) : t.elements.at(i);
          items.message(1, value(e, body.items[i]));
        }
        immediate.message(t.kind == ValueType::Kind::tuple ? 2 : 3, items);
        break;
      }
      case ValueType::Kind::dict: {
        ProtobufWriter entries;
        for (const Literal& pair : body.items) {
          ProtobufWriter e;
          e.message(1, value(t.elements.at(0), pair.items.at(0)));
          e.message(2, value(t.elements.at(1), pair.items.at(1)));
          entries.message(1, e);
        }
        immediate.message(4, entries);
        break;
      }
      case ValueType::Kind::state:
        fail("a state cannot be a value");
    }
    w.message(3, immediate);
    return w;
  }

  // Walks nested lists depth first, so [[1, 2], [3, 4]] yields 1, 2, 3, 4. A literal that is not a
  // list counts as one scalar. The pointers refer into the literal, which must outlive them.
  static void flatten(const Literal& l, std::vector<const Literal*>& out) {
    if (l.kind != Literal::Kind::list) {
      out.push_back(&l);
      return;
    }
    for (const Literal& item : l.items) flatten(item, out);
  }

  // Booleans count as 1 and 0, so they can fill a numeric tensor; text and other kinds fail.
  static double number(const Literal& s) {
    if (s.kind == Literal::Kind::boolean) return s.flag ? 1 : 0;
    if (s.kind != Literal::Kind::number) fail("expected a number");
    return std::strtod(s.token.c_str(), nullptr);
  }

  static int64_t integer(const Literal& s) {
    // Plain decimal tokens are parsed as integers, because a double would round large ones:
    // 9007199254740993 would become 9007199254740992. A token with a point, an exponent, a hex
    // prefix or the letters of inf and nan goes through number().
    if (s.kind == Literal::Kind::number && s.token.find_first_of(".xXpPeEin") == std::string::npos) {
      return std::strtoll(s.token.c_str(), nullptr, 10);
    }
    return static_cast<int64_t>(number(s));
  }

  // Flattens the literal, requires as many scalars as the shape has elements, and writes them to
  // the field that valueField() gives, where the decoder will look for them.
  static ProtobufWriter tensorValue(const ValueType& t, const Literal& body) {
    std::vector<const Literal*> scalars;
    flatten(body, scalars);
    if (static_cast<int64_t>(scalars.size()) != elementCount(t.shape)) {
      fail("a literal of type " + t.text() + " has " + std::to_string(scalars.size()) + " values");
    }
    ProtobufWriter values;
    const ValueField field = valueField(t.dataType);
    switch (field) {
      case ValueField::floats: {
        ProtobufWriter packed;
        for (const Literal* s : scalars) {
          const auto bits = std::bit_cast<uint32_t>(static_cast<float>(number(*s)));
          // Copies the host's byte order, which equals protobuf's fixed32 order on a little-endian
          // machine. A packed field is length-delimited like a message, so message() can write it
          // below.
          packed.raw(&bits, 4);
        }
        values.message(1, packed);
        break;
      }
      case ValueField::doubles: {
        ProtobufWriter packed;
        for (const Literal* s : scalars) {
          const double v = number(*s);
          packed.raw(&v, 8);
        }
        values.message(1, packed);
        break;
      }
      case ValueField::ints:
      case ValueField::bools:
      case ValueField::longInts: {
        std::vector<int64_t> ints;
        for (const Literal* s : scalars) {
          const int64_t v = integer(*s);
          // Narrows to 32 bits for the ints field and reduces booleans to 0 or 1; long integers
          // pass through unchanged.
          ints.push_back(field == ValueField::ints ? static_cast<int32_t>(v) : field == ValueField::bools ? v != 0 : v);
        }
        values.packed(1, ints);
        break;
      }
      case ValueField::strings:
        for (const Literal* s : scalars) {
          if (s->kind != Literal::Kind::text) fail("expected a string");
          // Strings cannot be packed in protobuf, so each becomes a separate entry.
          values.bytes(1, s->token);
        }
        break;
      case ValueField::bytes:
        values.bytes(1, rawBytes(t.dataType, scalars));
        break;
    }
    ProtobufWriter w;
    w.message(static_cast<int>(field), values);
    return w;
  }

  // The inverse of Decoder::bytesScalars(): sub-byte integers are packed together, and wider
  // elements are written one after another in little-endian order.
  static std::string rawBytes(DataType t, const std::vector<const Literal*>& scalars) {
    if (isSubByte(t)) {
      std::vector<int32_t> ints;
      for (const Literal* s : scalars) ints.push_back(static_cast<int32_t>(integer(*s)));
      uint64_t padding = 0;
      std::vector<uint8_t> packed = packSubByte(ints, t, &padding);
      return std::string(packed.begin(), packed.end());
    }
    std::string out;
    const size_t size = static_cast<size_t>(bitWidth(t) / 8);
    for (const Literal* s : scalars) {
      uint64_t raw = 0;
      switch (t) {
        case DataType::fp16: raw = floatToHalf(static_cast<float>(number(*s))); break;
        // Keeps the upper 16 bits of the fp32 pattern, which truncates and does not round: 1.0 is
        // 0x3F800000 and gives 0x3F80.
        case DataType::bf16: raw = std::bit_cast<uint32_t>(static_cast<float>(number(*s))) >> 16; break;
        case DataType::fp32: raw = std::bit_cast<uint32_t>(static_cast<float>(number(*s))); break;
        case DataType::fp64: raw = std::bit_cast<uint64_t>(number(*s)); break;
        default: raw = static_cast<uint64_t>(integer(*s)); break;
      }
      // Emits the lowest byte first whatever the host's byte order, so 0x3F80 becomes 80 3F.
      for (size_t k = 0; k < size; ++k) out.push_back(static_cast<char>(raw >> (8 * k)));
    }
    return out;
  }
};

}  // namespace

// The file name is used for error messages; the bytes are supplied by the caller and nothing is
// opened here.
ModelSpecification ModelSpecification::decode(std::string_view bytes, std::string_view file) {
  return Decoder(file).model(ProtobufReader(bytes, file));
}

std::string ModelSpecification::encode() const { return Encoder().model(*this); }

}  // namespace platform::mil
