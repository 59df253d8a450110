/*
 * Builds the WAV image by appending header and samples in file order through little-endian
 * helpers, after checking the sizes in double arithmetic so that the later narrowing to 32-bit
 * fields cannot overflow.
 */
#include "Shared/AudioWAV.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "Foundation/Error.h"

namespace sonarelle::AudioWAV {

namespace {

constexpr double kMaxField = std::numeric_limits<std::uint32_t>::max();

void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Takes a four-character literal together with its terminating zero, which is not written.
void putText(std::vector<std::uint8_t>& out, const char (&text)[5]) {
  out.insert(out.end(), text, text + 4);
}

std::int16_t sampleValue(float s) {
  // Negated so that NaN, for which the comparison is false, ends here too and never reaches the
  // integer cast.
  if (!(s < 1.0f)) return 32767;
  return static_cast<std::int16_t>(std::fmax(s, -1.0f) * 32767.0f);
}

}  // namespace

platform::Data data(const std::vector<float>& samples, double sampleRate, bool normalize) {
  const double dataSize = 2.0 * static_cast<double>(samples.size());
  // The negated test also turns away a NaN rate; 36 is what the header holds after its first 8
  // bytes.
  if (!(sampleRate >= 0) || sampleRate + sampleRate > kMaxField || dataSize + 36 > kMaxField) {
    throw platform::Error("Sonarelle.AudioWAV", 1, "The audio does not fit a WAV file header");
  }
  float peak = 0;
  // fmax passes over a NaN sample, so the peak comes from the numbers alone.
  for (float s : samples) peak = std::fmax(peak, std::fabs(s));
  const bool scales = normalize && peak > 0;

  std::vector<std::uint8_t> bytes;
  bytes.reserve(44 + samples.size() * 2);
  putText(bytes, "RIFF");
  put32(bytes, static_cast<std::uint32_t>(dataSize) + 36);
  putText(bytes, "WAVE");
  putText(bytes, "fmt ");
  put32(bytes, 16);
  put16(bytes, 1);  // PCM
  put16(bytes, 1);  // channels
  put32(bytes, static_cast<std::uint32_t>(sampleRate));
  put32(bytes, static_cast<std::uint32_t>(sampleRate + sampleRate));
  put16(bytes, 2);   // block align
  put16(bytes, 16);  // bits per sample
  putText(bytes, "data");
  put32(bytes, static_cast<std::uint32_t>(dataSize));
  for (float s : samples) {
    // With a peak of 0.5, a sample of 0.25 scales to 0.5 and is stored as 16383.
    put16(bytes, static_cast<std::uint16_t>(sampleValue(scales ? s / peak : s)));
  }
  return platform::Data(std::move(bytes));
}

}  // namespace sonarelle::AudioWAV
