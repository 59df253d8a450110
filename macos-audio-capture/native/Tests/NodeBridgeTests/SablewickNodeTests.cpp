// The node session's gates over a capture session that the test drives.
#include "NodeBridge/SablewickNode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace sablewick;

// Keeps the handlers of the last start so the test can push data through them; a stop can be
// held until the test lets it go.
class FakeCapture : public AudioCaptureProvider {
 public:
  // Replaces the handlers of an earlier start and counts the call even when already started, so
  // the tests see what the node asked for.
  void start(const AudioCaptureConfig&, AudioDataHandler onMicrophoneData,
             AudioDataHandler onSystemAudioData, AudioErrorHandler onError) override {
    std::lock_guard lock(mutex_);
    ++starts;
    mic_ = std::move(onMicrophoneData);
    system_ = std::move(onSystemAudioData);
    error_ = std::move(onError);
  }
  // Announces itself through inStop_ before it blocks. The wait releases the mutex, so the test
  // can still push data or lift the hold while a stop is pending.
  void stop() override {
    std::unique_lock lock(mutex_);
    ++stops;
    inStop_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !holdStops_; });
    inStop_ = false;
  }
  std::vector<AudioDevice> getInputDevices() override { return {{"mic", "Mic", true, true}}; }
  void setInputDevice(const std::string& uid) override { selected = uid; }
  void startMonitoringDevices(std::function<void()> onChange) override {
    std::lock_guard lock(mutex_);
    ++monitoringStarts;
    onChange_ = std::move(onChange);
  }
  void stopMonitoringDevices() override {
    std::lock_guard lock(mutex_);
    ++monitoringStops;
  }

  // The push methods call a copy of the handler outside the lock, so a handler may call back into
  // this class. They need an earlier start; a stop leaves the handlers in place, which lets tests
  // push late data.
  void pushMicrophone(const Bytes& bytes) { copy(mic_)(bytes); }
  void pushSystemAudio(const Bytes& bytes) { copy(system_)(bytes); }
  void pushError(const std::string& code, const std::string& message) { copy(error_)(code, message); }
  void notifyDeviceChange() { copy(onChange_)(); }
  void holdStops(bool hold) {
    std::lock_guard lock(mutex_);
    holdStops_ = hold;
    changed_.notify_all();
  }
  // Meant for use while stops are held: an unheld stop clears the flag again before a waiter is
  // sure to see it.
  void waitUntilInStop() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return inStop_; });
  }

  // Atomic because the test reads them without the lock while the node may be calling from another
  // thread.
  std::atomic<int> starts = 0, stops = 0, monitoringStarts = 0, monitoringStops = 0;
  std::string selected;

 private:
  template <class Handler>
  Handler copy(const Handler& handler) {
    std::lock_guard lock(mutex_);
    return handler;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool holdStops_ = false;
  bool inStop_ = false;
  AudioDataHandler mic_, system_;
  AudioErrorHandler error_;
  std::function<void()> onChange_;
};

class SablewickNodeTests : public ::testing::Test {
 protected:
  std::shared_ptr<FakeCapture> capture_ = std::make_shared<FakeCapture>();
  // Initialised from capture_, which therefore has to be declared first.
  std::shared_ptr<SablewickNode> node_ = SablewickNode::make(capture_);
  std::atomic<int> micCalls_ = 0;
};

TEST_F(SablewickNodeTests, DeliversOnlyWhileRunning) {
  std::vector<std::string> received;
  node_->onMicrophoneData([&](const Bytes& bytes) { received.push_back("mic" + std::to_string(bytes.size())); });
  node_->onSystemAudioData([&](const Bytes& bytes) { received.push_back("sys" + std::to_string(bytes.size())); });
  node_->onError([&](const std::string& code, const std::string& message) {
    received.push_back(code + ":" + message);
  });
  node_->onDeviceChange([&](const std::vector<AudioDevice>& devices) {
    received.push_back("devices" + std::to_string(devices.size()));
  });
  node_->start();
  // The start is carried out asynchronously, and the fake has no handlers to push through until it
  // has run.
  node_->waitForCapture();
  capture_->pushMicrophone(Bytes(882));
  capture_->pushSystemAudio(Bytes{});
  capture_->pushError("SYSTEM_AUDIO_FAILED", "x");
  capture_->notifyDeviceChange();
  // Checked without waiting, so the node must deliver within the push itself. The empty
  // system-audio buffer is passed on too.
  EXPECT_EQ(received, (std::vector<std::string>{"mic882", "sys0", "SYSTEM_AUDIO_FAILED:x", "devices1"}));

  // Data that arrives while the session's stop is still under way is dropped.
  capture_->holdStops(true);
  // Returns although the session's stop is held; if it waited, the test would never reach the line
  // that lifts the hold.
  node_->stop();
  capture_->waitUntilInStop();
  capture_->pushMicrophone(Bytes(882));
  capture_->pushSystemAudio(Bytes(10));
  capture_->pushError("SYSTEM_AUDIO_FAILED", "y");
  capture_->notifyDeviceChange();
  capture_->holdStops(false);
  node_->waitForCapture();
  // Still the four entries from before the stop: none of the four late pushes got through.
  EXPECT_EQ(received.size(), 4u);
  EXPECT_EQ(capture_->monitoringStops, 1);
}

TEST_F(SablewickNodeTests, StartsMonitoringOnceAndNothingAfterShutdown) {
  node_->start();
  node_->start();
  node_->waitForCapture();
  EXPECT_EQ(capture_->starts, 2);  // the session ignores the second
  EXPECT_EQ(capture_->monitoringStarts, 1);
  node_->shutdown();
  node_->start();
  node_->waitForCapture();
  EXPECT_EQ(capture_->starts, 2);
  // Shutdown stops the session once, and the start after it reaches neither the session nor the
  // device monitoring.
  EXPECT_EQ(capture_->stops, 1);
  EXPECT_EQ(capture_->monitoringStarts, 1);
  EXPECT_EQ(capture_->monitoringStops, 1);

  // Callbacks may still be registered; nothing reaches them.
  node_->onMicrophoneData([&](const Bytes&) { ++micCalls_; });
  // The fake still holds the handlers of the last start, so this push does reach the node, which
  // has to drop it.
  capture_->pushMicrophone(Bytes(882));
  EXPECT_EQ(micCalls_, 0);
}

TEST_F(SablewickNodeTests, StopsWinOverEarlierStartsInCallOrder) {
  // With stops held, the first one blocks and the later requests queue behind it. Once released
  // they run in call order and none is merged away, hence two starts and two stops.
  capture_->holdStops(true);
  node_->start();
  node_->stop();
  node_->start();
  node_->stop();
  capture_->holdStops(false);
  node_->waitForCapture();
  EXPECT_EQ(capture_->starts, 2);
  EXPECT_EQ(capture_->stops, 2);
  // The last request was a stop, and the last thing the session did was stop.
  capture_->pushMicrophone(Bytes(882));
  EXPECT_EQ(micCalls_, 0);
}

TEST_F(SablewickNodeTests, AReplacedCallbackIsNeverCalledOnceRegistrationReturns) {
  std::atomic<int> oldCalls = 0;
  std::atomic<int> newCalls = 0;
  node_->onMicrophoneData([&](const Bytes&) { ++oldCalls; });
  node_->start();
  node_->waitForCapture();
  std::atomic<bool> running = true;
  // Pushes without pause so that the callback is replaced while deliveries are in progress.
  std::thread audio([&] {
    while (running) capture_->pushMicrophone(Bytes(882));
  });
  while (oldCalls == 0) std::this_thread::yield();
  node_->onMicrophoneData([&](const Bytes&) { ++newCalls; });
  // Sampled right after registration returns. A late call to the old callback would raise the
  // counter above this value while the loop below waits for ten new deliveries.
  int oldAtReturn = oldCalls;
  while (newCalls < 10) std::this_thread::yield();
  running = false;
  audio.join();
  EXPECT_EQ(oldCalls, oldAtReturn);
  // The registered callback refers to locals of this test, and the fixture's node outlives them.
  node_->shutdown();
}

}  // namespace
