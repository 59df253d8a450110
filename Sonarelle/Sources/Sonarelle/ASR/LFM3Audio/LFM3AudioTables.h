// LFM3AudioTables reads the fixed-size binary tables of a model folder (the token-embedding
// table) memory-mapped and size-checked, so a large table costs no copy and no heap, and a
// reader of its rows can never run past its end. Stateless.
#pragma once

#include <cstdint>
#include <filesystem>

#include "Foundation/Data.h"

namespace sonarelle::LFM3AudioTables {

// mapped is the whole file, always memory-mapped (a sparse file reads as zeros where it has no
// data). Throws LFM3AudioError.modelNotFound with the file name when nothing is there,
// the platform's read error unchanged, and LFM3AudioError.invalidModel
// "<file name> is <size> bytes, expected <expectedBytes>" when the size differs.
platform::Data mapped(const std::filesystem::path& file, std::int64_t expectedBytes);

}  // namespace sonarelle::LFM3AudioTables
