/*
 * Text becomes speech samples through an espeak-ng child process, the samples are laid out as
 * aligned tracks of equal length, and the mixed track goes through the canceller in 441-sample
 * frames. Signals are floats throughout, except at the canceller's boundary, where they become
 * 16-bit little-endian bytes and back. The echo and the local talker also stay in tracks of their
 * own, so the measurement can tell from the clean signals who speaks in a frame. It compares by
 * index: output sample i is held against scene sample i.
 */
#include "EchoScene.h"

#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>

#include "AudioCapture/EchoCancellationAligner.h"
#include "AudioCapture/WebRTCAEC3Bridge.h"
#include "Foundation/URL.h"
#include "MediaIO/AVAudioConverter.h"
#include "MediaIO/AVAudioFile.h"

extern char** environ;

namespace sablewick::testing {

namespace {

// 10 ms at 44,100 Hz. Scene length, canceller input and measurement all step by this size, so
// their frame boundaries coincide.
constexpr std::size_t kFrameSamples = 441;

// The file's audio at the scene's rate, mixed to one channel.
std::vector<float> readAtSceneRate(const std::filesystem::path& path) {
  platform::AVAudioFile file(platform::URL::fileURL(path));
  auto input = platform::AVAudioPCMBuffer::make(
      file.processingFormat(), static_cast<platform::AVAudioFrameCount>(file.length()));
  file.read(*input, input->frameCapacity());
  auto sceneFormat = platform::AVAudioFormat::make(platform::AVAudioCommonFormat::pcmFormatFloat32,
                                                   kSceneSampleRate, 1, false);
  auto converter = platform::AVAudioConverter::make(file.processingFormat(), *sceneFormat);
  double ratio = kSceneSampleRate / file.processingFormat().sampleRate();
  // Sized from the rate ratio plus a margin for rounding and converter delay: one second at 22,050
  // Hz has ratio 2 and gets 44,100 + 4,096 frames.
  auto output = platform::AVAudioPCMBuffer::make(
      *sceneFormat, static_cast<platform::AVAudioFrameCount>(input->frameLength() * ratio) + 4096);
  if (!input || !converter || !output) throw std::runtime_error("espeak-ng output not converted");
  bool given = false;
  // The converter pulls its input through this callback. The first call hands over the whole file
  // and later ones report the end of the stream, which lets the converter flush its tail and keeps
  // the audio from being fed twice.
  converter->convert(
      *output, nullptr,
      [&](platform::AVAudioPacketCount,
          platform::AVAudioConverterInputStatus& status) -> const platform::AVAudioPCMBuffer* {
        status = given ? platform::AVAudioConverterInputStatus::endOfStream
                       : platform::AVAudioConverterInputStatus::haveData;
        bool first = !given;
        given = true;
        return first ? input.get() : nullptr;
      });
  const float* samples = output->floatChannelData()[0];
  return std::vector<float>(samples, samples + output->frameLength());
}

// CPU time of the calling thread only: time spent waiting or preempted does not count, nor does
// work done on other threads.
double threadCPUSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// One frame as 16-bit little-endian samples; the caller guarantees that `first` + 441 stays within
// the signal. The upper clamp is 32767 because 1.0 scales to 32768, which does not fit. For
// example, 0.5 becomes 16384 (0x4000), stored as 00 40.
Bytes frameBytes(const std::vector<float>& signal, std::size_t first) {
  Bytes bytes(kFrameSamples * 2);
  for (std::size_t i = 0; i < kFrameSamples; ++i) {
    float value = std::clamp(signal[first + i] * 32768.0f, -32768.0f, 32767.0f);
    auto sample = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(value)));
    bytes[2 * i] = static_cast<std::uint8_t>(sample & 0xFF);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(sample >> 8);
  }
  return bytes;
}

// Mean square per sample rather than a sum, so it compares directly with dBFS thresholds: a
// constant 0.1 gives 0.01, or -20 dB.
double energy(const std::vector<float>& signal, std::size_t first) {
  double sum = 0;
  for (std::size_t i = first; i < first + kFrameSamples; ++i) sum += signal[i] * signal[i];
  return sum / kFrameSamples;
}

double decibels(double numerator, double denominator) {
  return 10.0 * std::log10(numerator / denominator);
}

}  // namespace

std::vector<float> spokenPhrase(const std::string& text, const std::string& voice,
                                int wordsPerMinute) {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/echo-scene-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("no temporary directory for espeak-ng");
  std::filesystem::path directory(pattern);
  std::filesystem::path wav = directory / "phrase.wav";
  std::string speed = std::to_string(wordsPerMinute);
  std::string output = wav.string();
  // Passed straight to the program without a shell, so quotes and spaces in the text need no
  // escaping. The list must end with a null pointer.
  std::vector<char*> arguments = {const_cast<char*>("espeak-ng"),
                                  const_cast<char*>("-v"),
                                  const_cast<char*>(voice.c_str()),
                                  const_cast<char*>("-s"),
                                  speed.data(),
                                  const_cast<char*>("-w"),
                                  output.data(),
                                  const_cast<char*>(text.c_str()),
                                  nullptr};
  pid_t pid = 0;
  int status = 0;
  // The order matters: `pid` is valid only after a successful spawn, and the exit status means
  // something only when the child exited normally.
  bool ran = posix_spawnp(&pid, "espeak-ng", nullptr, nullptr, arguments.data(), environ) == 0 &&
             waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::vector<float> samples;
  try {
    // Thrown inside the try so that a failed run also removes the temporary directory.
    if (!ran) throw std::runtime_error("espeak-ng could not be run");
    samples = readAtSceneRate(wav);
  } catch (...) {
    std::filesystem::remove_all(directory);
    throw;
  }
  std::filesystem::remove_all(directory);
  if (samples.empty()) throw std::runtime_error("espeak-ng spoke nothing");
  return samples;
}

EchoScene makeEchoScene(const std::vector<float>& far, const std::vector<float>& secondFar,
                        double secondFarStart, const std::vector<float>& near, double nearStart,
                        const EchoPath& path) {
  auto samplesAt = [](double seconds) {
    return static_cast<std::size_t>(seconds * kSceneSampleRate);
  };
  std::size_t secondFarAt = samplesAt(secondFarStart);
  std::size_t nearAt = samplesAt(nearStart);
  std::size_t length = std::max({far.size(), secondFarAt + secondFar.size(), nearAt + near.size()});
  // Keeps whole frames only: 1,000 samples become 882. Up to 440 samples of the last phrase can
  // fall off, hence the `length` checks in the loops below.
  length -= length % kFrameSamples;

  EchoScene scene;
  scene.reference.assign(length, 0.0f);
  scene.nearEnd.assign(length, 0.0f);
  for (std::size_t i = 0; i < far.size() && i < length; ++i) scene.reference[i] += far[i];
  // Added rather than assigned, so a second phrase that starts before the first ends is mixed with
  // it.
  for (std::size_t i = 0; i < secondFar.size() && secondFarAt + i < length; ++i) {
    scene.reference[secondFarAt + i] += secondFar[i];
  }
  for (std::size_t i = 0; i < near.size() && nearAt + i < length; ++i) {
    scene.nearEnd[nearAt + i] = near[i];
  }

  // A direct path and reflections of falling strength over the first 24 ms.
  struct Reflection {
    double afterMs;
    double gain;
  };
  const Reflection reflections[] = {{0, 1.0},     {1.3, -0.45},  {2.9, 0.3},
                                    {4.6, -0.22}, {7.1, 0.17},   {9.8, -0.12},
                                    {13.5, 0.08}, {18.2, -0.05}, {24.0, 0.03}};
  // Amplitude gain, hence 20 and not 10: -6 dB is a factor of about 0.5.
  double gain = std::pow(10.0, path.gainDb / 20.0);
  scene.echo.assign(length, 0.0f);
  for (const Reflection& reflection : reflections) {
    // Signed, because the delay may be negative: 30 ms is 1,323 samples, while -10 ms is -441, so
    // echo sample i comes from reference sample i + 441. Sources outside the scene count as
    // silence.
    long offset = std::lround((path.delayMs + reflection.afterMs) * kSceneSampleRate / 1000.0);
    for (std::size_t i = 0; i < length; ++i) {
      long source = static_cast<long>(i) - offset;
      if (source < 0 || source >= static_cast<long>(length)) continue;
      scene.echo[i] += static_cast<float>(gain * reflection.gain *
                                          scene.reference[static_cast<std::size_t>(source)]);
    }
  }
  // The fixed seed gives every scene the same noise sequence, so scenes built from the same speech
  // differ only by their echo path.
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0f, 0.000316f);  // -70 dBFS
  scene.microphone.resize(length);
  for (std::size_t i = 0; i < length; ++i) {
    scene.microphone[i] = scene.echo[i] + scene.nearEnd[i] + noise(random);
  }
  return scene;
}

MeetingSpeech meetingSpeech() {
  MeetingSpeech speech;
  speech.far = spokenPhrase(
      "The quarterly report shows that revenue grew in every region. We expect the new product "
      "line to ship before the end of the year, and the team is hiring engineers in three offices.",
      "en", 150);
  speech.secondFar = spokenPhrase(
      "Let me share the slides for the second quarter now, starting with sales.", "en", 160);
  speech.near = spokenPhrase(
      "Sorry, can you repeat the last number? I think the figure for Europe was lower than that.",
      "en-us+f3", 160);
  // About 3 dB quieter.
  for (float& sample : speech.near) sample *= 0.7f;
  return speech;
}

EchoScene makeMeetingScene(const MeetingSpeech& speech, const EchoPath& path) {
  // Given the phrase lengths, the near end speaks from 12 s to about 17.5 s and the second far
  // phrase joins at 14.5 s, which leaves about 3 s of double talk.
  return makeEchoScene(speech.far, speech.secondFar, 14.5, speech.near, 12.0, path);
}

CancellationRun cancelEcho(const EchoScene& scene) {
  auto bridge = std::make_shared<WebRTCAEC3Bridge>(kSceneSampleRate, 1, 0);
  EchoCancellationAligner aligner(bridge, kSceneSampleRate, 150.0, 500.0);
  CancellationRun run;
  run.output.reserve(scene.microphone.size());
  double cpu = 0;
  std::size_t frames = 0;
  for (std::size_t first = 0; first + kFrameSamples <= scene.microphone.size();
       first += kFrameSamples, ++frames) {
    Bytes reference = frameBytes(scene.reference, first);
    Bytes microphone = frameBytes(scene.microphone, first);
    // Both frames arrive together, at the end of the 10 ms they hold.
    double arrival = static_cast<double>(frames + 1) * 10.0;
    // The clock brackets only the two pushes; converting samples to and from bytes is not charged
    // to the canceller.
    double started = threadCPUSeconds();
    aligner.pushReference(reference, arrival);
    Bytes output = aligner.pushMicrophone(microphone, arrival);
    cpu += threadCPUSeconds() - started;
    // Takes whatever length comes back; an empty result adds nothing. The cast restores the sign:
    // bytes 00 80 form 32768, which becomes -32768 and then -1.0.
    for (std::size_t i = 0; i + 1 < output.size(); i += 2) {
      auto sample = static_cast<std::int16_t>(output[i] | output[i + 1] << 8);
      run.output.push_back(static_cast<float>(sample) / 32768.0f);
    }
  }
  run.cpuSecondsPerFrame = frames > 0 ? cpu / static_cast<double>(frames) : 0;
  return run;
}

EchoMeasurement measureEcho(const EchoScene& scene, const std::vector<float>& output,
                            double fromSeconds) {
  // Frame energies between the two thresholds count as neither speech nor silence: an echo of 1e-3
  // with a near end of 1e-6 lands in no class, which keeps unclear frames out of the figures.
  constexpr double kActive = 1e-5;  // -50 dBFS
  constexpr double kSilent = 1e-7;  // -70 dBFS
  double echoIn = 0, echoOut = 0, nearIn = 0, nearOut = 0, doubleIn = 0, doubleOut = 0;
  EchoMeasurement measurement;
  std::size_t length = std::min(output.size(), scene.microphone.size());
  for (auto first = static_cast<std::size_t>(fromSeconds * kSceneSampleRate);
       first + kFrameSamples <= length; first += kFrameSamples) {
    double echo = energy(scene.echo, first);
    double near = energy(scene.nearEnd, first);
    double out = energy(output, first);
    if (echo > kActive && near < kSilent) {
      // Energies are summed first and turned into one ratio at the end, so loud frames weigh more
      // than quiet ones.
      echoIn += echo;
      echoOut += out;
      ++measurement.echoFrames;
    } else if (near > kActive && echo < kSilent) {
      nearIn += near;
      nearOut += out;
      ++measurement.nearEndFrames;
    } else if (near > kActive && echo > kActive) {
      doubleIn += near;
      doubleOut += out;
      ++measurement.doubleTalkFrames;
    }
  }
  measurement.erleDb = decibels(echoIn, echoOut);
  measurement.nearEndLossDb = decibels(nearIn, nearOut);
  measurement.doubleTalkLossDb = decibels(doubleIn, doubleOut);
  return measurement;
}

}  // namespace sablewick::testing
