// Process taps, aggregate devices and IO procs of the simulated hardware.
#include "AudioHardware/SimulatedSystemAudio.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "AudioHardware/AudioDeviceIO.h"
#include "AudioHardware/AudioHardwareSimulation.h"
#include "AudioHardware/AudioHardwareTaps.h"
#include "AudioHardware/AudioObject.h"
#include "Concurrency/DispatchQueue.h"
#include "Concurrency/VirtualClock.h"

namespace {

using namespace platform;
using namespace std::chrono_literals;

// Gives each test a freshly reset simulation that runs on a virtual clock. The clock belongs to
// the fixture and not to the reset, so calling SetUp again within a test clears the devices while
// the virtual time carries on.
class SystemAudioTests : public ::testing::Test {
 protected:
  void SetUp() override {
    hardware().reset();
    hardware().setClock(clock_);
  }
  void TearDown() override { hardware().reset(); }
  static AudioHardwareSimulation& hardware() { return AudioHardwareSimulation::shared(); }
  static SimulatedSystemAudio& system() { return hardware().systemAudio(); }

  // A tap and an aggregate device that carries it.
  AudioObjectID makeTappedDevice() {
    auto tap = CATapDescription::stereoGlobalTapButExcludeProcesses({});
    AudioObjectID tapID = 0;
    EXPECT_EQ(AudioHardwareCreateProcessTap(&tap, &tapID), noErr);
    // The aggregate device refers to its tap by UUID string, not by object ID, and a list naming
    // no live tap is refused, so the tap has to be created first.
    CFDictionary description{
        {kAudioAggregateDeviceNameKey, "Tap Device"},
        {kAudioAggregateDeviceUIDKey, "TAP-DEVICE"},
        {kAudioAggregateDeviceTapListKey,
         CFArray{CFDictionary{{kAudioSubTapUIDKey, tap.uuid.uuidString()}}}}};
    AudioObjectID deviceID = 0;
    EXPECT_EQ(AudioHardwareCreateAggregateDevice(description, &deviceID), noErr);
    return deviceID;
  }

  // Collects what an IO proc received, written on the dispatch queue under the mutex. Tests read
  // it without the lock only after draining that queue.
  struct Cycles {
    std::mutex mutex;
    std::vector<std::vector<std::vector<std::uint8_t>>> received;  // cycle, buffer, bytes
  };

  // The block holds a reference to the cycles, so they must outlive the proc that uses it. The
  // bytes are copied at once because the input buffers belong to the caller.
  AudioDeviceIOBlock recorder(Cycles& cycles) {
    return [&cycles](const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*,
                     AudioBufferList*, const AudioTimeStamp*) {
      std::vector<std::vector<std::uint8_t>> buffers;
      for (const AudioBuffer& buffer : input->mBuffers) {
        const auto* bytes = static_cast<const std::uint8_t*>(buffer.mData);
        // A buffer may have no data but a size other than zero. Using 0 for a null pointer records
        // it as empty instead of reading through null.
        buffers.emplace_back(bytes, bytes + (bytes ? buffer.mDataByteSize : 0));
      }
      std::lock_guard lock(cycles.mutex);
      cycles.received.push_back(std::move(buffers));
    };
  }

  std::shared_ptr<VirtualClock> clock_ = std::make_shared<VirtualClock>();
};

TEST_F(SystemAudioTests, ATapCarriesItsFormatAndAnAggregateDeviceJoinsTheDeviceList) {
  AudioObjectID deviceID = makeTappedDevice();
  ASSERT_EQ(system().processTaps().size(), 1u);
  AudioObjectID tapID = system().processTaps()[0].tapID;
  AudioStreamBasicDescription format;
  std::uint32_t size = sizeof format;
  AudioObjectPropertyAddress address{kAudioTapPropertyFormat, kAudioObjectPropertyScopeGlobal, 0};
  ASSERT_EQ(AudioObjectGetPropertyData(tapID, &address, 0, nullptr, &size, &format), noErr);
  EXPECT_EQ(format.mSampleRate, 48000);
  EXPECT_EQ(format.mChannelsPerFrame, 2u);
  // Two interleaved channels of 4-byte floats make 8 bytes per frame.
  EXPECT_EQ(format.mBytesPerFrame, 8u);
  EXPECT_EQ(hardware().deviceID("TAP-DEVICE"), deviceID);
  EXPECT_TRUE(hardware().isInputDevice("TAP-DEVICE"));

  // A tap list naming no live tap is refused.
  CFDictionary orphan{{kAudioAggregateDeviceNameKey, "x"},
                      {kAudioAggregateDeviceUIDKey, "ORPHAN"},
                      {kAudioAggregateDeviceTapListKey,
                       CFArray{CFDictionary{{kAudioSubTapUIDKey, "no such tap"}}}}};
  // Starts as neither zero nor a real result, so the check below proves that a refused creation
  // resets the output to kAudioObjectUnknown.
  AudioObjectID refused = 7;
  EXPECT_EQ(AudioHardwareCreateAggregateDevice(orphan, &refused), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(refused, kAudioObjectUnknown);

  // Taken down in the reverse order of creation: the device that refers to the tap goes before the
  // tap.
  EXPECT_EQ(AudioHardwareDestroyAggregateDevice(deviceID), noErr);
  EXPECT_EQ(AudioHardwareDestroyProcessTap(tapID), noErr);
  EXPECT_FALSE(hardware().deviceID("TAP-DEVICE"));
  EXPECT_FALSE(hardware().objectExists(tapID));
  // A destroyed tap or device keeps its entry and is only marked, so index 0 still finds it.
  EXPECT_TRUE(system().processTaps()[0].destroyed);
  EXPECT_TRUE(system().aggregateDevices()[0].destroyed);
}

TEST_F(SystemAudioTests, AStartedProcReceivesOneCycleOfTheOutputPerCycleDuration) {
  struct Case {
    AudioStreamBasicDescription format;
    std::size_t buffers;
    std::size_t bytesPerBuffer;
  };
  AudioStreamBasicDescription interleavedFloat = system().tapFormat();
  AudioStreamBasicDescription planarInt16 = interleavedFloat;
  planarInt16.mFormatFlags =
      kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
  planarInt16.mBitsPerChannel = 16;
  // In a non-interleaved format the frame size counts one channel, so it is 2 bytes here although
  // the tap has two channels.
  planarInt16.mBytesPerFrame = planarInt16.mBytesPerPacket = 2;
  // A cycle is 10 ms, or 480 frames at 48,000 Hz. The interleaved case expects one buffer of 480 ×
  // 8 = 3,840 bytes, the planar one two buffers of 480 × 2 = 960 bytes.
  for (const Case& testCase : {Case{interleavedFloat, 1, 480 * 8}, Case{planarInt16, 2, 480 * 2}}) {
    // Clears the previous case's tap and device, whose fixed UID is used again in the next round.
    SetUp();
    system().setTapFormat(testCase.format);
    // Left 0.5, right -0.25, on every frame.
    system().setOutputSource([](std::span<float> samples, std::uint32_t channels) {
      // Samples arrive interleaved, so with two channels the even indexes are left and the odd
      // ones right. The source reports frames, hence the division by the channel count.
      for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = i % channels ? -0.25f : 0.5f;
      return samples.size() / channels;
    });
    AudioObjectID device = makeTappedDevice();
    DispatchQueue queue("io");
    Cycles cycles;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, device, &queue, recorder(cycles)), noErr);
    ASSERT_EQ(AudioDeviceStart(device, proc), noErr);
    clock_->waitForSleepers(1);
    // Covers two cycles of 10 ms. The same span after the stop must add none, so the total stays
    // at 2.
    clock_->advance(20ms);
    ASSERT_EQ(AudioDeviceStop(device, proc), noErr);
    clock_->advance(20ms);
    // The empty block runs behind the IO blocks already queued, so once it returns the received
    // cycles can be read.
    queue.sync([] {});
    ASSERT_EQ(cycles.received.size(), 2u);
    const auto& buffers = cycles.received[0];
    ASSERT_EQ(buffers.size(), testCase.buffers);
    for (const auto& bytes : buffers) EXPECT_EQ(bytes.size(), testCase.bytesPerBuffer);
    if (testCase.buffers == 2) {
      std::int16_t left = 0, right = 0;
      std::memcpy(&left, buffers[0].data(), 2);
      std::memcpy(&right, buffers[1].data(), 2);
      // Floats are scaled by 32,768: 0.5 becomes 16,384 and -0.25 becomes -8,192.
      EXPECT_EQ(left, 16384);
      EXPECT_EQ(right, -8192);
    } else {
      float frame[2];
      std::memcpy(frame, buffers[0].data(), sizeof frame);
      EXPECT_EQ(frame[0], 0.5f);
      EXPECT_EQ(frame[1], -0.25f);
    }
    // The queue and cycles are locals of this round, so the proc that uses them has to go before
    // they do.
    EXPECT_EQ(AudioDeviceDestroyIOProcID(device, proc), noErr);
    EXPECT_EQ(system().ioProcCount(), 0u);
  }
}

TEST_F(SystemAudioTests, EveryOperationCanFailAndIsRecorded) {
  using Op = SystemAudioOperation;
  AudioObjectID device = makeTappedDevice();
  AudioObjectID tapID = system().processTaps()[0].tapID;
  DispatchQueue queue("io");
  Cycles cycles;
  AudioDeviceIOProcID proc = nullptr;
  // The tap, device and proc are made before any failure is set, because the later calls need real
  // objects to act on.
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, device, &queue, recorder(cycles)), noErr);
  for (Op op : {Op::createProcessTap, Op::createAggregateDevice, Op::createIOProc, Op::startDevice,
                Op::stopDevice, Op::destroyIOProc, Op::destroyAggregateDevice,
                Op::destroyProcessTap}) {
    // Each operation gets its own result from its enum value, from -100 for createProcessTap to
    // -107 for destroyProcessTap, so a mixed-up failure would show.
    system().setFailure(op, -100 - static_cast<int>(op));
  }
  auto tap = CATapDescription::stereoGlobalTapButExcludeProcesses({});
  AudioObjectID made = 1;
  AudioDeviceIOProcID otherProc = nullptr;
  EXPECT_EQ(AudioHardwareCreateProcessTap(&tap, &made), -100);
  // The description is empty, yet the chosen result comes back, so the failure takes precedence
  // over anything wrong with the arguments.
  EXPECT_EQ(AudioHardwareCreateAggregateDevice({}, &made), -101);
  EXPECT_EQ(AudioDeviceCreateIOProcIDWithBlock(&otherProc, device, &queue, recorder(cycles)), -102);
  EXPECT_EQ(AudioDeviceStart(device, proc), -103);
  EXPECT_EQ(AudioDeviceStop(device, proc), -104);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(device, proc), -105);
  EXPECT_EQ(AudioHardwareDestroyAggregateDevice(device), -106);
  EXPECT_EQ(AudioHardwareDestroyProcessTap(tapID), -107);
  EXPECT_EQ(made, kAudioObjectUnknown);
  EXPECT_EQ(otherProc, nullptr);
  // Nothing changed: the device, its proc and the tap are all still there.
  EXPECT_EQ(system().ioProcCount(), 1u);
  EXPECT_TRUE(hardware().deviceID("TAP-DEVICE"));
  EXPECT_TRUE(hardware().objectExists(tapID));
  std::vector<SystemAudioCall> calls = system().calls();
  // Three successful calls from the setup and eight failed ones make 11, so the failures begin at
  // index 3 and end at index 10.
  ASSERT_EQ(calls.size(), 11u);
  EXPECT_EQ(calls[3], (SystemAudioCall{Op::createProcessTap, kAudioObjectUnknown, -100}));
  EXPECT_EQ(calls[10], (SystemAudioCall{Op::destroyProcessTap, tapID, -107}));

  // Destroying the device also ends its procs.
  for (int op = 0; op <= static_cast<int>(Op::destroyProcessTap); ++op) {
    system().setFailure(static_cast<Op>(op), noErr);
  }
  ASSERT_EQ(AudioDeviceStart(device, proc), noErr);
  EXPECT_EQ(system().runningIOProcCount(), 1u);
  // The proc is still running here. Destroying its device removes it without a stop or destroy
  // call of its own.
  EXPECT_EQ(AudioHardwareDestroyAggregateDevice(device), noErr);
  EXPECT_EQ(system().ioProcCount(), 0u);
}

TEST_F(SystemAudioTests, DeliversATestsBufferListToEveryStartedProc) {
  AudioObjectID device = makeTappedDevice();
  DispatchQueue queue("io");
  Cycles cycles;
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, device, &queue, recorder(cycles)), noErr);
  AudioBufferList input;
  std::vector<std::uint8_t> bytes{1, 2, 3};
  // The second buffer claims 16 bytes but has no data, which checks that a null pointer survives
  // delivery and is recorded as empty.
  input.mBuffers = {{1, 3, bytes.data()}, {1, 16, nullptr}};
  // The result is the number of started procs reached, so a proc that exists but has not been
  // started counts as 0.
  EXPECT_EQ(system().deliverInput(input), 0u);
  ASSERT_EQ(AudioDeviceStart(device, proc), noErr);
  EXPECT_EQ(system().deliverInput(input), 1u);
  // The change comes before the queue is drained, so the proc would see 9 if the delivery had kept
  // the caller's pointer.
  bytes[0] = 9;  // the hardware delivers its own copy
  queue.sync([] {});
  ASSERT_EQ(cycles.received.size(), 1u);
  EXPECT_EQ(cycles.received[0][0], (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_TRUE(cycles.received[0][1].empty());
  EXPECT_EQ(AudioDeviceDestroyIOProcID(device, proc), noErr);
}

}  // namespace
