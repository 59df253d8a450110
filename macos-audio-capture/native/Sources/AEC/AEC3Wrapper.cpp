/*
 * Puts a C interface over an audio processing engine that cancels echo in 16-bit mono sound. The
 * engine takes fixed frames of floats, while callers pass blocks of any size, so each direction
 * collects samples in its own buffer and hands over whole frames. Played sound goes in through the
 * reference call and the microphone's through the capture call, which overwrites the caller's
 * samples with the result. One mutex per instance serializes the feeding, delay and capture calls,
 * since they share the engine and a scratch frame.
 */
#include "AEC/AEC3Wrapper.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "AEC/AudioProcessing.h"
#include "AEC/AudioProcessingBuilder.h"

using sablewick::aec::AudioProcessing;
using sablewick::aec::AudioProcessingBuilder;
using sablewick::aec::StreamConfig;

// Members are initialized in the order of their declaration, so frameSize has to stay above
// floatFrame, whose size is taken from it.
struct AEC3Instance {
  AEC3Instance(int32_t rate, int32_t channelCount)
      : sampleRate(rate),
        channels(channelCount),
        frameSize(rate / 100),
        streamConfig(rate, static_cast<std::size_t>(channelCount)),
        floatFrame(static_cast<std::size_t>(frameSize)) {}

  const int32_t sampleRate;
  const int32_t channels;
  // A hundredth of a second of samples: 480 at 48000 Hz, 160 at 16000 Hz. The division drops any
  // remainder.
  const int32_t frameSize;
  std::shared_ptr<AudioProcessing> processing;
  const StreamConfig streamConfig;
  // Between calls this holds less than one frame, the rest that did not fill a frame;
  // captureBuffer does the same for the microphone.
  std::vector<int16_t> renderBuffer;
  std::vector<int16_t> captureBuffer;
  // Scratch space for both directions, so its content is meaningful only while the mutex is held.
  std::vector<float> floatFrame;
  std::mutex mutex;
};

namespace {

// Levels of 0 and below switch noise suppression off, 1 is low, 2 moderate, and 3 and above high.
// Echo cancellation stays on regardless of the level.
AudioProcessing::Config configuration(int32_t nsLevel) {
  AudioProcessing::Config config;
  config.echo_canceller.enabled = true;
  config.noise_suppression.enabled = nsLevel >= 1;
  if (nsLevel == 1) {
    config.noise_suppression.level = AudioProcessing::Config::NoiseSuppression::kLow;
  } else if (nsLevel >= 3) {
    config.noise_suppression.level = AudioProcessing::Config::NoiseSuppression::kHigh;
  } else {
    config.noise_suppression.level = AudioProcessing::Config::NoiseSuppression::kModerate;
  }
  return config;
}

// Fills the float frame from the first frame of `buffer`, scaled to [-1, 1).
void loadFrame(AEC3Instance& instance, const std::vector<int16_t>& buffer) {
  // The buffer must hold at least frameSize samples, which both callers check in their loop
  // conditions. Dividing by 32768 maps -32768 to exactly -1 and keeps 32767 just below 1.
  for (int32_t i = 0; i < instance.frameSize; ++i) {
    instance.floatFrame[static_cast<std::size_t>(i)] =
        static_cast<float>(buffer[static_cast<std::size_t>(i)]) / 32768.0f;
  }
}

// Reverses the scaling of loadFrame and cuts fractions toward zero: 0.5 becomes 16384. The limits
// are tested before the cast because converting a float outside the range of int16_t is undefined;
// 1.0 would scale to 32768 and is held at 32767.
int16_t toSample(float value) {
  float scaled = value * 32768.0f;
  // A value that is not a number has no sample; silence is the safe reading.
  if (std::isnan(scaled)) return 0;
  if (scaled >= 32767.0f) return 32767;
  if (scaled <= -32768.0f) return -32768;
  return static_cast<int16_t>(scaled);
}

void dropFrontFrame(std::vector<int16_t>& buffer, int32_t frameSize) {
  buffer.erase(buffer.begin(), buffer.begin() + frameSize);
}

}  // namespace

extern "C" {

AEC3Instance* aec3_create(AEC3Config config, int32_t ns_level) {
  // A rate below 100 would make frameSize 0, and the loops that wait for a full frame would then
  // never end.
  if (config.channels != 1 || config.sample_rate < 100) return nullptr;
  try {
    std::unique_ptr<AEC3Instance> instance(new (std::nothrow)
                                               AEC3Instance(config.sample_rate, config.channels));
    if (!instance) return nullptr;
    instance->processing = AudioProcessingBuilder().SetConfig(configuration(ns_level)).Create();
    if (!instance->processing) return nullptr;
    // Ownership passes to the caller, who gives it back through aec3_destroy. Until here the
    // unique_ptr frees the instance on each early return.
    return instance.release();
  } catch (...) {
    // No exception may cross into C callers, so failures in construction become a null result.
    return nullptr;
  }
}

// Null is accepted, as delete ignores it. The mutex dies with the instance, so no other call may
// still be using it.
void aec3_destroy(AEC3Instance* instance) { delete instance; }

void aec3_feed_reference(AEC3Instance* instance, const int16_t* samples, int32_t count) {
  if (!instance || !samples || count <= 0) return;
  try {
    std::lock_guard lock(instance->mutex);
    instance->renderBuffer.insert(instance->renderBuffer.end(), samples, samples + count);
    while (instance->renderBuffer.size() >= static_cast<std::size_t>(instance->frameSize)) {
      loadFrame(*instance, instance->renderBuffer);
      float* frame = instance->floatFrame.data();
      // Return codes are not acted on: a failed frame simply contributes nothing.
      instance->processing->ProcessReverseStream(&frame, instance->streamConfig,
                                                 instance->streamConfig, &frame);
      dropFrontFrame(instance->renderBuffer, instance->frameSize);
    }
  } catch (...) {
    // Only allocation can fail here; the samples are then lost, as the interface allows.
  }
}

void aec3_set_stream_delay_ms(AEC3Instance* instance, int32_t delay_ms) {
  if (!instance || !instance->processing) return;
  // Keeps the delay from changing while another thread is in the middle of a frame.
  std::lock_guard lock(instance->mutex);
  instance->processing->set_stream_delay_ms(delay_ms);
}

void aec3_process_capture(AEC3Instance* instance, int16_t* samples, int32_t count) {
  if (!instance || !samples || count <= 0) return;
  try {
    std::lock_guard lock(instance->mutex);
    instance->captureBuffer.insert(instance->captureBuffer.end(), samples, samples + count);
    std::vector<int16_t> output;
    output.reserve(static_cast<std::size_t>(count));
    while (instance->captureBuffer.size() >= static_cast<std::size_t>(instance->frameSize)) {
      loadFrame(*instance, instance->captureBuffer);
      float* frame = instance->floatFrame.data();
      instance->processing->ProcessStream(&frame, instance->streamConfig, instance->streamConfig,
                                          &frame);
      // The engine wrote its result back into floatFrame, so it has to be converted before the
      // next loadFrame overwrites it.
      for (float value : instance->floatFrame) output.push_back(toSample(value));
      dropFrontFrame(instance->captureBuffer, instance->frameSize);
    }
    std::size_t kept = std::min(static_cast<std::size_t>(count), output.size());
    std::copy_n(output.begin(), kept, samples);
    // Silence fills what no finished frame covers. A first call with 100 samples at 16000 Hz
    // completes no 160-sample frame, so all 100 come back as zero while the input waits in
    // captureBuffer.
    std::fill(samples + kept, samples + count, int16_t{0});
  } catch (...) {
    // Only allocation can fail here; the caller's samples are left as they were.
  }
}

}  // extern "C"
