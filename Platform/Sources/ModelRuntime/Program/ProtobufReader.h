// ProtobufReader walks the fields of one protocol buffer message in the wire format, for the
// model files that carry them. Every length and varint is checked against the bytes at hand, so
// truncated or malformed input throws ModelFormatError (naming the file) instead of reading past
// the end; unknown fields are skipped.
//
//   ProtobufReader r(bytes, "model.mlmodel");
//   while (r.next()) {
//     if (r.field() == 1) version = r.number();
//     else if (r.field() == 2) name = r.text();
//   }
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::mil {

class ProtobufReader {
 public:
  // `bytes` and `file` (which only labels errors) must outlive the reader and its sub-readers.
  ProtobufReader(std::string_view bytes, std::string_view file);

  // Moves to the next field; false at the end of the message.
  bool next();
  int field() const { return field_; }
  int wireType() const { return wire_; }

  // The current field as a varint (or a fixed-width number); throws for a length-delimited one.
  uint64_t number() const;
  int64_t signedNumber() const { return static_cast<int64_t>(number()); }
  // The current field's content; throws unless it is length-delimited.
  std::string_view bytes() const;
  std::string text() const { return std::string(bytes()); }
  ProtobufReader message() const { return ProtobufReader(bytes(), file_); }

  // Appends the current field's values of a repeated scalar field, packed or not.
  void appendVarints(std::vector<uint64_t>& out) const;
  void appendFixed32(std::vector<uint32_t>& out) const;
  void appendFixed64(std::vector<uint64_t>& out) const;

  [[noreturn]] void fail(const std::string& what) const;

 private:
  uint64_t readVarint(const char*& p, const char* end) const;

  std::string_view file_;
  const char* p_;
  const char* end_;
  int field_ = 0;
  int wire_ = 0;
  uint64_t value_ = 0;
  std::string_view content_;
};

}  // namespace platform::mil
