// DiskBackedAudioSampleSource reads samples from a memory-mapped file: a 16-bit PCM WAV file read
// in place, or the raw 32-bit float file a conversion wrote. Copies share the mapping, which stays
// valid for as long as any copy lives; cleanup() removes the temporary file the source owns.
#pragma once

#include <optional>
#include <variant>

#include "Foundation/Data.h"
#include "Foundation/URL.h"
#include "Shared/AudioSampleSource.h"

namespace sonarelle {

struct DiskBackedAudioSampleSource : AudioSampleSource {
  // How the bytes hold samples.
  class Encoding {
   public:
    // Signed 16-bit little-endian samples from byte `dataOffset` on.
    struct Pcm16 {
      std::int64_t dataOffset;
      friend bool operator==(const Pcm16&, const Pcm16&) = default;
    };
    // 32-bit float little-endian samples from byte 0 on.
    struct Float32 {
      friend bool operator==(const Float32&, const Float32&) = default;
    };

    static Encoding pcm16(std::int64_t dataOffset) { return Encoding(Pcm16{dataOffset}); }
    static Encoding float32() { return Encoding(Float32{}); }

    const std::variant<Pcm16, Float32>& value() const { return value_; }
    friend bool operator==(const Encoding&, const Encoding&) = default;

   private:
    explicit Encoding(std::variant<Pcm16, Float32> value) : value_(value) {}
    std::variant<Pcm16, Float32> value_;
  };

  // A float32 source that owns the file at `fileURL`; sampleCount is the byte count ÷ 4.
  DiskBackedAudioSampleSource(platform::Data mappedData, const platform::URL& fileURL);
  DiskBackedAudioSampleSource(platform::Data mappedData, Encoding encoding,
                              std::optional<platform::URL> temporaryFileURL,
                              std::int64_t sampleCount);

  std::int64_t sampleCount() const override { return sampleCount_; }
  // 16-bit samples become value × 2^-15, so -32768 reads as -1.0.
  void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override;

  // Removes the temporary file, if the source owns one, ignoring any error.
  void cleanup() const;

  platform::Data mappedData;
  Encoding encoding;
  std::optional<platform::URL> temporaryFileURL;

 private:
  std::int64_t sampleCount_;
};

}  // namespace sonarelle
