/*
 * Turns JSON text into typed lookups and supplies the errors and number text that go with JSON
 * coding. Parsing first bounds the nesting by scanning the text, then builds one tree, renames its
 * members if asked, and hands out a decoder for the top-level object. A lookup finds a member and
 * wraps it with its path in a Value, which checks type and range before converting. Nested
 * decoders point into the same tree and share its ownership, so they stay usable after the decoder
 * they came from is gone.
 */
#include "Foundation/JSONCoding.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "Foundation/NumberFormatting.h"

namespace platform {

namespace {

using json = nlohmann::json;

constexpr long kCoderReadCorrupt = 4864;
constexpr long kCoderValueNotFound = 4865;
constexpr long kCoderInvalidValue = 4866;

// A missing key and a null value share 4865, and the other two kinds share 4864, so only the kind
// tells them apart.
long codeOf(DecodingError::Kind kind) {
  switch (kind) {
    case DecodingError::Kind::keyNotFound:
    case DecodingError::Kind::valueNotFound: return kCoderValueNotFound;
    case DecodingError::Kind::typeMismatch:
    case DecodingError::Kind::dataCorrupted: break;
  }
  return kCoderReadCorrupt;
}

// Chooses the text through codeOf, so an error's code and description cannot disagree.
const char* descriptionOf(DecodingError::Kind kind) {
  return codeOf(kind) == kCoderValueNotFound
             ? "The data couldn\u2019t be read because it is missing."
             : "The data couldn\u2019t be read because it isn\u2019t in the correct format.";
}

// For example, string() on a number at $.name throws "Expected a string at $.name".
[[noreturn]] void mismatch(const std::string& path, const char* expected) {
  throw DecodingError(DecodingError::Kind::typeMismatch,
                      "Expected " + std::string(expected) + " at " + path);
}

}  // namespace

DecodingError::DecodingError(Kind kind, std::string debugDescription)
    : Error(kCocoaErrorDomain, codeOf(kind), descriptionOf(kind)),
      kind_(kind),
      debugDescription_(std::move(debugDescription)) {}

// Copies the whole derived object, so the kind and debug description survive behind the Error
// pointer.
std::shared_ptr<const Error> DecodingError::clone() const {
  return std::make_shared<DecodingError>(*this);
}

EncodingError::EncodingError(std::string debugDescription)
    : Error(kCocoaErrorDomain, kCoderInvalidValue,
            "The data couldn\u2019t be written because it isn\u2019t in the correct format."),
      debugDescription_(std::move(debugDescription)) {}

std::shared_ptr<const Error> EncodingError::clone() const {
  return std::make_shared<EncodingError>(*this);
}

// JSON has no notation for NaN or infinity, so these throw instead of yielding text that a parser
// would reject.
std::string jsonNumber(double value) {
  if (!std::isfinite(value)) {
    throw EncodingError("Unable to encode " + NumberFormatting::description(value) +
                        " directly in JSON.");
  }
  return NumberFormatting::description(value);
}

// A float argument picks this overload rather than being widened to double, where 0.1f is about
// 0.10000000149.
std::string jsonNumber(float value) {
  if (!std::isfinite(value)) {
    throw EncodingError("Unable to encode " + NumberFormatting::description(value) +
                        " directly in JSON.");
  }
  return NumberFormatting::description(value);
}

// Owns the parsed tree. It is changed only inside parse, before a decoder exists; a later change
// could leave decoders pointing at freed nodes.
struct JSONObjectDecoder::Document {
  json root;
};

// One member or array element on its way to a typed result. Accessors test the JSON type first and
// throw a typeMismatch with the path when it differs; strings, booleans and numbers are not
// converted into one another.
struct JSONObjectDecoder::Value {
  // Points into document->root without owning it; the document field keeps the tree alive.
  const json* node;
  std::string path;
  std::shared_ptr<const Document> document;

  std::string string() const {
    if (!node->is_string()) mismatch(path, "a string");
    return node->get<std::string>();
  }
  bool boolean() const {
    if (!node->is_boolean()) mismatch(path, "a boolean");
    return node->get<bool>();
  }
  // Accepts whole numbers in either notation: 3 and 3.0 both give 3, while 3.5 is dataCorrupted
  // and the string "3" a typeMismatch.
  std::int64_t integer() const {
    if (node->is_number_integer()) {
      // The parser stores non-negative integers as unsigned, so 9223372036854775808, one above the
      // signed maximum, arrives intact and would turn negative in the conversion below.
      if (node->is_number_unsigned() &&
          node->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, "Number does not fit at " + path);
      }
      return node->get<std::int64_t>();
    }
    if (!node->is_number_float()) mismatch(path, "an integer");
    const double value = node->get<double>();
    // The bound is 2^63, the first double above the int64 range, and casting it would be undefined
    // behaviour. The test is >= because the int64 maximum itself has no exact double.
    if (value != std::trunc(value) || std::fabs(value) >= 9.2233720368547758e18) {
      throw DecodingError(DecodingError::Kind::dataCorrupted,
                          "Number " + NumberFormatting::description(value) + " is not an integer at " + path);
    }
    return static_cast<std::int64_t>(value);
  }
  // Integers pass too, so 5 gives 5.0; beyond 2^53 they may be rounded.
  double number() const {
    if (!node->is_number()) mismatch(path, "a number");
    return node->get<double>();
  }
  float singlePrecision() const {
    const double value = number();
    // Only magnitude is checked: 1e39 is refused, while 0.1 is simply rounded to the nearest
    // float.
    if (std::fabs(value) > std::numeric_limits<float>::max()) {
      throw DecodingError(DecodingError::Kind::dataCorrupted,
                          "Number does not fit a single-precision float at " + path);
    }
    return static_cast<float>(value);
  }
  JSONObjectDecoder object() const {
    if (!node->is_object()) mismatch(path, "an object");
    return JSONObjectDecoder(document, node, path);
  }
  // Each element of an array, read by `read`.
  template <typename Element, typename Read>
  std::vector<Element> elements(Read read) const {
    if (!node->is_array()) mismatch(path, "an array");
    std::vector<Element> out;
    out.reserve(node->size());
    for (std::size_t i = 0; i < node->size(); ++i) {
      // The index extends the path, so a bad second element of $.sizes is reported at $.sizes[1].
      // A null element is not skipped: its reader throws, and the first failure abandons the whole
      // array.
      out.push_back(read(Value{&(*node)[i], path + "[" + std::to_string(i) + "]", document}));
    }
    return out;
  }
  std::vector<JSONObjectDecoder> objects() const {
    return elements<JSONObjectDecoder>([](const Value& element) { return element.object(); });
  }
  std::vector<std::string> strings() const {
    return elements<std::string>([](const Value& element) { return element.string(); });
  }
  std::vector<std::int64_t> integers() const {
    return elements<std::int64_t>([](const Value& element) { return element.integer(); });
  }
  std::vector<double> numbers() const {
    return elements<double>([](const Value& element) { return element.number(); });
  }
  std::vector<float> singlePrecisionNumbers() const {
    return elements<float>([](const Value& element) { return element.singlePrecision(); });
  }
};

JSONObjectDecoder::JSONObjectDecoder(std::shared_ptr<const Document> document, const void* node,
                                     std::string path)
    : document_(std::move(document)), node_(node), path_(std::move(path)) {}

// Has the same text as a corrupt-data DecodingError but is a plain Error with code 3840 instead of
// 4864.
Error jsonReadCorruptError() {
  constexpr long kPropertyListReadCorruptError = 3840;
  return Error(kCocoaErrorDomain, kPropertyListReadCorruptError,
               "The data couldn\u2019t be read because it isn\u2019t in the correct format.");
}

// Counts open brackets without parsing, so {"a":[1]} passes with a limit of 2 and fails with 1.
// Bracket kinds are not matched and a stray closer at depth 0 is ignored, which also keeps the
// unsigned depth from wrapping; malformed text is left for the parser to reject.
bool jsonNestsWithin(std::string_view text, std::size_t maxDepth) {
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    // Brackets inside strings do not nest. The character after a backslash is passed over, so an
    // escaped quote does not end the string.
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

namespace {

// Both helpers change ASCII letters only, so the bytes of multi-byte UTF-8 characters pass through
// and the locale plays no part.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The document with every member name converted. Nesting is bounded by the parser's check.
json withSnakeCaseConverted(const json& node) {
  if (node.is_array()) {
    json out = json::array();
    for (const json& element : node) out.push_back(withSnakeCaseConverted(element));
    return out;
  }
  // Leaves are copied as they are; underscores inside string values stay.
  if (!node.is_object()) return node;
  json out = json::object();
  for (const auto& member : node.items()) {
    const std::string name = convertFromSnakeCase(member.key());
    // When two names convert to the same one, the first visited wins. Members are visited in
    // sorted key order, so "fileSize" beats "file_size" wherever they stand in the text.
    if (!out.contains(name)) out[name] = withSnakeCaseConverted(member.value());
  }
  return out;
}

}  // namespace

// Splits at underscores, lowercases each word and capitalises all but the first: "model_URL" gives
// "modelUrl". Empty words vanish, so "_file__size" gives "fileSize".
std::string convertFromSnakeCase(std::string_view key) {
  // A name without underscores must return early, or the lowercasing below would turn "fileSize"
  // into "filesize".
  if (key.find('_') == std::string_view::npos) return std::string(key);
  std::string out;
  out.reserve(key.size());
  bool firstWord = true;
  std::size_t start = 0;
  while (start <= key.size()) {
    std::size_t end = key.find('_', start);
    if (end == std::string_view::npos) end = key.size();
    const std::string_view word = key.substr(start, end - start);
    if (!word.empty()) {
      for (std::size_t i = 0; i < word.size(); ++i) {
        out += (!firstWord && i == 0) ? asciiUpper(word[i]) : asciiLower(word[i]);
      }
      firstWord = false;
    }
    // After the last word, end is key.size(), so start passes it and the loop ends.
    start = end + 1;
  }
  return out;
}

JSONObjectDecoder JSONObjectDecoder::parse(std::string_view text,
                                           JSONKeyDecodingStrategy strategy) {
  // Runs before the tree is built, because withSnakeCaseConverted recurses once per level and
  // needs the depth bounded.
  if (!jsonNestsWithin(text)) {
    throw DecodingError(DecodingError::Kind::dataCorrupted,
                        "The given data was not valid JSON: nested more than " +
                            std::to_string(kJSONMaxNestingDepth) + " levels deep.");
  }
  auto document = std::make_shared<Document>();
  try {
    document->root = json::parse(text);
  } catch (const json::exception& error) {
    throw DecodingError(DecodingError::Kind::dataCorrupted,
                        std::string("The given data was not valid JSON: ") + error.what());
  }
  if (!document->root.is_object()) mismatch("the top level", "an object");
  // From here on the original names are gone: lookups, keys() and error paths all use the
  // converted ones.
  if (strategy == JSONKeyDecodingStrategy::convertFromSnakeCase) {
    document->root = withSnakeCaseConverted(document->root);
  }
  // Taken before document is moved from. The tree lives on the heap, so the address stays valid
  // when ownership passes on.
  const json* root = &document->root;
  return JSONObjectDecoder(std::move(document), root, "$");
}

// True for a member whose value is null as well, where the IfPresent lookups give nothing.
bool JSONObjectDecoder::contains(std::string_view key) const {
  return static_cast<const json*>(node_)->contains(key);
}

// Treats an absent member and a null one alike; a value of the wrong type is caught later, by the
// Value's accessor.
std::optional<JSONObjectDecoder::Value> JSONObjectDecoder::optional(std::string_view key) const {
  const json& object = *static_cast<const json*>(node_);
  const auto member = object.find(key);
  if (member == object.end() || member->is_null()) return std::nullopt;
  return Value{&*member, path_ + "." + std::string(key), document_};
}

// The names come in sorted order, not in the order of the text.
std::vector<std::string> JSONObjectDecoder::keys() const {
  std::vector<std::string> names;
  for (const auto& member : static_cast<const json*>(node_)->items()) names.push_back(member.key());
  return names;
}

// Tells the two failures apart: an absent member is keyNotFound, an explicit null is
// valueNotFound. Both carry the full path, such as $.model.name.
JSONObjectDecoder::Value JSONObjectDecoder::required(std::string_view key) const {
  const json& object = *static_cast<const json*>(node_);
  const auto member = object.find(key);
  const std::string path = path_ + "." + std::string(key);
  if (member == object.end()) {
    throw DecodingError(DecodingError::Kind::keyNotFound, "No value associated with key " + path);
  }
  if (member->is_null()) {
    throw DecodingError(DecodingError::Kind::valueNotFound, "Found null for key " + path);
  }
  return Value{&*member, path, document_};
}

// The decode functions without IfPresent go through required, so absence, null and a wrong type
// all throw.
std::string JSONObjectDecoder::decodeString(std::string_view key) const { return required(key).string(); }
bool JSONObjectDecoder::decodeBool(std::string_view key) const { return required(key).boolean(); }
std::int64_t JSONObjectDecoder::decodeInt(std::string_view key) const { return required(key).integer(); }
double JSONObjectDecoder::decodeDouble(std::string_view key) const { return required(key).number(); }
float JSONObjectDecoder::decodeFloat(std::string_view key) const { return required(key).singlePrecision(); }
JSONObjectDecoder JSONObjectDecoder::decodeObject(std::string_view key) const {
  return required(key).object();
}
std::vector<JSONObjectDecoder> JSONObjectDecoder::decodeObjectArray(std::string_view key) const {
  return required(key).objects();
}
std::vector<std::string> JSONObjectDecoder::decodeStringArray(std::string_view key) const {
  return required(key).strings();
}
std::vector<std::int64_t> JSONObjectDecoder::decodeIntArray(std::string_view key) const {
  return required(key).integers();
}
std::vector<double> JSONObjectDecoder::decodeDoubleArray(std::string_view key) const {
  return required(key).numbers();
}
std::vector<float> JSONObjectDecoder::decodeFloatArray(std::string_view key) const {
  return required(key).singlePrecisionNumbers();
}

// The IfPresent forms return nothing for an absent or null member only; a value of the wrong type
// or out of range still throws.
std::optional<std::string> JSONObjectDecoder::decodeStringIfPresent(std::string_view key) const {
  if (auto value = optional(key)) return value->string();
  return std::nullopt;
}
std::optional<bool> JSONObjectDecoder::decodeBoolIfPresent(std::string_view key) const {
  if (auto value = optional(key)) return value->boolean();
  return std::nullopt;
}
std::optional<std::int64_t> JSONObjectDecoder::decodeIntIfPresent(std::string_view key) const {
  if (auto value = optional(key)) return value->integer();
  return std::nullopt;
}
std::optional<double> JSONObjectDecoder::decodeDoubleIfPresent(std::string_view key) const {
  if (auto value = optional(key)) return value->number();
  return std::nullopt;
}
std::optional<float> JSONObjectDecoder::decodeFloatIfPresent(std::string_view key) const {
  if (auto value = optional(key)) return value->singlePrecision();
  return std::nullopt;
}
std::optional<JSONObjectDecoder> JSONObjectDecoder::decodeObjectIfPresent(std::string_view key) const {
  if (auto value = optional(key)) return value->object();
  return std::nullopt;
}
// An empty array gives an engaged optional with an empty vector, which callers can tell from an
// absent member.
std::optional<std::vector<JSONObjectDecoder>> JSONObjectDecoder::decodeObjectArrayIfPresent(
    std::string_view key) const {
  if (auto value = optional(key)) return value->objects();
  return std::nullopt;
}
std::optional<std::vector<std::string>> JSONObjectDecoder::decodeStringArrayIfPresent(
    std::string_view key) const {
  if (auto value = optional(key)) return value->strings();
  return std::nullopt;
}
std::optional<std::vector<std::int64_t>> JSONObjectDecoder::decodeIntArrayIfPresent(
    std::string_view key) const {
  if (auto value = optional(key)) return value->integers();
  return std::nullopt;
}

}  // namespace platform
