/*
 * Frames an encoded model description between a zero-filled header and a trailer, and takes it out
 * again. Writing builds the whole file in memory before opening the output, so an encode that
 * throws leaves an existing file untouched. Reading checks the tag and the stored length before
 * the decoder sees the description.
 */
#include "CoreMLDataFile.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "ModelDescriptionMessage.h"
#include "ModelFileReading.h"
#include "ProgramError.h"
#include "ProtobufReader.h"

namespace platform::mil {

namespace {

constexpr uint32_t kProgramTag = 502;
constexpr size_t kHeaderSize = 83;
// The 8-byte length at 75 ends at 83, exactly where the description starts.
constexpr size_t kLengthOffset = 75;
constexpr size_t kKindOffset = 36;
constexpr size_t kTrailerSize = 16;

}  // namespace

void CoreMLDataFile::write(const std::string& path, const ModelSchema& schema) {
  const std::string description = ModelDescriptionMessage::encode(schema);
  std::vector<char> file(kHeaderSize, 0);
  std::memcpy(file.data(), &kProgramTag, 4);
  std::memcpy(file.data() + kKindOffset, "generic", 7);
  const uint64_t length = description.size();
  std::memcpy(file.data() + kLengthOffset, &length, 8);
  file.insert(file.end(), description.begin(), description.end());
  std::vector<char> trailer(kTrailerSize, 0);
  std::memcpy(trailer.data(), &kProgramTag, 4);
  file.insert(file.end(), trailer.begin(), trailer.end());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(file.data(), static_cast<std::streamsize>(file.size()));
  if (!out) throw ModelFormatError(path, 0, "cannot be written");
}

ModelSchema CoreMLDataFile::read(const std::string& path) {
  // A description of features is kilobytes, as in metadata.json.
  constexpr std::size_t kMaxDescriptionBytes = 64 * 1024 * 1024;
  const Data contents = readModelFile(path, kMaxDescriptionBytes);
  const std::string_view file = contents.view();
  uint32_t tag = 0;
  uint64_t length = 0;
  if (file.size() >= kHeaderSize) {
    std::memcpy(&tag, file.data(), 4);
    std::memcpy(&length, file.data() + kLengthOffset, 8);
  }
  // A file shorter than the header leaves tag at 0, so the first test rejects it before the
  // unsigned subtraction could wrap. A 100-byte file may state a length of at most 17.
  if (tag != kProgramTag || length > file.size() - kHeaderSize) {
    throw ModelFormatError(path, 0, "is not the description of a program model");
  }
  const std::string_view message(file.data() + kHeaderSize, static_cast<size_t>(length));
  return ModelDescriptionMessage::decode(ProtobufReader(message, path));
}

}  // namespace platform::mil
