// The engine's audio chunks: bytes of 44,100 Hz mono signed 16-bit little-endian samples (the
// Engine audio frame format), and the handlers that receive them.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace sablewick {

using Bytes = std::vector<std::uint8_t>;
using AudioDataHandler = std::function<void(const Bytes& bytes)>;

}  // namespace sablewick
