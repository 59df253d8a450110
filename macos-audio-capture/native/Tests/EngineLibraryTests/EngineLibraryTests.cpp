// The shared library as its one caller uses it: only through the exported functions, on a
// machine described by a scenario file.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "AEC/AEC3Wrapper.h"
#include "NodeBridge/SablewickAudioEngine.h"

namespace {

// Shared between the engine's callbacks and the waiting test. The mutex guards both vectors, and
// the callbacks notify after a push so that a waiter looks again.
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::int64_t> micCounts;
  std::vector<std::int64_t> systemCounts;

  // Returns the predicate's last value, so false means that 20 seconds passed without success. The
  // predicate runs with the mutex held: it may read the vectors directly but must not lock again.
  template <class Predicate>
  bool waitFor(Predicate predicate) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), predicate);
  }
};

void onMicrophone(void* context, const std::uint8_t*, std::int64_t count) {
  auto* received = static_cast<Received*>(context);
  std::lock_guard lock(received->mutex);
  received->micCounts.push_back(count);
  received->changed.notify_all();
}

void onSystemAudio(void* context, const std::uint8_t*, std::int64_t count) {
  auto* received = static_cast<Received*>(context);
  std::lock_guard lock(received->mutex);
  received->systemCounts.push_back(count);
  received->changed.notify_all();
}

// The scenario is set up per suite, not per test, because the environment variable has to be in
// place before the first engine call and later changes would go unnoticed.
class EngineLibraryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The library reads its machine once, at its first use in this process.
    directory_ = std::filesystem::temp_directory_path() /
                 ("sablewick-engine-library-" + std::to_string(::getpid()));
    // The process id in the name keeps test processes that run side by side from overwriting or
    // deleting each other's scenario.
    std::filesystem::create_directories(directory_);
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is published.
    std::ofstream(directory_ / "scenario.json") << R"({"audioHardware": {
      "devices": [
        {"uid": "mic/1", "name": "Desk \"Mic\"", "inputChannels": 1,
         "input": {"signal": "sine", "frequency": 440, "amplitude": 0.25}},
        {"uid": "speakers", "name": "Speakers", "outputChannels": 2}],
      "defaultInput": "mic/1"}})";
    ::setenv("SABLEWICK_SCENARIO", (directory_ / "scenario.json").c_str(), 1);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(directory_); }

  static inline std::filesystem::path directory_;
};

TEST_F(EngineLibraryTest, ListsTheScenariosInputDevices) {
  SablewickEngine* engine = sablewick_create();
  ASSERT_NE(engine, nullptr);
  char* json = sablewick_get_input_devices_json(engine);
  ASSERT_NE(json, nullptr);
  // The speakers have no input channels and are left out. The slash in the id is written escaped.
  EXPECT_STREQ(json, R"([{"id":"mic\/1","name":"Desk \"Mic\"","isDefault":true}])");
  sablewick_free_string(json);
  sablewick_free_string(nullptr);
  sablewick_destroy(engine);
}

TEST_F(EngineLibraryTest, CapturesMicrophoneFramesAndSystemAudio) {
  Received received;
  SablewickEngine* engine = sablewick_create();
  sablewick_on_microphone_data(engine, &received, onMicrophone);
  sablewick_on_system_audio_data(engine, &received, onSystemAudio);
  sablewick_start(engine);
  EXPECT_TRUE(received.waitFor([&] { return !received.micCounts.empty(); }));
  EXPECT_TRUE(received.waitFor([&] { return !received.systemCounts.empty(); }));
  // The loop below reads the counts without the lock, which relies on no callback arriving after
  // these two calls.
  sablewick_shutdown(engine);
  sablewick_destroy(engine);
  for (std::int64_t count : received.micCounts) {
    EXPECT_GT(count, 0);
    // 882 bytes are 441 mono 16-bit samples, 10 ms at 44,100 Hz; a delivery may hold several such
    // frames but no partial one.
    EXPECT_EQ(count % 882, 0);
  }
}

TEST_F(EngineLibraryTest, ExportsTheEchoCanceller) {
  AEC3Instance* instance = aec3_create({44100, 1}, 0);
  ASSERT_NE(instance, nullptr);
  std::vector<std::int16_t> frame(441, 0);
  aec3_feed_reference(instance, frame.data(), 441);
  aec3_set_stream_delay_ms(instance, 0);
  aec3_process_capture(instance, frame.data(), 441);
  aec3_destroy(instance);
}

TEST_F(EngineLibraryTest, PermissionProbeCallsBackBeforeReturning) {
  // The callback writes to this local, so it must run before the request returns. -1 would show
  // that it had not.
  std::int32_t status = -1;
  sablewick_request_system_audio_permission(&status, [](void* context, std::int32_t result) {
    *static_cast<std::int32_t*>(context) = result;
  });
  EXPECT_EQ(status, 1);
  // The status query does not remember the probe: it still answers 0 after a result of 1.
  EXPECT_EQ(sablewick_get_system_audio_permission_status(), 0);
}

}  // namespace
