/*
 * Finds the sample bytes of a WAV file by stepping from chunk header to chunk header until "data"
 * turns up, noting on the way whether the format is acceptable. Only bounds and header fields are
 * examined; the samples themselves are not read.
 */
#include "Shared/PcmWavLayout.h"

#include <algorithm>
#include <cstring>

namespace sonarelle {

namespace {

std::uint16_t u16(std::span<const std::uint8_t> d, std::size_t at) {
  return static_cast<std::uint16_t>(d[at] | d[at + 1] << 8);
}

std::uint32_t u32(std::span<const std::uint8_t> d, std::size_t at) {
  return d[at] | d[at + 1] << 8 | d[at + 2] << 16 | static_cast<std::uint32_t>(d[at + 3]) << 24;
}

bool hasID(std::span<const std::uint8_t> d, std::size_t at, const char (&id)[5]) {
  return std::memcmp(d.data() + at, id, 4) == 0;
}

constexpr std::uint16_t kPCM = 1;
constexpr std::uint16_t kExtensible = 0xFFFE;

}  // namespace

std::optional<PcmWavLayout> PcmWavLayout::parse(std::span<const std::uint8_t> data, int sampleRate) {
  if (data.size() < 12 || !hasID(data, 0, "RIFF") || !hasID(data, 8, "WAVE")) return std::nullopt;
  if (data.size() < 20) return std::nullopt;

  // i never exceeds data.size(), so the 8 header bytes before it can be read. It is 64 bits wide
  // so that adding a 32-bit chunk size cannot wrap.
  std::uint64_t i = 20;  // the body of the chunk whose header starts at i - 8
  bool formatAccepted = false;
  while (true) {
    const std::uint32_t size = u32(data, i - 4);
    if (hasID(data, i - 8, "data")) break;
    if (hasID(data, i - 8, "fmt ")) {
      if (data.size() < i + 16) return std::nullopt;
      std::uint16_t format = u16(data, i);
      const std::uint16_t channels = u16(data, i + 2);
      const std::uint32_t rate = u32(data, i + 4);
      const std::uint16_t bits = u16(data, i + 14);
      if (format == kExtensible && size >= 40 && data.size() >= i + 26) format = u16(data, i + 24);
      formatAccepted = format == kPCM && channels == 1 &&
                       static_cast<std::int64_t>(rate) == sampleRate && bits == 16;
    }
    // A "fmt " body of 16 bytes at 20 puts the next body at 20 + 16 + 0 + 8 = 44.
    const std::uint64_t next = i + size + (size % 2) + 8;  // odd bodies carry a pad byte
    if (data.size() < next) return std::nullopt;
    i = next;
  }
  if (!formatAccepted) return std::nullopt;
  const std::uint64_t size = u32(data, i - 4);
  const std::uint64_t available = std::min<std::uint64_t>(data.size() - i, size);
  // Halving drops an odd trailing byte: 7 available bytes give 3 samples.
  return PcmWavLayout{static_cast<std::int64_t>(i), static_cast<std::int64_t>(available / 2)};
}

}  // namespace sonarelle
