// BlobFile reads the weight blob file (storage format version 2): a 64-byte header, then for
// each blob a 64-byte metadata record (sentinel 0xDEADBEEF, type code, size, data offset,
// padding bits) followed by its data. The file is mapped once and shared by every tensor viewing
// it. BlobFileWriter writes the same format, storing identical blobs once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DataType.h"
#include "Tensor.h"

namespace platform::mil {

class BlobFile {
 public:
  struct Blob {
    DataType type;
    const uint8_t* data;
    uint64_t sizeInBytes;
    uint64_t paddingBits;
  };

  // Maps the file and checks its header; throws ModelFormatError. Opening a file that is open
  // already (same device, inode, size and modification time) gives the same mapping.
  static std::shared_ptr<const BlobFile> open(const std::string& path);

  // The blob whose metadata record starts at `metadataOffset`; throws ModelFormatError for a
  // wrong sentinel, an unknown type code or data outside the file.
  Blob blob(uint64_t metadataOffset) const;
  // The blob as a tensor of `type` and `shape`, checked against the blob's type and size. fp32
  // data is viewed in place; other types are converted to their storage kind.
  Tensor tensor(uint64_t metadataOffset, DataType type, const Shape& shape) const;
  const std::string& path() const { return path_; }
  // Device, inode, size and modification time: names this file's contents while it is unchanged.
  const std::string& identity() const { return identity_; }

 private:
  std::string path_;
  std::string identity_;
  std::shared_ptr<void> mapping_;
  const uint8_t* bytes_ = nullptr;
  uint64_t size_ = 0;
};

class BlobFileWriter {
 public:
  // Adds raw little-endian data of `type` (sub-byte types packed, see packSubByte) and returns
  // the offset of its metadata record. Identical blobs share one record.
  uint64_t add(DataType type, const std::vector<uint8_t>& bytes, uint64_t paddingBits = 0);
  // Adds a tensor's values converted to `type` (fp16, fp32, int8, uint8, int16, uint16, int32,
  // uint32 or a sub-byte type).
  uint64_t add(const Tensor& values, DataType type);
  bool empty() const { return blobs_.empty(); }
  void write(const std::string& path) const;

 private:
  struct Entry {
    DataType type;
    std::vector<uint8_t> bytes;
    uint64_t paddingBits;
    uint64_t offset;
  };
  std::vector<Entry> blobs_;
  uint64_t end_ = 64;
};

// Packs integer values of a sub-byte type LSB-first into bytes; `paddingBits` receives the unused
// bits of the last byte.
std::vector<uint8_t> packSubByte(const std::vector<int32_t>& values, DataType type,
                                 uint64_t* paddingBits);
// Unpacks `count` values of a sub-byte type (int4 sign-extended).
void unpackSubByte(const uint8_t* bytes, DataType type, int64_t count, int32_t* out);

}  // namespace platform::mil
