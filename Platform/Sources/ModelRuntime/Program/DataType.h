// DataType names the element types of ML Program values: the tensor element types of the
// program text, the codes of the weight blob file and the storage the runtime keeps them in.
// The runtime stores every float type as fp32 (fp16 values rounded to fp16 precision), every
// integer type as int32 and bool as one byte, so kernels see three storage kinds only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::mil {

enum class DataType : uint8_t {
  boolean,
  string,
  fp16,
  fp32,
  fp64,
  bf16,
  int8,
  int16,
  int32,
  int64,
  int4,
  uint8,
  uint16,
  uint32,
  uint64,
  uint1,
  uint2,
  uint3,
  uint4,
  uint6,
};

enum class StorageKind : uint8_t { f32, i32, u8, text };

// The name as the program text spells it ("fp16", "int32", "bool").
std::string_view dataTypeName(DataType type);
// The type of a program-text name, or nullopt for a name the runtime does not know.
std::optional<DataType> dataTypeFromName(std::string_view name);

StorageKind storageKind(DataType type);
bool isFloat(DataType type);
bool isInteger(DataType type);
// Bits per element in the blob file and in packed literals (1 for uint1, 16 for fp16).
int bitWidth(DataType type);
bool isSubByte(DataType type);

// The weight blob file's code of a type, or 0 when the blob file has none.
uint32_t blobTypeCode(DataType type);
std::optional<DataType> dataTypeFromBlobCode(uint32_t code);

}  // namespace platform::mil
