#include "TdtModelSetRepositories.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "ModelNames/AsrModelNames.h"
#include "ModelRuntime/Builder/ModelBuilder.h"

namespace sonarelle::testing {

namespace {

namespace fs = std::filesystem;

// The start of the blob file's last record: records follow the 64-byte header, each a 64-byte
// metadata record (its data size at byte 8) and its data, padded to 64 bytes.
std::uintmax_t lastBlobRecord(const fs::path& blobs) {
  std::ifstream file(blobs, std::ios::binary);
  const std::uintmax_t size = fs::file_size(blobs);
  std::uintmax_t offset = 64;
  std::uintmax_t last = 0;
  while (offset + 64 <= size) {
    // Starting from 0 keeps the walk moving if the read fails: the offset still advances by 64.
    std::uint64_t dataSize = 0;
    file.seekg(static_cast<std::streamoff>(offset + 8));
    file.read(reinterpret_cast<char*>(&dataSize), sizeof dataSize);
    last = offset;
    // Rounds the data up to whole 64-byte blocks: a record at 64 with 100 data bytes takes 64 +
    // 128, so the next starts at 256.
    offset += 64 + (dataSize + 63) / 64 * 64;
  }
  // The first record would start at 64, so 0 can only mean that none was found.
  if (last == 0) throw std::runtime_error("no blob record in " + blobs.string());
  return last;
}

}  // namespace

// Keep the broken function last: the cut removes the last blob record, and another order would
// damage a different function.
const std::vector<EncoderFunction>& ladderEncoderFunctions() {
  static const std::vector<EncoderFunction> functions{
      {"main", 1501},      {"enc_15000ms", 1501}, {"enc_5000ms", 501},
      {"enc_10000ms", 1001}, {"enc_fastms", 801},  {"encoder", 801},
      {std::string(kBrokenLadderFunction), 1201}};
  return functions;
}

void writeFixtureLadderEncoder(const fs::path& path, int width, EncoderLayout layout) {
  writeFixtureMultiFunctionEncoder(path, width, layout, ladderEncoderFunctions());
  const fs::path blobs = path / "weights" / "weight.bin";
  // Cutting at the record's start removes its metadata as well as its data, while the records
  // before it stay intact.
  fs::resize_file(blobs, lastBlobRecord(blobs));
}

void writeFixtureStandInModel(const fs::path& path) {
  using platform::mil::DataType;
  platform::mil::ModelBuilder builder;
  auto& f = builder.function();
  auto x = f.input("x", DataType::fp32, {1, 4});
  f.output(f.op("relu", {{"x", x}}), "y");
  builder.write(path.string());
}

fs::path hubRepositoryFolder(const fs::path& hubRoot, Repo repo) {
  // The remote path must be relative, because joining an absolute path would discard hubRoot.
  fs::path folder = hubRoot / std::string(repo.remotePath());
  if (const auto subPath = repo.subPath()) folder /= std::string(*subPath);
  return folder;
}

fs::path publishTdtModelSet(const fs::path& hubRoot, TdtModelSetOptions options) {
  // Overrides whatever the caller chose; `options` is a by-value copy, so the caller's own stays
  // as it was.
  options.writeRevisionMarker = false;
  return writeTdtModelSet(hubRepositoryFolder(hubRoot, options.version.repo()), options);
}

fs::path publishCtcHeadRepository(const fs::path& hubRoot) {
  const fs::path folder = hubRepositoryFolder(hubRoot, Repo::parakeetCtc110m);
  for (std::string_view name : {ModelNames::CTC::melSpectrogramPath,
                                ModelNames::CTC::audioEncoderPath, ModelNames::ASR::ctcHeadFile}) {
    writeFixtureStandInModel(folder / std::string(name));
  }
  return folder;
}

}  // namespace sonarelle::testing
