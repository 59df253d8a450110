// Audio fixtures that tests make for themselves: WAV files written byte by byte (so a test can
// shape every chunk of the RIFF walk), encoded files made with the ffmpeg command, test tones,
// and the measurements tests check converted audio with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::testing {

// --- WAV bytes ---

struct WavChunk {
  std::string id;                   // four characters
  std::vector<std::uint8_t> body;
  std::optional<std::uint32_t> declaredSize;  // the size field, when it must lie about the body
};

// A "fmt " chunk body. With `extensibleSubFormat` the format code is 0xFFFE and the 40-byte
// extensible body carries the sub-format code in its GUID's first two bytes.
WavChunk fmtChunk(std::uint16_t formatCode, std::uint16_t channels, std::uint32_t sampleRate,
                  std::uint16_t bitsPerSample,
                  std::optional<std::uint16_t> extensibleSubFormat = std::nullopt);
WavChunk dataChunk(const std::vector<std::int16_t>& samples);
// 24-bit little-endian samples, given as values in [-2^23, 2^23).
WavChunk dataChunk24(const std::vector<std::int32_t>& samples);
WavChunk dataChunkFloat(const std::vector<float>& samples);

// "RIFF" size "WAVE" and the chunks in order, each padded to an even length.
std::vector<std::uint8_t> riffWave(const std::vector<WavChunk>& chunks);
// A plain 16-bit PCM WAV file: "fmt " then "data".
std::vector<std::uint8_t> pcm16Wav(const std::vector<std::int16_t>& interleavedSamples,
                                   std::uint32_t sampleRate, std::uint16_t channels = 1);

void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

// --- Encoded files ---

// Runs the ffmpeg command quietly with `arguments` (input, options and output); false when it
// fails or is missing.
bool runFFmpeg(const std::string& arguments);
struct EncodedOutput {
  std::filesystem::path path;
  std::string options;  // ffmpeg output options, for example "-c:a flac"
};
// Encodes the audio file `source` into every output in one run of the command (each run costs
// about a second of start-up); false on failure.
bool encode(const std::filesystem::path& source, const std::vector<EncodedOutput>& outputs);

// --- Signals and measurements ---

// amplitude × sin(2π f t), `frames` samples at `sampleRate`.
std::vector<float> tone(double frequency, double sampleRate, std::size_t frames,
                        double amplitude = 0.5);
std::vector<std::int16_t> toInt16(const std::vector<float>& samples);
// The samples of `channels` interleaved.
std::vector<std::int16_t> interleave(const std::vector<std::vector<std::int16_t>>& channels);

// The amplitude of the component at `frequency` in `samples`, by the Goertzel algorithm: 0.5
// for a full-length tone of amplitude 0.5.
double toneAmplitude(const std::vector<float>& samples, double frequency, double sampleRate);
double rms(const std::vector<float>& samples);
float peak(const std::vector<float>& samples);

}  // namespace platform::testing
