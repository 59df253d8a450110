/*
 * Runs microphone frames through an echo canceller that is fed the played audio as its reference.
 * Frames arrive as bytes, are copied into 16-bit samples for the wrapper, and captured ones are
 * copied back into bytes. The handle made in the constructor decides everything afterwards: while
 * it is null, reference and delay calls do nothing.
 */
#include "AudioCapture/WebRTCAEC3Bridge.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "AEC/AEC3Wrapper.h"
#include "AudioCapture/EngineLog.h"

namespace sablewick {

namespace {

// Copies instead of casting, since a byte buffer need not be aligned for int16_t. The division
// drops an odd last byte: 5 bytes give 2 samples.
std::vector<int16_t> samplesOf(const Bytes& bytes) {
  std::vector<int16_t> samples(bytes.size() / 2);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

}  // namespace

WebRTCAEC3Bridge::WebRTCAEC3Bridge(int sampleRate, int channels, int nsLevel)
    : handle_(aec3_create(AEC3Config{sampleRate, channels}, nsLevel)) {
  platform::Logger logger = engineLogger("WebRTCAEC3");
  if (!handle_) {
    logger.log(platform::OSLogType::error,
               "WebRTC AEC3 creation failed \u2014 falling back to pass-through");
    return;
  }
  logger.log(platform::OSLogType::info,
             "WebRTC AEC3 initialized (sample_rate=" + std::to_string(sampleRate) + ", channels=" +
                 std::to_string(channels) + ", ns_level=" + std::to_string(nsLevel) + ")");
}

WebRTCAEC3Bridge::~WebRTCAEC3Bridge() { aec3_destroy(handle_); }

void WebRTCAEC3Bridge::feedReference(const Bytes& frame) {
  if (!handle_) return;
  std::vector<int16_t> samples = samplesOf(frame);
  aec3_feed_reference(handle_, samples.data(), static_cast<int32_t>(samples.size()));
}

void WebRTCAEC3Bridge::setStreamDelay(int ms) {
  if (!handle_) return;
  aec3_set_stream_delay_ms(handle_, std::max(0, ms));
}

Bytes WebRTCAEC3Bridge::processCapture(const Bytes& frame) {
  if (!handle_) return frame;
  std::vector<int16_t> samples = samplesOf(frame);
  aec3_process_capture(handle_, samples.data(), static_cast<int32_t>(samples.size()));
  // The wrapper has changed the samples in place. Starting from a copy of the frame keeps its
  // length and any odd last byte: of 5 bytes, the first 4 are overwritten.
  Bytes processed = frame;
  if (!samples.empty()) std::memcpy(processed.data(), samples.data(), samples.size() * 2);
  return processed;
}

}  // namespace sablewick
