/*
 * Assembles WAV files in memory, has ffmpeg encode files from a source, and makes and measures
 * test signals. The chunk builders produce bodies through explicit byte shifts, so the result is
 * little-endian on any host, and riffWave adds the headers and padding. Samples can flow from tone
 * through toInt16 and interleave into pcm16Wav, then to disk with writeFile and on to encode.
 */
#include "MediaIOTestSupport/AudioFixtures.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>

namespace platform::testing {

namespace {

// Low byte first, as RIFF requires: 0x1234 is appended as 34 12.
void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void putText(std::vector<std::uint8_t>& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

WavChunk fmtChunk(std::uint16_t formatCode, std::uint16_t channels, std::uint32_t sampleRate,
                  std::uint16_t bitsPerSample, std::optional<std::uint16_t> extensibleSubFormat) {
  std::vector<std::uint8_t> body;
  // Bytes in one frame: two channels of 16 bits give 4. At 44100 Hz the byte rate written below is
  // then 176400.
  const std::uint16_t blockAlign = static_cast<std::uint16_t>(channels * bitsPerSample / 8);
  put16(body, extensibleSubFormat ? 0xFFFE : formatCode);
  put16(body, channels);
  put32(body, sampleRate);
  put32(body, sampleRate * blockAlign);
  put16(body, blockAlign);
  put16(body, bitsPerSample);
  // The body has 16 bytes so far. The size field adds 2 and the extension 22 (valid bits 2, mask
  // 4, GUID 16), which makes 40.
  if (extensibleSubFormat) {
    put16(body, 22);             // extension size
    put16(body, bitsPerSample);  // valid bits
    put32(body, channels == 1 ? 0x4 : 0x3);  // channel mask: centre, or left and right
    put16(body, *extensibleSubFormat);
    // The rest of the sub-format GUID 0000xxxx-0000-0010-8000-00AA00389B71.
    const std::uint8_t rest[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                   0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    body.insert(body.end(), rest, rest + 14);
  }
  return {"fmt ", body, std::nullopt};
}

WavChunk dataChunk(const std::vector<std::int16_t>& samples) {
  std::vector<std::uint8_t> body;
  for (std::int16_t s : samples) put16(body, static_cast<std::uint16_t>(s));
  return {"data", body, std::nullopt};
}

WavChunk dataChunk24(const std::vector<std::int32_t>& samples) {
  std::vector<std::uint8_t> body;
  for (std::int32_t s : samples) {
    // Going through unsigned gives the two's complement bits. The top byte is left out, so -2 is
    // stored as FE FF FF.
    const auto u = static_cast<std::uint32_t>(s);
    body.push_back(static_cast<std::uint8_t>(u));
    body.push_back(static_cast<std::uint8_t>(u >> 8));
    body.push_back(static_cast<std::uint8_t>(u >> 16));
  }
  return {"data", body, std::nullopt};
}

WavChunk dataChunkFloat(const std::vector<float>& samples) {
  std::vector<std::uint8_t> body;
  for (float s : samples) {
    std::uint32_t bits;
    // Copies the bit pattern where a cast would convert the number: 1.0f is 0x3F800000 and is
    // stored as 00 00 80 3F.
    std::memcpy(&bits, &s, 4);
    put32(body, bits);
  }
  return {"data", body, std::nullopt};
}

std::vector<std::uint8_t> riffWave(const std::vector<WavChunk>& chunks) {
  std::vector<std::uint8_t> body;
  putText(body, "WAVE");
  for (const WavChunk& chunk : chunks) {
    putText(body, chunk.id);
    // A declared size changes this field alone. The bytes written, the padding and the outer RIFF
    // size still follow the real body.
    put32(body, chunk.declaredSize.value_or(static_cast<std::uint32_t>(chunk.body.size())));
    body.insert(body.end(), chunk.body.begin(), chunk.body.end());
    // The pad byte is not counted in the chunk's own size but is in the RIFF size: a 3-byte body
    // says 3 and takes 4.
    if (chunk.body.size() % 2 == 1) body.push_back(0);
  }
  std::vector<std::uint8_t> file;
  putText(file, "RIFF");
  // Counts what follows this field, so it is the file length minus 8.
  put32(file, static_cast<std::uint32_t>(body.size()));
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

std::vector<std::uint8_t> pcm16Wav(const std::vector<std::int16_t>& interleavedSamples,
                                   std::uint32_t sampleRate, std::uint16_t channels) {
  return riffWave({fmtChunk(1, channels, sampleRate, 16), dataChunk(interleavedSamples)});
}

void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool runFFmpeg(const std::string& arguments) {
  // With -nostdin and -y the command neither reads the terminal nor asks before overwriting, so a
  // test cannot hang on a prompt. The string goes through the shell, so callers must quote paths
  // with spaces.
  const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y " + arguments;
  return std::system(command.c_str()) == 0;
}

bool encode(const std::filesystem::path& source, const std::vector<EncodedOutput>& outputs) {
  std::string arguments = "-i '" + source.string() + "'";
  // ffmpeg applies options to the next file named, so each output's options must come before its
  // path.
  for (const EncodedOutput& output : outputs) {
    arguments += " " + output.options + " '" + output.path.string() + "'";
  }
  return runFFmpeg(arguments);
}

std::vector<float> tone(double frequency, double sampleRate, std::size_t frames, double amplitude) {
  std::vector<float> samples(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    samples[i] = static_cast<float>(
        amplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / sampleRate));
  }
  return samples;
}

std::vector<std::int16_t> toInt16(const std::vector<float>& samples) {
  std::vector<std::int16_t> out(samples.size());
  std::transform(samples.begin(), samples.end(), out.begin(), [](float s) {
    // Clamping first keeps the product within ±32767, the range of the cast. 0.5 gives 16383.5,
    // which rounds to 16384, and -1 gives -32767.
    return static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f));
  });
  return out;
}

std::vector<std::int16_t> interleave(const std::vector<std::vector<std::int16_t>>& channels) {
  std::vector<std::int16_t> out;
  // The first channel sets the length, so the others need at least as many samples. {1, 2} and {3,
  // 4} become 1, 3, 2, 4.
  const std::size_t frames = channels.empty() ? 0 : channels[0].size();
  for (std::size_t f = 0; f < frames; ++f) {
    for (const auto& channel : channels) out.push_back(channel[f]);
  }
  return out;
}

double toneAmplitude(const std::vector<float>& samples, double frequency, double sampleRate) {
  if (samples.empty()) return 0;
  const double w = 2 * std::numbers::pi * frequency / sampleRate;
  const double coefficient = 2 * std::cos(w);
  double s1 = 0;
  double s2 = 0;
  for (float x : samples) {
    const double s0 = x + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // This is the squared magnitude of the component. A tone of amplitude A over N samples has
  // magnitude near A·N/2, hence the factor 2/N below. Rounding can push a tiny power below zero,
  // so it is floored before the square root.
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  return 2 * std::sqrt(std::max(0.0, power)) / static_cast<double>(samples.size());
}

double rms(const std::vector<float>& samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (float s : samples) sum += double{s} * s;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

float peak(const std::vector<float>& samples) {
  float most = 0;
  for (float s : samples) most = std::max(most, std::fabs(s));
  return most;
}

}  // namespace platform::testing
