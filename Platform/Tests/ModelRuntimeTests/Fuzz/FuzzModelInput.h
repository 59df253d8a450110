// What the model fuzzers share: an input is a program text, optionally followed by a NUL byte and
// the bytes of its weight file, written into a model directory of the process's own that every
// input reuses.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace platform::mil::fuzzing {

struct ProgramInput {
  std::string_view text;
  std::string_view weights;
  bool hasWeights = false;
};

inline ProgramInput splitInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const std::size_t separator = all.find('\0');
  if (separator == std::string_view::npos) return {all, {}, false};
  return {all.substr(0, separator), all.substr(separator + 1), true};
}

inline void writeFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The directory this process writes its inputs into, made on first use.
inline const std::filesystem::path& scratchModelDirectory() {
  static const std::filesystem::path directory = [] {
    std::filesystem::path d = std::filesystem::temp_directory_path() /
                              ("model-fuzz-" + std::to_string(::getpid()) + ".mlmodelc");
    std::filesystem::create_directories(d / "weights");
    return d;
  }();
  return directory;
}

// Writes model.mil and weights/weight.bin (removed when the input has none) and returns the
// directory.
inline std::string writeModelDirectory(const ProgramInput& input) {
  const std::filesystem::path& d = scratchModelDirectory();
  writeFile(d / "model.mil", input.text);
  std::error_code ignored;
  if (input.hasWeights) {
    writeFile(d / "weights" / "weight.bin", input.weights);
  } else {
    std::filesystem::remove(d / "weights" / "weight.bin", ignored);
  }
  return d.string();
}

}  // namespace platform::mil::fuzzing
