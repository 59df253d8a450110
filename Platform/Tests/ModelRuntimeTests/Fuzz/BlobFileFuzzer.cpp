// Feeds weight files to the blob reader: every record the file's own offsets reach, and each as
// a tensor of the type and element count its record states. Wrong records must be located model
// errors, never reads outside the file.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "FuzzModelInput.h"
#include "ModelRuntime/Program/BlobFile.h"
#include "ModelRuntime/Program/ProgramError.h"

using namespace platform::mil;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path path = fuzzing::scratchModelDirectory() / "weights" / "weight.bin";
  fuzzing::writeFile(path, std::string_view(reinterpret_cast<const char*>(data), size));
  std::shared_ptr<const BlobFile> file;
  try {
    file = BlobFile::open(path.string());
  } catch (const LocatedModelError&) {
    return 0;
  }
  // Offsets to try: every 64-byte record start, and the 64-bit values the file holds at 8-byte
  // steps (so an offset near 2^64 is reached too).
  std::vector<uint64_t> offsets;
  for (uint64_t at = 64; at < size && offsets.size() < 64; at += 64) offsets.push_back(at);
  for (std::size_t at = 0; at + 8 <= size && at < 512; at += 8) {
    uint64_t value = 0;
    std::memcpy(&value, data + at, 8);
    offsets.push_back(value);
  }
  for (uint64_t offset : offsets) {
    try {
      const BlobFile::Blob blob = file->blob(offset);
      const int bits = bitWidth(blob.type);
      if (bits == 0) continue;
      const int64_t count = static_cast<int64_t>(blob.sizeInBytes * 8 / static_cast<uint64_t>(bits));
      file->tensor(offset, blob.type, {count});
      file->tensor(offset, blob.type, {count, 2});
    } catch (const LocatedModelError&) {
    }
  }
  return 0;
}
