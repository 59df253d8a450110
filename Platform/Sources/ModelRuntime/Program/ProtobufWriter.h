// ProtobufWriter encodes protocol buffer messages in the wire format, field by field, for the
// model files that carry them (the model specification of a package, the description in
// coremldata.bin). A nested message is written into its own writer and added with message().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::mil {

class ProtobufWriter {
 public:
  // A varint field (int32, int64, uint64, bool, enum); negative numbers take ten bytes.
  void number(int field, uint64_t value);
  void signedNumber(int field, int64_t value) { number(field, static_cast<uint64_t>(value)); }
  void fixed32(int field, uint32_t value);
  void bytes(int field, std::string_view value);
  void message(int field, const ProtobufWriter& nested) { bytes(field, nested.data()); }
  // A packed repeated varint field; nothing is written for no values.
  void packed(int field, const std::vector<int64_t>& values);

  // Raw pieces, for packed values of other widths.
  void varint(uint64_t value);
  void tag(int field, int wireType);
  void raw(const void* data, size_t size);

  const std::string& data() const { return data_; }

 private:
  std::string data_;
};

}  // namespace platform::mil
