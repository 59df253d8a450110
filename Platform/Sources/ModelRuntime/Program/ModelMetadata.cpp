/*
 * Maps metadata.json to a ModelSchema and back. Reading goes from the bounded file text through a
 * depth-checked parse to readParsed, which builds features and functions; readDocument adds the
 * path to errors raised on the way. Many fields are strings that themselves hold JSON, such as
 * shapes, so those are parsed a second time under the same depth limit. Writing builds the whole
 * document in memory before it opens the file.
 */
#include "ModelMetadata.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Foundation/Data.h"
#include "Foundation/Error.h"
#include "Foundation/JSONCoding.h"
#include "ModelFileReading.h"
#include "ProgramError.h"

namespace platform::mil {

namespace {

using nlohmann::json;

constexpr std::size_t kMaxModelJSONNesting = 256;
// Thrown by parseBounded, which has no path to report; readDocument catches it and names the file.
struct ModelJSONTooDeep {};

// Gives "[1, 10]" for a shape of 1 and 10, and "[]" for an empty one. The result is valid JSON,
// which parseShape relies on.
std::string shapeString(const Shape& s) {
  std::string t = "[";
  for (size_t i = 0; i < s.size(); ++i) t += (i ? ", " : "") + std::to_string(s[i]);
  return t + "]";
}

// Display text only, such as "1 × 10"; the reader does not parse it.
std::string dims(const Shape& s) {
  std::string t;
  for (size_t i = 0; i < s.size(); ++i) t += (i ? " \u00d7 " : "") + std::to_string(s[i]);
  return t;
}

json featureJson(const FeatureSchema& f) {
  json e;
  e["name"] = f.name;
  const bool state = f.kind == FeatureSchema::Kind::state;
  e["type"] = state ? "State" : "MultiArray";
  e["dataType"] = arrayTypeName(f.dataType);
  e["shape"] = shapeString(f.shape);
  std::string formatted = state ? "State (" : "MultiArray (";
  formatted.append(arrayTypeName(f.dataType));
  if (!f.shape.empty()) formatted.append(" ").append(dims(f.shape));
  e["formattedType"] = formatted + ")";
  // Flags are the strings "1" and "0", not JSON booleans; featureFrom compares isOptional with
  // "1".
  e["hasShapeFlexibility"] = f.isFlexible() ? "1" : "0";
  e["isOptional"] = f.optional ? "1" : "0";
  e["shortDescription"] = f.shortDescription;
  if (!f.enumeratedShapes.empty()) {
    std::string list = "[", text;
    for (size_t i = 0; i < f.enumeratedShapes.size(); ++i) {
      list += (i ? ", " : "") + shapeString(f.enumeratedShapes[i]);
      text += (i ? " | " : "") + dims(f.enumeratedShapes[i]);
    }
    e["enumeratedShapes"] = list + "]";
    e["shapeFlexibility"] = text;
  }
  // If a feature has both enumerated shapes and ranges, the shapeFlexibility set here replaces the
  // one from the enumerated shapes.
  if (!f.ranges.empty()) {
    std::string list = "[", text;
    for (size_t i = 0; i < f.ranges.size(); ++i) {
      const auto [lo, hi] = f.ranges[i];
      list += (i ? ", [" : "[") + std::to_string(lo) + ", " + std::to_string(hi) + "]";
      // A fixed dimension shows one number and a negative upper bound shows none: {2, 2} gives
      // "2", {1, 512} gives "1...512" and {1, -1} gives "1...".
      std::string d = lo == hi ? std::to_string(lo)
                               : std::to_string(lo) + "..." + (hi < 0 ? "" : std::to_string(hi));
      text += (i ? " \u00d7 " : "") + d;
    }
    e["shapeRange"] = list + "]";
    e["shapeFlexibility"] = text;
  }
  if (f.optional) {
    std::ostringstream v;
    v << f.defaultValue;
    e["defaultValue"] = v.str();
  }
  return e;
}

json schemaList(const std::vector<FeatureSchema>& features) {
  // Starts as an array so that a function without features writes [] and not null.
  json list = json::array();
  for (const FeatureSchema& f : features) list.push_back(featureJson(f));
  return list;
}

// JSON a model file holds, parsed only when it nests no deeper than kMaxModelJSONNesting;
// discarded (null) when it is not JSON.
json parseBounded(std::string_view text) {
  // The depth is checked before the parser sees the text. The parse call itself does not throw on
  // bad syntax, so callers must test the result, as the is_array checks do: a discarded value is
  // not an array.
  if (!jsonNestsWithin(text, kMaxModelJSONNesting)) throw ModelJSONTooDeep{};
  return json::parse(text, nullptr, false);
}

Shape parseShape(const std::string& text, const std::string& file) {
  json j = parseBounded(text);
  if (!j.is_array()) throw ModelFormatError(file, 0, "malformed shape '" + text + "'");
  Shape s;
  for (const json& d : j) {
    if (!d.is_number_integer()) throw ModelFormatError(file, 0, "malformed shape '" + text + "'");
    s.push_back(d.get<int64_t>());
  }
  // Inputs and states are allocated at their default shape, where unknown dimensions are 1.
  Shape least = s;
  // Only the copy is raised to 1. A shape of [-1, 10] is size-checked as [1, 10] and returned as
  // [-1, 10], so callers still see the unknown dimension.
  for (int64_t& d : least) d = std::max<int64_t>(d, 1);
  try {
    checkedElementCount(least, 64);
  } catch (const TensorSizeError& e) {
    // Rethrown as a format error so that a shape too large to count is reported against the file.
    throw ModelFormatError(file, 0, "shape '" + text + "': " + e.what());
  }
  return s;
}

// Reads a field as text whatever its JSON type: missing and null give an empty string, and other
// non-strings give their JSON, so the number 1 reads as "1" and a real array [1, 10] as "[1,10]".
// Shapes and flags are therefore accepted both quoted and unquoted.
std::string text(const json& e, const char* key) {
  auto it = e.find(key);
  if (it == e.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

FeatureSchema featureFrom(const json& e, const std::string& file) {
  if (!e.is_object() || !e.contains("name")) throw ModelFormatError(file, 0, "a schema entry has no name");
  FeatureSchema f;
  f.name = text(e, "name");
  const std::string type = text(e, "type");
  // An entry without a type counts as a multi-array, while an unfamiliar type is kept as other and
  // raises no error here.
  f.kind = type == "State" ? FeatureSchema::Kind::state
           : type == "MultiArray" || type.empty() ? FeatureSchema::Kind::multiArray
                                                  : FeatureSchema::Kind::other;
  const std::string dt = text(e, "dataType");
  f.dataType = dt == "Float16" ? DataType::fp16
               : dt == "Double" ? DataType::fp64
               : dt == "Int32" ? DataType::int32
                               : DataType::fp32;
  // The chain above falls back to fp32, so a name it does not know is caught by comparing back:
  // "Int8" gives fp32, whose name differs, and is refused. An absent type stays fp32.
  if (!dt.empty() && arrayTypeName(f.dataType) != dt) {
    throw UnsupportedModelError(file, 0, "unsupported data type '" + dt + "' of feature '" + f.name + "'");
  }
  const std::string shape = text(e, "shape");
  if (!shape.empty()) f.shape = parseShape(shape, file);
  f.optional = text(e, "isOptional") == "1";
  f.shortDescription = text(e, "shortDescription");
  // Going through text lets the default be a string or a number. Text that strtod cannot parse
  // gives 0.
  if (e.contains("defaultValue")) f.defaultValue = std::strtod(text(e, "defaultValue").c_str(), nullptr);
  if (e.contains("enumeratedShapes")) {
    // The list is usually a string within the document, so the depth check of the whole file did
    // not look inside it; parsing it through parseBounded applies the limit here too.
    json list = parseBounded(text(e, "enumeratedShapes"));
    if (!list.is_array()) throw ModelFormatError(file, 0, "malformed enumeratedShapes of '" + f.name + "'");
    // Each shape is turned back into text so that parseShape applies the same integer and size
    // checks as for the default shape.
    for (const json& s : list) f.enumeratedShapes.push_back(parseShape(s.dump(), file));
  }
  if (e.contains("shapeRange")) {
    json list = parseBounded(text(e, "shapeRange"));
    if (!list.is_array()) throw ModelFormatError(file, 0, "malformed shapeRange of '" + f.name + "'");
    for (const json& r : list) {
      // Each range must be a pair of integers, as in [[1, 1], [1, 512]]; the types are tested
      // before get so that the error can name the feature.
      if (!r.is_array() || r.size() != 2) throw ModelFormatError(file, 0, "malformed shapeRange of '" + f.name + "'");
      if (!r[0].is_number_integer() || !r[1].is_number_integer()) {
        throw ModelFormatError(file, 0, "malformed shapeRange of '" + f.name + "'");
      }
      f.ranges.emplace_back(r[0].get<int64_t>(), r[1].get<int64_t>());
    }
  }
  return f;
}

// A missing key means no features, but a key holding something other than a list is an error.
std::vector<FeatureSchema> featuresFrom(const json& object, const char* key, const std::string& file) {
  std::vector<FeatureSchema> out;
  auto it = object.find(key);
  if (it == object.end()) return out;
  if (!it->is_array()) throw ModelFormatError(file, 0, std::string(key) + " is not a list");
  for (const json& e : *it) out.push_back(featureFrom(e, file));
  return out;
}

ModelSchema readParsed(std::string_view contents, const std::string& path) {
  json doc = parseBounded(contents);
  if (doc.is_discarded()) throw ModelFormatError(path, 0, "is not valid JSON");
  if (doc.is_array()) {
    if (doc.empty()) throw ModelFormatError(path, 0, "holds no model entry");
    // The json assignment takes its argument by value, so the element is copied out before the
    // array that holds it is replaced.
    doc = doc[0];
  }
  if (!doc.is_object()) throw ModelFormatError(path, 0, "holds no model entry");
  ModelSchema schema;
  // A version that is absent or not an integer leaves the schema's default in place.
  if (doc.contains("specificationVersion") && doc["specificationVersion"].is_number_integer()) {
    schema.specificationVersion = doc["specificationVersion"].get<int>();
  }
  if (doc.contains("userDefinedMetadata") && doc["userDefinedMetadata"].is_object()) {
    for (const auto& [key, value] : doc["userDefinedMetadata"].items()) {
      schema.userDefined[key] = value.is_string() ? value.get<std::string>() : value.dump();
    }
  }
  schema.shortDescription = text(doc, "shortDescription");
  schema.author = text(doc, "author");
  schema.license = text(doc, "license");
  schema.version = text(doc, "version");
  const std::string defaultName = text(doc, "defaultFunctionName");
  schema.defaultFunctionName = defaultName.empty() ? "main" : defaultName;
  // Keeps apart a file that names "main" itself and one where "main" was filled in above.
  schema.namesDefaultFunction = !defaultName.empty();
  if (doc.contains("functions") && doc["functions"].is_array()) {
    for (const json& f : doc["functions"]) {
      FunctionSchema fs;
      fs.name = text(f, "name");
      fs.inputs = featuresFrom(f, "inputSchema", path);
      fs.outputs = featuresFrom(f, "outputSchema", path);
      fs.states = featuresFrom(f, "stateSchema", path);
      schema.functions.push_back(std::move(fs));
    }
  }
  // The top-level lists describe the default function, so they are read only when the functions
  // list lacks it, as in a file with a single function. When both are present, the list entry wins
  // and the top-level copy is not parsed.
  if (!schema.function(schema.defaultFunctionName)) {
    FunctionSchema fs;
    fs.name = schema.defaultFunctionName;
    fs.inputs = featuresFrom(doc, "inputSchema", path);
    fs.outputs = featuresFrom(doc, "outputSchema", path);
    fs.states = featuresFrom(doc, "stateSchema", path);
    schema.functions.insert(schema.functions.begin(), std::move(fs));
  }
  return schema;
}

}  // namespace

ModelSchema ModelMetadata::read(const std::string& path) {
  // Descriptions are a few kilobytes; a FIFO or a link to an endless file must not hang the load.
  constexpr std::size_t kMaxMetadataBytes = 64 * 1024 * 1024;
  const Data contents = readModelFile(path, kMaxMetadataBytes);
  return readDocument(contents.view(), path);
}

// Errors from the json library, such as a value of the wrong type, and the depth error gain the
// path here. A ModelFormatError or UnsupportedModelError thrown deeper down already has it and
// passes through unchanged.
ModelSchema ModelMetadata::readDocument(std::string_view contents, const std::string& path) {
  try {
    return readParsed(contents, path);
  } catch (const json::exception& e) {
    throw ModelFormatError(path, 0, std::string("malformed entry: ") + e.what());
  } catch (const ModelJSONTooDeep&) {
    throw ModelFormatError(path, 0, "nests deeper than " + std::to_string(kMaxModelJSONNesting) + " levels");
  }
}

void ModelMetadata::write(const std::string& path, const ModelSchema& schema, const std::string& className) {
  const FunctionSchema* main = schema.function(schema.defaultFunctionName);
  // When no function has the default name, the first one fills the top-level lists; with no
  // functions at all, the three lists are empty.
  if (!main && !schema.functions.empty()) main = &schema.functions[0];
  json doc;
  doc["metadataOutputVersion"] = "3.0";
  doc["specificationVersion"] = schema.specificationVersion;
  doc["modelType"] = {{"name", "MLModelType_mlProgram"}};
  doc["inputSchema"] = main ? schemaList(main->inputs) : json::array();
  doc["outputSchema"] = main ? schemaList(main->outputs) : json::array();
  doc["stateSchema"] = main ? schemaList(main->states) : json::array();
  doc["modelParameters"] = json::array();
  doc["isUpdatable"] = "0";
  doc["userDefinedMetadata"] = json::object();
  for (const auto& [key, value] : schema.userDefined) doc["userDefinedMetadata"][key] = value;
  doc["shortDescription"] = schema.shortDescription;
  doc["author"] = schema.author;
  doc["license"] = schema.license;
  doc["version"] = schema.version;
  doc["generatedClassName"] = className;
  doc["method"] = "predict";
  // Function names are written only for two or more functions. A single function is described by
  // the top-level lists alone, and readParsed then gives it the name "main".
  if (schema.functions.size() > 1) {
    json functions = json::array();
    for (const FunctionSchema& f : schema.functions) {
      functions.push_back({{"name", f.name},
                           {"inputSchema", schemaList(f.inputs)},
                           {"outputSchema", schemaList(f.outputs)},
                           {"stateSchema", schemaList(f.states)}});
    }
    doc["functions"] = functions;
    doc["defaultFunctionName"] = schema.defaultFunctionName;
  }
  std::string text;
  try {
    // Serialised before the file is opened, because opening truncates it: text that cannot be
    // encoded leaves an existing file as it was. The enclosing array is what readParsed unwraps.
    text = json::array({doc}).dump(2);
  } catch (const json::type_error&) {
    // The names and texts come from a package's specification, which may hold any bytes.
    throw ModelFormatError(path, 0, "cannot hold a name or text that is not UTF-8");
  }
  std::ofstream out(path, std::ios::trunc);
  out << text << "\n";
  // A failed open also puts the stream in an error state, so it is reported here too.
  if (!out) throw ModelFormatError(path, 0, "cannot be written");
}

}  // namespace platform::mil
