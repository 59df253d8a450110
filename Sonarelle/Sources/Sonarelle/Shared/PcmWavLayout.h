// PcmWavLayout locates the samples of a WAV file that can be read in place: 16-bit PCM, mono,
// at the wanted rate. It is what lets a long recording be mapped instead of converted.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace sonarelle {

struct PcmWavLayout {
  std::int64_t dataOffset = 0;   // byte offset of the first sample
  std::int64_t sampleCount = 0;  // 16-bit samples

  // Walks the RIFF chunks of `data`. A layout results when a "fmt " chunk before the "data"
  // chunk declares PCM (directly, or as the sub-format of the extensible format), one channel,
  // `sampleRate` and 16 bits; the last such chunk decides. A data size running past the end of
  // the bytes is cut to what is there. Nothing for anything else.
  static std::optional<PcmWavLayout> parse(std::span<const std::uint8_t> data, int sampleRate);

  friend bool operator==(const PcmWavLayout&, const PcmWavLayout&) = default;
};

}  // namespace sonarelle
