/*
 * Translates a ModelSchema to protobuf bytes and back, with one helper per message level on each
 * side. Encoding nests writers from array type to feature to function; decoding walks readers down
 * the same levels and fills the schema as fields arrive. The two sides share nothing but the field
 * numbers written as literals, so a number changed in one must change in the other. Fields the
 * readers do not know are skipped.
 */
#include "ModelDescriptionMessage.h"

#include <bit>

#include "ProtobufReader.h"
#include "ProtobufWriter.h"

namespace platform::mil {

namespace {

// These values are stored in the message by arrayCode and matched by arrayDataType, so renumbering
// one would change how existing models read.
enum ArrayType : uint64_t { kFloat16 = 65552, kFloat32 = 65568, kDouble = 65600, kInt32 = 131104 };

// A type without a code of its own is written as kFloat32, so it comes back from arrayDataType as
// fp32.
uint64_t arrayCode(DataType t) {
  switch (t) {
    case DataType::fp16: return kFloat16;
    case DataType::fp64: return kDouble;
    case DataType::int32: return kInt32;
    default: return kFloat32;
  }
}

// An unknown code reads as fp32 and raises no error. When the code is absent, readArray never
// calls this and the schema keeps its own default.
DataType arrayDataType(uint64_t code) {
  switch (code) {
    case kFloat16: return DataType::fp16;
    case kDouble: return DataType::fp64;
    case kInt32: return DataType::int32;
    default: return DataType::fp32;
  }
}

ProtobufWriter arrayType(const FeatureSchema& f) {
  ProtobufWriter a;
  a.packed(1, f.shape);
  a.number(2, arrayCode(f.dataType));
  // Field 21 holds a list of messages with one packed shape each, because a flat list of numbers
  // could not show where [1, 10] ends and [1, 20] begins.
  if (!f.enumeratedShapes.empty()) {
    ProtobufWriter list;
    for (const Shape& s : f.enumeratedShapes) {
      ProtobufWriter one;
      one.packed(1, s);
      list.message(1, one);
    }
    a.message(21, list);
  }
  if (!f.ranges.empty()) {
    ProtobufWriter ranges;
    for (const auto& [lo, hi] : f.ranges) {
      ProtobufWriter r;
      r.signedNumber(1, lo);
      r.signedNumber(2, hi);
      ranges.message(1, r);
    }
    a.message(31, ranges);
  }
  // The default is stored as the raw bits of a float, 1.0 as 0x3F800000, and readArray casts the
  // same bits back. Only optional features carry one.
  if (f.optional) a.fixed32(51, std::bit_cast<uint32_t>(static_cast<float>(f.defaultValue)));
  return a;
}

// The array type sits directly in type field 5 for a tensor, but one message deeper for a state:
// type field 8, then field 1. Any kind other than state is written as a multi-array.
ProtobufWriter feature(const FeatureSchema& f) {
  ProtobufWriter d;
  d.bytes(1, f.name);
  if (!f.shortDescription.empty()) d.bytes(2, f.shortDescription);
  ProtobufWriter type;
  if (f.kind == FeatureSchema::Kind::state) {
    ProtobufWriter state;
    state.message(1, arrayType(f));
    type.message(8, state);
  } else {
    type.message(5, arrayType(f));
  }
  // The optional flag belongs to the type message, beside the array and not inside it, which is
  // where readFeature looks for it.
  if (f.optional) type.number(1000, 1);
  d.message(3, type);
  return d;
}

// The field numbers are parameters because the same three lists appear under 1, 10 and 13 at the
// top level and under 2, 3 and 6 in a function entry.
void features(ProtobufWriter& w, const FunctionSchema& f, int input, int output, int state) {
  for (const FeatureSchema& s : f.inputs) w.message(input, feature(s));
  for (const FeatureSchema& s : f.outputs) w.message(output, feature(s));
  for (const FeatureSchema& s : f.states) w.message(state, feature(s));
}

// Varints arrive unsigned; converting them to the signed elements of Shape turns 2^64 - 1 back
// into -1.
Shape shapeOf(const ProtobufReader& r) {
  std::vector<uint64_t> values;
  r.appendVarints(values);
  return Shape(values.begin(), values.end());
}

void readArray(ProtobufReader r, FeatureSchema& f) {
  while (r.next()) {
    switch (r.field()) {
      case 1: {
        // Protobuf lets a repeated field arrive in several pieces, so each piece is appended: [1]
        // followed by [10] gives [1, 10]. Assigning would keep only the last.
        Shape more = shapeOf(r);
        f.shape.insert(f.shape.end(), more.begin(), more.end());
        break;
      }
      case 2: f.dataType = arrayDataType(r.number()); break;
      case 21:
        for (ProtobufReader list = r.message(); list.next();) {
          if (list.field() != 1) continue;
          Shape shape;
          for (ProtobufReader one = list.message(); one.next();) {
            if (one.field() != 1) continue;
            Shape more = shapeOf(one);
            shape.insert(shape.end(), more.begin(), more.end());
          }
          f.enumeratedShapes.push_back(std::move(shape));
        }
        break;
      case 31:
        for (ProtobufReader ranges = r.message(); ranges.next();) {
          if (ranges.field() != 1) continue;
          // Bounds missing from the message keep these values: a lower bound of 0, and an upper
          // bound of -1, which ModelMetadata prints as open-ended.
          std::pair<int64_t, int64_t> bounds{0, -1};
          for (ProtobufReader range = ranges.message(); range.next();) {
            if (range.field() == 1) bounds.first = range.signedNumber();
            if (range.field() == 2) bounds.second = range.signedNumber();
          }
          f.ranges.push_back(bounds);
        }
        break;
      // The default may come as an integer, a float or a double, each under its own field; if
      // several are present, the last one read wins. The cast to int32_t keeps the low 32 bits, so
      // a negative number sent as a 64-bit varint regains its sign.
      case 41: f.defaultValue = static_cast<int32_t>(r.number()); break;
      case 51: f.defaultValue = std::bit_cast<float>(static_cast<uint32_t>(r.number())); break;
      case 61: f.defaultValue = std::bit_cast<double>(r.number()); break;
      default: break;
    }
  }
}

FeatureSchema readFeature(ProtobufReader r) {
  FeatureSchema f;
  while (r.next()) {
    if (r.field() == 1) f.name = r.text();
    if (r.field() == 2) f.shortDescription = r.text();
    if (r.field() != 3) continue;
    // Set before looking inside, so a type that is neither an array nor a state stays marked as
    // other instead of passing for a tensor.
    f.kind = FeatureSchema::Kind::other;
    for (ProtobufReader type = r.message(); type.next();) {
      if (type.field() == 5) {
        f.kind = FeatureSchema::Kind::multiArray;
        readArray(type.message(), f);
      } else if (type.field() == 8) {
        f.kind = FeatureSchema::Kind::state;
        for (ProtobufReader state = type.message(); state.next();) {
          if (state.field() == 1) readArray(state.message(), f);
        }
      } else if (type.field() == 1000) {
        f.optional = type.number() != 0;
      }
    }
  }
  return f;
}

// The field numbers mirror the call features(fw, f, 2, 3, 6) in encode.
FunctionSchema readFunction(ProtobufReader r) {
  FunctionSchema fs;
  while (r.next()) {
    switch (r.field()) {
      case 1: fs.name = r.text(); break;
      case 2: fs.inputs.push_back(readFeature(r.message())); break;
      case 3: fs.outputs.push_back(readFeature(r.message())); break;
      case 6: fs.states.push_back(readFeature(r.message())); break;
      default: break;
    }
  }
  return fs;
}

void readMetadata(ProtobufReader r, ModelSchema& schema) {
  while (r.next()) {
    switch (r.field()) {
      case 1: schema.shortDescription = r.text(); break;
      case 2: schema.version = r.text(); break;
      case 3: schema.author = r.text(); break;
      case 4: schema.license = r.text(); break;
      case 100: {
        // Declared per entry, so a pair lacking its key or value gets an empty string and not the
        // previous entry's text. A repeated key keeps its last value.
        std::string key, value;
        for (ProtobufReader entry = r.message(); entry.next();) {
          if (entry.field() == 1) key = entry.text();
          if (entry.field() == 2) value = entry.text();
        }
        schema.userDefined[key] = value;
        break;
      }
      default: break;
    }
  }
}

}  // namespace

std::string ModelDescriptionMessage::encode(const ModelSchema& schema) {
  ProtobufWriter description;
  const FunctionSchema* main = schema.function(schema.defaultFunctionName);
  // Without a function of the default name, no features are written at the top level.
  if (main) features(description, *main, 1, 10, 13);
  // A single function is written without its name. With two or more, the default function's
  // features appear twice, at the top level and in its list entry.
  if (schema.functions.size() > 1) {
    for (const FunctionSchema& f : schema.functions) {
      ProtobufWriter fw;
      fw.bytes(1, f.name);
      features(fw, f, 2, 3, 6);
      description.message(20, fw);
    }
    description.bytes(21, schema.defaultFunctionName);
  }
  ProtobufWriter metadata;
  if (!schema.shortDescription.empty()) metadata.bytes(1, schema.shortDescription);
  if (!schema.version.empty()) metadata.bytes(2, schema.version);
  if (!schema.author.empty()) metadata.bytes(3, schema.author);
  if (!schema.license.empty()) metadata.bytes(4, schema.license);
  for (const auto& [key, value] : schema.userDefined) {
    ProtobufWriter entry;
    entry.bytes(1, key);
    entry.bytes(2, value);
    metadata.message(100, entry);
  }
  description.message(100, metadata);
  return description.data();
}

// Top-level features are gathered in a spare function while the list fills separately; which of
// them counts is settled only after the loop, since fields may come in any order.
ModelSchema ModelDescriptionMessage::decode(ProtobufReader r) {
  ModelSchema schema;
  FunctionSchema main;
  main.name = "main";
  while (r.next()) {
    switch (r.field()) {
      case 1: main.inputs.push_back(readFeature(r.message())); break;
      case 10: main.outputs.push_back(readFeature(r.message())); break;
      case 13: main.states.push_back(readFeature(r.message())); break;
      case 20: schema.functions.push_back(readFunction(r.message())); break;
      case 21:
        schema.defaultFunctionName = r.text();
        schema.namesDefaultFunction = !schema.defaultFunctionName.empty();
        break;
      case 100: readMetadata(r.message(), schema); break;
      default: break;
    }
  }
  // The top-level features are used only when the list has no function of the default name. With
  // entries "a" and "b" and default "a", they are dropped in favour of entry "a"; with no entries,
  // they become the one function, placed first under the default name.
  if (!schema.function(schema.defaultFunctionName)) {
    main.name = schema.defaultFunctionName;
    schema.functions.insert(schema.functions.begin(), std::move(main));
  }
  return schema;
}

}  // namespace platform::mil
