#include "ASR/LFM3Audio/LFM3AudioEmbeddingTable.h"

#include <cstring>
#include <string>

#include "ASR/LFM3Audio/LFM3AudioError.h"

namespace sonarelle {

void LFM3AudioEmbeddingTable::gather(std::int32_t id, std::uint16_t* destination) const {
  const std::size_t rowBytes = static_cast<std::size_t>(hidden) * sizeof(std::uint16_t);
  // A table made by hand may hold fewer bytes than its shape says; its missing rows are out of
  // range too.
  const bool inData = id >= 0 && (static_cast<std::size_t>(id) + 1) * rowBytes <= data.size();
  if (id < 0 || id >= vocab || !inData) {
    throw LFM3AudioError::processingFailed("token id " + std::to_string(id) + " out of range");
  }
  std::memcpy(destination, data.data() + static_cast<std::size_t>(id) * rowBytes, rowBytes);
}

}  // namespace sonarelle
