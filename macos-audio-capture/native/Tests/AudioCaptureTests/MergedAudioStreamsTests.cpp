/*
 * Runs whole capture sessions with a fake microphone, fake system audio and a recording canceller.
 * System audio pushed through a listener goes to its handler and also serves as the echo reference
 * for the microphone frames that follow. The simulated hardware's clock moves when a test advances
 * it, so frames pushed without an advance share one arrival time and pair with delay 0. The tests
 * also follow a session through start, repeated start, stop and restart, and check that the
 * microphone keeps running when system audio fails.
 */
#include "AudioCapture/MergedAudioStreams.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AudioCapture/SystemAudioListenerError.h"
#include "AudioHardware/AudioHardwareSimulation.h"
#include "CaptureFakes.h"
#include "Concurrency/VirtualClock.h"
#include "Foundation/ProcessInfo.h"
#include "Logging/LogCapture.h"
#include "RecordingCanceller.h"

namespace {

using namespace sablewick;
using namespace sablewick::testing;
using platform::OSLogType;

// 10 ms of 16-bit mono audio at 44,100 Hz, the size of one aligner frame.
constexpr std::size_t kFrame = 882;

Bytes frame(std::uint8_t fill) { return Bytes(kFrame, fill); }

class MergedAudioStreamsTests : public ::testing::Test {
 protected:
  // The simulation is shared by the whole process, so it is reset before and after each test.
  void SetUp() override {
    platform::AudioHardwareSimulation::shared().reset();
    // The aligner's times come from the hardware's clock, which the test holds still.
    platform::AudioHardwareSimulation::shared().setClock(clock_);
  }
  void TearDown() override {
    // One test lowers the version to 13.6. The setting is process-wide and would otherwise carry
    // over into later tests.
    platform::ProcessInfo::processInfo().setOperatingSystemVersion({26, 0, 0});
    platform::AudioHardwareSimulation::shared().reset();
  }

  std::shared_ptr<MergedAudioStreams> makeSession(SystemAudioFactory factory) {
    return std::make_shared<MergedAudioStreams>(microphone_, canceller_, std::move(factory));
  }
  // A factory that makes fake listeners the test can push reference audio through.
  SystemAudioFactory fakeFactory(std::function<void()> failure = nullptr) {
    // The lambda captures the fixture, so a session made with it must not call it after the
    // fixture is gone. The listener is recorded before the session can start it, which lets a test
    // look at one whose start failed.
    return [this, failure] {
      auto listener = std::make_shared<FakeSystemAudio>(failure);
      listeners_.push_back(listener);
      return listener;
    };
  }
  // Collects the output in fixture members, so chunks from before and after a restart end up in
  // the same vectors.
  void start(MergedAudioStreams& session) {
    session.start({}, [this](const Bytes& bytes) { micOutput_.push_back(bytes); },
                  [this](const Bytes& bytes) { systemOutput_.push_back(bytes); },
                  [this](const std::string& code, const std::string& message) {
                    errors_.emplace_back(code, message);
                  });
  }
  // Filters by level and category, so that records of other components do not count.
  std::vector<std::string> errorLogs() const {
    std::vector<std::string> messages;
    for (const auto& record : log_.records()) {
      if (record.type == OSLogType::error && record.category == "MergedAudioStreams") {
        messages.push_back(record.message);
      }
    }
    return messages;
  }

  std::shared_ptr<platform::VirtualClock> clock_ = std::make_shared<platform::VirtualClock>();
  std::shared_ptr<FakeMicrophone> microphone_ = std::make_shared<FakeMicrophone>();
  std::shared_ptr<RecordingCanceller> canceller_ = std::make_shared<RecordingCanceller>();
  // Weak, so that the fixture does not keep a listener alive and expired() shows whether the
  // session has released it.
  std::vector<std::weak_ptr<FakeSystemAudio>> listeners_;
  std::vector<Bytes> micOutput_;
  std::vector<Bytes> systemOutput_;
  std::vector<std::pair<std::string, std::string>> errors_;
  platform::LogCapture log_;
};

TEST_F(MergedAudioStreamsTests, BelowTapsOneErrorThenTheMicrophoneFromItsSixteenthFrame) {
  platform::ProcessInfo::processInfo().setOperatingSystemVersion({13, 6, 0});
  // The real factory is used here, since the version check under test lies behind it and not in
  // the fakes.
  auto session = makeSession(MergedAudioStreams::defaultSystemAudioFactory());
  start(*session);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0], (std::pair<std::string, std::string>{
                            "SYSTEM_AUDIO_FAILED", "CoreAudio Process Tap requires macOS 14.2+"}));
  EXPECT_EQ(errorLogs(), std::vector<std::string>{"CoreAudio Process Tap requires macOS 14.2+"});
  // The failed system audio does not keep the microphone from starting.
  EXPECT_EQ(microphone_->starts(), 1);

  // Without a reference the frames wait 150 ms; the 16th pushes out the first, unprocessed.
  for (std::uint8_t i = 1; i <= 15; ++i) {
    // Advancing by one frame length before each push gives the frames consecutive times. The 16th
    // therefore starts 150 ms after the first.
    clock_->advance(std::chrono::milliseconds(10));
    microphone_->push(frame(i));
  }
  EXPECT_TRUE(micOutput_.empty());
  clock_->advance(std::chrono::milliseconds(10));
  microphone_->push(frame(16));
  ASSERT_EQ(micOutput_.size(), 1u);
  EXPECT_EQ(micOutput_[0], frame(1));
  EXPECT_TRUE(canceller_->calls().empty());
  // The failure was reported at the start; microphone data arriving later does not report it
  // again.
  EXPECT_EQ(errors_.size(), 1u);
  session->stop();
  EXPECT_EQ(microphone_->stops(), 1);
}

TEST_F(MergedAudioStreamsTests, SystemAudioIsTheReferenceAndIsDeliveredAsItCame) {
  auto session = makeSession(fakeFactory());
  start(*session);
  ASSERT_EQ(listeners_.size(), 1u);
  auto listener = listeners_[0].lock();
  listener->push(frame(7));
  listener->push(Bytes{});
  microphone_->push(frame(3));
  // The handler gets the bytes unchanged, even an empty chunk.
  EXPECT_EQ(systemOutput_, (std::vector<Bytes>{frame(7), Bytes{}}));
  // 103 is the id 3 plus the 100 that marks a processed frame.
  EXPECT_EQ(micOutput_, std::vector<Bytes>{frame(103)});
  EXPECT_EQ(canceller_->calls(), (std::vector<std::string>{"R7", "D0", "P3"}));
  EXPECT_TRUE(errors_.empty());
  // This strong pointer would keep the listener alive and make the expired() check below fail.
  listener.reset();
  session->stop();
  EXPECT_TRUE(listeners_[0].expired());
}

TEST_F(MergedAudioStreamsTests, WithoutASystemAudioHandlerTheReferenceIsStillUsed) {
  auto session = makeSession(fakeFactory());
  // Neither a system audio handler nor an error handler is given, and both may be null.
  session->start({}, [this](const Bytes& bytes) { micOutput_.push_back(bytes); }, nullptr, nullptr);
  // The temporary pointer from lock() ends with this statement, so the session's ownership is not
  // extended.
  listeners_[0].lock()->push(frame(5));
  microphone_->push(frame(6));
  EXPECT_EQ(micOutput_, std::vector<Bytes>{frame(106)});
  session->stop();
}

TEST_F(MergedAudioStreamsTests, ASecondStartKeepsTheFirstSession) {
  auto session = makeSession(fakeFactory());
  start(*session);
  std::vector<Bytes> secondOutput;
  // Ignored as a whole: no second listener, no second microphone start, and the new handler gets
  // nothing.
  session->start({}, [&](const Bytes& bytes) { secondOutput.push_back(bytes); }, nullptr, nullptr);
  EXPECT_EQ(listeners_.size(), 1u);
  EXPECT_EQ(microphone_->starts(), 1);
  listeners_[0].lock()->push(frame(1));
  microphone_->push(frame(2));
  EXPECT_EQ(micOutput_.size(), 1u);
  EXPECT_TRUE(secondOutput.empty());
  session->stop();
}

TEST_F(MergedAudioStreamsTests, StopThenStartBeginsWithANewAlignerAndListener) {
  auto session = makeSession(fakeFactory());
  start(*session);
  // Fifteen frames are as many as can wait for a reference without one coming out.
  for (std::uint8_t i = 1; i <= 15; ++i) microphone_->push(frame(i));
  session->stop();
  ASSERT_EQ(listeners_.size(), 1u);
  EXPECT_TRUE(listeners_[0].expired());
  session->stop();  // a stop while inactive does nothing
  EXPECT_EQ(microphone_->stops(), 1);

  start(*session);
  // The factory is called again for every start that takes effect.
  EXPECT_EQ(listeners_.size(), 2u);
  // An aligner holding the earlier 15 frames would let one out now.
  microphone_->push(frame(16));
  EXPECT_TRUE(micOutput_.empty());
  session->stop();
}

TEST_F(MergedAudioStreamsTests, AListenerThatCannotStartIsReportedAndReleased) {
  auto session = makeSession(fakeFactory([] {
    // Stands in for a Core Audio failure; the status -50 must show up in the message.
    throw SystemAudioListenerError(SystemAudioListenerError::Kind::failedToCreateAggregateDevice,
                                   -50);
  }));
  start(*session);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0], (std::pair<std::string, std::string>{
                            "SYSTEM_AUDIO_FAILED", "Failed to create aggregate device: -50"}));
  // The log line puts a prefix before the text that the error handler receives.
  EXPECT_EQ(errorLogs(), std::vector<std::string>{
                             "CoreAudio system capture failed: Failed to create aggregate device: -50"});
  // Checked before stop(), since the session must let go of a failed listener during start.
  EXPECT_TRUE(listeners_[0].expired());
  EXPECT_EQ(microphone_->starts(), 1);
  session->stop();
}

}  // namespace
