// LFM3AudioEmbeddingTable is the language model's token-embedding table: `vocab` rows of
// `hidden` little-endian Float16 values, row-major, usually memory-mapped from the model folder
// (the loader checks that the file holds exactly vocab × hidden × 2 bytes). A plain value:
// copies share the same bytes, and every member may be called from any thread.
#pragma once

#include <cstdint>

#include "Foundation/Data.h"

namespace sonarelle {

struct LFM3AudioEmbeddingTable {
  int vocab = 0;   // rows
  int hidden = 0;  // Float16 values per row
  platform::Data data;  // vocab × hidden × 2 bytes

  // gather copies row `id` (`hidden` raw half values) to `destination`, which holds at least
  // `hidden` values. Throws LFM3AudioError.processingFailed "token id <id> out of range" for an
  // id below 0 or at or above `vocab`, writing nothing.
  void gather(std::int32_t id, std::uint16_t* destination) const;
};

}  // namespace sonarelle
