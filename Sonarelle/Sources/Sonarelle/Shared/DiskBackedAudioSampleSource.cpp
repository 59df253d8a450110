/*
 * Serves sample ranges out of mapped bytes, with the encoding deciding between a plain copy and a
 * 16-bit conversion, and separately deletes the temporary file on request.
 */
#include "Shared/DiskBackedAudioSampleSource.h"

#include <cstring>

#include "Foundation/Error.h"
#include "Foundation/FileManager.h"

namespace sonarelle {

// The data is passed on as a copy, not moved, because the count argument of the same call still
// reads its size. Bytes short of a whole float are left out: 10 bytes give 2 samples.
DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(platform::Data mappedData,
                                                         const platform::URL& fileURL)
    : DiskBackedAudioSampleSource(mappedData, Encoding::float32(), fileURL,
                                  static_cast<std::int64_t>(mappedData.size() / 4)) {}

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(
    platform::Data mappedData, Encoding encoding, std::optional<platform::URL> temporaryFileURL,
    std::int64_t sampleCount)
    : mappedData(mappedData),
      encoding(encoding),
      temporaryFileURL(std::move(temporaryFileURL)),
      sampleCount_(sampleCount) {}

void DiskBackedAudioSampleSource::copySamples(float* destination, std::int64_t offset,
                                              std::int64_t count) const {
  // From here on only the clamped start and count are used, so the destination may receive fewer
  // samples than were asked for.
  const SampleSpan range = clampedSampleSpan(sampleCount_, offset, count);
  if (range.count == 0) return;
  const auto n = static_cast<std::size_t>(range.count);
  if (std::holds_alternative<Encoding::Float32>(encoding.value())) {
    std::memcpy(destination, mappedData.data() + 4 * range.start, n * sizeof(float));
    return;
  }
  const std::int64_t dataOffset = std::get<Encoding::Pcm16>(encoding.value()).dataOffset;
  const std::uint8_t* bytes = mappedData.data() + dataOffset + 2 * range.start;
  constexpr float kScale = 1.0f / 32768.0f;
  for (std::size_t i = 0; i < n; ++i) {
    // The low byte comes first and the cast restores the sign: bytes 00 80 make 0x8000, which
    // becomes -32768 and then -1.0.
    const auto value = static_cast<std::int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    destination[i] = static_cast<float>(value) * kScale;
  }
}

// The URL is kept afterwards, so a repeated call tries the removal again and ignores its failure.
void DiskBackedAudioSampleSource::cleanup() const {
  if (!temporaryFileURL) return;
  try {
    platform::FileManager::removeItem(temporaryFileURL->path());
  } catch (const platform::Error&) {
    // Already gone, or never removable: nothing is left to do either way.
  }
}

}  // namespace sonarelle
