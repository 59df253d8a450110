/*
 * A cursor over one message: next() decodes a key and its payload, then the accessors read that
 * field until next() is called again. A payload lands in value_ or content_ depending on the wire
 * type, so accessors check the type before they read, or they could return a leftover from an
 * earlier field. content_ is a view into the input, not a copy. Errors leave through fail(), which
 * throws.
 */
#include "ProtobufReader.h"

#include "ProgramError.h"

namespace platform::mil {

namespace {

// The group wire types 3 and 4 have no constant here, so next() rejects them.
constexpr int kVarint = 0, kFixed64 = 1, kLength = 2, kFixed32 = 5;
constexpr uint64_t kMaxField = (1u << 29) - 1;

// Goes from the last byte to the first, so bytes 01 02 give 0x0201 on any host. The cast to
// uint8_t stops a negative char from spreading its sign bits.
uint64_t littleEndian(const char* p, int size) {
  uint64_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(p[i]);
  return v;
}

}  // namespace

ProtobufReader::ProtobufReader(std::string_view bytes, std::string_view file)
    : file_(file), p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

void ProtobufReader::fail(const std::string& what) const {
  throw ModelFormatError(std::string(file_), 0, "malformed protocol buffer: " + what);
}

// Each byte adds seven bits, lowest group first, and a clear top bit ends the number: AC 02 gives
// 0x2C + (2 << 7) = 300. `p` is a reference, so the caller's position moves too.
uint64_t ProtobufReader::readVarint(const char*& p, const char* end) const {
  uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (p >= end) fail("truncated varint");
    const uint8_t b = static_cast<uint8_t>(*p++);
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return v;
  }
  fail("varint longer than ten bytes");
}

bool ProtobufReader::next() {
  if (p_ >= end_) return false;
  const uint64_t key = readVarint(p_, end_);
  const uint64_t field = key >> 3;
  // Checked while still 64 bits wide, so the cast to int cannot truncate. Key 0x12 means field 2
  // with wire type 2.
  if (field == 0 || field > kMaxField) fail("field number " + std::to_string(field));
  field_ = static_cast<int>(field);
  wire_ = static_cast<int>(key & 7);
  const auto available = static_cast<uint64_t>(end_ - p_);
  switch (wire_) {
    case kVarint:
      value_ = readVarint(p_, end_);
      return true;
    case kFixed64:
    case kFixed32: {
      const int size = wire_ == kFixed64 ? 8 : 4;
      if (available < static_cast<uint64_t>(size)) fail("truncated fixed-width field");
      value_ = littleEndian(p_, size);
      p_ += size;
      return true;
    }
    case kLength: {
      const uint64_t length = readVarint(p_, end_);
      // The remaining size is taken afresh because reading the length moved p_. Comparing sizes,
      // not pointers, keeps a huge length from overflowing the address.
      if (length > static_cast<uint64_t>(end_ - p_)) fail("field " + std::to_string(field) + " runs past the end");
      content_ = std::string_view(p_, static_cast<size_t>(length));
      p_ += length;
      return true;
    }
    default:
      fail("unsupported wire type " + std::to_string(wire_));
  }
}

// Fixed-width fields come back as raw bits, so a float field must be reinterpreted by the caller.
uint64_t ProtobufReader::number() const {
  if (wire_ == kLength) fail("field " + std::to_string(field_) + " is not a number");
  return value_;
}

std::string_view ProtobufReader::bytes() const {
  if (wire_ != kLength) fail("field " + std::to_string(field_) + " is not length-delimited");
  return content_;
}

// Adds to `out` without clearing it, so a repeated field split over several entries gathers in
// order. Packed content is bounded by its own end, so a varint cut off there fails even if more
// message bytes follow.
void ProtobufReader::appendVarints(std::vector<uint64_t>& out) const {
  if (wire_ != kLength) {
    if (wire_ != kVarint) fail("field " + std::to_string(field_) + " is not a varint");
    out.push_back(value_);
    return;
  }
  const char* p = content_.data();
  const char* end = p + content_.size();
  while (p < end) out.push_back(readVarint(p, end));
}

void ProtobufReader::appendFixed32(std::vector<uint32_t>& out) const {
  if (wire_ != kLength) {
    if (wire_ != kFixed32) fail("field " + std::to_string(field_) + " is not a 32-bit value");
    out.push_back(static_cast<uint32_t>(value_));
    return;
  }
  // Tested before the loop so that each four-byte read stays inside the content.
  if (content_.size() % 4) fail("packed 32-bit values of " + std::to_string(content_.size()) + " bytes");
  for (size_t i = 0; i < content_.size(); i += 4) out.push_back(static_cast<uint32_t>(littleEndian(content_.data() + i, 4)));
}

void ProtobufReader::appendFixed64(std::vector<uint64_t>& out) const {
  if (wire_ != kLength) {
    if (wire_ != kFixed64) fail("field " + std::to_string(field_) + " is not a 64-bit value");
    out.push_back(value_);
    return;
  }
  if (content_.size() % 8) fail("packed 64-bit values of " + std::to_string(content_.size()) + " bytes");
  for (size_t i = 0; i < content_.size(); i += 8) out.push_back(littleEndian(content_.data() + i, 8));
}

}  // namespace platform::mil
