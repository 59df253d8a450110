/*
 * Reads and writes a file of typed weight blobs. Opening maps the file read-only and shares one
 * mapping among users of the same file; a blob's 64-byte record is then checked and decoded at a
 * given offset, and its data becomes a tensor. Float32 data is used in place, while other types
 * are widened into a new float or 32-bit integer tensor. The writer works the other way: it
 * collects encoded blobs, gives each its final offset as it is added, and lays out the whole file
 * only when written. Both directions share the sub-byte bit order and the record layout, so they
 * must change together.
 */
#include "BlobFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

#include "Half.h"
#include "ProgramError.h"

namespace platform::mil {

namespace {

constexpr uint32_t kSentinel = 0xDEADBEEFu;
constexpr uint32_t kVersion = 2;
// This one number is the size of the file header, the size of a blob record and the alignment of
// record offsets.
constexpr uint64_t kAlignment = 64;

// Multiples stay as they are: 64 gives 64, and 65 gives 128.
uint64_t alignUp(uint64_t value) { return (value + kAlignment - 1) / kAlignment * kAlignment; }

template <typename T>
T readLittle(const uint8_t* p) {
  // Copies the bytes instead of casting the pointer, since p need not be aligned for T.
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

template <typename T>
void writeLittle(std::vector<uint8_t>& out, size_t at, T value) {
  std::memcpy(out.data() + at, &value, sizeof value);
}

}  // namespace

std::shared_ptr<const BlobFile> BlobFile::open(const std::string& path) {
  // Opened without blocking, so a FIFO in place of the weights fails below instead of waiting.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw ModelFormatError(path, 0, std::string("cannot open: ") + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    throw ModelFormatError(path, 0, "cannot read its size");
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw ModelFormatError(path, 0, "is not a regular file");
  }
  // The key describes the file itself, not its path, so two paths to one file share a mapping,
  // while a file replaced or changed in size or modification time gets a new one.
  const std::string identity = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
                               std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                               std::to_string(st.st_mtim.tv_nsec);
  // The table holds weak pointers, so it does not keep a file mapped after its last user is gone.
  // The lock is held to the end of the function, so two threads opening the same file cannot both
  // map it.
  static std::mutex openMutex;
  static std::map<std::string, std::weak_ptr<const BlobFile>> openFiles;
  std::lock_guard<std::mutex> lock(openMutex);
  // Looking up a new identity leaves an empty entry behind. It is filled on success; after a throw
  // it counts as expired and goes in a later sweep. A shared file keeps the path of its first
  // opening, which its error messages show.
  if (std::shared_ptr<const BlobFile> existing = openFiles[identity].lock()) {
    ::close(fd);
    return existing;
  }
  auto file = std::make_shared<BlobFile>();
  file->path_ = path;
  file->identity_ = identity;
  file->size_ = static_cast<uint64_t>(st.st_size);
  // Must precede the mapping: a zero-length mmap fails, and the version read below needs the
  // header bytes to exist.
  if (file->size_ < kAlignment) {
    ::close(fd);
    throw ModelFormatError(path, 0, "truncated: shorter than the 64-byte header");
  }
  // The mapping stays valid after the descriptor is closed, so the descriptor can go at once,
  // whether or not mmap succeeded.
  void* p = ::mmap(nullptr, file->size_, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) throw ModelFormatError(path, 0, "cannot map the file");
  uint64_t size = file->size_;
  // The size is captured by value because munmap needs the length, and the mapping may outlive
  // this object: tensors that view the file share ownership of it.
  file->mapping_ = std::shared_ptr<void>(p, [size](void* q) { ::munmap(q, size); });
  file->bytes_ = static_cast<const uint8_t*>(p);
  uint32_t version = readLittle<uint32_t>(file->bytes_ + 4);
  if (version != kVersion) {
    throw ModelFormatError(path, 0, "unsupported storage version " + std::to_string(version));
  }
  // Registered only after the version check, so a rejected file is not handed to later callers.
  openFiles[identity] = file;
  // Drops the entries of files that are no longer in use. The one just added survives because the
  // local pointer still holds it.
  for (auto it = openFiles.begin(); it != openFiles.end();) it = it->second.expired() ? openFiles.erase(it) : std::next(it);
  return file;
}

BlobFile::Blob BlobFile::blob(uint64_t offset) const {
  const std::string at = " at offset " + std::to_string(offset);
  if (offset % kAlignment != 0) throw ModelFormatError(path_, 0, "misaligned blob" + at);
  // The first test keeps the unsigned subtraction from wrapping. In a file of 100 bytes, offset 64
  // leaves only 36 bytes, too few for a record.
  if (offset > size_ || size_ - offset < kAlignment) throw ModelFormatError(path_, 0, "truncated: no blob" + at);
  const uint8_t* record = bytes_ + offset;
  if (readLittle<uint32_t>(record) != kSentinel) {
    throw ModelFormatError(path_, 0, "wrong sentinel in the blob record" + at);
  }
  uint32_t code = readLittle<uint32_t>(record + 4);
  // An unknown type code is reported as unsupported, not as a malformed file, so callers can tell
  // the two apart.
  std::optional<DataType> type = dataTypeFromBlobCode(code);
  if (!type) {
    throw UnsupportedModelError(path_, 0, "unsupported blob data type code " +
                                              std::to_string(code) + at);
  }
  uint64_t sizeInBytes = readLittle<uint64_t>(record + 8);
  uint64_t dataOffset = readLittle<uint64_t>(record + 16);
  uint64_t paddingBits = readLittle<uint64_t>(record + 24);
  // Compares against the remaining bytes instead of adding the two fields, because a sum of two
  // 64-bit values read from the file could wrap and pass.
  if (dataOffset > size_ || sizeInBytes > size_ - dataOffset) {
    throw ModelFormatError(path_, 0, "truncated: blob data" + at + " runs past the end of the file");
  }
  return Blob{*type, bytes_ + dataOffset, sizeInBytes, paddingBits};
}

Tensor BlobFile::tensor(uint64_t offset, DataType type, const Shape& shape) const {
  Blob b = blob(offset);
  const std::string at = " at offset " + std::to_string(offset);
  // Types must match exactly; even types of equal width, such as int8 and uint8, are not
  // interchangeable.
  if (b.type != type) {
    throw ModelFormatError(path_, 0, "blob" + at + " holds " + std::string(dataTypeName(b.type)) +
                                         ", the program expects " +
                                         std::string(dataTypeName(type)));
  }
  const int64_t count = checkedElementCount(shape, bitWidth(type));
  const uint64_t bits = static_cast<uint64_t>(count) * static_cast<uint64_t>(bitWidth(type));
  // The size is counted in bits and rounded up to whole bytes, so three int4 values take 12 bits
  // and must be stored in exactly 2 bytes.
  if ((bits + 7) / 8 != b.sizeInBytes) {
    throw ModelFormatError(path_, 0, "blob" + at + " holds " + std::to_string(b.sizeInBytes) +
                                         " bytes, the program expects " +
                                         std::to_string((bits + 7) / 8));
  }
  // No copy is made: the tensor points into the file and holds the mapping alive through mapping_.
  // The pages are mapped read-only, so a write through this tensor would crash despite the
  // const_cast.
  if (type == DataType::fp32) {
    return Tensor::view(type, shape, denseStrides(shape), const_cast<uint8_t*>(b.data), mapping_);
  }
  Tensor t = Tensor::zeros(type, shape);
  const uint8_t* d = b.data;
  switch (type) {
    case DataType::fp16: {
      if (count == 0) break;
      // The data offset is not checked for alignment, so the halves are first copied into a
      // properly aligned buffer.
      std::vector<uint16_t> halves(static_cast<size_t>(count));
      std::memcpy(halves.data(), d, halves.size() * 2);
      halfToFloat(halves.data(), t.f32(), halves.size());
      break;
    }
    case DataType::bf16:
      for (int64_t i = 0; i < count; ++i) {
        // A bf16 value is the upper half of a float32, so shifting it up by 16 bits converts it
        // exactly: 0x3F80 becomes 0x3F800000, which is 1.0.
        uint32_t w = static_cast<uint32_t>(readLittle<uint16_t>(d + 2 * i)) << 16;
        std::memcpy(t.f32() + i, &w, 4);
      }
      break;
    case DataType::int8:
      // The cast makes the widening sign-extend: byte 0xFF becomes -1 here and 255 in the uint8
      // case.
      for (int64_t i = 0; i < count; ++i) t.i32()[i] = static_cast<int8_t>(d[i]);
      break;
    case DataType::uint8:
      for (int64_t i = 0; i < count; ++i) t.i32()[i] = d[i];
      break;
    case DataType::int16:
      for (int64_t i = 0; i < count; ++i) t.i32()[i] = readLittle<int16_t>(d + 2 * i);
      break;
    case DataType::uint16:
      for (int64_t i = 0; i < count; ++i) t.i32()[i] = readLittle<uint16_t>(d + 2 * i);
      break;
    case DataType::int32:
    case DataType::uint32:
      std::memcpy(t.i32(), d, static_cast<size_t>(count) * 4);
      break;
    default:
      // A type without its own case is read as a bit stream of bitWidth(type) bits per element.
      unpackSubByte(d, type, count, t.i32());
  }
  return t;
}

// Packs values back to back, lowest bit first, with the first value in the low bits of the first
// byte. The int4 values 1, -2, 3 become 0xE1, 0x03 with 4 padding bits. unpackSubByte depends on
// this order.
std::vector<uint8_t> packSubByte(const std::vector<int32_t>& values, DataType type,
                                 uint64_t* paddingBits) {
  const int n = bitWidth(type);
  const uint64_t totalBits = values.size() * static_cast<uint64_t>(n);
  std::vector<uint8_t> bytes((totalBits + 7) / 8, 0);
  // Cuts a negative value to its low n bits, so -2 becomes 0xE for int4. A value too wide for the
  // type loses its upper bits without an error. The shift needs n below 32.
  const uint32_t mask = (1u << n) - 1u;
  for (size_t i = 0; i < values.size(); ++i) {
    uint32_t v = static_cast<uint32_t>(values[i]) & mask;
    uint64_t bit = i * static_cast<uint64_t>(n);
    for (int b = 0; b < n; ++b, ++bit) {
      if (v & (1u << b)) bytes[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    }
  }
  // Counts the unused bits of the last byte; the outer test gives 0 instead of 8 when the values
  // fill it.
  if (paddingBits) *paddingBits = totalBits % 8 ? 8 - totalBits % 8 : 0;
  return bytes;
}

// The caller provides room for count values in out and enough bytes to hold count · n bits;
// neither is checked here.
void unpackSubByte(const uint8_t* bytes, DataType type, int64_t count, int32_t* out) {
  const int n = bitWidth(type);
  for (int64_t i = 0; i < count; ++i) {
    uint64_t bit = static_cast<uint64_t>(i) * n;
    uint32_t v = 0;
    for (int b = 0; b < n; ++b, ++bit) {
      if (bytes[bit / 8] & (1u << (bit % 8))) v |= 1u << b;
    }
    int32_t value = static_cast<int32_t>(v);
    // Restores the sign of a 4-bit two's complement value: 0xE is 14, and 14 - 16 = -2. Other
    // types stay unsigned.
    if (type == DataType::int4 && (v & 0x8u)) value -= 16;
    out[i] = value;
  }
}

uint64_t BlobFileWriter::add(DataType type, const std::vector<uint8_t>& bytes,
                             uint64_t paddingBits) {
  // A blob with the same type, padding and bytes is stored once, and the repeated call returns the
  // earlier offset. The type is part of the match because the record names it and the reader
  // insists on it.
  for (const Entry& e : blobs_) {
    if (e.type == type && e.paddingBits == paddingBits && e.bytes == bytes) return e.offset;
  }
  uint64_t offset = end_;
  blobs_.push_back(Entry{type, bytes, paddingBits, offset});
  // Leaves room for the record and the data, then aligns the next record: one at 64 with 10 data
  // bytes ends at 138, so the next starts at 192. The offset returned is that of the record, as
  // BlobFile::blob expects.
  end_ = alignUp(offset + kAlignment + bytes.size());
  return offset;
}

uint64_t BlobFileWriter::add(const Tensor& source, DataType type) {
  // Makes the elements contiguous first, so that the linear index below follows the order in which
  // they are stored.
  Tensor values = source.contiguous();
  const int64_t count = values.count();
  std::vector<uint8_t> bytes;
  auto put = [&bytes](const void* p, size_t size) {
    const auto* b = static_cast<const uint8_t*>(p);
    bytes.insert(bytes.end(), b, b + size);
  };
  auto integer = [&values](int64_t i) { return static_cast<int32_t>(values.number(i)); };
  // Sub-byte values share bytes, so they are gathered and packed together instead of being
  // appended one at a time.
  if (isSubByte(type)) {
    std::vector<int32_t> ints(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) ints[i] = integer(i);
    uint64_t padding = 0;
    std::vector<uint8_t> packed = packSubByte(ints, type, &padding);
    return add(type, packed, padding);
  }
  for (int64_t i = 0; i < count; ++i) {
    switch (type) {
      case DataType::fp16: {
        uint16_t h = floatToHalf(static_cast<float>(values.number(i)));
        put(&h, 2);
        break;
      }
      case DataType::fp32: {
        float f = static_cast<float>(values.number(i));
        put(&f, 4);
        break;
      }
      case DataType::int8:
      case DataType::uint8: {
        // Narrowing keeps the low 8 bits, so one case serves both signs: -1 and 255 are both
        // stored as 0xFF, and the type in the record decides how they read back.
        uint8_t v = static_cast<uint8_t>(integer(i));
        put(&v, 1);
        break;
      }
      case DataType::int16:
      case DataType::uint16: {
        uint16_t v = static_cast<uint16_t>(integer(i));
        put(&v, 2);
        break;
      }
      case DataType::int32:
      case DataType::uint32: {
        int32_t v = integer(i);
        put(&v, 4);
        break;
      }
      default:
        throw UnsupportedModelError("weights/weight.bin", 0,
                                    "cannot store " + std::string(dataTypeName(type)) + " blobs");
    }
  }
  return add(type, bytes);
}

void BlobFileWriter::write(const std::string& path) const {
  // The whole file is built in memory at its final size; the zero fill supplies the unused record
  // fields and the gaps between blobs.
  std::vector<uint8_t> file(static_cast<size_t>(end_), 0);
  writeLittle<uint32_t>(file, 0, static_cast<uint32_t>(blobs_.size()));
  writeLittle<uint32_t>(file, 4, kVersion);
  for (const Entry& e : blobs_) {
    size_t at = static_cast<size_t>(e.offset);
    writeLittle<uint32_t>(file, at, kSentinel);
    writeLittle<uint32_t>(file, at + 4, blobTypeCode(e.type));
    writeLittle<uint64_t>(file, at + 8, e.bytes.size());
    // The data follows its record directly, but the reader goes by this stored offset rather than
    // assuming it.
    writeLittle<uint64_t>(file, at + 16, e.offset + kAlignment);
    writeLittle<uint64_t>(file, at + 24, e.paddingBits);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!e.bytes.empty()) std::memcpy(file.data() + at + kAlignment, e.bytes.data(), e.bytes.size());
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  // Covers a failed open as well as a failed write, since a stream that did not open is already in
  // a failed state.
  if (!out) throw ModelFormatError(path, 0, "cannot write the blob file");
}

}  // namespace platform::mil
