// AudioSourceFactory makes the disk-backed sample source of any audio file the platform can
// open, for the engines that read whole recordings. A ".wav" file that is already 16-bit PCM,
// mono and at the target rate is mapped as it is. Any other file is decoded and converted chunk
// by chunk into raw 32-bit floats in a file of the temporary directory that has no name and only
// the owner may read (it holds the decoded recording), which is then mapped. The file goes with
// the source's last mapping, on every way out of the process, even when it is killed.
#pragma once

#include "Foundation/URL.h"
#include "Shared/AppLogger.h"
#include "Shared/DiskBackedAudioSampleSource.h"

namespace platform {
class AVAudioFile;
class AVAudioConverter;
class FileHandle;
}  // namespace platform

namespace sonarelle {

struct AudioSourceFactory {
  struct DiskBackedSource {
    DiskBackedAudioSampleSource source;
    double loadDuration;  // seconds
  };

  // The source at `targetSampleRate` Hz (positive). Every failure throws AudioSourceError:
  // its own messages for the conversion's steps, and "Streaming audio source creation failed: "
  // with the description of any other error (an unreadable file, a file that is not audio).
  DiskBackedSource makeDiskBackedSource(const platform::URL& fileURL, int targetSampleRate) const;

  AppLogger logger{"AudioSourceFactory"};

 private:
  // Writes the converted samples to `handle`; returns how many it wrote.
  std::int64_t streamConvert(platform::AVAudioFile& audioFile, platform::AVAudioConverter& converter,
                             platform::FileHandle& handle) const;
  DiskBackedSource convertIntoTemporaryFile(const platform::URL& fileURL, int targetSampleRate,
                                            double start) const;
};

}  // namespace sonarelle
