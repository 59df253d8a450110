/*
 * Drives the bridge through its byte-buffer interface with a spy standing in for the audio
 * processor behind it. Each test sets up a log capture and a spy installation before it constructs
 * the bridge, because the constructor is what creates the processor and logs the outcome. One test
 * makes creation fail and expects audio back untouched; the other lets it succeed and follows the
 * samples to the spy and back.
 */
#include "AudioCapture/WebRTCAEC3Bridge.h"

#include <gtest/gtest.h>

#include <vector>

#include "Logging/LogCapture.h"
#include "SpyAudioProcessing.h"

namespace {

using platform::LogCapture;
using platform::LogRecord;
using platform::OSLogType;
using sablewick::Bytes;
using sablewick::WebRTCAEC3Bridge;
using sablewick::testing::SpyAudioProcessing;

// Builds 882 bytes: 441 rising 16-bit samples, low byte first. The unsigned cast keeps the two's
// complement bits, so -220 becomes 0xFF24 and is stored as 24 FF.
Bytes frameOfSamples(int16_t first) {
  Bytes bytes;
  for (int i = 0; i < 441; ++i) {
    auto sample = static_cast<uint16_t>(first + i);
    bytes.push_back(static_cast<std::uint8_t>(sample & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(sample >> 8));
  }
  return bytes;
}

TEST(WebRTCAEC3BridgeTests, PassesEveryFrameThroughBitForBitWhenCreationFails) {
  LogCapture log;
  SpyAudioProcessing::Installation failing(/*fail=*/true);
  WebRTCAEC3Bridge bridge(44100, 1, 0);
  EXPECT_TRUE(bridge.isPassThrough());
  EXPECT_EQ(log.records(),
            (std::vector<LogRecord>{{"co.orvane.sablewick.native", "WebRTCAEC3", OSLogType::error,
                                     "WebRTC AEC3 creation failed \u2014 falling back to "
                                     "pass-through"}}));
  Bytes frame = frameOfSamples(-220);
  frame.push_back(7);  // an odd byte is carried along too
  bridge.feedReference(frame);
  bridge.setStreamDelay(5);
  EXPECT_EQ(bridge.processCapture(frame), frame);
}

TEST(WebRTCAEC3BridgeTests, HandsSamplesAndClampedDelaysToTheWrapper) {
  LogCapture log;
  SpyAudioProcessing::Installation installation;
  WebRTCAEC3Bridge bridge(44100, 1, 2);
  ASSERT_FALSE(bridge.isPassThrough());
  EXPECT_EQ(log.records(),
            (std::vector<LogRecord>{{"co.orvane.sablewick.native", "WebRTCAEC3", OSLogType::info,
                                     "WebRTC AEC3 initialized (sample_rate=44100, channels=1, "
                                     "ns_level=2)"}}));
  auto spy = installation.spy();
  spy->setTransform([](std::vector<float>& frame) {
    for (float& value : frame) value *= 2;
  });
  bridge.feedReference(frameOfSamples(10));
  ASSERT_EQ(spy->reverseFrames().size(), 1u);
  // Samples are scaled by 1/32768 on the way in, so the first sample, 10, arrives as 10/32768.
  EXPECT_EQ(spy->reverseFrames()[0][0], 10.0f / 32768.0f);
  // A negative delay is raised to 0 and 8 passes unchanged.
  bridge.setStreamDelay(-3);
  bridge.setStreamDelay(8);
  EXPECT_EQ(spy->delays(), (std::vector<int>{0, 8}));

  Bytes frame = frameOfSamples(100);
  // Half a sample cannot be processed, so this byte must come back as it went in.
  frame.push_back(9);
  Bytes processed = bridge.processCapture(frame);
  ASSERT_EQ(processed.size(), frame.size());
  EXPECT_EQ(processed, [] {
    Bytes doubled;
    for (int i = 0; i < 441; ++i) {
      // Doubled values run from 200 to 1080, well inside 16 bits, so no clipping blurs the exact
      // comparison.
      auto sample = static_cast<uint16_t>(2 * (100 + i));
      doubled.push_back(static_cast<std::uint8_t>(sample & 0xFF));
      doubled.push_back(static_cast<std::uint8_t>(sample >> 8));
    }
    doubled.push_back(9);
    return doubled;
  }());
}

}  // namespace
