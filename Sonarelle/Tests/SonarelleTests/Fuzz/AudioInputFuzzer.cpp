// Audio files as a user hands them over.
//   '0' the in-place layout of a PCM WAV file: the samples it locates must lie in the bytes
//   '1' the decoder-backed file reader: opened, then read in small buffers up to a bound, so a
//       header that claims hours of audio costs no more than the bytes that are there
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "Foundation/Error.h"
#include "Foundation/URL.h"
#include "FuzzReaderInput.h"
#include "Logging/LogCapture.h"
#include "MediaIO/AVAudioFile.h"
#include "MediaIO/AVAudioPCMBuffer.h"
#include "Shared/PcmWavLayout.h"

using namespace sonarelle;
using namespace sonarelle::fuzzing;

namespace {

constexpr platform::AVAudioFrameCount kBufferFrames = 1024;
constexpr int kMaxReads = 64;

void locateSamples(std::string_view bytes) {
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                           bytes.size());
  const std::optional<PcmWavLayout> layout = PcmWavLayout::parse(data, 16000);
  if (!layout) return;
  check(layout->dataOffset >= 0 && layout->sampleCount >= 0);
  check(static_cast<std::uint64_t>(layout->dataOffset) +
            2 * static_cast<std::uint64_t>(layout->sampleCount) <=
        data.size());
}

void decode(std::string_view bytes) {
  platform::AVAudioFile file(platform::URL::fileURL(writeScratchFile("input.audio", bytes)));
  const auto buffer = platform::AVAudioPCMBuffer::make(file.processingFormat(), kBufferFrames);
  for (int reads = 0; reads < kMaxReads; ++reads) {
    file.read(*buffer, kBufferFrames);
    check(buffer->frameLength() <= kBufferFrames);
    if (buffer->frameLength() == 0) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return readSelected(data, size, 2, [](const ReaderInput& input) {
    if (input.reader == 0) {
      locateSamples(input.bytes);
    } else {
      decode(input.bytes);
    }
  });
}
