// Keyed JSON coding of the system's records, the way the platform's JSON coders treat them:
//
//   record.encode(writer);                              // members through JSONWriter
//   auto object = JSONObjectDecoder::parse(text);       // then, in the record's decode():
//   std::string name = object.decodeString("name");     // required: missing or null throws
//   auto gain = object.decodeFloatIfPresent("gain");    // optional: missing or null is nothing
//
// Decoding is strict about types: a string is not a number, a number is not a boolean, and an
// integer must be a whole number. Every failure throws DecodingError; numbers that JSON cannot
// hold (NaN, infinities) throw EncodingError when written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/Error.h"

namespace platform {

// The error of a failed decode, in the Cocoa domain: 4865 for a missing key or value, 4864 for
// a value of the wrong type or text that is not JSON.
class DecodingError : public Error {
 public:
  enum class Kind { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };

  DecodingError(Kind kind, std::string debugDescription);
  Kind kind() const { return kind_; }
  // What went wrong and where, for logs; the description stays the platform's fixed text.
  const std::string& debugDescription() const { return debugDescription_; }
  std::shared_ptr<const Error> clone() const override;

 private:
  Kind kind_;
  std::string debugDescription_;
};

// The error of a value that cannot be written: a NaN or infinite number (Cocoa code 4866).
class EncodingError : public Error {
 public:
  explicit EncodingError(std::string debugDescription);
  const std::string& debugDescription() const { return debugDescription_; }
  std::shared_ptr<const Error> clone() const override;

 private:
  std::string debugDescription_;
};

// The JSON text of a number in its shortest round-trip form ("5.0", "0.25"); a float keeps its
// own shortest form. Throws EncodingError for NaN and infinities.
std::string jsonNumber(double value);
std::string jsonNumber(float value);

// The deepest nesting of arrays and objects any JSON reader here accepts. Readers of outside
// files check it before parsing, since building, printing and walking a parsed document recurse
// once per level.
inline constexpr std::size_t kJSONMaxNestingDepth = 512;

// True when `text` opens at most `maxDepth` arrays and objects inside one another (brackets in
// strings do not count). Works on any text, JSON or not, without recursion.
bool jsonNestsWithin(std::string_view text, std::size_t maxDepth = kJSONMaxNestingDepth);

// How member names of a document are matched to the names a record decodes.
enum class JSONKeyDecodingStrategy {
  useDefaultKeys,        // names as they stand
  convertFromSnakeCase,  // every member name of every object through convertFromSnakeCase
};

// The camel-case form of a snake-case name: the underscores go, the first word is lower-cased
// and each later word capitalised with the rest of it lower-cased ("frame_DURATION_seconds"
// gives "frameDurationSeconds"). A name without underscores stays as it is ("chunkSize").
// Only ASCII letters change case.
std::string convertFromSnakeCase(std::string_view key);

// What the platform's JSON parser throws for text that is not JSON: Cocoa 3840, "The data
// couldn’t be read because it isn’t in the correct format."
Error jsonReadCorruptError();

// One JSON object to decode members from. Copies share the parsed document.
class JSONObjectDecoder {
 public:
  // Parses `text`, which must be one JSON object nested at most kJSONMaxNestingDepth deep. With
  // convertFromSnakeCase, members whose converted names coincide keep the first in name order.
  static JSONObjectDecoder parse(
      std::string_view text,
      JSONKeyDecodingStrategy strategy = JSONKeyDecodingStrategy::useDefaultKeys);

  bool contains(std::string_view key) const;
  // The object's member names, in name order: for records keyed by free names.
  std::vector<std::string> keys() const;

  std::string decodeString(std::string_view key) const;
  bool decodeBool(std::string_view key) const;
  std::int64_t decodeInt(std::string_view key) const;
  double decodeDouble(std::string_view key) const;
  float decodeFloat(std::string_view key) const;
  JSONObjectDecoder decodeObject(std::string_view key) const;
  std::vector<JSONObjectDecoder> decodeObjectArray(std::string_view key) const;
  std::vector<std::string> decodeStringArray(std::string_view key) const;
  // Arrays of numbers; every element is checked as decodeDouble and decodeFloat check one.
  std::vector<std::int64_t> decodeIntArray(std::string_view key) const;
  std::vector<double> decodeDoubleArray(std::string_view key) const;
  std::vector<float> decodeFloatArray(std::string_view key) const;

  std::optional<std::string> decodeStringIfPresent(std::string_view key) const;
  std::optional<bool> decodeBoolIfPresent(std::string_view key) const;
  std::optional<std::int64_t> decodeIntIfPresent(std::string_view key) const;
  std::optional<double> decodeDoubleIfPresent(std::string_view key) const;
  std::optional<float> decodeFloatIfPresent(std::string_view key) const;
  std::optional<JSONObjectDecoder> decodeObjectIfPresent(std::string_view key) const;
  std::optional<std::vector<JSONObjectDecoder>> decodeObjectArrayIfPresent(std::string_view key) const;
  std::optional<std::vector<std::string>> decodeStringArrayIfPresent(std::string_view key) const;
  std::optional<std::vector<std::int64_t>> decodeIntArrayIfPresent(std::string_view key) const;

 private:
  struct Document;
  struct Value;
  JSONObjectDecoder(std::shared_ptr<const Document> document, const void* node, std::string path);
  // The member `key`; throws keyNotFound when it is missing and valueNotFound when it is null.
  Value required(std::string_view key) const;
  std::optional<Value> optional(std::string_view key) const;

  std::shared_ptr<const Document> document_;
  const void* node_;  // the object inside document_
  std::string path_;  // where the object sits, for debug descriptions
};

}  // namespace platform
