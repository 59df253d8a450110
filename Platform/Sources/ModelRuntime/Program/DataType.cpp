/*
 * Answers questions about element types from one table that pairs each type with its text name,
 * bit width and weight blob code. Lookups by type index the table directly, while lookups by name
 * or code scan it and give nullopt when no row matches. Storage kinds and the float and integer
 * classes are decided by comparisons instead.
 */
#include "DataType.h"

#include <array>
#include <utility>

namespace platform::mil {

namespace {

struct TypeRow {
  DataType type;
  std::string_view name;
  int bits;
  uint32_t blobCode;
};

// Rows must keep the order of the DataType enumerators, because row() indexes by enumerator value.
constexpr std::array<TypeRow, 20> kTypes = {{
    {DataType::boolean, "bool", 8, 0},
    {DataType::string, "string", 0, 0},
    {DataType::fp16, "fp16", 16, 1},
    {DataType::fp32, "fp32", 32, 2},
    {DataType::fp64, "fp64", 64, 0},
    {DataType::bf16, "bf16", 16, 5},
    {DataType::int8, "int8", 8, 4},
    {DataType::int16, "int16", 16, 6},
    {DataType::int32, "int32", 32, 14},
    {DataType::int64, "int64", 64, 0},
    {DataType::int4, "int4", 4, 8},
    {DataType::uint8, "uint8", 8, 3},
    {DataType::uint16, "uint16", 16, 7},
    {DataType::uint32, "uint32", 32, 15},
    {DataType::uint64, "uint64", 64, 0},
    {DataType::uint1, "uint1", 1, 9},
    {DataType::uint2, "uint2", 2, 10},
    {DataType::uint3, "uint3", 3, 12},
    {DataType::uint4, "uint4", 4, 11},
    {DataType::uint6, "uint6", 6, 13},
}};

const TypeRow& row(DataType type) { return kTypes[static_cast<size_t>(type)]; }

}  // namespace

std::string_view dataTypeName(DataType type) { return row(type).name; }

std::optional<DataType> dataTypeFromName(std::string_view name) {
  for (const TypeRow& r : kTypes) {
    if (r.name == name) return r.type;
  }
  return std::nullopt;
}

StorageKind storageKind(DataType type) {
  if (type == DataType::boolean) return StorageKind::u8;
  if (type == DataType::string) return StorageKind::text;
  if (isFloat(type)) return StorageKind::f32;
  return StorageKind::i32;
}

bool isFloat(DataType type) {
  return type == DataType::fp16 || type == DataType::fp32 || type == DataType::fp64 ||
         type == DataType::bf16;
}

bool isInteger(DataType type) {
  // Decided by exclusion: a new enumerator counts as an integer, stored as i32, unless it is named
  // here or in isFloat.
  return !isFloat(type) && type != DataType::boolean && type != DataType::string;
}

int bitWidth(DataType type) { return row(type).bits; }

// string has width 0, and the second test keeps it out.
bool isSubByte(DataType type) { return row(type).bits < 8 && row(type).bits > 0; }

uint32_t blobTypeCode(DataType type) { return row(type).blobCode; }

std::optional<DataType> dataTypeFromBlobCode(uint32_t code) {
  // Several types carry code 0 for having none; scanning for it would return boolean, the first
  // such row.
  if (code == 0) return std::nullopt;
  for (const TypeRow& r : kTypes) {
    if (r.blobCode == code) return r.type;
  }
  return std::nullopt;
}

}  // namespace platform::mil
