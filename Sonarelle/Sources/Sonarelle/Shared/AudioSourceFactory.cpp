/*
 * Turns an audio file into a memory-mapped source of mono samples by one of two routes. A wav file
 * whose layout the parser accepts is mapped directly; otherwise convertIntoTemporaryFile opens the
 * input, creates an unnamed file and a converter, has streamConvert fill the file and then maps
 * it. The conversion pulls: each convert call asks an input block for data, and block and loop
 * share a ConverterInputState for the end of input and for read failures. The start time taken at
 * entry is passed along, so both routes report the whole duration.
 */
#include "Shared/AudioSourceFactory.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include "Foundation/Data.h"
#include "Foundation/Directories.h"
#include "Foundation/FileError.h"
#include "Foundation/FileHandle.h"
#include "Foundation/NumberFormatting.h"
#include "Foundation/UnicodeText.h"
#include "MediaIO/AVAudioConverter.h"
#include "MediaIO/AVAudioFile.h"
#include "Shared/AudioSourceError.h"
#include "Shared/ConverterInputState.h"
#include "Shared/PcmWavLayout.h"

namespace sonarelle {

using platform::AVAudioConverterInputStatus;
using platform::AVAudioConverterOutputStatus;
using platform::AVAudioFrameCount;
using platform::AVAudioPCMBuffer;
using platform::NumberFormatting::description;

namespace {

constexpr AVAudioFrameCount kInputFrames = 16384;

// Uses the steady clock, so setting the system time during a load cannot distort the duration.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

AudioSourceFactory::DiskBackedSource AudioSourceFactory::makeDiskBackedSource(
    const platform::URL& fileURL, int targetSampleRate) const {
  const double start = now();
  try {
    if (platform::UnicodeText::lowercased(fileURL.pathExtension()) == "wav") {
      std::optional<platform::Data> bytes =
          platform::Data::contentsOf(fileURL.path(), platform::Data::ReadingOptions::mappedIfSafe);
      // A wav file with another layout is no error here: it falls through to the conversion below.
      if (const auto layout = PcmWavLayout::parse(bytes->bytes(), targetSampleRate)) {
        logger.debug("Mapped PCM wav in place: " + std::to_string(layout->sampleCount) + " samples");
        DiskBackedAudioSampleSource source(*bytes, DiskBackedAudioSampleSource::Encoding::pcm16(layout->dataOffset),
                                           std::nullopt, layout->sampleCount);
        return {source, now() - start};
      }
      // Lets go of the wav bytes before the conversion, which opens the file again by its URL.
      bytes.reset();
    }
    return convertIntoTemporaryFile(fileURL, targetSampleRate, start);
  } catch (const AudioSourceError&) {
    // AudioSourceError is itself a platform::Error, so without this handler the next one would
    // wrap its message in a second prefix.
    throw;
  } catch (const platform::Error& error) {
    const std::string message = "Streaming audio source creation failed: " + error.localizedDescription();
    logger.error(message);
    throw AudioSourceError::processingFailed(message);
  }
}

AudioSourceFactory::DiskBackedSource AudioSourceFactory::convertIntoTemporaryFile(
    const platform::URL& fileURL, int targetSampleRate, double start) const {
  platform::AVAudioFile audioFile(fileURL);
  const platform::AVAudioFormat& inputFormat = audioFile.processingFormat();
  // One channel, so channel 0 of the output buffer is the whole signal that streamConvert writes.
  const auto targetFormat = platform::AVAudioFormat::make(
      platform::AVAudioCommonFormat::pcmFormatFloat32, static_cast<double>(targetSampleRate), 1, false);
  if (!targetFormat) {
    throw AudioSourceError::processingFailed("Unsupported audio format " + inputFormat.description() +
                                             "; failed to create converter");
  }

  const std::filesystem::path directory = platform::temporaryDirectory();
  // An optional, because the handle is made inside the try block and has to outlive it.
  std::optional<platform::FileHandle> created;
  try {
    created.emplace(platform::FileHandle::forAnonymousFileIn(directory));
  } catch (const platform::FileError&) {
    throw AudioSourceError::processingFailed("Failed to create temporary audio buffer at " +
                                             directory.string());
  }
  platform::FileHandle& handle = *created;

  const auto converter = platform::AVAudioConverter::make(inputFormat, *targetFormat);
  if (!converter) {
    throw AudioSourceError::processingFailed("Unsupported audio format " + inputFormat.description() +
                                             "; failed to create converter");
  }
  logger.debug("Streaming conversion " + description(inputFormat.sampleRate()) + "Hz\u00d7" +
               std::to_string(inputFormat.channelCount()) + "ch \u2192 " +
               description(targetFormat->sampleRate()) + "Hz\u00d7" +
               std::to_string(targetFormat->channelCount()) + "ch");

  std::int64_t written = 0;
  try {
    written = streamConvert(audioFile, *converter, handle);
  } catch (const platform::Error& error) {
    logger.error("Streaming conversion failed before file mapping: " + error.localizedDescription());
    throw;
  }
  // No synchronize: nobody else can open the file, and it never outlives the process.
  const platform::Data mapped = platform::Data::contentsOf(handle, platform::Data::ReadingOptions::mappedIfSafe);
  // Closing a descriptor does not end a mapping made from it, so the samples stay readable.
  handle.close();
  logger.debug("Streaming audio temp file size=" + std::to_string(mapped.size()) + " bytes");
  logger.debug("Streaming audio total samples=" + std::to_string(written));

  // Four bytes make one float sample: 64000 mapped bytes give 16000 samples.
  DiskBackedAudioSampleSource source(mapped, DiskBackedAudioSampleSource::Encoding::float32(),
                                     std::nullopt, static_cast<std::int64_t>(mapped.size() / 4));
  // A mismatch only warns, because the source takes its count from the mapped size and not from
  // the tracked total.
  if (source.sampleCount() != written) {
    logger.warning("Mapped sample count mismatch (reported=" + std::to_string(source.sampleCount()) +
                   ", tracked=" + std::to_string(written) + "); continuing");
  }
  return {source, now() - start};
}

std::int64_t AudioSourceFactory::streamConvert(platform::AVAudioFile& audioFile,
                                               platform::AVAudioConverter& converter,
                                               platform::FileHandle& handle) const {
  const auto input = AVAudioPCMBuffer::make(audioFile.processingFormat(), kInputFrames);
  if (!input) throw AudioSourceError::failedToAllocateBuffer("Input", kInputFrames);
  const double inputRate = converter.inputFormat().sampleRate();
  const double outputRate = converter.outputFormat().sampleRate();
  // Room for one full input buffer after the rate change, rounded up: 44100 Hz to 16000 Hz needs
  // 16384 × 16000 / 44100 = 5944.3, so 5945 frames. The lower bound of 1024 applies at strong
  // downsampling.
  const auto outputFrames = std::max<std::int64_t>(
      1024, static_cast<std::int64_t>(std::ceil(outputRate * kInputFrames / inputRate)));
  // The range is tested before the narrowing cast; a count too large for the frame type ends in
  // the same error as a refused allocation.
  const auto output =
      outputFrames > std::numeric_limits<AVAudioFrameCount>::max()
          ? nullptr
          : AVAudioPCMBuffer::make(converter.outputFormat(), static_cast<AVAudioFrameCount>(outputFrames));
  if (!output) throw AudioSourceError::failedToAllocateBuffer("Output", outputFrames);

  ConverterInputState state;
  // The converter calls this block when it wants input. It captures locals by reference, so it
  // must not be used after this function returns.
  const platform::AVAudioConverterInputBlock block =
      [&](platform::AVAudioPacketCount, AVAudioConverterInputStatus& status) -> const AVAudioPCMBuffer* {
    // Set first so that both null returns below report the end; only a filled buffer changes it to
    // haveData.
    status = AVAudioConverterInputStatus::endOfStream;
    if (state.finished()) return nullptr;
    const std::int64_t left = audioFile.length() - audioFile.framePosition();
    // The last read is short: 40000 frames are read as 16384, 16384 and 7232, and the next call
    // finds nothing left.
    const std::int64_t n = std::min<std::int64_t>(
        {kInputFrames, left, std::numeric_limits<AVAudioFrameCount>::max()});
    // The buffer is reused, so its old length must go: a length of 0 after the read step is what
    // marks the end.
    input->setFrameLength(0);
    if (n > 0) {
      try {
        audioFile.read(*input, static_cast<AVAudioFrameCount>(n));
      } catch (const platform::Error&) {
        // The exception is kept in the state instead of unwinding through the converter; the loop
        // below rethrows it once convert has returned.
        state.fail(std::current_exception());
        input->setFrameLength(0);
      }
    }
    if (input->frameLength() == 0) {
      state.finish();
      return nullptr;
    }
    status = AVAudioConverterInputStatus::haveData;
    return input.get();
  };

  std::int64_t total = 0;
  while (true) {
    output->setFrameLength(0);
    std::shared_ptr<const platform::Error> error;
    const AVAudioConverterOutputStatus status = converter.convert(*output, &error, block);
    if (error) {
      throw AudioSourceError::processingFailed("Audio conversion failed: " + error->localizedDescription());
    }
    // The converter saw a failed read as a normal end of stream, so without this test a recording
    // cut short would pass as complete.
    if (const std::exception_ptr failure = state.error()) {
      try {
        std::rethrow_exception(failure);
      } catch (const platform::Error& readError) {
        throw AudioSourceError::processingFailed("Failed while reading audio: " +
                                                 readError.localizedDescription());
      }
    }
    const AVAudioFrameCount frames = output->frameLength();
    if (frames > 0) {
      if (!output->floatChannelData()) {
        throw AudioSourceError::processingFailed("Missing channel data during conversion");
      }
      handle.write(output->floatChannelData()[0], std::size_t{frames} * sizeof(float));
      total += frames;
    }
    // Tested only after the write, because the call that reports the end may also deliver the last
    // frames.
    if (status == AVAudioConverterOutputStatus::endOfStream) return total;
  }
}

}  // namespace sonarelle
