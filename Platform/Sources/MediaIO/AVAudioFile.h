// AVAudioFile reads an audio file of any format the decoder knows (WAV in its PCM, float and
// extensible forms, AIFF, CAF, FLAC, MP3, AAC and ALAC in M4A, Ogg Vorbis and Opus, ...) as
// deinterleaved 32-bit float frames at the file's own rate and channel count. Reads go forward
// from the start; the file is decoded as it is read, never whole.
//
// length is exact: it comes from the container for PCM, FLAC and MPEG-4 files, and from one
// decoding pass at open for other compressed formats, whose headers often only estimate it. A
// packet the decoder rejects as invalid is skipped, as players do; any other decoding or I/O
// failure fails the read.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Foundation/URL.h"
#include "MediaIO/AVAudioFormat.h"
#include "MediaIO/AVAudioPCMBuffer.h"

namespace platform {

class AVAudioFile {
 public:
  // Opens the file for reading. Throws Error (domain kMediaIOErrorDomain) with the decoder's own
  // description when it cannot be opened or holds no audio stream it can decode.
  explicit AVAudioFile(const URL& fileURL);
  ~AVAudioFile();
  AVAudioFile(const AVAudioFile&) = delete;
  AVAudioFile& operator=(const AVAudioFile&) = delete;

  const URL& url() const { return url_; }
  // Deinterleaved 32-bit float at the file's rate and channel count.
  const AVAudioFormat& processingFormat() const { return processingFormat_; }
  // Frames in the file.
  AVAudioFramePosition length() const { return length_; }
  // The frame the next read starts at.
  AVAudioFramePosition framePosition() const { return framePosition_; }

  // Reads up to `frameCount` frames, at most the buffer's capacity and what is left, into the
  // start of `buffer`, sets its frame length and advances the position. At the end it reads no
  // frames. Throws Error when the buffer is not in the processing format or decoding fails; the
  // buffer's frame length is then 0.
  void read(AVAudioPCMBuffer& buffer, AVAudioFrameCount frameCount);

 private:
  struct Decoder;

  URL url_;
  std::unique_ptr<Decoder> decoder_;
  AVAudioFormat processingFormat_;
  AVAudioFramePosition length_ = 0;
  AVAudioFramePosition framePosition_ = 0;
  int readCount_ = 0;
};

// Test support: while a hook exists, every AVAudioFile::read in the process calls it first. An
// exception it throws becomes the read's error, so tests can watch chunk sizes and make any read
// fail. One hook at a time; install it before the code under test starts reading.
class AVAudioFileReadHook {
 public:
  struct Read {
    std::string path;
    int ordinal;  // 1 for the first read of that file
    AVAudioFrameCount frameCount;
  };
  explicit AVAudioFileReadHook(std::function<void(const Read&)> hook);
  ~AVAudioFileReadHook();
  AVAudioFileReadHook(const AVAudioFileReadHook&) = delete;
  AVAudioFileReadHook& operator=(const AVAudioFileReadHook&) = delete;
};

}  // namespace platform
