/*
 * Loads scenario files into simulated audio hardware and checks what they produce: devices,
 * defaults, signals, injected failures and devices that appear later. Most tests write JSON into
 * the fixture's folder and load it into a simulation of their own, so they share no state. Timed
 * events run on a virtual clock that the test moves forward. The process-wide simulation is tested
 * by starting this same test binary again as a child, with the environment variable set for that
 * child alone.
 */
#include "AudioHardware/AudioHardwareScenario.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "AudioHardware/AudioHardwareSimulation.h"
#include "AudioHardware/AudioObject.h"
#include "AudioHardware/AudioHardwareTaps.h"
#include "AudioHardware/AudioQueue.h"
#include "AudioHardware/SimulatedSystemAudio.h"
#include "Foundation/Environment.h"
#include "Foundation/Error.h"
#include "Concurrency/VirtualClock.h"
#include "Foundation/ScenarioFile.h"

namespace {

using namespace platform;

// The folder name joins the process id and the test name, so test processes running side by side
// do not write into each other's folder.
class AudioHardwareScenarioTests : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = std::filesystem::temp_directory_path() /
                 ("scenario-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(directory_);
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::filesystem::path write(const std::string& text) {
    auto path = directory_ / "scenario.json";
    // The temporary stream closes with this statement, so the file is complete when the path is
    // returned. A second call in the same test overwrites the first file.
    std::ofstream(path) << text;
    return path;
  }

  std::filesystem::path directory_;
};

TEST_F(AudioHardwareScenarioTests, DescribesDevicesDefaultsSignalsAndFailures) {
  AudioHardwareSimulation hardware;
  // The loader skips the top-level "desktop" member, so one file can also describe other parts of
  // the machine. Inside "audioHardware" an unknown member is an error, as a case further down
  // shows.
  loadAudioHardwareScenario(hardware, write(R"({
    "desktop": {"ignored": true},
    "audioHardware": {
      "devices": [
        {"uid": "mic", "name": "Studio Mic", "inputChannels": 1, "objectID": 40,
         "input": {"signal": "sine", "frequency": 441, "amplitude": 0.5}},
        {"uid": "speakers", "name": "Speakers", "outputChannels": 2}
      ],
      "defaultInput": "mic",
      "defaultOutput": "speakers",
      "propertyFailures": [
        {"object": "speakers", "selector": "lnam", "operation": "data", "status": 560947818}
      ],
      "listenerFailures": [
        {"object": "system", "selector": "dIn ", "operation": "add", "status": -50}
      ]
    }
  })"));
  EXPECT_EQ(hardware.deviceID("mic"), 40u);
  EXPECT_EQ(hardware.defaultInputDeviceUID(), "mic");
  EXPECT_TRUE(hardware.isInputDevice("mic"));
  EXPECT_FALSE(hardware.isInputDevice("speakers"));

  AudioObjectPropertyAddress name{kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal,
                                  kAudioObjectPropertyElementMain};
  CFStringRef string = nullptr;
  std::uint32_t size = sizeof string;
  // The scenario names the device by its uid and the property by its four characters, "lnam" being
  // the name property. The status from the file comes back unchanged.
  EXPECT_EQ(hardware.propertyData(*hardware.deviceID("speakers"), name, &size, &string), 560947818);
  AudioObjectPropertyAddress defaultInput{kAudioHardwarePropertyDefaultInputDevice,
                                          kAudioObjectPropertyScopeGlobal,
                                          kAudioObjectPropertyElementMain};
  // In the file, "system" stands for the system object. The selector "dIn " needs its trailing
  // space to make up four characters.
  EXPECT_EQ(hardware.addListener({kAudioObjectSystemObject, defaultInput,
                                  [](AudioObjectID, std::uint32_t,
                                     const AudioObjectPropertyAddress*, void*) { return noErr; },
                                  nullptr}),
            -50);

  // A 441 Hz sine at half scale: a period is 100 samples, the peak 16,384.
  std::vector<std::int16_t> samples(100);
  // No device is named, so the samples come from the default input, the mic.
  EXPECT_EQ(hardware.captureInput(std::nullopt, samples), 100u);
  EXPECT_EQ(samples[0], 0);
  // Sample 25 is a quarter of the 100-sample period, where the sine peaks, and sample 75 is three
  // quarters, where it reaches its lowest value.
  EXPECT_EQ(samples[25], 16384);
  EXPECT_EQ(samples[75], -16384);
}

TEST_F(AudioHardwareScenarioTests, DescribesTheSystemAudio) {
  AudioHardwareSimulation hardware;
  loadAudioHardwareScenario(hardware, write(R"({"audioHardware": {"systemAudio": {
    "tapFormat": {"sampleRate": 44100, "channels": 2, "sampleType": "int16", "interleaved": false},
    "ioBufferFrames": 441,
    "output": {"signal": "sine", "frequency": 441, "amplitude": 0.5},
    "failures": [{"operation": "startDevice", "status": -50},
                 {"operation": "tapFormatData", "status": 7}]}}})"));
  SimulatedSystemAudio& system = hardware.systemAudio();
  AudioStreamBasicDescription format = system.tapFormat();
  EXPECT_EQ(format.mSampleRate, 44100);
  EXPECT_EQ(format.mFormatFlags, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked |
                                     kAudioFormatFlagIsNonInterleaved);
  // Without interleaving a buffer carries one channel, so a frame is one int16 of 2 bytes;
  // interleaved stereo would make it 4.
  EXPECT_EQ(format.mBytesPerFrame, 2u);
  AudioObjectID tap = 0;
  ASSERT_EQ(system.createProcessTap(CATapDescription::stereoGlobalTapButExcludeProcesses({}), &tap),
            noErr);
  std::uint32_t size = 0;
  AudioObjectPropertyAddress tapFormat{kAudioTapPropertyFormat, kAudioObjectPropertyScopeGlobal, 0};
  // The failure is set for reading the format's data only, so asking for its size still succeeds
  // and supplies the size for the next call.
  EXPECT_EQ(hardware.propertyDataSize(tap, tapFormat, &size), noErr);
  EXPECT_EQ(hardware.propertyData(tap, tapFormat, &size, &format), 7);
  // The test never created a device 1234; the configured status is returned all the same.
  EXPECT_EQ(system.startDevice(1234, nullptr), -50);
}

TEST_F(AudioHardwareScenarioTests, RefusesFilesThatDoNotFollowTheFormat) {
  // `fault` is only a piece of the expected message. The prefix with the file's path is checked
  // separately for each case.
  struct Case {
    const char* text;
    const char* fault;
  };
  // Messages give the place as a path with indexes from zero, so the second device is devices[1].
  // Uids must be unique across the device list and the events together, which is why an event that
  // adds "a" clashes with a listed "a".
  const Case cases[] = {
      {"[1]", "the scenario is not an object"},
      {"{\"audioHardware\": {\"device\": []}}", "unknown member audioHardware.device"},
      {R"({"audioHardware": {"devices": [{"uid": 3, "name": "x"}]}})",
       "audioHardware.devices[0].uid must be a string"},
      {R"({"audioHardware": {"devices": [{"uid": "a", "name": "x", "inputChannels": -1}]}})",
       "inputChannels must be a 32-bit unsigned integer"},
      {R"({"audioHardware": {"devices": [{"uid": "a", "name": "x"}, {"uid": "a", "name": "y"}]}})",
       "audioHardware.devices[1].uid is used twice"},
      {R"({"audioHardware": {"devices": [{"uid": "a", "name": "x", "objectID": 1}]}})",
       "objectID must be unique and above 1"},
      {R"({"audioHardware": {"devices": [{"uid": "a", "name": "x", "input": {"signal": "hum"}}]}})",
       "signal must be silence or sine"},
      {R"({"audioHardware": {"defaultInput": "nowhere"}})",
       "audioHardware.defaultInput names no listed device"},
      {R"({"audioHardware": {"propertyFailures": [{"object": "system", "selector": "dev",
          "operation": "data", "status": 1}]}})",
       "selector must have four characters"},
      {R"({"audioHardware": {"listenerFailures": [{"object": "system", "selector": "dev#",
          "operation": "data", "status": 1}]}})",
       "operation is not one of the allowed operations"},
      {R"({"audioHardware": {"propertyFailures": [{"object": "mic", "selector": "dev#",
          "operation": "data", "status": 1}]}})",
       "a failure names the unknown object mic"},
      {R"({"audioHardware": {"systemAudio": {"tapFormat": {"sampleRate": 48000,
          "sampleType": "float64"}}}})",
       "audioHardware.systemAudio.tapFormat.sampleType must be float32 or int16"},
      {R"({"audioHardware": {"systemAudio": {"failures": [{"operation": "startTap",
          "status": 1}]}}})",
       "audioHardware.systemAudio.failures[0].operation is not one of the allowed operations"},
      {R"({"audioHardware": {"systemAudio": {"output": {"signal": "sine", "frequency": 1,
          "amplitude": 2}}}})",
       "audioHardware.systemAudio.output.amplitude must lie between 0 and 1"},
      {R"({"audioHardware": {"events": [{"at": -1, "addDevice": {"uid": "a", "name": "x"}}]}})",
       "audioHardware.events[0].at must not be negative"},
      {R"({"audioHardware": {"devices": [{"uid": "a", "name": "x"}],
          "events": [{"at": 1, "addDevice": {"uid": "a", "name": "y"}}]}})",
       "audioHardware.events[0].addDevice.uid is used twice"},
      {R"({"audioHardware": {"events": [{"at": 1}]}})", "audioHardware.events[0] needs addDevice"},
      {"{\"audioHardware\": ", "parse error"},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.text);
    // A new simulation for each case, so nothing from an earlier case can affect this one.
    AudioHardwareSimulation hardware;
    auto path = write(testCase.text);
    try {
      loadAudioHardwareScenario(hardware, path);
      ADD_FAILURE() << "loaded";
    } catch (const Error& error) {
      EXPECT_NE(error.errorDescription().find("Scenario file " + path.string() + ": "),
                std::string::npos);
      EXPECT_NE(error.errorDescription().find(testCase.fault), std::string::npos)
          << error.errorDescription();
    }
    // A refused file leaves no device behind. This matters most for the cases where the first
    // device "a" is valid and the fault comes after it: the valid part must not be applied either.
    EXPECT_FALSE(hardware.deviceID("a"));
  }
  AudioHardwareSimulation hardware;
  // A missing file is reported with the same error type as a malformed one.
  EXPECT_THROW(loadAudioHardwareScenario(hardware, directory_ / "missing.json"), Error);
}

TEST_F(AudioHardwareScenarioTests, PlugsInTheDevicesOfEventsWhenTheirTimeComes) {
  AudioHardwareSimulation hardware;
  auto clock = std::make_shared<VirtualClock>();
  // The clock is set before loading, so that the times of the events count on it.
  hardware.setClock(clock);
  // The later event is listed first on purpose: devices must appear by time, not in file order.
  loadAudioHardwareScenario(hardware, write(R"({"audioHardware": {"events": [
      {"at": 1, "addDevice": {"uid": "late", "name": "Late", "inputChannels": 1}},
      {"at": 0.5, "addDevice": {"uid": "early", "name": "Early", "inputChannels": 1,
                                "input": {"signal": "sine", "frequency": 441, "amplitude": 0.5}}}
    ]}})"));
  EXPECT_FALSE(hardware.deviceID("early"));
  // Waits until the simulation is asleep on the clock. Advancing earlier could move the time
  // before anyone waits for it, and the checks below would depend on thread timing.
  clock->waitForSleepers(1);
  clock->advance(std::chrono::milliseconds(500));
  EXPECT_TRUE(hardware.deviceID("early"));
  EXPECT_FALSE(hardware.deviceID("late"));
  EXPECT_TRUE(hardware.isInputDevice("early"));
  // After the first event the simulation has to go back to sleep for the second. Another 500 ms
  // then brings the clock to 1 s, when "late" is due.
  clock->waitForSleepers(1);
  clock->advance(std::chrono::milliseconds(500));
  EXPECT_TRUE(hardware.deviceID("late"));
  std::int16_t samples[8] = {};
  hardware.captureInput("early", samples);
  // Sample 1 is checked because sample 0 of a sine is zero even when the signal works.
  EXPECT_NE(samples[1], 0);
}

TEST_F(AudioHardwareScenarioTests, TheEnvironmentNamesTheFile) {
  // Clears a value the test process may have inherited.
  unsetEnvironmentValue(kScenarioEnvironmentVariable);
  EXPECT_FALSE(scenarioFilePath());
  setEnvironmentValue(kScenarioEnvironmentVariable, "");
  // An empty value counts as no file, the same as an unset variable.
  EXPECT_FALSE(scenarioFilePath());
  setEnvironmentValue(kScenarioEnvironmentVariable, "/tmp/machine.json");
  EXPECT_EQ(scenarioFilePath(), std::filesystem::path("/tmp/machine.json"));
  // Left unset so that later tests in this process do not pick up the path.
  unsetEnvironmentValue(kScenarioEnvironmentVariable);
}

}  // namespace

namespace {

// Runs in a child process started by the test below, with SABLEWICK_SCENARIO set.
TEST(AudioHardwareScenarioChild, SharedSimulationHoldsTheScenario) {
  // In an ordinary run of the whole suite the variable is not set, and the test skips itself
  // instead of failing.
  if (!platform::scenarioFilePath()) GTEST_SKIP() << "runs as a child of the scenario test";
  auto& hardware = platform::AudioHardwareSimulation::shared();
  // The id and uid come from the scenario the parent test writes, so the two tests must change
  // together.
  EXPECT_EQ(hardware.deviceID("scenario-mic"), 77u);
  EXPECT_EQ(hardware.defaultInputDeviceUID(), "scenario-mic");
}

TEST_F(AudioHardwareScenarioTests, TheSharedSimulationLoadsTheFileTheEnvironmentNames) {
  auto path = write(R"({"audioHardware": {"devices": [
      {"uid": "scenario-mic", "name": "Mic", "inputChannels": 1, "objectID": 77}],
      "defaultInput": "scenario-mic"}})");
  // On Linux this link leads to the running executable, which is the test binary itself.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The variable is set for the child only. The filter selects just the child test, which also
  // keeps the child from running this test and starting further children.
  std::string command = "SABLEWICK_SCENARIO='" + path.string() + "' '" + self +
                        "' --gtest_filter=AudioHardwareScenarioChild.* --gtest_brief=1 "
                        ">/dev/null 2>&1";
  // The result is 0 only if the child ran and its checks passed, since gtest exits with a non-zero
  // status on failure. The child's output is discarded, so run the command by hand to see which
  // check failed.
  EXPECT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
