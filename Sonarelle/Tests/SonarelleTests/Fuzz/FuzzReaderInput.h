// What the reader fuzzers share. An input is a selector character ('0' picks the first reader of
// the target, '1' the next, …, wrapping round) and the bytes the picked reader gets. Readers
// that take a path read them from a scratch directory of the process's own.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "Foundation/Error.h"
#include "Logging/LogCapture.h"
#include "Shared/AppLogger.h"

namespace sonarelle::fuzzing {

struct ReaderInput {
  unsigned reader = 0;
  std::string_view bytes;
};

inline ReaderInput selectReader(const std::uint8_t* data, std::size_t size, unsigned readers) {
  if (size == 0) return {};
  const auto selector = static_cast<std::uint8_t>(data[0] - '0');
  return {selector % readers, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)};
}

// `bytes` up to the first NUL, and what follows it (the alternative when there is no NUL).
inline std::pair<std::string_view, std::string_view> splitAtNul(std::string_view bytes,
                                                                std::string_view alternative) {
  const std::size_t nul = bytes.find('\0');
  if (nul == std::string_view::npos) return {bytes, alternative};
  return {bytes.substr(0, nul), bytes.substr(nul + 1)};
}

inline void writeFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void removeScratchDirectory();

// The directory this process writes its inputs into, made on first use; in memory where the
// machine has a tmpfs.
inline const std::filesystem::path& scratchDirectory() {
  static const std::filesystem::path directory = [] {
    std::error_code error;
    std::filesystem::path base = "/dev/shm";
    if (!std::filesystem::is_directory(base, error)) base = std::filesystem::temp_directory_path();
    std::filesystem::path d = base / ("reader-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  // Registered once the path is built, so the removal runs before the path is destroyed.
  static const bool removedAtExit = std::atexit(removeScratchDirectory) == 0;
  (void)removedAtExit;
  return directory;
}

inline void removeScratchDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(scratchDirectory(), ignored);
}

// Writes `bytes` as `name` in the scratch directory (a sub-folder named in it included) and
// returns its path.
inline std::filesystem::path writeScratchFile(const std::string& name, std::string_view bytes) {
  const std::filesystem::path path = scratchDirectory() / name;
  std::filesystem::create_directories(path.parent_path());
  writeFile(path, bytes);
  return path;
}

// A broken promise of a reader: libFuzzer reports the abort with the input.
inline void check(bool condition) {
  if (!condition) std::abort();
}

// Runs `read` over all of an input with logging kept in memory, taking the readers' own errors
// as answers; anything else they throw ends the run as a finding.
template <typename Read>
int readWhole(const std::uint8_t* data, std::size_t size, const Read& read) {
  static const bool consoleQuiet = (AppLogger::setMirrorsToConsole(false), true);
  (void)consoleQuiet;
  const platform::LogCapture quiet;
  try {
    read(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const platform::Error&) {
  }
  return 0;
}

// The same for a target of several readers: `read` gets the selected reader's input.
template <typename Read>
int readSelected(const std::uint8_t* data, std::size_t size, unsigned readers, const Read& read) {
  return readWhole(data, size, [&](std::string_view) { read(selectReader(data, size, readers)); });
}

}  // namespace sonarelle::fuzzing
