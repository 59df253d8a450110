// Audio benchmarks: decoding and resampling one hour of 44.1 kHz stereo to 16 kHz mono, next to
// the ffmpeg command doing the same in the same run, and log-mel frames per second.
//
//   AudioBenchmarks [--minutes N] [--format wav|m4a|all]
//
// Each conversion runs in a child process, so its wall time and peak resident memory are its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Foundation/URL.h"
#include "Shared/AudioConverter.h"
#include "Shared/AudioMelSpectrogram.h"
#include "Shared/AudioSourceFactory.h"

namespace {

// A peak of 204800 from the kernel, which Linux counts in kilobytes, is stored here as 200. A run
// that fails still carries its time and peak, so look at ok before trusting them.
struct Measurement {
  double seconds = 0;
  double peakMegabytes = 0;
  bool ok = false;
};

// Steady time has no meaningful zero, so only differences between two calls are used; clock
// adjustments don't disturb them.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs `work` in a child process and measures it there.
Measurement inChild(const std::function<int()>& work) {
  // Taken before the fork, so the time covers process creation and exit as well as the work.
  const double start = now();
  const pid_t child = fork();
  // _exit skips atexit handlers and stdio flushing, so text the parent had buffered isn't printed
  // a second time by the child. The return value of `work` becomes the exit status, with 0 meaning
  // success.
  if (child == 0) _exit(work());
  int status = 0;
  rusage usage{};
  // wait4 gives the usage of this one child. RUSAGE_CHILDREN would give the largest peak among the
  // children waited for so far, so a small run after a big one would show the big one's figure.
  wait4(child, &status, 0, &usage);
  return {now() - start, static_cast<double>(usage.ru_maxrss) / 1024.0,
          WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

int runCommand(const std::string& command) {
  // On success the shell replaces the child process and nothing after this line runs. 127 is the
  // shell's own status for a command it can't find, so either failure ends with ok false.
  execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
  return 127;
}

// Writes `minutes` of a 44.1 kHz stereo 16-bit WAV: a sweep on the left, noise on the right.
void writeSource(const std::filesystem::path& path, int minutes) {
  const std::uint32_t rate = 44100;
  const std::uint64_t frames = std::uint64_t{rate} * 60 * static_cast<std::uint64_t>(minutes);
  // Four bytes per frame: 60 minutes are 158,760,000 frames and 635,040,000 bytes. The WAV size
  // fields hold 32 bits, which limits the length to 405 minutes.
  const std::uint32_t dataBytes = static_cast<std::uint32_t>(frames * 4);
  std::ofstream out(path, std::ios::binary);
  // Both helpers write the host's byte order, and WAV wants little-endian, so the writer relies on
  // a little-endian machine.
  auto put32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto put16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 24 for the format chunk and 8 for
  // the data header make 36.
  put32(36 + dataBytes);
  out.write("WAVEfmt ", 8);
  put32(16);
  put16(1);
  put16(2);
  put32(rate);
  put32(rate * 4);
  put16(4);
  put16(16);
  out.write("data", 4);
  put32(dataBytes);
  std::vector<std::int16_t> block(2 * rate);
  std::uint32_t noise = 1;
  // Carried across samples and seconds, so the sweep changes pitch without a jump in the waveform.
  double phase = 0;
  for (std::uint64_t second = 0; second < frames / rate; ++second) {
    for (std::uint32_t i = 0; i < rate; ++i) {
      // The pitch moves once a second: 200 Hz at second 0, 1700 at 30, 3150 at 59, then 200 again
      // at 60.
      const double frequency = 200 + 3000 * std::fmod(static_cast<double>(second) / 60.0, 1.0);
      phase += 2 * M_PI * frequency / rate;
      noise = noise * 1664525u + 1013904223u;
      block[2 * i] = static_cast<std::int16_t>(12000 * std::sin(phase));
      // The cast applies before the division: the top 16 bits become -32768..32767, then a quarter
      // of that, -8192..8191.
      block[2 * i + 1] = static_cast<std::int16_t>(static_cast<std::int32_t>(noise >> 16) - 32768) / 4;
    }
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 2));
  }
}

void report(const char* name, const Measurement& m, double audioSeconds, const Measurement* reference) {
  std::printf("  %-40s %8.2f s  %7.0fx real time  peak %7.1f MB", name, m.seconds, audioSeconds / m.seconds,
              m.peakMegabytes);
  // Above 1 means slower than the reference; the reference's own row passes null and prints no
  // ratio.
  if (reference) std::printf("  time ratio %.2f", m.seconds / reference->seconds);
  std::printf("%s\n", m.ok ? "" : "  FAILED");
}

void benchmarkConversion(const std::filesystem::path& directory, const std::filesystem::path& source,
                         double audioSeconds) {
  const std::string raw = (directory / "ffmpeg.raw").string();
  const Measurement ffmpeg = inChild([&] {
    return runCommand("ffmpeg -nostdin -loglevel error -y -i '" + source.string() +
                      "' -ac 1 -ar 16000 -f f32le '" + raw + "'");
  });
  // An hour takes about 230 MB as 16 kHz floats, so it goes before the next run. If ffmpeg wrote
  // nothing, remove just returns false.
  std::filesystem::remove(raw);

  const Measurement inMemory = inChild([&] {
    const auto samples = sonarelle::AudioConverter().resampleAudioFile(source.string());
    return samples.size() > 0 ? 0 : 1;
  });

  // Set before the fork so that the child inherits it; temporary files placed through TMPDIR then
  // land in the directory main deletes.
  setenv("TMPDIR", directory.c_str(), 1);
  const Measurement onDisk = inChild([&] {
    const auto made = sonarelle::AudioSourceFactory().makeDiskBackedSource(
        platform::URL::fileURL(source), 16000);
    made.source.cleanup();
    return made.source.sampleCount() > 0 ? 0 : 1;
  });

  report("ffmpeg -ac 1 -ar 16000 (to a raw file)", ffmpeg, audioSeconds, nullptr);
  report("AudioConverter.resampleAudioFile", inMemory, audioSeconds, &ffmpeg);
  report("AudioSourceFactory (to a raw file)", onDisk, audioSeconds, &ffmpeg);
}

void benchmarkMel() {
  std::vector<float> audio(16000 * 60);
  std::uint32_t noise = 7;
  for (float& s : audio) {
    noise = noise * 1664525u + 1013904223u;
    // The shift leaves 24 bits, which a float holds exactly, so samples fall in -0.5 up to but not
    // including 0.5.
    s = static_cast<float>(noise >> 8) / 16777216.0f - 0.5f;
  }
  sonarelle::AudioMelSpectrogram mel;
  long frames = 0;
  const double start = now();
  for (int round = 0; round < 5; ++round) frames += mel.computeFlat(audio).melLength;
  const double seconds = now() - start;
  std::printf("  %-40s %8.0f frames/s  (%.0fx real time at 100 frames/s)\n",
              "computeFlat, 16 kHz, 128 bands", static_cast<double>(frames) / seconds,
              static_cast<double>(frames) / seconds / 100);
  // Starts again from zero so the second rate counts just the transposed frames.
  frames = 0;
  const double startTransposed = now();
  for (int round = 0; round < 5; ++round) frames += mel.computeFlatTransposed(audio).melLength;
  const double transposed = now() - startTransposed;
  std::printf("  %-40s %8.0f frames/s\n", "computeFlatTransposed, centre", static_cast<double>(frames) / transposed);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as it is printed, piped too
  int minutes = 60;
  std::string format = "wav";
  // Arguments are read in pairs, so a last flag without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--minutes") == 0) minutes = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--format") == 0) format = argv[i + 1];
  }
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
  char pattern[] = "/tmp/audio-bench-XXXXXX";
  const std::filesystem::path directory = mkdtemp(pattern);
  const auto wav = directory / "source.wav";
  std::printf("Writing %d minutes of 44.1 kHz stereo...\n", minutes);
  writeSource(wav, minutes);
  const double audioSeconds = 60.0 * minutes;

  if (format == "wav" || format == "all") {
    std::printf("WAV, 16-bit stereo 44.1 kHz, %d min -> 16 kHz mono:\n", minutes);
    benchmarkConversion(directory, wav, audioSeconds);
  }
  if (format == "m4a" || format == "all") {
    const auto m4a = directory / "source.m4a";
    // Encoded from the WAV, which is why the WAV is written even when only m4a is asked for.
    std::system(("ffmpeg -nostdin -loglevel error -y -i '" + wav.string() + "' -c:a aac -b:a 128k '" +
                 m4a.string() + "'").c_str());
    std::printf("AAC in M4A, 128 kb/s stereo 44.1 kHz, %d min -> 16 kHz mono:\n", minutes);
    benchmarkConversion(directory, m4a, audioSeconds);
  }
  std::printf("Log-mel front end:\n");
  benchmarkMel();
  std::filesystem::remove_all(directory);
  return 0;
}
