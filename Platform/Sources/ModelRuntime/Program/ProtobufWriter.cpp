/*
 * Appends to one buffer in call order, each field as a tag followed by its payload. A length comes
 * before its content, so a nested message must be complete before it is added; its bytes are
 * copied then.
 */
#include "ProtobufWriter.h"

namespace platform::mil {

// Writes seven bits at a time, lowest first, with the top bit set on all but the last byte: 300
// becomes AC 02, and zero still takes one byte.
void ProtobufWriter::varint(uint64_t value) {
  while (value >= 0x80) {
    data_.push_back(static_cast<char>(value | 0x80));
    value >>= 7;
  }
  data_.push_back(static_cast<char>(value));
}

void ProtobufWriter::tag(int field, int wireType) {
  varint(static_cast<uint64_t>(field) << 3 | static_cast<uint64_t>(wireType));
}

void ProtobufWriter::raw(const void* data, size_t size) {
  data_.append(static_cast<const char*>(data), size);
}

void ProtobufWriter::number(int field, uint64_t value) {
  tag(field, 0);
  varint(value);
}

void ProtobufWriter::fixed32(int field, uint32_t value) {
  tag(field, 5);
  // Shifting fixes the order as little-endian whatever the host's own order is.
  const uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  raw(b, 4);
}

void ProtobufWriter::bytes(int field, std::string_view value) {
  tag(field, 2);
  varint(value.size());
  data_.append(value);
}

void ProtobufWriter::packed(int field, const std::vector<int64_t>& values) {
  if (values.empty()) return;
  ProtobufWriter w;
  for (int64_t v : values) w.varint(static_cast<uint64_t>(v));
  message(field, w);
}

}  // namespace platform::mil
